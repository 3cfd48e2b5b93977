// Against the cluster's PostgreSQL 18 server: protocol 3.2, direct TLS
// negotiation, channel binding, the query modes and an md5 role, with a
// relay in between where the bytes on the wire are what is checked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/db/db.h"
#include "internal/pg/conn.h"
#include "internal/pg/connect.h"
#include "internal/pg/session.h"
#include "internal/pg/config/settings.h"
#include "support/cluster.h"
#include "support/conn_executor.h"
#include "support/pg_env.h"

namespace {

using testsupport::ConnExecutor;
using testsupport::Env;

// The eight bytes the client sends first when TLS is asked for through the older negotiation; the
// direct TLS test expects them at the start of the client's bytes only in the
// sslnegotiation=postgres case.
const std::string kSslRequest("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8);
// Compared with bytes 4 to 7 of the client's first message, the version word that follows the
// StartupMessage's length word.
constexpr int32_t kProtocol30 = 0x00030000;
constexpr int32_t kProtocol32 = 0x00030002;

// Reads four bytes as an unsigned big-endian number; b must hold at least four bytes, as nothing
// here checks it. For example, "\x00\x00\x00\x05" gives 5.
uint32_t BigEndian32(std::string_view b) {
  return (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) | (uint32_t(uint8_t(b[2])) << 8) |
         uint32_t(uint8_t(b[3]));
}

// A TCP relay on 127.0.0.1 to the PostgreSQL 18 server for one connection,
// keeping the bytes it passes in each direction (up to 1 MiB each).
class Relay {
 public:
  // sin_port stays zero from a{}, so bind picks a free loopback port and getsockname reads it
  // back. On any failed step the test is marked failed and no thread starts, so port() stays 0 and
  // the destructor skips the join.
  explicit Relay(uint16_t target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The || chain stops at the first failing call, so a later step runs only if every earlier one
    // succeeded. The pipe made last is what the destructor writes to so that the relay thread
    // wakes up.
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "relay: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
    // The thread is started only after listen_ and stop_ are set, because Run polls both at once.
    thread_ = std::thread([this] { Run(); });
  }
  // Lets a relayed connection end by itself (both peers closed their side),
  // waiting up to 10 s, so that neither peer sees it cut short.
  ~Relay() {
    // The thread is joinable only when the constructor got through every step.
    if (thread_.joinable()) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        // pumping_ is false before any client arrives and after Run has closed both sockets, so
        // the wait ends at once when nothing was relayed. Otherwise it ends when Run clears the
        // flag, or after 10 s.
        done_.wait_for(lock, std::chrono::seconds(10), [this] { return !pumping_; });
      }
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    // The descriptors are closed only after the join, so the relay thread never polls a closed
    // descriptor.
    for (int fd : {listen_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  uint16_t port() const { return port_; }
  // The relay thread appends to these strings as it goes, so a copy is taken under mu_.
  std::string FromClient() {
    std::lock_guard<std::mutex> lock(mu_);
    return fromClient_;
  }
  std::string FromServer() {
    std::lock_guard<std::mutex> lock(mu_);
    return fromServer_;
  }

 private:
  // Serves exactly one connection: after one accept, Run never polls the listener again. A byte on
  // the stop pipe ends the wait for a client. If the connect to the target fails, the client is
  // closed at once without any pumping.
  void Run() {
    pollfd lp[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(lp, 2, -1) <= 0 || lp[1].revents) return;
    int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Set under mu_ so that the destructor's wait sees that a relayed connection is live.
        pumping_ = true;
      }
      Pump(client, server);
    }
    if (server >= 0) ::close(server);
    ::close(client);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Cleared only after both sockets are closed, so a destructor that wakes on the notify finds
      // the relayed connection fully ended.
      pumping_ = false;
    }
    done_.notify_all();
  }

  // Passes bytes both ways; the end of one direction is passed on as a
  // half close, so each peer reads everything the other sent.
  void Pump(int client, int server) {
    char buf[16384];
    // open[0] is the client-to-server direction and open[1] the server-to-client one; the loop
    // runs until both have ended.
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
      // A descriptor of -1 makes poll skip that entry, so a direction that has ended is not read
      // again while the other keeps going.
      pollfd p[3] = {{open[0] ? client : -1, POLLIN, 0}, {open[1] ? server : -1, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // A stop byte, or a failed poll, ends the pump at once without waiting for the peers to
      // finish.
      if (::poll(p, 3, -1) <= 0 || p[2].revents) return;
      for (int i = 0; i < 2; ++i) {
        if (!p[i].revents) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        // End of file or a read error closes only the write side toward the other peer, so replies
        // still flowing the other way pass on.
        if (n <= 0) {
          open[i] = false;
          ::shutdown(i == 0 ? server : client, SHUT_WR);
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          std::string& seen = i == 0 ? fromClient_ : fromServer_;
          // Keeps at most kMaxKept bytes per direction. For example, with seen.size() at 1048000
          // and n = 1000, only 576 bytes are kept. Once the cap is reached nothing more is kept,
          // but every byte is still forwarded.
          seen.append(buf, std::min<size_t>(n, kMaxKept - std::min(kMaxKept, seen.size())));
        }
        const int to = i == 0 ? server : client;
        // Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return rather than a SIGPIPE.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(to, buf + off, n - off, MSG_NOSIGNAL);
          if (w <= 0) break;  // the peer is gone: drain the rest
          off += w;
        }
      }
    }
  }

  static constexpr size_t kMaxKept = 1 << 20;
  uint16_t target_;
  uint16_t port_ = 0;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable done_;
  bool pumping_ = false;
  std::string fromClient_, fromServer_;
};

// One backend message: the type byte and the body, without the four-byte length word.
struct Message {
  char type;
  std::string body;
};

// The server's messages in plain bytes, up to and including the first
// ReadyForQuery.
std::vector<Message> UntilReady(std::string_view bytes) {
  std::vector<Message> out;
  while (bytes.size() >= 5) {
    const uint32_t len = BigEndian32(bytes.substr(1));
    // A length below 4, or a message cut short at the end of the input, ends the parse with the
    // messages read so far.
    if (len < 4 || bytes.size() < 1 + size_t(len)) break;
    out.push_back({bytes[0], std::string(bytes.substr(5, len - 4))});
    bytes.remove_prefix(1 + len);
    // Stopping at the first ReadyForQuery leaves out the replies to any queries that were run
    // later on the same connection.
    if (out.back().type == 'Z') break;
  }
  return out;
}

// Returns the first message of the given type. The pointer points into msgs and is valid only
// while that vector lives.
const Message* Find(const std::vector<Message>& msgs, char type) {
  for (const auto& m : msgs) {
    if (m.type == type) return &m;
  }
  return nullptr;
}

// atoi yields 0 for a missing or non-numeric variable.
uint16_t Pg18Port() { return static_cast<uint16_t>(std::atoi(Env("PG18PORT").c_str())); }

// Connection settings for a keyword/value string, parsed as the command
// parses DATABASE_URL, in a PG* environment of nothing.
pg::ConnSettings Parse(const std::string& connString) {
  // Emptying the PG* variables keeps the runner's environment from adding to or changing the
  // parsed settings.
  testsupport::ClearPgEnvironment();
  auto [cfg, err] = pg::ParseConfig(connString);
  // EXPECT rather than ASSERT: a parse error fails the test but still returns whatever cfg.conn
  // holds.
  EXPECT_FALSE(err) << err.Text();
  return cfg.conn;
}

// "host=127.0.0.1 port=<port> dbname=<db> user=<user> password=<pw>
// connect_timeout=10 " followed by `more`.
std::string ConnString(uint16_t port, const std::string& user, const std::string& more) {
  return "host=127.0.0.1 port=" + std::to_string(port) + " dbname=" + Env("DB") + " user=" + user +
         " password=" + Env("PASSWORD") + " connect_timeout=10 " + more;
}

// Connects directly with pg::Connect, with no pool involved.
std::pair<std::unique_ptr<pg::Conn>, errors::Error> Open(const std::string& connString) {
  return pg::Connect(pg::Context::Background(), Parse(connString));
}

// The single value of a simple query, or the error text.
std::string Value(pg::Conn& conn, const std::string& sql) {
  // Only the first column of the first row counts. An error and a NULL or missing value turn into
  // marker strings, so a failed comparison prints what happened.
  auto [rows, err] = pg::SimpleQuery(conn.session(), sql);
  if (err) return "<error: " + err.Text() + ">";
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return "<none>";
  return *rows[0][0];
}

// An e-mail address no other test or run uses.
std::string UniqueEmail(const std::string& tag) {
  // The process id, the clock reading and a per-process counter together keep addresses apart
  // across runs, across concurrent processes and across calls within one test.
  static std::atomic<int> n{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  return "pg18-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(now) + "-" +
         std::to_string(++n) + "@test.invalid";
}

class Pg18 : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PG18(); }
};

// ---------------------------------------------------------------- protocol 3.2

TEST_F(Pg18, Protocol32IsSpokenWithoutNegotiationAndBringsTheLongCancelKey) {
  struct Case {
    const char* settings;
    int32_t version;  // in the StartupMessage
    size_t keyLength;
  };
  // The default settings start with protocol 3.0 and a 4-byte key. Each setting that requires or
  // allows 3.2 makes the client send 3.2 in its first message, with no fallback round, and receive
  // a 32-byte key.
  const Case cases[] = {
      {"", kProtocol30, 4},
      {"min_protocol_version=3.2", kProtocol32, 32},
      {"max_protocol_version=latest", kProtocol32, 32},
      {"min_protocol_version=3.2 max_protocol_version=latest", kProtocol32, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // A new relay for each case, since a relay carries just one connection.
    Relay relay(Pg18Port());
    // TLS is off so that the relay records plain protocol bytes that UntilReady can parse.
    auto [conn, err] = Open(ConnString(relay.port(), "kscram", std::string("sslmode=disable ") + c.settings));
    ASSERT_FALSE(err) << err.Text();

    const std::string sent = relay.FromClient();
    ASSERT_GE(sent.size(), 8u);
    EXPECT_EQ(int32_t(BigEndian32(sent.substr(4))), c.version);

    const std::vector<Message> got = UntilReady(relay.FromServer());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().type, 'Z');
    EXPECT_EQ(Find(got, 'v'), nullptr) << "the server sent NegotiateProtocolVersion";
    const Message* key = Find(got, 'K');
    ASSERT_NE(key, nullptr);
    // The BackendKeyData body is the 4-byte process id followed by the key, so 3.2 gives 36 bytes
    // and 3.0 gives 8.
    EXPECT_EQ(key->body.size(), 4 + c.keyLength);

    pg::Session& s = conn->session();
    EXPECT_EQ(s.SecretKey().size(), c.keyLength);
    // The session must keep exactly the key bytes the server sent, and its ProcessId must match
    // the backend that actually serves the queries.
    EXPECT_EQ(s.SecretKey(), key->body.substr(4));
    EXPECT_EQ(Value(*conn, "SELECT pg_backend_pid()"), std::to_string(s.ProcessId()));
    // Closing the connection before the relay goes out of scope lets the relay's destructor see
    // both sides end rather than waiting out its 10 s.
    conn->Close(std::chrono::seconds(5));
  }
}

// ---------------------------------------------------------------- direct TLS

TEST_F(Pg18, DirectTlsSendsNoSslRequestAndAgreesOnAlpn) {
  struct Case {
    std::string settings;
    bool direct;
  };
  const std::string ca = Env("CAFILE");
  // verify-full and require with direct negotiation, the default sslmode with direct negotiation,
  // and the older negotiation as the control case.
  const Case cases[] = {
      {"sslnegotiation=direct sslmode=verify-full sslrootcert=" + ca, true},
      {"sslnegotiation=direct sslmode=require", true},
      // The default sslmode becomes "require" with direct negotiation.
      {"sslnegotiation=direct", true},
      {"sslnegotiation=postgres sslmode=require", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Relay relay(Pg18Port());
    auto [conn, err] = Open(ConnString(relay.port(), "kscram", c.settings));
    ASSERT_FALSE(err) << err.Text();
    pg::Stream& stream = conn->session().stream();
    // TLS is checked from both ends: by the client's stream and by the server's pg_stat_ssl view
    // for this backend.
    EXPECT_TRUE(stream.IsTls());
    EXPECT_EQ(Value(*conn, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "t");

    const std::string sent = relay.FromClient();
    ASSERT_GE(sent.size(), 8u);
    if (c.direct) {
      EXPECT_NE(sent.substr(0, 8), kSslRequest);
      EXPECT_EQ(sent[0], '\x16') << "the first bytes are not a TLS handshake record";
      // The "postgresql" ALPN protocol is expected only on the direct path.
      EXPECT_EQ(stream.AlpnProtocol(), "postgresql");
    } else {
      EXPECT_EQ(sent.substr(0, 8), kSslRequest);
      // After the eight request bytes, the client's next byte starts its TLS handshake.
      EXPECT_EQ(sent[8], '\x16');
      // An empty string means that no ALPN protocol was agreed on the older path.
      EXPECT_EQ(stream.AlpnProtocol(), "");
    }
    conn->Close(std::chrono::seconds(5));
  }
}

TEST_F(Pg18, ChannelBindingRequiredIsMetWithScramPlus) {
  const std::string ca = Env("CAFILE");
  // Channel binding is met both after the older TLS negotiation and over direct TLS with full
  // certificate checks.
  for (const std::string& settings :
       std::vector<std::string>{"sslmode=require channel_binding=require",
                                "sslnegotiation=direct sslmode=verify-full sslrootcert=" + ca +
                                    " channel_binding=require"}) {
    SCOPED_TRACE(settings);
    auto [conn, err] = Open(ConnString(Pg18Port(), "kscram", settings));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Value(*conn, "SELECT current_user"), "kscram");
    conn->Close(std::chrono::seconds(5));
  }
  // Without TLS there is nothing to bind to: the client refuses.
  auto [conn, err] = Open(ConnString(Pg18Port(), "kscram", "sslmode=disable channel_binding=require"));
  // The refusal gives both an error and a null connection.
  EXPECT_TRUE(err);
  EXPECT_FALSE(conn);
}

// ---------------------------------------------------------------- statements

// UpsertAdmin twice for a new address on `conn`: a row is inserted, then
// the same row updated.
void InsertThenUpdate(pg::Conn& conn, const std::string& email) {
  // The generated queries run over this one connection through ConnExecutor, so the count query
  // below sees the same server state.
  ConnExecutor exec(conn);
  db::ExecutorDBTX<ConnExecutor> dbtx(exec);
  db::Queries q = db::New(dbtx);
  auto [u, err] = q.UpsertAdmin(pg::Context::Background(), {email, "$2y$10$first", {"Ann", true}});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_GT(u.ID, 0);
  EXPECT_EQ(u.Email, email);
  EXPECT_EQ(u.PasswordHash, "$2y$10$first");
  EXPECT_EQ(u.Name, (pg::Text{"Ann", true}));
  EXPECT_TRUE(u.CreatedAt.Valid);
  EXPECT_TRUE(u.IsAdmin);

  // The second call carries a new hash and an empty Text for the name. The test expects the same
  // ID and CreatedAt, with the hash and name replaced by the new values.
  auto [u2, err2] = q.UpsertAdmin(pg::Context::Background(), {email, "$2y$10$second", {}});
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(u2.ID, u.ID);
  EXPECT_EQ(u2.PasswordHash, "$2y$10$second");
  EXPECT_EQ(u2.Name, pg::Text{});
  EXPECT_EQ(u2.CreatedAt, u.CreatedAt);
  // UniqueEmail's characters include no single quote, so the address can be placed in the literal
  // as it is. A count of 1 shows that the second upsert did not add a row.
  EXPECT_EQ(Value(conn, "SELECT count(*) FROM users WHERE email = '" + email + "'"), "1");
}

TEST_F(Pg18, EachQueryModeInsertsThenUpdatesOverProtocol32) {
  // Each mode gets its own connection and its own address, so in every mode the first upsert
  // inserts and the second updates.
  for (const char* mode : {"cache_statement", "cache_describe", "describe_exec", "exec", "simple_protocol"}) {
    SCOPED_TRACE(mode);
    auto [conn, err] = Open(ConnString(Pg18Port(), "kscram",
                                       std::string("sslmode=require min_protocol_version=3.2 "
                                                   "default_query_exec_mode=") +
                                           mode));
    ASSERT_FALSE(err) << err.Text();
    InsertThenUpdate(*conn, UniqueEmail(mode));
    conn->Close(std::chrono::seconds(5));
  }
}

// PostgreSQL 18 deprecates md5 passwords (it warns when one is set; 18.7
// sends no notice at the login itself): the login and the statement work.
TEST_F(Pg18, Md5RoleLogsInAndUpserts) {
  // Through a relay with TLS off, so the server's authentication request can be read from the
  // recorded bytes.
  Relay relay(Pg18Port());
  auto [conn, err] = Open(ConnString(relay.port(), "kmd5", "sslmode=disable"));
  ASSERT_FALSE(err) << err.Text();
  const std::vector<Message> got = UntilReady(relay.FromServer());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().type, 'Z');
  // The server asked for AuthenticationMD5Password.
  const Message* auth = Find(got, 'R');
  ASSERT_NE(auth, nullptr);
  ASSERT_GE(auth->body.size(), 4u);
  // The first four body bytes hold the authentication request code.
  EXPECT_EQ(BigEndian32(auth->body), 5u);
  InsertThenUpdate(*conn, UniqueEmail("md5"));
  conn->Close(std::chrono::seconds(5));
}

// ---------------------------------------------------------------- the command

struct RunResult {
  // status stays -1 when the pipes could not be made or the child did not exit normally.
  std::string out, err;
  int status = -1;
};

// Runs the built command with exactly the environment `env` (plus the
// sanitizer options) and waits for it.
RunResult RunBinary(std::vector<std::string> env) {
  // Sanitizer options are passed through, so that a sanitizer build of the command reports the
  // same way it would under the test runner.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  std::vector<char*> cenv;
  // The pointers into env are taken only after the last push_back, because a push_back that
  // reallocates can move short strings and leave earlier data() pointers dangling.
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  char* argv[] = {const_cast<char*>(KESTRELON_BINARY), nullptr};
  RunResult r;
  int out[2], err[2];
  // The pipes are made with O_CLOEXEC. dup2 in the child gives fds 1 and 2 without that flag, so
  // only those two stay open across execve.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  const pid_t pid = ::fork();
  // In the child, 127 is the exit status when execve fails. If fork fails, the parent still closes
  // the write ends, reads end of file at once, and returns at the pid check.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(KESTRELON_BINARY, argv, cenv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // Both pipes are drained together so that the child never blocks on a full pipe. The loop ends
  // when both reach end of file, or when 120 s pass with no output.
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0 && ::poll(p, 2, 120000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !p[i].revents) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, n);
      } else {
        ::close(p[i].fd);
        // A descriptor of -1 makes poll skip this pipe from now on.
        p[i].fd = -1;
        --open;
      }
    }
  }
  // Closes any pipe left open when the loop ended on the poll timeout.
  for (auto& fd : p) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  if (pid < 0) return r;
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child killed by a signal reports -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST_F(Pg18, CommandSucceedsAgainstPostgres18) {
  // "%s" is a placeholder for the user, filled in for each case below.
  const std::string base = "postgres://%s:" + Env("PASSWORD") + "@127.0.0.1:" + Env("PG18PORT") + "/" + Env("DB");
  struct Case {
    const char* user;
    std::string query;
  };
  // The md5 role over plain TCP, and the SCRAM role with every PostgreSQL 18 feature at once,
  // given as URL query parameters.
  const Case cases[] = {
      {"kmd5", "sslmode=disable"},
      {"kscram", "min_protocol_version=3.2&sslnegotiation=direct&sslmode=verify-full&sslrootcert=" + Env("CAFILE") +
                     "&channel_binding=require"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    std::string url = base;
    url.replace(url.find("%s"), 2, c.user);
    url += "?" + c.query;
    const std::string email = UniqueEmail(c.user);
    // Only these variables reach the command. The pgpass and service file paths do not exist, so
    // no local file can supply a password or settings.
    RunResult r = RunBinary({"PGPASSFILE=/nonexistent/kestrelon-pg18/pgpass",
                       "PGSERVICEFILE=/nonexistent/kestrelon-pg18/pg_service.conf", "DATABASE_URL=" + url,
                       "ADMIN_EMAIL=" + email, "ADMIN_PASSWORD=first-pw"});
    // Exactly one line on stdout and nothing on stderr.
    EXPECT_EQ(r.out, "admin ready: " + email + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // The row is checked through a separate ktrust connection made straight to the server.
    auto [conn, err] = Open(ConnString(Pg18Port(), "ktrust", "sslmode=disable"));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Value(*conn, "SELECT is_admin FROM users WHERE email = '" + email + "'"), "t");
    conn->Close(std::chrono::seconds(5));
  }
}

}  // namespace
