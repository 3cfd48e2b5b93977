// SCRAM-SHA-256 client, base64 and the OpaqueString password profile.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <vector>

#include "internal/pg/context.h"
#include "internal/pg/pool.h"
#include "internal/pg/auth/scram.h"
#include "internal/pg/auth/scram_internal.h"
#include "support/fake_server.h"

namespace pg {
namespace {

// RFC 7677 section 3.
constexpr char kRfcNonce[] = "rOprNGfwEbeRWgbNEkqO";
constexpr char kRfcServerFirst[] =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
constexpr char kCombinedNonce[] = "rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";

std::string Salt() { return Base64Decode("W22ZaJ0SNY7soEsUEjb6gQ==").first; }

TEST(ScramMath, Rfc7677Vector) {
  // The RFC's exchange names the user; the proof math is the same.
  std::string authMessage =
      std::string("n=user,r=") + kRfcNonce + "," + kRfcServerFirst + ",c=biws,r=" + kCombinedNonce;
  auto proof = scram::Compute(scram::SaltedPassword("pencil", Salt(), 4096).first, authMessage);
  EXPECT_EQ(Base64Encode(proof.clientProof), "dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  EXPECT_EQ(Base64Encode(proof.serverSignature), "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
}

// The derivation against OpenSSL's PBKDF2 as the oracle: empty, short and
// block-sized passwords and salts, iteration counts around a slice's end.
TEST(ScramMath, SaltedPasswordIsPbkdf2) {
  const std::string passwords[] = {"", "pencil", std::string(64, 'k'), std::string(65, 'k'), std::string(200, 'x'),
                                   std::string("\0\xff", 2)};
  const std::string salts[] = {"", Salt(), std::string(100, 's')};
  for (const std::string& pw : passwords) {
    for (const std::string& salt : salts) {
      for (int iterations : {1, 2, 1023, 1024, 1025, 2049, 4096}) {
        SCOPED_TRACE(errors::Quote(pw) + " " + errors::Quote(salt) + " " + std::to_string(iterations));
        unsigned char want[32];
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()),
                                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                    iterations, EVP_sha256(), sizeof want, want),
                  1);
        auto [got, err] = scram::SaltedPassword(pw, salt, iterations);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(got, std::string(reinterpret_cast<char*>(want), sizeof want));
      }
    }
  }
}

// The derivation stops once the deadline has passed: the most iterations a
// server may ask for take seconds.
TEST(ScramMath, DerivationStopsAtTheDeadline) {
  using Clock = std::chrono::steady_clock;
  const std::string maxFirst = std::string("r=") + kCombinedNonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=10000000";
  for (auto deadline : {Clock::now() - std::chrono::seconds(1), Clock::now() + std::chrono::milliseconds(50)}) {
    auto start = Clock::now();
    auto [salted, err] = scram::SaltedPassword("pencil", Salt(), 10000000, deadline);
    EXPECT_EQ(salted, "");
    EXPECT_TRUE(errors::IsTimeout(err));
    EXPECT_EQ(err.Text(), "context deadline exceeded");

    ScramClient client("pencil", "SCRAM-SHA-256", "", false, kRfcNonce);
    auto [final, clientErr] = client.HandleServerFirst(maxFirst, deadline);
    EXPECT_EQ(final, "");
    EXPECT_TRUE(errors::IsTimeout(clientErr));
    EXPECT_EQ(clientErr.Text(), "context deadline exceeded");
    // A later final message finds no exchange to check.
    EXPECT_TRUE(client.HandleServerFinal("v=3HO6Qt1M4MKJrmlKaoOqLAI0/0TV0HZe7J9H3MBtSOg="));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  }
  // A deadline that leaves time enough changes nothing.
  auto [salted, err] = scram::SaltedPassword("pencil", Salt(), 4096, Clock::now() + std::chrono::hours(1));
  EXPECT_FALSE(err);
  EXPECT_EQ(salted, scram::SaltedPassword("pencil", Salt(), 4096).first);
}

// A server asking for the most iterations allowed, on every one of several
// targets with a one-second budget each: each attempt ends with its budget
// instead of deriving to the end first (seconds per target).
TEST(ScramConnect, ConnectBudgetHoldsDuringKeyDerivation) {
  using Clock = std::chrono::steady_clock;
  auto script = [](testsupport::FakeConn& c) {
    if (!c.ExpectStartup()) return;
    c.Send(testsupport::be::AuthSASL({"SCRAM-SHA-256"}));
    auto first = c.ExpectMessage('p');
    if (!first) return;
    // SASLInitialResponse: mechanism, length, "n,,n=,r=" + nonce.
    const std::string& body = first->body;
    const size_t r = body.find(",r=");
    if (r == std::string::npos) return c.Fail("no client nonce");
    const std::string nonce = body.substr(r + 3);
    c.Send(testsupport::be::SASLContinue("r=" + nonce + "server,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=10000000"));
    c.Silence(std::chrono::seconds(120));
  };
  constexpr int kTargets = 8;
  std::vector<std::unique_ptr<testsupport::FakeServer>> servers;
  std::string hosts, ports;
  for (int i = 0; i < kTargets; ++i) {
    servers.push_back(std::make_unique<testsupport::FakeServer>(script));
    if (i) {
      hosts += ',';
      ports += ',';
    }
    hosts += "127.0.0.1";
    ports += std::to_string(servers.back()->port());
  }
  auto [pool, poolErr] = Pool::New(Context::Background(), "host=" + hosts + " port=" + ports +
                                                              " user=u password=pw dbname=d sslmode=disable"
                                                              " connect_timeout=1");
  ASSERT_FALSE(poolErr) << poolErr.Text();
  const auto start = Clock::now();
  int64_t one = 0;
  errors::Error err = pool->QueryRow(Context::Background(), "select 1", {}).Scan({&one});
  const auto took = Clock::now() - start;
  std::string want = "failed to connect to `user=u database=d`:";
  for (const auto& s : servers) want += "\n\t" + s->address() + " (127.0.0.1): failed SASL auth: timeout: " +
                                        "context deadline exceeded";
  EXPECT_EQ(err.Text(), want);
  // Each attempt ends with its budget; a derivation run to the end would
  // take several times as long.
  EXPECT_LT(took, std::chrono::seconds(3 * kTargets));
  pool->Close();
  for (const auto& s : servers) EXPECT_TRUE(s->Failures().empty());
}

TEST(ScramClientTest, Exchanges) {
  const std::string binding(reinterpret_cast<const char*>(
                                "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                                "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f"),
                            32);
  struct Case {
    const char* mechanism;
    std::string binding;
    bool tls;
    const char* header;
    const char* clientFinal;
    const char* serverFinal;
  };
  // Expectations computed independently for the empty user name "n=".
  const Case cases[] = {
      {"SCRAM-SHA-256", "", false, "n,,",
       "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=qvT2SWdEH5Q06albL+hjSYuUhCG7VndFyzIb7CK4n9k=",
       "v=3HO6Qt1M4MKJrmlKaoOqLAI0/0TV0HZe7J9H3MBtSOg="},
      // TLS, binding supported but not used; binding data is ignored then.
      {"SCRAM-SHA-256", binding, true, "y,,",
       "c=eSws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=VpuC5DGQa5ro9tXE9MnKs69NH1nxnuregZZcclqIGfM=",
       "v=FOmOj9BpTGwvnzwBtWQjBaPmVxT9I8IeHBOhcIPu3us="},
      {"SCRAM-SHA-256-PLUS", binding, true, "p=tls-server-end-point,,",
       "c=cD10bHMtc2VydmVyLWVuZC1wb2ludCwsAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=,"
       "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=Q8h71kjaoMzNI7dPksDrhRE/5mTUObF0fUHVIgBOWQg=",
       "v=ykwoqH8mLqO5AQCeuwwf6lsj9f8zyJZT/CcvAbN4Ssc="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    ScramClient client("pencil", c.mechanism, c.binding, c.tls, kRfcNonce);
    EXPECT_EQ(client.Gs2Header(), c.header);
    EXPECT_EQ(client.ClientFirstMessage(), std::string(c.header) + "n=,r=" + kRfcNonce);
    auto [final, err] = client.HandleServerFirst(kRfcServerFirst);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(final, c.clientFinal);
    EXPECT_FALSE(client.HandleServerFinal(c.serverFinal));
  }
}

TEST(ScramClientTest, RandomNonce) {
  ScramClient a("pw", "SCRAM-SHA-256", "", false), b("pw", "SCRAM-SHA-256", "", false);
  EXPECT_EQ(a.ClientNonce().size(), 24u);
  EXPECT_EQ(a.ClientNonce().find('='), std::string::npos);
  EXPECT_EQ(Base64Decode(a.ClientNonce()).first.size(), 18u);
  EXPECT_NE(a.ClientNonce(), b.ClientNonce());
}

TEST(ScramClientTest, BadServerFirst) {
  const std::string tail = ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
  const std::string nonce = kCombinedNonce;
  const char* kNoR = "invalid SCRAM server-first-message received from server: did not include r=";
  const char* kNoS = "invalid SCRAM server-first-message received from server: did not include s=";
  const char* kNoI = "invalid SCRAM server-first-message received from server: did not include i=";
  const std::pair<std::string, std::string> cases[] = {
      {"", kNoR},
      {"m=ext,r=" + nonce + tail, kNoR},
      {"s=W22ZaJ0SNY7soEsUEjb6gQ==,r=" + nonce + ",i=4096", kNoR},
      {"r=" + nonce, kNoS},
      {"r=" + nonce + ",i=4096,s=W22ZaJ0SNY7soEsUEjb6gQ==", kNoS},
      {"r=" + nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==", kNoI},
      {"r=" + nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,x=1,i=4096", kNoI},
      // The structure is checked before the values.
      {"r=x,s=!!,i=abc", "invalid SCRAM salt received from server: illegal base64 data at input byte 0"},
      {"r=" + nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ=,i=4096",
       "invalid SCRAM salt received from server: illegal base64 data at input byte 23"},
      {"r=" + nonce + ",s=W22Z*J0SNY7soEsUEjb6gQ==,i=4096",
       "invalid SCRAM salt received from server: illegal base64 data at input byte 4"},
      {"r=" + nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=",
       "invalid SCRAM iteration count received from server: parsing \"\": invalid syntax"},
      {"r=" + nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4k",
       "invalid SCRAM iteration count received from server: parsing \"4k\": invalid syntax"},
      {"r=" + nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=99999999999999999999",
       "invalid SCRAM iteration count received from server: parsing \"99999999999999999999\": value out of range"},
      {"r=" + nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0", "invalid SCRAM iteration count received from server"},
      {"r=" + nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=-5", "invalid SCRAM iteration count received from server"},
      {"r=" + nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=10000001",
       "SCRAM iteration count from server too high: 10000001 (max 10000000)"},
      // The nonce is checked last.
      {"r=other" + tail, "invalid SCRAM nonce: did not start with client nonce"},
      {"r=rOprNGfwEbeRWgbNEkq" + tail, "invalid SCRAM nonce: did not start with client nonce"},
      {std::string("r=") + kRfcNonce + tail, "invalid SCRAM nonce: did not include server nonce"},
  };
  for (const auto& [msg, want] : cases) {
    ScramClient client("pencil", "SCRAM-SHA-256", "", false, kRfcNonce);
    auto [final, err] = client.HandleServerFirst(msg);
    EXPECT_EQ(err.Text(), want) << msg;
    EXPECT_EQ(final, "");
  }
}

TEST(ScramClientTest, BadServerFinal) {
  const char* kBadFinal = "invalid SCRAM server-final-message received from server";
  const char* kBadSig = "invalid SCRAM ServerSignature received from server";
  const std::pair<const char*, const char*> cases[] = {
      {"", kBadFinal},
      {"e=invalid-proof", kBadFinal},
      {"V=3HO6Qt1M4MKJrmlKaoOqLAI0/0TV0HZe7J9H3MBtSOg=", kBadFinal},
      {"v=", kBadSig},
      {"v=3HO6Qt1M4MKJrmlKaoOqLAI0/0TV0HZe7J9H3MBtSOh=", kBadSig},
      {"v=3HO6Qt1M4MKJrmlKaoOqLAI0/0TV0HZe7J9H3MBtSOg", kBadSig},
      {"v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=", kBadSig},  // the RFC's, for user "user"
      {"v=3HO6Qt1M4MKJrmlKaoOqLAI0/0TV0HZe7J9H3MBtSOg=", nullptr},
  };
  for (const auto& [msg, want] : cases) {
    ScramClient client("pencil", "SCRAM-SHA-256", "", false, kRfcNonce);
    ASSERT_FALSE(client.HandleServerFirst(kRfcServerFirst).second);
    EXPECT_EQ(client.HandleServerFinal(msg).Text(), want ? want : "") << msg;
  }
  // A final message before any server-first is refused too.
  ScramClient fresh("pencil", "SCRAM-SHA-256", "", false, kRfcNonce);
  EXPECT_TRUE(fresh.HandleServerFinal("v=3HO6Qt1M4MKJrmlKaoOqLAI0/0TV0HZe7J9H3MBtSOg="));
}

// The proof the client sends for `password` against the RFC's server-first.
std::string ProofFor(const std::string& password) {
  ScramClient client(password, "SCRAM-SHA-256", "", false, kRfcNonce);
  auto [final, err] = client.HandleServerFirst(kRfcServerFirst);
  EXPECT_FALSE(err) << err.Text();
  return final;
}

std::string ExpectedProof(const std::string& password) {
  std::string cfwp = std::string("c=biws,r=") + kCombinedNonce;
  std::string am = std::string("n=,r=") + kRfcNonce + "," + kRfcServerFirst + "," + cfwp;
  return cfwp + ",p=" + Base64Encode(scram::Compute(scram::SaltedPassword(password, Salt(), 4096).first, am).clientProof);
}

TEST(Precis, OpaqueString) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"pencil", "pencil"},
      {"with space", "with space"},
      {"e\xcc\x81t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},         // e + combining acute -> U+00E9 (NFC)
      {"a\xc2\xa0" "b\xe3\x80\x80" "c", "a b c"},          // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xef\xac\x81", "\xef\xac\x81"},                    // U+FB01 ligature kept (no NFKC)
      {"\xc3\x9f\xe2\x82\xac\xf0\x9f\x94\x91", "\xc3\x9f\xe2\x82\xac\xf0\x9f\x94\x91"},  // sharp s, euro, emoji
      {"l\xc2\xb7l", "l\xc2\xb7l"},                        // MIDDLE DOT between two l
      {"\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d", "\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d"},  // ZWJ after virama
      {"", nullptr},
      {"a\x01" "b", nullptr},                              // control
      {"tab\there", nullptr},
      {"a\xe2\x80\x8d" "b", nullptr},                      // ZWJ without virama
      {"a\xc2\xb7" "b", nullptr},                          // MIDDLE DOT out of context
      {"\xc2\xad", nullptr},                               // SOFT HYPHEN: default ignorable
      {"\xee\x80\x80", nullptr},                           // private use
      {"\xef\xbf\xbf", nullptr},                           // noncharacter
      {"\xe1\x84\x80", nullptr},                           // conjoining jamo alone
      {"\xf3\xb0\x80\x80", nullptr},                       // plane 15 private use
      {"\xcd\xb8", nullptr},                               // U+0378 unassigned
      {"a\xe2\x80\xa8" "b", nullptr},                      // LINE SEPARATOR
      {"\xff\xfe", nullptr},                               // not UTF-8
      {"\xed\xa0\x80", nullptr},                           // encoded surrogate
  };
  for (const auto& c : cases) {
    auto [out, err] = PrecisOpaqueString(c.in);
    if (c.out) {
      EXPECT_FALSE(err) << errors::Quote(c.in) << ": " << err.Text();
      EXPECT_EQ(out, c.out) << errors::Quote(c.in);
    } else {
      EXPECT_TRUE(err) << errors::Quote(c.in) << " gave " << errors::Quote(out);
    }
  }
}

TEST(Precis, ClientUsesPreparedOrUnchangedPassword) {
  // Decomposed input is normalized before hashing.
  EXPECT_EQ(ProofFor("e\xcc\x81"), ExpectedProof("\xc3\xa9"));
  EXPECT_EQ(ProofFor("a\xc2\xa0" "b"), ExpectedProof("a b"));
  // A refused password is hashed as given.
  EXPECT_EQ(ProofFor("a\x01" "b"), ExpectedProof("a\x01" "b"));
  EXPECT_EQ(ProofFor("\xff"), ExpectedProof("\xff"));
}

TEST(Base64, RoundTripAndErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd\xfc", "//79/A=="}};
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(Base64Encode(raw), enc);
    EXPECT_EQ(Base64Decode(enc).first, raw);
    std::string unpadded = enc.substr(0, enc.find('='));
    EXPECT_EQ(Base64Encode(raw, false), unpadded);
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!", "Zm 9v", "=Zm9", "Zg=a"}) {
    EXPECT_TRUE(Base64Decode(bad).second) << bad;
  }
}

}  // namespace
}  // namespace pg
