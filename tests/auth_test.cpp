// Password hashing: bcrypt against published vectors and the system's
// libcrypt (a test-only oracle), the byte limit, the hash's layout, and the
// random source's retries, fallback, fatal report and slow-read warning.
#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/auth/bcrypt.h"
#include "internal/auth/passwords.h"
#include "internal/auth/random.h"

namespace {

using auth::bcrypt::Salt;

// The bcrypt radix-64 alphabet. A character's index in it is its 6-bit value, which the layout
// checks on hashes rely on.
constexpr char kAlphabet[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Decodes the 22 salt characters of a hash into the 16-byte Salt. Text that fails to decode
// records a test failure, and the caller still gets a value-initialised salt.
Salt SaltFromText(std::string_view text) {
  auto bytes = auth::bcrypt::Decode64(text, 16);
  EXPECT_TRUE(bytes.has_value()) << text;
  Salt salt{};
  if (bytes) std::memcpy(salt.data(), bytes->data(), salt.size());
  return salt;
}

// libcrypt's crypt_rn: the hash of `password` under `setting` ("" if it
// refuses).
std::string LibCrypt(const std::string& password, const std::string& setting) {
  // Each call gets its own crypt_data scratch area and passes its size, so calls share no static
  // state.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof *data);
  // A null result means libcrypt refused the setting. The empty string then never equals a
  // 60-character hash, so comparisons against it fail.
  return out != nullptr ? out : "";
}

std::string Repeat(std::string_view piece, int times) {
  std::string s;
  for (int i = 0; i < times; i++) s += piece;
  return s;
}

// Puts a random source in place for one test and restores the default after.
class RandomSourceTest : public testing::Test {
 protected:
  void Use(auth::RandomSource source) { auth::SetRandomSourceForTest(source); }
  // Puts the default source back after each test, so a scripted or failing source never carries
  // into later tests.
  void TearDown() override { auth::SetRandomSourceForTest(auth::DefaultRandomSource()); }
};

// ---------------------------------------------------------------------------
// The algorithm.

TEST(Bcrypt, PublishedVectors) {
  // 72 bytes is the most key bcrypt takes; the last vector uses all of it.
  const std::string k72 =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  ASSERT_EQ(k72.size(), 72u);
  struct Case {
    std::string password;
    std::string hash;
  } cases[] = {
      {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
      {"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"},
      {"U*U*U", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a"},
      {"", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy"},
      {k72, "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui"},
  };
  for (const auto& c : cases) {
    // The salt text starts after the 7 characters of "$2a$05$" and is 22 characters long. Cost 5
    // matches every vector.
    Salt salt = SaltFromText(c.hash.substr(7, 22));
    EXPECT_EQ(auth::bcrypt::Hash(c.password, 5, salt), c.hash) << c.password;
  }
  // An empty view with no storage behind it is the empty password.
  EXPECT_EQ(auth::bcrypt::Hash(std::string_view(), 5, SaltFromText("CCCCCCCCCCCCCCCCCCCCC.")),
            cases[3].hash);
}

// Cases that published vectors leave thin: bytes with the high bit set (where
// old implementations sign-extended), a full 72-byte key, and salts whose
// last character carries set bits. libcrypt's "$2b$" is the correct
// algorithm.
TEST(Bcrypt, AgreesWithLibcrypt) {
  // With all bits set, the salt's last character carries set bits as well.
  Salt ones;
  ones.fill(0xff);
  Salt mixed = SaltFromText("/OK.fbVrR/bpIqNJ5ianF.");
  const std::string passwords[] = {
      "\xff\xff\xa3",
      "\xa3",
      "\xd0\x9f\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c",  // "Пароль"
      std::string(72, '\xff'),
      Repeat("\xe2\x82\xac", 24),  // 24 euro signs, 72 bytes
  };
  // Each salt is encoded back to text, so libcrypt gets the same 16 bytes in a "$2b$04$" setting.
  for (const Salt& salt : {ones, mixed}) {
    const std::string salt_text = auth::bcrypt::Encode64(salt.data(), salt.size());
    for (const auto& pw : passwords) {
      std::string ours = auth::bcrypt::Hash(pw, 4, salt);
      std::string theirs = LibCrypt(pw, "$2b$04$" + salt_text);
      ASSERT_EQ(theirs.size(), 60u);
      // The first three characters differ ("$2a" against "$2b"). From the cost onward, the two
      // hashes must agree.
      EXPECT_EQ(ours.substr(3), theirs.substr(3)) << testing::PrintToString(pw);
    }
  }
}

TEST(Bcrypt, EveryByteCounts) {
  Salt salt = SaltFromText("CCCCCCCCCCCCCCCCCCCCC.");
  std::string a(72, 'x');
  std::string b = a;
  // Only the 72nd byte differs, so a hash that dropped the last byte inside the limit would match.
  b.back() = 'y';
  EXPECT_NE(auth::bcrypt::Hash(a, 4, salt), auth::bcrypt::Hash(b, 4, salt));
  // No normalisation: "é" composed (NFC) and decomposed (NFD) differ.
  EXPECT_NE(auth::bcrypt::Hash("caf\xc3\xa9", 4, salt),
            auth::bcrypt::Hash("cafe\xcc\x81", 4, salt));
}

TEST(Bcrypt, Radix64RoundTrip) {
  std::vector<uint8_t> bytes(23);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 37 + 200);
  // Covers one and two bytes (a partial 3-byte group), one full group, 16 (the salt) and 23 (a
  // bcrypt digest).
  for (size_t n : {1u, 2u, 3u, 16u, 23u}) {
    std::string text = auth::bcrypt::Encode64(bytes.data(), n);
    // No padding, and the length is 4/3 of the bytes rounded up: 16 bytes give (64+2)/3 = 22
    // characters, and 23 bytes give 94/3 = 31.
    EXPECT_EQ(text.size(), (n * 4 + 2) / 3);
    auto back = auth::bcrypt::Decode64(text, n);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, std::string(bytes.begin(), bytes.begin() + static_cast<long>(n)));
  }
  // '=' is outside the alphabet, and 4 characters are too few for 16 bytes. Both must be refused.
  EXPECT_FALSE(auth::bcrypt::Decode64("CCCCCCCCCCCCCCCCCCCCC=", 16).has_value());
  EXPECT_FALSE(auth::bcrypt::Decode64("CCCC", 16).has_value());
}

// ---------------------------------------------------------------------------
// HashPassword.

int g_draws = 0;
// Counts draws on the real getrandom, so a test can tell whether a salt was drawn.
ssize_t CountingGetrandom(void* buf, size_t n, unsigned flags) {
  g_draws++;
  return ::getrandom(buf, n, flags);
}

using HashPasswordTest = RandomSourceTest;

TEST_F(HashPasswordTest, LimitIs72BytesAndRefusesBeforeDrawingSalt) {
  auto source = auth::DefaultRandomSource();
  source.getrandom = CountingGetrandom;
  Use(source);
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    const char* name;
    std::string password;
    bool accepted;
  } cases[] = {
      {"72 ASCII bytes", std::string(72, 'a'), true},
      {"73 ASCII bytes", std::string(73, 'a'), false},
      {"24 three-byte characters", Repeat(euro, 24), true},
      {"25 three-byte characters", Repeat(euro, 25), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_draws = 0;
    auto [hash, err] = auth::HashPassword(c.password);
    if (c.accepted) {
      EXPECT_FALSE(err) << err.Text();
      // An accepted password needs at least one draw for its salt. A refused one must be turned
      // away with none.
      EXPECT_GE(g_draws, 1);
      // With the hash as the setting, libcrypt takes the salt from it and must reproduce the whole
      // hash.
      EXPECT_EQ(LibCrypt(c.password, hash), hash);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), "bcrypt: password length exceeds 72 bytes");
      EXPECT_EQ(hash, "");
      EXPECT_EQ(g_draws, 0);
    }
  }
}

// The hash's layout, a fresh salt per call, and a cross-check of both the
// "$2a$" hash and the stored "$2y$" form against libcrypt over a batch of
// random passwords (bytes 1-255: a C string cannot carry a zero byte).
TEST_F(HashPasswordTest, HashesVerifyWithLibcrypt) {
  // A fixed seed gives the same passwords on every run, so a failure repeats.
  std::mt19937 rng(20240611);
  std::vector<std::string> passwords = {"same password", "same password"};
  for (int i = 0; i < 4; i++) {
    // Lengths run from 0 to 72, so both the empty password and the longest accepted one can occur.
    std::string pw(std::uniform_int_distribution<size_t>(0, 72)(rng), '\0');
    for (char& ch : pw) ch = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(rng));
    passwords.push_back(pw);
  }
  std::vector<std::string> hashes;
  for (const auto& pw : passwords) {
    SCOPED_TRACE(testing::PrintToString(pw));
    auto [hash, err] = auth::HashPassword(pw);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(hash.size(), 60u);
    EXPECT_EQ(hash.substr(0, 7), "$2a$10$");
    EXPECT_EQ(hash.find_first_not_of(kAlphabet, 7), std::string::npos) << hash;
    // Position 28 is the last salt character (7 + 22 - 1). 128 bits fill 21 characters plus 2
    // bits, so its low four bits are zero. Only '.', 'O', 'e' or 'u' (values 0, 16, 32, 48) can
    // appear there.
    EXPECT_NE(std::string_view(".Oeu").find(hash[28]), std::string_view::npos) << hash;
    // The last character ends the 23-byte digest: 31 characters hold 186 bits for 184. Its low two
    // bits are zero, so its index is a multiple of 4.
    EXPECT_EQ((std::strchr(kAlphabet, hash[59]) - kAlphabet) % 4, 0) << hash;
    EXPECT_EQ(LibCrypt(pw, hash), hash);

    std::string stored = auth::StoredForm(hash);
    // StoredForm changes only the prefix, and libcrypt must accept the "$2y$" form for the same
    // password.
    EXPECT_EQ(stored, "$2y$" + hash.substr(4));
    EXPECT_EQ(LibCrypt(pw, stored), stored);
    hashes.push_back(hash);
  }
  // The two identical passwords come first, so differing hashes show that each call drew a fresh
  // salt.
  EXPECT_NE(hashes[0], hashes[1]) << "same password, same salt";
}

// ---------------------------------------------------------------------------
// The random source.

struct ScriptedRead {
  int err;       // errno to fail with, or 0
  size_t bytes;  // bytes to hand out when err == 0
};
// Outcomes for successive calls; each call consumes the front entry.
std::vector<ScriptedRead> g_script;
// The size each call asked for, showing how the caller carried on after short or interrupted
// reads.
std::vector<size_t> g_asked;
// Runs on across calls, so correctly joined reads fill a buffer with 0, 1, 2, and so on.
uint8_t g_next_byte = 0;

ssize_t ScriptedGetrandom(void* buf, size_t n, unsigned flags) {
  EXPECT_EQ(flags, 0u);
  g_asked.push_back(n);
  // Past the end of the script every call fails, so an unexpected extra read shows up as an error.
  if (g_script.empty()) {
    errno = EIO;
    return -1;
  }
  ScriptedRead step = g_script.front();
  g_script.erase(g_script.begin());
  if (step.err != 0) {
    errno = step.err;
    return -1;
  }
  // Never more than was asked. A step with fewer bytes than n models a short read.
  size_t k = std::min(step.bytes, n);
  for (size_t i = 0; i < k; i++) static_cast<uint8_t*>(buf)[i] = g_next_byte++;
  return static_cast<ssize_t>(k);
}

using RandomTest = RandomSourceTest;

TEST_F(RandomTest, RepeatsInterruptedCallsAndContinuesShortReads) {
  // Trace: EINTR, and 16 is asked again. 5 bytes arrive, leaving 11. EINTR again, so 11 is asked
  // again. Then 11 of the offered 100 are taken, so the asked sizes are 16, 16, 11, 11.
  g_script = {{EINTR, 0}, {0, 5}, {EINTR, 0}, {0, 100}};
  g_asked.clear();
  g_next_byte = 0;
  auto source = auth::DefaultRandomSource();
  source.getrandom = ScriptedGetrandom;
  Use(source);
  uint8_t buf[16];
  auth::ReadRandom(buf, sizeof buf);
  EXPECT_EQ(g_asked, (std::vector<size_t>{16, 16, 11, 11}));
  // Values 0 to 15 in order show that the second chunk went straight after the first 5 bytes.
  for (int i = 0; i < 16; i++) EXPECT_EQ(buf[i], i);
}

ssize_t NoGetrandom(void*, size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

TEST_F(RandomTest, WithoutGetrandomReadsTheDeviceKeptOpen) {
  // A temporary file of bytes 1 to 32 serves as the fallback device.
  char path[] = "/tmp/auth_test_random_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content;
  for (int i = 0; i < 32; i++) content += static_cast<char>(i + 1);
  ASSERT_EQ(write(fd, content.data(), content.size()), 32);
  close(fd);

  auto source = auth::DefaultRandomSource();
  source.getrandom = NoGetrandom;
  source.fallback_path = path;
  Use(source);
  uint8_t first[16], second[16];
  auth::ReadRandom(first, sizeof first);
  // Opened once and kept: the second read goes on in the same file, even
  // with the name gone.
  unlink(path);
  auth::ReadRandom(second, sizeof second);
  EXPECT_EQ(std::string(first, first + 16), content.substr(0, 16));
  // The second read got bytes 17 to 32, so it went on at offset 16 on the descriptor that stayed
  // open.
  EXPECT_EQ(std::string(second, second + 16), content.substr(16, 16));
}

ssize_t BrokenGetrandom(void*, size_t, unsigned) {
  errno = EIO;
  return -1;
}

TEST_F(RandomTest, UnreadableSourceEndsTheProcessWithStatus2) {
  // The threadsafe style runs the death test in a freshly executed copy of the binary, not in a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    ssize_t (*getrandom)(void*, size_t, unsigned);
    const char* fallback;
    const char* report;
  } cases[] = {
      {BrokenGetrandom, "/dev/urandom",
       "fatal error: reading random data failed: Input/output error\n"},
      {NoGetrandom, "/nonexistent/urandom",
       "fatal error: reading random data failed: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto source = auth::DefaultRandomSource();
    source.getrandom = c.getrandom;
    source.fallback_path = c.fallback;
    Use(source);
    // HashPassword must draw a salt, so an unreadable source ends the child. Its whole stderr must
    // be exactly the report with the errno text: EIO first, then ENOENT from the missing fallback
    // file.
    EXPECT_EXIT(auth::HashPassword("password"), testing::ExitedWithCode(2),
                testing::Matcher<const std::string&>(std::string(c.report)));
  }
}

// Standard error is a pipe during the slow-read test; the read blocks until
// the warning has come through it.
int g_warning_pipe = -1;
std::string g_seen_while_blocked;

// Waits inside the read for the warning to reach the pipe, for up to 30 seconds. This proves the
// warning was written while the read was still pending; then it fills the buffer with 7s.
ssize_t SlowGetrandom(void* buf, size_t n, unsigned) {
  pollfd p{g_warning_pipe, POLLIN, 0};
  if (poll(&p, 1, 30000) == 1) {
    char text[256];
    ssize_t got = read(g_warning_pipe, text, sizeof text);
    if (got > 0) g_seen_while_blocked.assign(text, static_cast<size_t>(got));
  }
  std::memset(buf, 7, n);
  return static_cast<ssize_t>(n);
}

TEST_F(RandomTest, SlowReadWarnsOnceAndGoesOn) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Flushes earlier stderr output so none of it lands in the pipe.
  fflush(stderr);
  int saved_stderr = dup(STDERR_FILENO);
  ASSERT_GE(saved_stderr, 0);
  ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
  g_warning_pipe = fds[0];
  g_seen_while_blocked.clear();

  auto source = auth::DefaultRandomSource();
  source.getrandom = SlowGetrandom;
  // With 1 ms, the warning falls due almost at once rather than after the minute its text names.
  source.warn_after = std::chrono::milliseconds(1);
  Use(source);
  uint8_t buf[16] = {};
  auth::ReadRandom(buf, sizeof buf);

  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  // With stderr restored and this end closed, no writer is left, so the loop below reaches end of
  // file.
  close(fds[1]);
  std::string rest;
  char text[256];
  for (ssize_t got; (got = read(fds[0], text, sizeof text)) > 0;)
    rest.append(text, static_cast<size_t>(got));
  close(fds[0]);

  EXPECT_EQ(g_seen_while_blocked,
            "warning: blocked for over a minute waiting for random data from the kernel\n");
  // Any text after the read finished would be a second warning.
  EXPECT_EQ(rest, "") << "warned more than once";
  // The last byte shows that the read finished with the slow source's bytes.
  EXPECT_EQ(buf[15], 7);
}

}  // namespace
