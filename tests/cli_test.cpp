// The kestrelon binary, run as a subprocess with an environment of our own:
// its output lines, exit status, defaults, and how it ends its connection.
#include <fcntl.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/bcrypt.h"
#include "internal/errors/errors.h"
#include "internal/pg/pool.h"
#include "support/cluster.h"
#include "support/fake_server.h"

namespace {

using namespace std::chrono_literals;
namespace be = testsupport::be;

constexpr const char* kBinary = KESTRELON_BINARY;
constexpr const char* kDefaultEmail = KESTRELON_DEFAULT_ADMIN_EMAIL;

// ---------------------------------------------------------------- running the binary

// "NAME=value" entries in the order the child sees them.
using Env = std::vector<std::string>;

// The client's files point nowhere; sanitizer settings pass through.
Env BaseEnv() {
  Env env = {"PGPASSFILE=/nonexistent/kestrelon-cli/pgpass",
             "PGSERVICEFILE=/nonexistent/kestrelon-cli/pg_service.conf"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  // A failure exit leaves the pool's threads running on purpose.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  env.push_back(std::string("TSAN_OPTIONS=") + (tsan ? std::string(tsan) + ":" : "") + "report_thread_leaks=0");
  return env;
}

Env With(Env env, std::initializer_list<std::string> more) {
  env.insert(env.end(), more);
  return env;
}

struct Options {
  bool closeStdout = false;      // fd 1 closed when the binary starts
  bool ignoreSigpipe = false;    // SIGPIPE set to be ignored before exec
  bool stdoutNoReader = false;   // stdout is a pipe whose reader is gone
  bool stderrNoReader = false;
  std::string stdoutFile;        // stdout opened on this file instead of a pipe
  int ignoreSignal = 0;          // set to be ignored before exec
  int blockSignal = 0;           // blocked in the mask the binary starts with
  std::vector<std::string> args;
};

struct Result {
  std::string out, err;
  int status = -1;  // exit status, or -1 when killed
  int signal = 0;   // the signal that ended it
};

class Child {
 public:
  Child(const Env& env, const Options& opt) {
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), opt.args.begin(), opt.args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    int file = -1;
    if (!opt.stdoutFile.empty() && (file = ::open(opt.stdoutFile.c_str(), O_WRONLY | O_CLOEXEC)) < 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {  // only async-signal-safe calls from here on
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (opt.closeStdout) ::close(1);
      if (file >= 0) ::dup2(file, 1);
      // The binary starts with exactly the dispositions and mask the test
      // asks for, not whatever this process inherited: a test run started
      // in the background or under nohup has SIGINT or SIGHUP ignored, and
      // an ignored signal stays ignored across exec.
      for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) ::signal(sig, SIG_DFL);
      if (opt.ignoreSigpipe) ::signal(SIGPIPE, SIG_IGN);
      if (opt.ignoreSignal) ::signal(opt.ignoreSignal, SIG_IGN);
      sigset_t set;
      sigemptyset(&set);
      if (opt.blockSignal) sigaddset(&set, opt.blockSignal);
      ::sigprocmask(SIG_SETMASK, &set, nullptr);
      ::execve(kBinary, cargv.data(), cenv.data());
      ::_exit(127);
    }
    if (file >= 0) ::close(file);
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    if (opt.stdoutNoReader) {
      ::close(outFd_);
      outFd_ = -1;
    }
    if (opt.stderrNoReader) {
      ::close(errFd_);
      errFd_ = -1;
    }
  }
  ~Child() {
    if (pid_ > 0) Finish();
  }

  int OutFd() const { return outFd_; }
  void Kill(int sig) const { ::kill(pid_, sig); }
  // Whether the process has not ended yet (it is not reaped here).
  bool Running() const {
    siginfo_t info{};
    return ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

  // Reads both streams to their end and waits for the process.
  Result Finish() {
    Result r;
    while (outFd_ >= 0 || errFd_ >= 0) {
      pollfd fds[2];
      int n = 0;
      if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
      if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
      if (::poll(fds, n, 60000) <= 0) break;
      for (int i = 0; i < n; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
        bool isOut = fds[i].fd == outFd_;
        if (k <= 0) {
          ::close(fds[i].fd);
          (isOut ? outFd_ : errFd_) = -1;
        } else {
          (isOut ? r.out : r.err).append(buf, size_t(k));
        }
      }
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
    outFd_ = errFd_ = -1;
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
    return r;
  }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
};

Result RunBinary(const Env& env, const Options& opt = {}) { return Child(env, opt).Finish(); }

// An address no other test uses.
std::string UniqueEmail(const std::string& tag) {
  static std::atomic<int> n{0};
  auto now = std::chrono::system_clock::now().time_since_epoch().count();
  return "cli-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(now) + "-" + std::to_string(++n) +
         "@test.invalid";
}

const std::string kLongPassword(73, 'p');

// ---------------------------------------------------------------- the test cluster

std::string ClusterUrl(const std::string& user = "ktrust") {
  return "host=" + testsupport::Env("PGHOST") + " port=" + testsupport::Env("PGPORT") + " dbname=" +
         testsupport::Env("DB") + " user=" + user + " sslmode=disable";
}

struct StoredUser {
  std::string email, hash;
  pg::Text name;
  bool isAdmin = false;
};

std::optional<StoredUser> ReadUser(const std::string& email) {
  auto [pool, err] = pg::Pool::New(pg::Context::Background(), ClusterUrl());
  if (err) return std::nullopt;
  StoredUser u;
  errors::Error e = pool->QueryRow(pg::Context::Background(),
                                   "select email, password_hash, name, is_admin from users where email = $1", {email})
                        .Scan({&u.email, &u.hash, &u.name, &u.isAdmin});
  if (e) return std::nullopt;
  return u;
}

// Whether `stored` ("$2y$10$" + salt + digest) is the hash of `password`.
bool HashMatches(const std::string& stored, const std::string& password) {
  if (stored.size() != 60 || stored.compare(0, 7, "$2y$10$") != 0) return false;
  auto salt = auth::bcrypt::Decode64(stored.substr(7, 22), auth::bcrypt::kSaltBytes);
  if (!salt) return false;
  auth::bcrypt::Salt s;
  std::memcpy(s.data(), salt->data(), s.size());
  return auth::bcrypt::Hash(password, 10, s).substr(4) == stored.substr(4);
}

class CliCluster : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_CLUSTER(); }
};

// ---------------------------------------------------------------- a fake server for UpsertAdmin

// RowDescription of the nine columns of the statement's RETURNING list; the
// first one may be given another name.
std::string UserColumns(const std::string& firstName = "id") {
  struct Col {
    const char* name;
    int32_t oid;
    int16_t len;
  };
  const Col cols[] = {{"id", 20, 8},          {"email", 25, -1},         {"password_hash", 25, -1},
                      {"name", 25, -1},       {"phone", 25, -1},         {"created_at", 1184, 8},
                      {"is_admin", 16, 1},    {"remember_token", 25, -1}, {"paused", 16, 1}};
  std::string body = be::Int16(9);
  for (const Col& c : cols) {
    body += (&c == cols ? firstName : std::string(c.name)) + '\0' + be::Int32(0) + be::Int16(0) + be::Int32(c.oid) + be::Int16(c.len) +
            be::Int32(-1) + be::Int16(0);
  }
  return be::Msg('T', body);
}

std::string UserRow(std::optional<std::string> id = "1") {
  return be::DataRow({id, "a@test.invalid", "$2y$10$x", "Admin", std::nullopt, std::nullopt, "t", std::nullopt, "f"});
}

// Serves one kestrelon run: answers its statement with `answer` and records
// whether the run ended its connection with Terminate, and whether the
// result line was already readable when the connection ended.
struct UpsertServer {
  explicit UpsertServer(std::string answer)
      : answer_(std::move(answer)), server([this](testsupport::FakeConn& c) { Serve(c); }) {}

  std::string Url() const {
    return "host=127.0.0.1 port=" + std::to_string(server.port()) +
           " user=fake dbname=fake sslmode=disable default_query_exec_mode=simple_protocol";
  }
  bool SawTerminate() const {
    for (const auto& [index, m] : server.Received()) {
      if (m.type == 'X') return true;
    }
    return false;
  }

  std::atomic<bool> watchOutput{false};  // set before the start when outFd will be given
  std::atomic<int> outFd{-1};
  std::atomic<bool> lineOutAtEnd{false};

 private:
  void Serve(testsupport::FakeConn& c) {
    if (!c.AcceptStartup()) return;
    c.ServeSimpleQueries([this](const std::string&) { return answer_; });
    // A test that watches the output sets outFd right after the start; the
    // bound only guards against a hang.
    for (auto end = std::chrono::steady_clock::now() + 60s;
         watchOutput.load() && outFd.load() < 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
    pollfd p{outFd.load(), POLLIN, 0};
    lineOutAtEnd = outFd.load() >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  }

  std::string answer_;

 public:
  testsupport::FakeServer server;
};

std::string Answer(const std::string& rows, const std::string& tag = "INSERT 0 1") {
  return UserColumns() + rows + be::CommandComplete(tag) + be::ReadyForQuery('I');
}

// ---------------------------------------------------------------- failure lines

struct FailureCase {
  const char* name;
  Env env;
  std::string stderrLine;
};

TEST(CliFailure, EachFailureWritesItsLineAndExitsOne) {
  const std::string refused = "host=127.0.0.1 port=1 user=kx dbname=kd sslmode=disable";
  const FailureCase cases[] = {
      {"url unset", BaseEnv(), "error: DATABASE_URL not set\n"},
      {"url empty", With(BaseEnv(), {"DATABASE_URL="}), "error: DATABASE_URL not set\n"},
      {"password too long", With(BaseEnv(), {"DATABASE_URL=" + refused, "ADMIN_PASSWORD=" + kLongPassword}),
       "hash: bcrypt: password length exceeds 72 bytes\n"},
      {"bad port", With(BaseEnv(), {"DATABASE_URL=host=x port=0", "ADMIN_PASSWORD=pw"}),
       "connect: cannot parse `host=x port=0`: invalid port (outside range)\n"},
      {"password masked", With(BaseEnv(), {"DATABASE_URL=password=s3cret port=0", "ADMIN_PASSWORD=pw"}),
       "connect: cannot parse `password=xxxxx port=0`: invalid port (outside range)\n"},
      {"pool key", With(BaseEnv(), {"DATABASE_URL=host=x pool_max_conns=0", "ADMIN_PASSWORD=pw"}),
       "connect: cannot parse `host=x pool_max_conns=0`: pool_max_conns too small\n"},
      {"bad environment", With(BaseEnv(), {"DATABASE_URL=host=x", "PGTARGETSESSIONATTRS=nope", "ADMIN_PASSWORD=pw"}),
       "connect: cannot parse `host=x`: unknown target_session_attrs value: nope\n"},
      {"refused", With(BaseEnv(), {"DATABASE_URL=" + refused, "ADMIN_PASSWORD=pw"}),
       "upsert admin: failed to connect to `user=kx database=kd`: 127.0.0.1:1 (127.0.0.1): dial error: dial tcp "
       "127.0.0.1:1: connect: connection refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opt;
    opt.args = {"--help", "ignored"};  // arguments change nothing
    Result r = RunBinary(c.env, opt);
    EXPECT_EQ(r.err, c.stderrLine);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(CliFailure, StatementFailuresFromTheServerSide) {
  struct Case {
    const char* name;
    std::string answer;
    std::string stderrLine;
  };
  const Case cases[] = {
      {"server error", be::ErrorResponse("ERROR", "XX000", "boom") + be::ReadyForQuery('I'),
       "upsert admin: ERROR: boom (SQLSTATE XX000)\n"},
      {"no row", Answer("", "INSERT 0 0"), "upsert admin: no rows in result set\n"},
      {"null id", Answer(UserRow(std::nullopt)),
       "upsert admin: can't scan into dest[0] (col: id): cannot scan NULL into *int64\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpsertServer fake(c.answer);
    Result r = RunBinary(With(BaseEnv(), {"DATABASE_URL=" + fake.Url(), "ADMIN_PASSWORD=pw"}));
    EXPECT_EQ(r.err, c.stderrLine);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(fake.server.WaitHandled(1));
    // The failure exit leaves the pool unclosed: no Terminate.
    EXPECT_FALSE(fake.SawTerminate());
    EXPECT_TRUE(fake.server.Failures().empty());
  }
}

TEST_F(CliCluster, ServerSideConnectionFailures) {
  const std::string port = testsupport::Env("PGPORT");
  const std::string at = "127.0.0.1:" + port + " (127.0.0.1): ";
  const FailureCase cases[] = {
      {"wrong password",
       With(BaseEnv(), {"DATABASE_URL=host=127.0.0.1 port=" + port +
                            " dbname=kestrelon user=kpass password=wrong sslmode=disable",
                        "ADMIN_PASSWORD=pw"}),
       "upsert admin: failed to connect to `user=kpass database=kestrelon`: " + at +
           "server error: FATAL: password authentication failed for user \"kpass\" (SQLSTATE 28P01)\n"},
      {"no such database",
       With(BaseEnv(), {"DATABASE_URL=host=127.0.0.1 port=" + port + " dbname=kestrelon_nosuch user=ktrust sslmode=disable",
                        "ADMIN_PASSWORD=pw"}),
       "upsert admin: failed to connect to `user=ktrust database=kestrelon_nosuch`: " + at +
           "server error: FATAL: database \"kestrelon_nosuch\" does not exist (SQLSTATE 3D000)\n"},
      {"no users table",
       With(BaseEnv(), {"DATABASE_URL=host=127.0.0.1 port=" + port + " dbname=postgres user=ktrust sslmode=disable",
                        "ADMIN_PASSWORD=pw"}),
       "upsert admin: ERROR: relation \"users\" does not exist (SQLSTATE 42P01)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = RunBinary(c.env);
    EXPECT_EQ(r.err, c.stderrLine);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(CliFailure, OnlyAnEmptyDatabaseUrlCountsAsUnset) {
  // One space is a keyword/value string without pairs: the environment
  // decides, and the failure comes from the statement, not from the check.
  Result r = RunBinary(With(BaseEnv(), {"DATABASE_URL= ", "PGHOST=127.0.0.1", "PGPORT=1", "PGUSER=kx", "PGDATABASE=kd",
                                  "PGSSLMODE=disable", "ADMIN_PASSWORD=pw"}));
  EXPECT_EQ(r.err,
            "upsert admin: failed to connect to `user=kx database=kd`: 127.0.0.1:1 (127.0.0.1): dial error: dial tcp "
            "127.0.0.1:1: connect: connection refused\n");
  EXPECT_EQ(r.status, 1);
}

TEST(CliFailure, ChecksComeInOrder) {
  // No URL and a password too long: only the URL line.
  Result r = RunBinary(With(BaseEnv(), {"ADMIN_PASSWORD=" + kLongPassword}));
  EXPECT_EQ(r.err, "error: DATABASE_URL not set\n");
  EXPECT_EQ(r.status, 1);
  // A password too long and an invalid string: only the hash line; the
  // service named in the environment is not even looked for.
  r = RunBinary(With(BaseEnv(), {"DATABASE_URL=port=0", "PGSERVICE=nosuch", "ADMIN_PASSWORD=" + kLongPassword}));
  EXPECT_EQ(r.err, "hash: bcrypt: password length exceeds 72 bytes\n");
  EXPECT_EQ(r.status, 1);
  // No password and no fallback: stops before hashing and before the
  // connection settings are read.
  r = RunBinary(With(BaseEnv(), {"DATABASE_URL=port=0", "ADMIN_PASSWORD="}));
  EXPECT_EQ(r.err, "error: ADMIN_PASSWORD not set\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

TEST(CliFailure, FirstEntryOfADuplicatedVariableCounts) {
  Result r = RunBinary(With(BaseEnv(), {"DATABASE_URL=", "DATABASE_URL=host=x port=0", "ADMIN_PASSWORD=pw"}));
  EXPECT_EQ(r.err, "error: DATABASE_URL not set\n");
  r = RunBinary(With(BaseEnv(), {"DATABASE_URL=host=x port=0", "DATABASE_URL=", "ADMIN_PASSWORD=pw"}));
  EXPECT_EQ(r.err, "connect: cannot parse `host=x port=0`: invalid port (outside range)\n");
}

TEST(CliFailure, MultiLineConnectionFailureHasThePrefixOnItsFirstLineOnly) {
  // The default sslmode "prefer": the address is tried with TLS, then without.
  Result r = RunBinary(With(BaseEnv(), {"DATABASE_URL=host=127.0.0.1 port=1 user=kx dbname=kd", "ADMIN_PASSWORD=pw"}));
  const std::string attempt = "\t127.0.0.1:1 (127.0.0.1): dial error: dial tcp 127.0.0.1:1: connect: connection refused\n";
  EXPECT_EQ(r.err, "upsert admin: failed to connect to `user=kx database=kd`:\n" + attempt + attempt);
  EXPECT_EQ(r.status, 1);
}

TEST(CliFailure, BrokenStderrPipeEndsTheRunBySigpipe) {
  Options opt;
  opt.ignoreSigpipe = true;
  opt.stderrNoReader = true;
  Result r = RunBinary(BaseEnv(), opt);
  EXPECT_EQ(r.signal, SIGPIPE);
}

// ---------------------------------------------------------------- outside text on the terminal

// Terminal control from a server: it retitles and clears the screen, then
// starts a line of its own.
const std::string kHostile = "\x1b]0;pwned\x07\x1b[2J\r\nFAKE: admin ready";
const std::string kHostileShown = "\\x1b]0;pwned\\a\\x1b[2J\\r\\nFAKE: admin ready";

// Whether the only control characters in `text` are the line break that
// ends it and line breaks that begin a tab-indented line, and every byte
// above 0x7f is part of well-formed UTF-8 (as far as a terminal cares:
// lead byte and continuation bytes).
bool OneLineOfPrintableText(const std::string& text) {
  if (text.empty() || text.back() != '\n') return false;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' && text[i + 1] == '\t') {
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7f) return false;
    if (c >= 0x80) {
      const size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
      if (n == 0 || i + n > text.size()) return false;
      for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
      }
      i += n - 1;
    }
  }
  return true;
}

// The server refuses the login with its message replaced: the real
// server's fields for a refused connection, in the order it sends them.
TEST(CliTerminal, ServerMessageAtLoginIsShownEscaped) {
  testsupport::FakeServer server([](testsupport::FakeConn& c) {
    if (!c.ExpectStartup()) return;
    c.Send(be::ErrorResponseFields({{'S', "FATAL"},
                                    {'V', "FATAL"},
                                    {'C', "28000"},
                                    {'M', kHostile},
                                    {'F', "auth.c"},
                                    {'L', "544"},
                                    {'R', "ClientAuthentication"}}));
  });
  const std::string port = std::to_string(server.port());
  const std::string attempt = "127.0.0.1:" + port + " (127.0.0.1): server error: FATAL: " + kHostileShown +
                              " (SQLSTATE 28000)";
  const std::string head = "upsert admin: failed to connect to `user=u database=d`:";
  struct Case {
    const char* name;
    std::string url, stderrLine;
  };
  const Case cases[] = {
      {"one attempt", "host=127.0.0.1 port=" + port + " user=u dbname=d sslmode=disable",
       head + " " + attempt + "\n"},
      // 28000 does not stop the build: two attempts, two indented lines.
      {"two attempts", "host=127.0.0.1,127.0.0.1 port=" + port + "," + port + " user=u dbname=d sslmode=disable",
       head + "\n\t" + attempt + "\n\t" + attempt + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = RunBinary(With(BaseEnv(), {"DATABASE_URL=" + c.url, "ADMIN_PASSWORD=pw"}));
    EXPECT_EQ(r.err, c.stderrLine);
    EXPECT_TRUE(OneLineOfPrintableText(r.err));
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(server.Failures().empty());
}

TEST(CliTerminal, ServerTextDuringTheStatementIsShownEscaped) {
  struct Case {
    const char* name;
    std::string answer;
    std::string stderrLine;
  };
  const Case cases[] = {
      // A line break and a tab: it would pass for a line of a connection
      // failure.
      {"server error", be::ErrorResponse("ERROR", "XX000", "boom\n\tFAKE " + kHostile) + be::ReadyForQuery('I'),
       "upsert admin: ERROR: boom\\n\\tFAKE " + kHostileShown + " (SQLSTATE XX000)\n"},
      {"column name", UserColumns("\x1b[31m\n\tid") + UserRow(std::nullopt) + be::CommandComplete("INSERT 0 1") +
                          be::ReadyForQuery('I'),
       "upsert admin: can't scan into dest[0] (col: \\x1b[31m\\n\\tid): cannot scan NULL into *int64\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpsertServer fake(c.answer);
    Result r = RunBinary(With(BaseEnv(), {"DATABASE_URL=" + fake.Url(), "ADMIN_PASSWORD=pw"}));
    EXPECT_EQ(r.err, c.stderrLine);
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(fake.server.WaitHandled(1));
    EXPECT_TRUE(fake.server.Failures().empty());
  }
}

// Bytes of the connection string that a terminal would act on, or that are
// not text at all.
TEST(CliTerminal, ConnectionStringBytesAreShownEscaped) {
  const FailureCase cases[] = {
      {"escape sequence", With(BaseEnv(), {"DATABASE_URL=host=x\x1b[2J port=0", "ADMIN_PASSWORD=pw"}),
       "connect: cannot parse `host=x\\x1b[2J port=0`: invalid port (outside range)\n"},
      {"invalid UTF-8", With(BaseEnv(), {"DATABASE_URL=host=\xff\xfe\xc3 port=0", "ADMIN_PASSWORD=pw"}),
       "connect: cannot parse `host=\\xff\\xfe\\xc3 port=0`: invalid port (outside range)\n"},
      {"valid UTF-8 stays", With(BaseEnv(), {"DATABASE_URL=host=J\xc3\xbcrgen port=0", "ADMIN_PASSWORD=pw"}),
       "connect: cannot parse `host=J\xc3\xbcrgen port=0`: invalid port (outside range)\n"},
      {"indented line", With(BaseEnv(), {"DATABASE_URL=port=0 application_name=\n\tFAKE", "ADMIN_PASSWORD=pw"}),
       "connect: cannot parse `port=0 application_name=\\n\\tFAKE`: invalid port (outside range)\n"},
      {"from the environment", With(BaseEnv(), {"DATABASE_URL=host=127.0.0.1 port=1 sslmode=disable",
                                                "PGUSER=u\n\tFAKE", "PGDATABASE=d\x1b[2J", "ADMIN_PASSWORD=pw"}),
       "upsert admin: failed to connect to `user=u\\n\\tFAKE database=d\\x1b[2J`: 127.0.0.1:1 (127.0.0.1): dial "
       "error: dial tcp 127.0.0.1:1: connect: connection refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = RunBinary(c.env);
    EXPECT_EQ(r.err, c.stderrLine);
    EXPECT_EQ(r.status, 1);
  }
  // A NUL decoded from the string: whatever the failure, no raw byte of it
  // reaches the line.
  Result r = RunBinary(
      With(BaseEnv(), {"DATABASE_URL=postgres://u@localhost%00%1b%5b2J.invalid:1/db", "ADMIN_PASSWORD=pw"}));
  EXPECT_TRUE(OneLineOfPrintableText(r.err)) << errors::Quote(r.err);
  EXPECT_EQ(r.status, 1);
}

// ---------------------------------------------------------------- the hash beside the connection

// CPU seconds of all children reaped so far.
double ChildrenCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// CPU seconds of a whole successful run of the command against the fake
// server, the least of three: the hash and little else. Measured on the
// binary itself, so the figure fits whatever build the tests run.
double SuccessfulRunCpuSeconds() {
  double least = 1e9;
  for (int i = 0; i < 3; ++i) {
    UpsertServer fake(Answer(UserRow()));
    const double before = ChildrenCpuSeconds();
    Result r = RunBinary(With(BaseEnv(), {"DATABASE_URL=" + fake.Url(), "ADMIN_PASSWORD=pw"}));
    least = std::min(least, ChildrenCpuSeconds() - before);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  return least;
}

// A settings error and a connection failure both come about while the
// password is hashed on another thread; neither line is written before the
// hash is done. A run that wrote it at once would end (and stop the hash)
// long before spending the hash's CPU time.
TEST(CliHashFirst, FailureLinesWaitForTheFinishedHash) {
  const double hashCpu = SuccessfulRunCpuSeconds();
  const FailureCase cases[] = {
      {"settings error", With(BaseEnv(), {"DATABASE_URL=host=x port=0", "ADMIN_PASSWORD=pw"}),
       "connect: cannot parse `host=x port=0`: invalid port (outside range)\n"},
      {"connection refused",
       With(BaseEnv(), {"DATABASE_URL=host=127.0.0.1 port=1 user=kx dbname=kd sslmode=disable", "ADMIN_PASSWORD=pw"}),
       "upsert admin: failed to connect to `user=kx database=kd`: 127.0.0.1:1 (127.0.0.1): dial error: dial tcp "
       "127.0.0.1:1: connect: connection refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double before = ChildrenCpuSeconds();
    Result r = RunBinary(c.env);
    const double spent = ChildrenCpuSeconds() - before;
    EXPECT_EQ(r.err, c.stderrLine);
    EXPECT_EQ(r.status, 1);
    EXPECT_GE(spent, hashCpu / 2) << "the line came before the hash was done";
  }
}

// A password the hash refuses ends the run before any connection is even
// tried: nothing reaches a server that listens at the address.
TEST(CliHashFirst, HashFailureTouchesNoNetwork) {
  // Non-blocking, so the accept below only looks.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string url = "host=127.0.0.1 port=" + std::to_string(ntohs(sa.sin_port)) + " user=kx dbname=kd";
  Result r = RunBinary(With(BaseEnv(), {"DATABASE_URL=" + url, "ADMIN_PASSWORD=" + kLongPassword}));
  EXPECT_EQ(r.err, "hash: bcrypt: password length exceeds 72 bytes\n");
  EXPECT_EQ(r.status, 1);
  // The run has ended: a connection it made would wait in the queue.
  int got = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_LT(got, 0);
  if (got >= 0) ::close(got);
  ::close(fd);
}

// The run's frontend messages, one batch (up to Sync, Terminate or a simple
// query) per entry, and the values of the first Bind.
struct ExtendedServer {
  ExtendedServer() : server([this](testsupport::FakeConn& c) { Serve(c); }) {}

  std::string Url() const {
    return "host=127.0.0.1 port=" + std::to_string(server.port()) + " user=fake dbname=fake sslmode=disable";
  }

  std::mutex mu;
  std::vector<std::string> batches;
  std::vector<std::optional<std::string>> bindValues;

 private:
  static std::string Bin64(int64_t v) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8) out[size_t(i)] = char(v & 0xff);
    return out;
  }

  static std::vector<std::optional<std::string>> BindValues(const std::string& b) {
    size_t at = b.find('\0') + 1;  // portal
    at = b.find('\0', at) + 1;     // statement
    auto u16 = [&] {
      unsigned v = (unsigned char)b[at] << 8 | (unsigned char)b[at + 1];
      at += 2;
      return v;
    };
    at += 2 * u16();  // parameter formats
    std::vector<std::optional<std::string>> values;
    for (unsigned n = u16(), i = 0; i < n; ++i) {
      int32_t l = int32_t(uint32_t((unsigned char)b[at]) << 24 | uint32_t((unsigned char)b[at + 1]) << 16 |
                          uint32_t((unsigned char)b[at + 2]) << 8 | uint32_t((unsigned char)b[at + 3]));
      at += 4;
      if (l < 0) {
        values.push_back(std::nullopt);
      } else {
        values.push_back(b.substr(at, size_t(l)));
        at += size_t(l);
      }
    }
    return values;
  }

  void Serve(testsupport::FakeConn& c) {
    if (!c.AcceptStartup()) return;
    std::string batch, answer;
    for (;;) {
      auto m = c.ReadMessage();
      if (!m) return;
      batch += m->type;
      switch (m->type) {
        case 'P': answer += be::Msg('1', ""); break;
        case 'D':
          answer += be::Msg('t', be::Int16(3) + be::Int32(25) + be::Int32(25) + be::Int32(25)) + UserColumns();
          break;
        case 'B': {
          std::lock_guard<std::mutex> lock(mu);
          if (bindValues.empty()) bindValues = BindValues(m->body);
          answer += be::Msg('2', "");
          break;
        }
        case 'E':
          // id, is_admin and paused come in binary, as the client asks.
          answer += be::DataRow({Bin64(1), "a@test.invalid", "$2y$10$x", "Admin", std::nullopt, std::nullopt,
                                 std::string(1, '\1'), std::nullopt, std::string(1, '\0')}) +
                    be::CommandComplete("INSERT 0 1");
          break;
        case 'S': answer += be::ReadyForQuery('I'); break;
        // The pool's health test of a connection idle for a while (the
        // hash can take that long on a busy machine): "-- ping".
        case 'Q': answer += be::EmptyQueryResponse() + be::ReadyForQuery('I'); break;
        case 'X': break;
        default: c.Fail(std::string("unexpected message ") + m->type); return;
      }
      if (m->type == 'S' || m->type == 'X' || m->type == 'Q') {
        {
          std::lock_guard<std::mutex> lock(mu);
          batches.push_back(batch);
        }
        if (m->type == 'X') return;
        if (!c.Send(answer)) return;
        batch.clear();
        answer.clear();
      }
    }
  }

 public:
  testsupport::FakeServer server;
};

// The statement is prepared on the run's one connection while the password
// is hashed; Bind and Execute come once, on that connection, with the
// finished hash.
TEST(CliHashFirst, StatementIsPreparedAheadAndBoundWithTheFinishedHash) {
  ExtendedServer fake;
  Result r = RunBinary(With(BaseEnv(), {"DATABASE_URL=" + fake.Url(), "ADMIN_EMAIL=e@test.invalid",
                                        "ADMIN_PASSWORD=hunter2", "ADMIN_NAME=N"}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "admin ready: e@test.invalid\n");
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(fake.server.WaitHandled(1));
  EXPECT_EQ(fake.server.Accepted(), 1);
  EXPECT_TRUE(fake.server.Failures().empty()) << fake.server.Failures()[0];
  std::lock_guard<std::mutex> lock(fake.mu);
  std::vector<std::string> batches;
  for (const auto& b : fake.batches) {
    if (b != "Q") batches.push_back(b);
  }
  EXPECT_EQ(batches, (std::vector<std::string>{"PDS", "BES", "X"}));
  ASSERT_EQ(fake.bindValues.size(), 3u);
  EXPECT_EQ(fake.bindValues[0], "e@test.invalid");
  ASSERT_TRUE(fake.bindValues[1]);
  EXPECT_TRUE(HashMatches(*fake.bindValues[1], "hunter2")) << *fake.bindValues[1];
  EXPECT_EQ(fake.bindValues[2], "N");
}

// ---------------------------------------------------------------- success, against the fake server

TEST(CliSuccess, ResultLineComesBeforeTheCloseWhichSendsTerminate) {
  UpsertServer fake(Answer(UserRow()));
  const std::string email = "  spaced@test.invalid ";
  fake.watchOutput = true;
  Child child(With(BaseEnv(), {"DATABASE_URL=" + fake.Url(), "ADMIN_EMAIL=" + email, "ADMIN_PASSWORD=pw"}), {});
  fake.outFd = child.OutFd();
  ASSERT_TRUE(fake.server.WaitHandled(1, 60s));
  Result r = child.Finish();
  EXPECT_EQ(r.out, "admin ready: " + email + "\n");  // the address sent, not the one read back
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fake.SawTerminate());
  EXPECT_TRUE(fake.lineOutAtEnd);
  EXPECT_TRUE(fake.server.Failures().empty());
  EXPECT_EQ(fake.server.Accepted(), 1);  // exactly one connection
}

// A connection the pool is still opening in the background when the run
// closes it is abandoned: it does not hold up the end of a successful run.
TEST(CliSuccess, ConnectionStillOpeningInTheBackgroundDoesNotHoldUpTheEnd) {
  const std::string answer = Answer(UserRow());
  std::atomic<int> connections{0};
  std::atomic<bool> statementSeen{false};
  testsupport::FakeServer server([&](testsupport::FakeConn& c) {
    ++connections;
    if (c.index() >= 2) {
      // The background's later builds: a server that never answers once
      // the statement has arrived elsewhere. The statement's own connection
      // may come third when the machine is busy (it races the background's
      // builds); it is served once it is plain that no statement will come
      // on another connection.
      for (int i = 0; i < 1000 && !statementSeen.load(); ++i) std::this_thread::sleep_for(10ms);
      if (statementSeen.load()) {
        c.Silence(90s);
        return;
      }
    }
    if (!c.AcceptStartup()) return;
    c.ServeSimpleQueries([&](const std::string&) {
      statementSeen = true;
      // The statement is answered only once the third build is under way,
      // so the close finds it unfinished.
      for (int i = 0; i < 2000 && connections.load() < 3; ++i) std::this_thread::sleep_for(10ms);
      return answer;
    });
  });
  // Three connections kept open from the start: the first two are served,
  // the third waits on the silent server for up to its 60-second budget.
  const std::string url = "host=127.0.0.1 port=" + std::to_string(server.port()) +
                          " user=fake dbname=fake sslmode=disable default_query_exec_mode=simple_protocol"
                          " pool_min_conns=3 connect_timeout=60";
  auto start = std::chrono::steady_clock::now();
  Result r = RunBinary(With(BaseEnv(), {"DATABASE_URL=" + url, "ADMIN_PASSWORD=pw"}));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.out, std::string("admin ready: ") + kDefaultEmail + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(server.Accepted(), 3);
  EXPECT_LT(took, 30s) << "the run waited for the abandoned build";
}

// The result line goes nowhere: the run still closes its pool and ends with
// status 0, and nothing but the protocol reaches the server (a stdout left
// closed would hand its number to the connection's socket).
TEST(CliSuccess, ResultLineThatGoesNowhereChangesNothing) {
  Options full, closed;
  full.stdoutFile = "/dev/full";
  closed.closeStdout = true;
  for (const Options& opt : {full, closed}) {
    SCOPED_TRACE(opt.closeStdout ? "stdout closed" : "stdout on /dev/full");
    UpsertServer fake(Answer(UserRow()));
    Result r = RunBinary(With(BaseEnv(), {"DATABASE_URL=" + fake.Url(), "ADMIN_PASSWORD=pw"}), opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(fake.server.WaitHandled(1));
    EXPECT_TRUE(fake.SawTerminate());  // the pool is still closed
    EXPECT_TRUE(fake.server.Failures().empty());
  }
}

TEST(CliSuccess, BrokenStdoutPipeEndsTheRunBySigpipeEvenWhenIgnored) {
  UpsertServer fake(Answer(UserRow()));
  Options opt;
  opt.ignoreSigpipe = true;
  opt.stdoutNoReader = true;
  Result r = RunBinary(With(BaseEnv(), {"DATABASE_URL=" + fake.Url(), "ADMIN_PASSWORD=pw"}), opt);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.status, -1);
  ASSERT_TRUE(fake.server.WaitHandled(1));
  EXPECT_FALSE(fake.SawTerminate());
}

// ---------------------------------------------------------------- signals

// A run held inside its statement (the server takes the startup message and
// says nothing more) gets a signal; the parent may have set it to be ignored
// or left it blocked.
TEST(CliSignals, TermEndsTheRunEvenWhenIgnoredHupAndIntOnlyWhenNot) {
  struct Case {
    const char* name;
    int ignore, block, send;
    bool ends;  // by `send`; otherwise the run goes on
  };
  const Case cases[] = {
      {"TERM ignored", SIGTERM, 0, SIGTERM, true},
      {"TERM blocked", 0, SIGTERM, SIGTERM, true},
      {"INT ignored", SIGINT, 0, SIGINT, false},
      {"HUP ignored", SIGHUP, 0, SIGHUP, false},
      {"INT blocked", 0, SIGINT, SIGINT, true},
      {"HUP blocked", 0, SIGHUP, SIGHUP, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> inStatement{false};
    testsupport::FakeServer server([&](testsupport::FakeConn& conn) {
      if (!conn.ExpectStartup()) return;
      inStatement = true;
      conn.Silence(30s);
    });
    Options opt;
    opt.ignoreSignal = c.ignore;
    opt.blockSignal = c.block;
    Child child(With(BaseEnv(), {"DATABASE_URL=host=127.0.0.1 port=" + std::to_string(server.port()) +
                                     " user=fake dbname=fake sslmode=disable connect_timeout=30",
                                 "ADMIN_PASSWORD=pw"}),
                opt);
    for (int i = 0; i < 3000 && !inStatement.load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(inStatement.load());
    child.Kill(c.send);
    if (!c.ends) {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(child.Running());
      child.Kill(SIGTERM);
    }
    Result r = child.Finish();
    EXPECT_EQ(r.signal, c.ends ? c.send : SIGTERM);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// ---------------------------------------------------------------- success, against the cluster

TEST_F(CliCluster, InsertThenUpdateOverTlsWithScram) {
  const std::string email = UniqueEmail("scram");
  const std::string url = "postgres://kscram:" + testsupport::Env("PASSWORD") + "@localhost:" +
                          testsupport::Env("PGPORT") + "/" + testsupport::Env("DB") +
                          "?sslmode=verify-full&sslrootcert=" + testsupport::Env("CAFILE");
  Result r = RunBinary(With(BaseEnv(), {"DATABASE_URL=" + url, "ADMIN_EMAIL=" + email, "ADMIN_PASSWORD=first",
                                  "ADMIN_NAME=First"}));
  EXPECT_EQ(r.out, "admin ready: " + email + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The same address again: the row is updated, the result is the same.
  r = RunBinary(With(BaseEnv(), {"DATABASE_URL=" + url, "ADMIN_EMAIL=" + email, "ADMIN_PASSWORD=second"}));
  EXPECT_EQ(r.out, "admin ready: " + email + "\n");
  EXPECT_EQ(r.status, 0);
  auto u = ReadUser(email);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->isAdmin);
  EXPECT_EQ(u->name, (pg::Text{"Admin", true}));  // the default, also over a stored name
  EXPECT_TRUE(HashMatches(u->hash, "second")) << u->hash;
}

TEST_F(CliCluster, DefaultAddressAndFallbackPassword) {
  Result r = RunBinary(With(BaseEnv(), {"DATABASE_URL=" + ClusterUrl(), "KESTRELON_FALLBACK_PASSWORD=fallback-pw"}));
  EXPECT_EQ(r.out, std::string("admin ready: ") + kDefaultEmail + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  auto u = ReadUser(kDefaultEmail);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->name, (pg::Text{"Admin", true}));
  EXPECT_TRUE(HashMatches(u->hash, "fallback-pw"));
  // A password that is given wins over the fallback.
  r = RunBinary(With(BaseEnv(), {"DATABASE_URL=" + ClusterUrl(), "ADMIN_PASSWORD=given",
                           "KESTRELON_FALLBACK_PASSWORD=fallback-pw"}));
  EXPECT_EQ(r.status, 0);
  u = ReadUser(kDefaultEmail);
  ASSERT_TRUE(u);
  EXPECT_TRUE(HashMatches(u->hash, "given"));
}

TEST_F(CliCluster, ValuesAreSentAndPrintedUnchanged) {
  const std::string email = " " + UniqueEmail("raw") + "\nsecond line ";
  const std::string password = " pass word\n";
  const std::string name = "\tName with 'quote'\nand break ";
  Result r = RunBinary(With(BaseEnv(), {"DATABASE_URL=" + ClusterUrl(), "ADMIN_EMAIL=" + email,
                                  "ADMIN_PASSWORD=" + password, "ADMIN_NAME=" + name}));
  EXPECT_EQ(r.out, "admin ready: " + email + "\n");
  EXPECT_EQ(r.status, 0);
  auto u = ReadUser(email);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->name, (pg::Text{name, true}));
  EXPECT_TRUE(HashMatches(u->hash, password));
}

TEST_F(CliCluster, FirstEntryOfADuplicatedNameCounts) {
  const std::string email = UniqueEmail("dup");
  Result r = RunBinary(With(BaseEnv(), {"DATABASE_URL=" + ClusterUrl(), "ADMIN_EMAIL=" + email, "ADMIN_EMAIL=other@x",
                                  "ADMIN_PASSWORD=pw", "ADMIN_NAME=first", "ADMIN_NAME=second"}));
  EXPECT_EQ(r.out, "admin ready: " + email + "\n");
  auto u = ReadUser(email);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->name.String, "first");
}

TEST_F(CliCluster, ClosedStdoutAtStartStillSucceeds) {
  const std::string email = UniqueEmail("closed");
  Options opt;
  opt.closeStdout = true;
  Result r = RunBinary(With(BaseEnv(), {"DATABASE_URL=" + ClusterUrl(), "ADMIN_EMAIL=" + email, "ADMIN_PASSWORD=pw"}), opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ReadUser(email));
}

}  // namespace
