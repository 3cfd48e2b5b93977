// Opening connections: sockets, targets, budgets, TLS negotiation, the
// startup exchange, authentication, channel binding, require_auth, target
// checks and the connection failure's text. Against the test cluster where
// a real server shows the behaviour, and against the scripted fake server
// for what a real server will not send.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "internal/pg/conn.h"
#include "internal/pg/connect.h"
#include "internal/pg/protocol/messages.h"
#include "internal/pg/session.h"
#include "internal/pg/config/settings.h"
#include "internal/pg/startup.h"
#include "internal/pg/net/stream.h"
#include "internal/pg/config/tls_config.h"
#include "support/cluster.h"
#include "support/fake_server.h"
#include "support/private_network.h"

namespace {

using testsupport::Env;
using testsupport::FakeConn;
using testsupport::FakeServer;
namespace be = testsupport::be;
using SslSettings = std::map<std::string, std::string>;

// Settings maps handed to BuildTlsChoices. "disable" yields one plain target and "require" one TLS
// target, so failures under either read as a single line.
const SslSettings kNoTls = {{"sslmode", "disable"}};
const SslSettings kRequire = {{"sslmode", "require"}};

// Settings with credentials and no targets; each test adds its own targets.
pg::ConnSettings Base(const std::string& user, const std::string& password = "", const std::string& database = "") {
  pg::ConnSettings s;
  s.user = user;
  s.password = password;
  s.database = database;
  return s;
}

// Adds one entry per TLS choice that `ssl` gives the host, like pool
// creation does.
void AddHost(pg::ConnSettings& s, const std::string& host, uint16_t port, const SslSettings& ssl = kNoTls) {
  // The third argument is true only for direct TLS. Under "prefer" the list holds a TLS choice
  // followed by a plain one, and each becomes its own target at the same address.
  auto [choices, err] = pg::BuildTlsChoices(ssl, host, false);
  ASSERT_FALSE(err) << err.Text();
  // The TargetEntry's third field is false for TCP; true makes the host a socket directory.
  for (auto& c : choices) s.targets.push_back(pg::TargetEntry{host, port, false, c});
}

// A directory of its own under the temporary directory, removed with
// everything in it when the test ends, also by a failed ASSERT.
class ScratchDir {
 public:
  // mkdtemp fills in the XXXXXX in place. On failure path_ stays empty, ok() reports that, and the
  // destructor removes nothing.
  explicit ScratchDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ScratchDir() {
    // remove_all with an error_code reports problems through ec, so no removal error escapes the
    // destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Copying is deleted so that only one object ever removes the directory.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// atoi gives 0 for an unset or non-numeric variable. A StandbyPort of 0 makes HotStandbyTargets
// skip.
uint16_t ClusterPort() { return static_cast<uint16_t>(std::atoi(Env("PGPORT").c_str())); }
uint16_t StandbyPort() { return static_cast<uint16_t>(std::atoi(Env("STANDBY_PORT").c_str())); }

// The cluster's database as `user`, over TCP to 127.0.0.1.
pg::ConnSettings ClusterSettings(const std::string& user, const std::string& password,
                                 const SslSettings& ssl = kNoTls) {
  pg::ConnSettings s = Base(user, password, Env("DB"));
  AddHost(s, Env("PGHOST"), ClusterPort(), ssl);
  return s;
}

// Builds one plain TCP target at the scripted server with the given user, password "secret" and
// database "db". A std::nullopt TLS choice means no TLS is tried.
pg::ConnSettings FakeSettings(const FakeServer& server, const std::string& user = "fake") {
  pg::ConnSettings s = Base(user, "secret", "db");
  s.targets.push_back(pg::TargetEntry{server.host(), server.port(), false, std::nullopt});
  return s;
}

// Splits raw on commas into methods. An item starting with '!' sets negated for the whole set and
// loses its '!'. So "!password" gives negated with {password}, and "md5,password" gives {md5,
// password}. Because the loop runs while i <= size, an empty raw gives one empty method.
pg::RequireAuth Require(const std::string& raw) {
  pg::RequireAuth r;
  r.raw = raw;
  size_t i = 0;
  while (i <= raw.size()) {
    size_t comma = raw.find(',', i);
    if (comma == std::string::npos) comma = raw.size();
    std::string item = raw.substr(i, comma - i);
    if (!item.empty() && item[0] == '!') {
      r.negated = true;
      item.erase(0, 1);
    }
    r.methods.insert(item);
    i = comma + 1;
  }
  return r;
}

std::pair<std::unique_ptr<pg::Conn>, errors::Error> Open(const pg::ConnSettings& s) {
  return pg::Connect(pg::Context::Background(), s);
}

// The first column of the first row of a simple query on the connection.
std::string QueryValue(pg::Conn& conn, const std::string& sql) {
  auto [rows, err] = pg::SimpleQuery(conn.session(), sql);
  if (err) return "error: " + err.Text();
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return "<none>";
  return *rows[0][0];
}

// Every ConnectError text starts with this. A single one-line cause follows after a space; several
// causes follow on tab-indented lines.
std::string Head(const pg::ConnSettings& s) {
  return "failed to connect to `user=" + s.user + " database=" + s.database + "`:";
}

// A TCP port on 127.0.0.1 with nothing listening: bound, never listened on,
// so nobody else takes it while the test runs.
struct DeadPort {
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The calls'
  // results are not checked: if the socket or the bind fails, the zeroed address leaves port at 0,
  // which callers take to mean there is no such loopback.
  explicit DeadPort(bool v6 = false) {
    if (v6) {
      fd = ::socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      port = ntohs(sa.sin6_port);
      return;
    }
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~DeadPort() {
    // Closing the socket releases the port.
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  uint16_t port = 0;
};

// ---------------------------------------------------------------- sockets

TEST(Socket, ResolveHost) {
  // A literal address comes back unchanged as the only entry.
  auto [v4, err4] = pg::ResolveHost("127.0.0.1");
  ASSERT_FALSE(err4) << err4.Text();
  EXPECT_EQ(v4, std::vector<std::string>{"127.0.0.1"});
  auto [v6, err6] = pg::ResolveHost("::1");
  ASSERT_FALSE(err6) << err6.Text();
  EXPECT_EQ(v6, std::vector<std::string>{"::1"});
  auto [local, errl] = pg::ResolveHost("localhost");
  ASSERT_FALSE(errl) << errl.Text();
  ASSERT_FALSE(local.empty());
  // localhost may yield either loopback address or both, but nothing else.
  for (const auto& ip : local) EXPECT_TRUE(ip == "127.0.0.1" || ip == "::1") << ip;
  // A name nobody knows, looked up where no query can leave the machine.
  std::string setup;
  // The lambda's strings are the value returned. If the private network could not be set up, got
  // does not have two entries and setup holds the reason.
  auto got = testsupport::InPrivateNetwork(
      [] {
        auto [none, errn] = pg::ResolveHost("nosuchhost.invalid");
        return std::vector<std::string>{errn ? errn.Text() : "", none.empty() ? "empty" : "addresses"};
      },
      setup);
  ASSERT_EQ(got.size(), 2u) << setup;
  EXPECT_EQ(got[1], "empty");
  // The text starts with "lookup nosuchhost.invalid: " and carries the resolver's own reason after
  // it.
  EXPECT_EQ(got[0].rfind("lookup nosuchhost.invalid: ", 0), 0u) << got[0];
  EXPECT_GT(got[0].size(), std::string("lookup nosuchhost.invalid: ").size());
}

TEST(Socket, DialErrors) {
  DeadPort dead;
  // The endpoint's fields are the network, the address text, the host, the port and the resolved
  // IP.
  pg::Endpoint tcp{"tcp", "127.0.0.1:" + std::to_string(dead.port), "127.0.0.1", dead.port, "127.0.0.1"};
  // std::nullopt means the dial has no deadline.
  auto [s1, e1] = pg::Dial(tcp, std::nullopt);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1.Text(), "dial tcp 127.0.0.1:" + std::to_string(dead.port) + ": connect: connection refused");

  // A unix endpoint's address is the socket file inside the directory, named after the port; its
  // IP field is empty.
  pg::Endpoint unix{"unix", "/nonexistent-kestrelon/.s.PGSQL.5432", "/nonexistent-kestrelon", 5432, ""};
  auto [s2, e2] = pg::Dial(unix, std::nullopt);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2.Text(), "dial unix /nonexistent-kestrelon/.s.PGSQL.5432: connect: no such file or directory");

  // A deadline already past fails at once as a time-out.
  auto [s3, e3] = pg::Dial(tcp, pg::Clock::now() - std::chrono::seconds(1));
  ASSERT_TRUE(e3);
  EXPECT_TRUE(errors::IsTimeout(e3));
  EXPECT_EQ(e3.Text(), "dial tcp 127.0.0.1:" + std::to_string(dead.port) + ": i/o timeout");
}

// A deadline moved, or a close, from another thread ends a waiting read.
TEST(Socket, DeadlineAndCloseFromAnotherThreadWakeRead) {
  FakeServer server([](FakeConn& c) { c.Silence(std::chrono::seconds(30)); });
  pg::Endpoint ep{"tcp", server.address(), server.host(), server.port(), "127.0.0.1"};
  for (bool viaClose : {false, true}) {
    auto [stream, err] = pg::Dial(ep, std::nullopt);
    ASSERT_FALSE(err) << err.Text();
    // The deadline is far enough away that only the moved deadline or the close can end the read.
    stream->SetDeadline(pg::Clock::now() + std::chrono::seconds(60));
    std::atomic<bool> done{false};
    errors::Error readErr;
    std::thread reader([&] {
      char buf[16];
      readErr = stream->Read(buf, sizeof buf).second;
      done = true;
    });
    // After 100 ms the read must still be waiting; otherwise the rest of the test would not show
    // what woke it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    auto start = pg::Clock::now();
    if (viaClose) {
      stream->Close();
    } else {
      stream->SetDeadline(pg::Clock::now());
    }
    reader.join();
    // Ten seconds is well short of both the 60-second deadline and the server's 30 seconds of
    // silence. Passing therefore means the close or the moved deadline ended the read.
    EXPECT_LT(pg::Clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(readErr);
    if (!viaClose) {
      EXPECT_TRUE(errors::IsTimeout(readErr));
      EXPECT_EQ(readErr.Text(), "read: i/o timeout");
      // Later reads and writes fail at once too.
      EXPECT_TRUE(errors::IsTimeout(stream->Write("x")));
    }
  }
}

TEST(Socket, EofAndBrokenPipeAreErrorsNotSignals) {
  // The server closes at once, so the first read meets EOF.
  FakeServer server([](FakeConn& c) { c.Close(); });
  pg::Endpoint ep{"tcp", server.address(), server.host(), server.port(), "127.0.0.1"};
  auto [stream, err] = pg::Dial(ep, pg::Clock::now() + std::chrono::seconds(10));
  ASSERT_FALSE(err) << err.Text();
  stream->SetDeadline(pg::Clock::now() + std::chrono::seconds(10));
  char buf[8];
  auto [n, rerr] = stream->Read(buf, sizeof buf);
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(rerr);
  EXPECT_NE(errors::As<pg::EofError>(rerr), nullptr);
  // Writing into the closed connection fails (reset or broken pipe) and
  // raises no SIGPIPE.
  std::string big(1 << 20, 'x');
  errors::Error werr;
  for (int i = 0; i < 20 && !werr; ++i) werr = stream->Write(big);
  ASSERT_TRUE(werr);
  EXPECT_EQ(werr.Text().rfind("write: ", 0), 0u) << werr.Text();
}

// ------------------------------------------------------- failure's text

TEST(ConnectError, OneLineOrTabIndentedLines) {
  // A single one-line cause follows the colon after a space.
  EXPECT_EQ(pg::ConnectError("u", "", {errors::New("a (b): dial error: x")}).Text(),
            "failed to connect to `user=u database=`: a (b): dial error: x");
  // With several causes, each line, including lines inside one cause, goes after a newline and a
  // tab.
  EXPECT_EQ(pg::ConnectError("u", "d", {errors::New("one"), errors::New("two\nthree")}).Text(),
            "failed to connect to `user=u database=d`:\n\tone\n\ttwo\n\tthree");
  // A single error that spans lines takes the indented form as well.
  EXPECT_EQ(pg::ConnectError("u", "d", {errors::New("x\ny")}).Text(), "failed to connect to `user=u database=d`:\n\tx\n\ty");
}

// ---------------------------------------------- targets, without a server

TEST(Connect, UnresolvableHostUnderPreferIsLookedUpTwice) {
  // Under "prefer" the one host yields two targets, and each of them looks the name up.
  pg::ConnSettings s = Base("u", "", "d");
  AddHost(s, "nosuchhost.invalid", 5432, {{"sslmode", "prefer"}});
  ASSERT_EQ(s.targets.size(), 2u);
  std::string setup;
  auto got = testsupport::InPrivateNetwork(
      [&] {
        auto [conn, err] = Open(s);
        // The name is looked up again inside the same private network, so the expected text
        // carries the same resolver words.
        auto [_, lookup] = pg::ResolveHost("nosuchhost.invalid");
        return std::vector<std::string>{err ? err.Text() : "", lookup ? lookup.Text() : "",
                                        errors::As<pg::ConnectError>(err) ? "connect error" : "other"};
      },
      setup);
  ASSERT_EQ(got.size(), 3u) << setup;
  ASSERT_NE(got[1], "");
  // Only the first target's line has the "hostname resolving error: " prefix; the second shows the
  // lookup error on its own.
  EXPECT_EQ(got[0], Head(s) + "\n\thostname resolving error: " + got[1] + "\n\t" + got[1]);
  EXPECT_EQ(got[2], "connect error");
}

TEST(Connect, NothingListeningGivesTwoDialErrorsUnderPrefer) {
  // An IPv6 address stands in brackets before its port.
  for (const std::string host : {"127.0.0.1", "::1"}) {
    DeadPort dead(host == "::1");
    // DeadPort leaves port 0 when there is no IPv6 loopback, and that host is then skipped.
    if (dead.port == 0) continue;  // no IPv6 loopback here
    pg::ConnSettings s = Base("u", "", "d");
    AddHost(s, host, dead.port, {{"sslmode", "prefer"}});
    auto [conn, err] = Open(s);
    ASSERT_TRUE(err);
    // An IPv6 address is bracketed in the address text but not in the host shown in parentheses.
    const std::string addr = (host == "::1" ? "[::1]" : host) + ":" + std::to_string(dead.port);
    const std::string line = addr + " (" + host + "): dial error: dial tcp " + addr + ": connect: connection refused";
    EXPECT_EQ(err.Text(), Head(s) + "\n\t" + line + "\n\t" + line);
  }
}

TEST(Connect, ResolutionMessagesComeFirst) {
  DeadPort dead;
  pg::ConnSettings s = Base("u", "", "d");
  AddHost(s, "127.0.0.1", dead.port);
  AddHost(s, "nosuchhost.invalid", 5432);
  // Nothing listens at the port in the private network either.
  std::string setup;
  auto got = testsupport::InPrivateNetwork(
      [&] {
        auto [conn, err] = Open(s);
        auto [_, lookup] = pg::ResolveHost("nosuchhost.invalid");
        return std::vector<std::string>{err ? err.Text() : "", lookup ? lookup.Text() : ""};
      },
      setup);
  ASSERT_EQ(got.size(), 2u) << setup;
  ASSERT_NE(got[1], "");
  const std::string addr = "127.0.0.1:" + std::to_string(dead.port);
  EXPECT_EQ(got[0], Head(s) + "\n\t" + got[1] + "\n\t" + addr + " (127.0.0.1): dial error: dial tcp " + addr +
                        ": connect: connection refused");
}

TEST(Connect, MissingSocketDirectory) {
  pg::ConnSettings s = Base("u");
  // true marks the host as a socket directory; the client dials the .s.PGSQL.<port> file inside
  // it.
  s.targets.push_back(pg::TargetEntry{"/nonexistent-kestrelon", 5433, true, std::nullopt});
  auto [conn, err] = Open(s);
  ASSERT_TRUE(err);
  // One target with one cause, so the whole text stays on one line.
  EXPECT_EQ(err.Text(), Head(s) +
                            " /nonexistent-kestrelon/.s.PGSQL.5433 (/nonexistent-kestrelon): dial error: dial unix "
                            "/nonexistent-kestrelon/.s.PGSQL.5433: connect: no such file or directory");
}

// ------------------------------------------------------------ fake server

// What a script sees of the client's SASLInitialResponse.
struct SaslInitial {
  std::string mechanism, data;
};
// A SASLInitialResponse body is the NUL-terminated mechanism, an Int32 length and then the data.
// The length is skipped and the rest of the body taken as data; a body too short to hold the
// length gives nullopt.
std::optional<SaslInitial> ReadSaslInitial(FakeConn& c) {
  auto m = c.ExpectMessage('p');
  if (!m) return std::nullopt;
  SaslInitial out;
  out.mechanism = m->CString();
  size_t at = out.mechanism.size() + 1 + 4;
  if (at > m->body.size()) return std::nullopt;
  out.data = m->body.substr(at);
  return out;
}
// The client-first message ends with its nonce attribute, so everything after "r=" is the nonce.
// Without "r=" the result is "".
std::string ClientNonce(const std::string& clientFirst) {
  auto r = clientFirst.find("r=");
  return r == std::string::npos ? "" : clientFirst.substr(r + 2);
}

// The StartupMessages a fake server saw, each connection refused after it
// with FATAL "stop here" (SQLSTATE XX000).
struct StartupLog {
  // seen is appended to from the server's threads under mu.
  std::vector<testsupport::StartupPacket> seen;
  std::mutex mu;

  FakeServer::Handler Script() {
    // Records the StartupMessage when one arrives, then refuses the connection, so every Open
    // against this script fails.
    return [this](FakeConn& c) {
      auto p = c.ExpectStartup();
      if (p) {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(*p);
      }
      c.Send(be::ErrorResponse("FATAL", "XX000", "stop here"));
    };
  }
};

TEST(ConnectFake, StartupMessageCarriesUserDatabaseAndParameters) {
  StartupLog startups;
  FakeServer server(startups.Script());
  // With an empty user and database, the StartupMessage still carries user "" but no database
  // entry at all.
  pg::ConnSettings s = FakeSettings(server, "");
  s.database = "";
  // The settings' parameters go out with the client's own client_encoding and datestyle added.
  s.startupParams = {{"application_name", "kt"}, {"search_path", "a,b"}};
  auto [c1, e1] = Open(s);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1.Text(), Head(s) + " " + server.address() + " (127.0.0.1): server error: FATAL: stop here (SQLSTATE XX000)");

  s.user = "alice";
  s.database = "shop";
  // Raising the highest protocol changes the version code in the StartupMessage; the parameters
  // stay the same.
  s.maxProtocol = pg::ProtocolVersion::V3_2;
  auto [c2, e2] = Open(s);
  ASSERT_TRUE(e2);
  // Both connections must be handled before seen is read.
  ASSERT_TRUE(server.WaitHandled(2));
  ASSERT_EQ(startups.seen.size(), 2u);
  EXPECT_EQ(startups.seen[0].code, pg::kProtocol30);
  EXPECT_EQ(startups.seen[0].params, (std::map<std::string, std::string>{{"application_name", "kt"},
                                                                          {"search_path", "a,b"},
                                                                          {"client_encoding", "UTF8"},
                                                                          {"datestyle", "ISO"},
                                                                          {"user", ""}}));
  EXPECT_EQ(startups.seen[1].code, pg::kProtocol32);
  EXPECT_EQ(startups.seen[1].params, (std::map<std::string, std::string>{{"application_name", "kt"},
                                                                          {"search_path", "a,b"},
                                                                          {"client_encoding", "UTF8"},
                                                                          {"datestyle", "ISO"},
                                                                          {"user", "alice"},
                                                                          {"database", "shop"}}));
  EXPECT_TRUE(server.Failures().empty());
}

// The client's encoding and date style go out unless the settings name
// them, in any letter case; then the settings' values go out alone.
TEST(ConnectFake, StartupMessageKeepsTheSettingsEncodingAndDateStyle) {
  StartupLog startups;
  FakeServer server(startups.Script());
  // The first case names both settings in other letter cases, so neither default is added. The
  // second names only the encoding, so datestyle ISO still goes out.
  const std::map<std::string, std::string> cases[] = {
      {{"client_encoding", "LATIN1"}, {"DateStyle", "SQL, DMY"}},
      {{"CLIENT_ENCODING", "SQL_ASCII"}},
  };
  for (const auto& params : cases) {
    pg::ConnSettings s = FakeSettings(server, "u");
    s.startupParams = params;
    // Every open fails, since the script refuses each one.
    EXPECT_TRUE(Open(s).second);
  }
  ASSERT_TRUE(server.WaitHandled(2));
  std::lock_guard<std::mutex> lock(startups.mu);
  ASSERT_EQ(startups.seen.size(), 2u);
  using Params = std::map<std::string, std::string>;
  EXPECT_EQ(startups.seen[0].params,
            (Params{{"client_encoding", "LATIN1"}, {"DateStyle", "SQL, DMY"}, {"user", "u"}, {"database", "db"}}));
  EXPECT_EQ(startups.seen[1].params,
            (Params{{"CLIENT_ENCODING", "SQL_ASCII"}, {"datestyle", "ISO"}, {"user", "u"}, {"database", "db"}}));
}

// Startup parameters and a clear-text password travel NUL-terminated: a NUL
// inside one (a URL's "%00") must never reach the wire, where it would cut
// the value short and let its rest read as further parameters.
TEST(ConnectFake, NulBytesNeverReachTheWire) {
  FakeServer server([&](FakeConn& c) {
    if (!c.ExpectStartup()) return;
    // The script asks for a clear-text password, so the second attempt gets as far as writing it.
    c.Send(be::AuthCleartext());
    c.ReadMessage();
  });
  pg::ConnSettings s = FakeSettings(server);
  // The std::string length form keeps all 16 bytes, the NULs inside included.
  s.startupParams = {{"application_name", std::string("a\0user\0postgres", 16)}};
  auto [c1, e1] = Open(s);
  ASSERT_TRUE(e1);
  // The check fails while the startup message is being written, before any password request.
  EXPECT_EQ(e1.Text(), Head(s) + " " + server.address() +
                           " (127.0.0.1): failed to write startup message: startup parameter \"application_name\" "
                           "contains a NUL byte");

  s = FakeSettings(server);
  // Seven bytes with a NUL in the middle; the explicit length keeps the bytes after it.
  s.password = std::string("se\0cret", 7);
  auto [c2, e2] = Open(s);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2.Text(), Head(s) + " " + server.address() +
                           " (127.0.0.1): failed to write password message: password contains a NUL byte");
  ASSERT_TRUE(server.WaitHandled(1));
  // No PasswordMessage ('p') reached the server on any connection.
  for (const auto& [idx, m] : server.Received()) EXPECT_NE(m.type, 'p');
}

TEST(ConnectFake, ServerRefusingTlsThenPlainSucceeds) {
  // Every SSLRequest gets "N" and the connection ends; a plain startup opens.
  FakeServer server([](FakeConn& c) {
    // ReadStartup takes either an SSLRequest or a StartupMessage, which are told apart by their
    // code.
    auto p = c.ReadStartup();
    if (!p) return;
    if (p->code == testsupport::kSslRequestCode) {
      // "N" refuses TLS. The connection then stays open and unanswered until the client gives up
      // on it.
      c.Send("N");
      c.Silence(std::chrono::seconds(5));
      return;
    }
    c.Send(be::StartupOk());
    c.ServeSimpleQueries([](const std::string&) { return be::SimpleQueryResult({"x"}, {{"1"}}); });
  });
  pg::ConnSettings s = Base("u", "", "d");
  // "require" leaves only the TLS target, so the refusal is the whole failure.
  AddHost(s, "127.0.0.1", server.port(), {{"sslmode", "require"}});
  auto [c1, e1] = Open(s);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1.Text(), Head(s) + " " + server.address() + " (127.0.0.1): tls error: server refused TLS connection");

  s.targets.clear();
  // "prefer" adds a plain target after the TLS one, and that plain target opens after the refusal.
  AddHost(s, "127.0.0.1", server.port(), {{"sslmode", "prefer"}});
  auto [c2, e2] = Open(s);
  ASSERT_FALSE(e2) << e2.Text();
  // 4242 and "15.0" are what the StartupOk helper reports; the session keeps them.
  EXPECT_EQ(c2->session().ProcessId(), 4242u);
  EXPECT_EQ(c2->session().Parameter("server_version"), "15.0");
  EXPECT_EQ(QueryValue(*c2, "select 1"), "1");
  EXPECT_TRUE(server.Failures().empty());
}

// PostgreSQL 15's answer to a 3.2 startup that carried the option
// "_pq_.x", as it went over the wire: version code 3.0 (00030000), one
// option it did not recognise.
const std::string kPg15NegotiateProtocolVersion =
    std::string("v\x00\x00\x00\x13\x00\x03\x00\x00\x00\x00\x00\x01_pq_.x\x00", 20);

TEST(ConnectFake, NegotiateProtocolVersion) {
  // The helper builds exactly the bytes of the captured message.
  EXPECT_EQ(be::NegotiateProtocolVersion(0, {"_pq_.x"}), kPg15NegotiateProtocolVersion);
  FakeServer server([](FakeConn& c) {
    if (!c.ExpectStartup()) return;
    // The notice and the startup messages after it are never used when the version check fails.
    c.Send(kPg15NegotiateProtocolVersion + be::NoticeResponse("hello") + be::StartupOk());
    c.Silence(std::chrono::seconds(5));
  });
  pg::ConnSettings s = FakeSettings(server);
  // With 3.2 as both the lowest and the highest version, a server that answers with 3.0 is
  // refused.
  s.minProtocol = s.maxProtocol = pg::ProtocolVersion::V3_2;
  auto [c1, e1] = Open(s);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1.Text(), Head(s) + " " + server.address() + " (127.0.0.1): server protocol version too low");

  // Allowing 3.0 accepts the same answer, and the connection opens.
  s.minProtocol = pg::ProtocolVersion::V3_0;
  auto [c2, e2] = Open(s);
  EXPECT_FALSE(e2) << e2.Text();

  // A version of another major is no answer to a protocol 3 startup.
  FakeServer other([](FakeConn& c) {
    if (!c.ExpectStartup()) return;
    // 4 << 16 places 4 in the major half of the version code, a major version other than 3.
    c.Send(be::Msg('v', be::Int32(4 << 16) + be::Int32(0)) + be::StartupOk());
    c.Silence(std::chrono::seconds(5));
  });
  s = FakeSettings(other);
  s.maxProtocol = pg::ProtocolVersion::V3_2;
  auto [c3, e3] = Open(s);
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3.Text(), Head(s) + " " + other.address() +
                           " (127.0.0.1): failed to receive message: malformed NegotiateProtocolVersion message: "
                           "major version 4");
}

TEST(ConnectFake, AuthenticationRequestsNotSupported) {
  // Each case is an authentication request the client cannot serve, or a message that is no
  // authentication request at all. Each ends the connect with its own cause.
  struct Case {
    std::string reply, text;
  } cases[] = {
      {be::AuthGSS(), "failed GSS auth: kerberos error: no GSSAPI provider registered"},
      {be::AuthSSPI(), "failed to receive message: SSPI authentication is not implemented"},
      {be::AuthRequest(6), "failed to receive message: SCM credentials authentication is not implemented"},
      {be::AuthRequest(42), "failed to receive message: unknown authentication type: 42"},
      {be::DataRow({"x"}), "received unexpected message"},
      {be::ErrorResponse("ERROR", "42000", "no"), "server error: ERROR: no (SQLSTATE 42000)"},
  };
  for (const auto& tc : cases) {
    FakeServer server([&](FakeConn& c) {
      if (!c.ExpectStartup()) return;
      c.Send(tc.reply);
      c.Silence(std::chrono::seconds(5));
    });
    auto [conn, err] = Open(FakeSettings(server));
    ASSERT_TRUE(err);
    // FakeSettings is called again only to build the matching head; it names the same user and
    // database.
    EXPECT_EQ(err.Text(), Head(FakeSettings(server)) + " " + server.address() + " (127.0.0.1): " + tc.text);
  }
}

TEST(ConnectFake, UnknownMessageTypeFailsTheRead) {
  FakeServer server([](FakeConn& c) {
    if (!c.ExpectStartup()) return;
    c.Send(be::Msg('y', "abc"));
    c.Silence(std::chrono::seconds(5));
  });
  auto [conn, err] = Open(FakeSettings(server));
  ASSERT_TRUE(err);
  // Only the prefix is fixed; the rest is the reader's own words about the unknown type.
  EXPECT_EQ(err.Text().rfind(Head(FakeSettings(server)) + " " + server.address() + " (127.0.0.1): failed to receive message: ", 0), 0u)
      << err.Text();
}

// After "S" the TLS handshake runs with the startup message, bound by the
// budget like every other step.
TEST(ConnectFake, TlsHandshakeWithASilentServerEndsWithTheBudget) {
  FakeServer server([](FakeConn& c) {
    // ExpectSslRequest reads the SSLRequest. "S" accepts TLS, and the server then stays silent
    // through the handshake.
    if (!c.ExpectSslRequest()) return;
    c.Send("S");
    c.Silence(std::chrono::seconds(30));
  });
  pg::ConnSettings s = Base("u", "", "d");
  AddHost(s, "127.0.0.1", server.port(), kRequire);
  // A one-second budget; the wait inside the handshake ends with it.
  s.connectTimeoutSeconds = 1;
  auto [conn, err] = Open(s);
  ASSERT_TRUE(err);
  // The handshake runs as part of writing the startup message, so its time-out shows under that
  // step.
  EXPECT_EQ(err.Text(), Head(s) + " " + server.address() +
                            " (127.0.0.1): failed to write startup message: timeout: context deadline exceeded");
}

// Direct negotiation sends no SSLRequest: the first bytes are a TLS
// ClientHello that offers ALPN "postgresql".
TEST(ConnectFake, DirectTlsStartsWithTheHandshake) {
  std::string hello;
  FakeServer server([&](FakeConn& c) {
    // Limits how long the script waits for the client's bytes.
    c.SetTimeout(std::chrono::seconds(5));
    auto head = c.ReadBytes(5);
    if (!head) return;
    // A TLS record header is five bytes: the type, two bytes of version, and a two-byte big-endian
    // length of the body that follows.
    size_t len = (static_cast<unsigned char>((*head)[3]) << 8) | static_cast<unsigned char>((*head)[4]);
    auto body = c.ReadBytes(len);
    // If the body cannot be read, only the header is kept.
    hello = *head + body.value_or("");
  });
  pg::ConnSettings s = Base("u", "", "d");
  s.directTls = true;
  // true asks for a direct TLS choice; even an empty settings map yields exactly one.
  auto [choices, cerr] = pg::BuildTlsChoices({}, "127.0.0.1", true);
  ASSERT_FALSE(cerr) << cerr.Text();
  ASSERT_EQ(choices.size(), 1u);
  s.targets.push_back(pg::TargetEntry{"127.0.0.1", server.port(), false, choices[0]});
  auto [conn, err] = Open(s);
  ASSERT_TRUE(err);
  // The server thread writes hello, so it is read only after the handler has ended.
  ASSERT_TRUE(server.WaitHandled(1));
  ASSERT_GE(hello.size(), 6u);
  EXPECT_EQ(hello[0], 0x16);  // handshake record
  EXPECT_EQ(hello[5], 0x01);  // ClientHello
  EXPECT_NE(hello.find(std::string("\x0apostgresql", 11)), std::string::npos);
  // The handler returns after reading the hello and the connection closes, so the client's startup
  // write, which carries the handshake, fails.
  EXPECT_NE(err.Text().find("failed to write startup message: "), std::string::npos) << err.Text();
}

TEST(ConnectFake, FatalErrorDuringAQueryClosesTheSession) {
  FakeServer server([](FakeConn& c) {
    if (!c.AcceptStartup()) return;
    if (!c.ExpectMessage('Q')) return;
    // The FATAL comes with no ReadyForQuery after it, so the client must not wait for one.
    c.Send(be::ErrorResponse("FATAL", "57P01", "terminating connection due to administrator command"));
    c.Silence(std::chrono::seconds(5));
  });
  auto [conn, err] = Open(FakeSettings(server));
  ASSERT_FALSE(err) << err.Text();
  auto [rows, qerr] = pg::SimpleQuery(conn->session(), "select 1");
  ASSERT_TRUE(qerr);
  EXPECT_EQ(qerr.Text(), "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)");
  // A FATAL ends the session even when it arrives as the answer to a query.
  EXPECT_TRUE(conn->session().Closed());
}

TEST(ConnectFake, GssFailureMovesOnToTheNextTarget) {
  FakeServer server([](FakeConn& c) {
    // The first connection gets a GSS request, which fails for want of a provider. The client then
    // moves to the second target, the same address again, which opens.
    if (c.index() == 0) {
      if (c.ExpectStartup()) c.Send(be::AuthGSS());
      c.Silence(std::chrono::seconds(5));
      return;
    }
    if (c.AcceptStartup()) c.Silence(std::chrono::seconds(5));
  });
  pg::ConnSettings s = FakeSettings(server);
  s.targets.push_back(s.targets[0]);
  auto [conn, err] = Open(s);
  ASSERT_FALSE(err) << err.Text();
  // Two accepted connections, one per target.
  EXPECT_EQ(server.Accepted(), 2);
}

// A server that answers the startup with garbage: an error, never a crash
// or a hang past the budget.
TEST(ConnectFake, RandomBytesAfterStartup) {
  // A fixed seed makes each round's bytes the same on every run.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 20; ++round) {
    // Each round sends between 1 and 4096 random bytes.
    std::string junk(1 + rng() % 4096, '\0');
    for (auto& ch : junk) ch = static_cast<char>(rng());
    FakeServer server([&](FakeConn& c) {
      if (!c.ReadStartup()) return;
      c.Send(junk);
      c.Close();
    });
    pg::ConnSettings s = FakeSettings(server);
    s.connectTimeoutSeconds = 5;
    auto [conn, err] = Open(s);
    if (!err) continue;  // bytes that happen to read as a whole startup are fine too
    // Any failure must come out as a ConnectError, the type that carries the per-target causes.
    EXPECT_NE(errors::As<pg::ConnectError>(err), nullptr);
  }
}

TEST(ConnectFake, SilentServerEndsWithTheBudget) {
  FakeServer server([](FakeConn& c) { c.Silence(std::chrono::seconds(30)); });
  pg::ConnSettings s = Base("u", "", "d");
  // TLS first, then plain at the same address: both share one budget, so
  // the second attempt's dial finds it spent.
  AddHost(s, "127.0.0.1", server.port(), {{"sslmode", "prefer"}});
  // One second for both targets together.
  s.connectTimeoutSeconds = 1;
  auto [conn, err] = Open(s);
  ASSERT_TRUE(err);
  const std::string at = server.address() + " (127.0.0.1): ";
  // The TLS attempt times out waiting for the answer to its SSLRequest. The plain attempt then
  // finds the budget spent before it even dials.
  EXPECT_EQ(err.Text(), Head(s) + "\n\t" + at + "tls error: timeout: context deadline exceeded\n\t" + at +
                            "dial error: timeout: context deadline exceeded");
  // The second attempt never reached the server.
  EXPECT_EQ(server.Accepted(), 1);

  // Silent after the startup message: the read waiting for the answer ends.
  pg::ConnSettings plain = FakeSettings(server);
  plain.connectTimeoutSeconds = 1;
  auto [c2, e2] = Open(plain);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2.Text(), Head(plain) + " " + at + "failed to receive message: timeout: context deadline exceeded");
}

// A connect_timeout too large for the clock's range means "no practical
// limit", never a deadline wrapped into the past.
TEST(ConnectFake, HugeConnectTimeoutStillOpens) {
  FakeServer server([](FakeConn& c) {
    if (c.AcceptStartup()) c.Silence(std::chrono::seconds(5));
  });
  // Ten billion seconds and the largest int64. Both must open as if there were no limit at all.
  for (int64_t secs : {int64_t{10000000000}, std::numeric_limits<int64_t>::max()}) {
    pg::ConnSettings s = FakeSettings(server);
    s.connectTimeoutSeconds = secs;
    auto [conn, err] = Open(s);
    EXPECT_FALSE(err) << secs << ": " << err.Text();
  }
}

// Scripts a SCRAM exchange whose server messages come from `first` (given
// the client nonce) and `final`.
struct ScramScript {
  // first builds the server-first message from the client's nonce. final, when not empty, answers
  // the client's next message.
  std::function<std::string(const std::string& nonce)> first;
  std::string final;
};

TEST(ConnectFake, MalformedScramServerMessages) {
  // A base64 salt, used by the cases that need to get past the salt.
  const std::string salt = "c2FsdHNhbHQ=";
  // Each case breaks one rule of the exchange. The server-first message lacks r=, s= or i=; the
  // count is zero or above its maximum; the nonce does not start with the client's or adds nothing
  // to it; the server-final message carries an error attribute or a signature that cannot match;
  // or AuthenticationOk arrives where a SASL step was due.
  struct Case {
    ScramScript script;
    std::string cause;
  } cases[] = {
      {{[](const std::string&) { return be::SASLContinue("x=1"); }, ""},
       "invalid SCRAM server-first-message received from server: did not include r="},
      {{[](const std::string& n) { return be::SASLContinue("r=" + n + "srv,i=4096"); }, ""},
       "invalid SCRAM server-first-message received from server: did not include s="},
      {{[&](const std::string& n) { return be::SASLContinue("r=" + n + "srv,s=" + salt); }, ""},
       "invalid SCRAM server-first-message received from server: did not include i="},
      {{[&](const std::string& n) { return be::SASLContinue("r=" + n + "srv,s=" + salt + ",i=0"); }, ""},
       "invalid SCRAM iteration count received from server"},
      {{[&](const std::string& n) { return be::SASLContinue("r=" + n + "srv,s=" + salt + ",i=10000001"); }, ""},
       "SCRAM iteration count from server too high: 10000001 (max 10000000)"},
      {{[&](const std::string&) { return be::SASLContinue("r=abcdefsrv,s=" + salt + ",i=4096"); }, ""},
       "invalid SCRAM nonce: did not start with client nonce"},
      {{[&](const std::string& n) { return be::SASLContinue("r=" + n + ",s=" + salt + ",i=4096"); }, ""},
       "invalid SCRAM nonce: did not include server nonce"},
      {{[&](const std::string& n) { return be::SASLContinue("r=" + n + "srv,s=" + salt + ",i=4096"); },
        be::SASLFinal("e=other-error")},
       "invalid SCRAM server-final-message received from server"},
      {{[&](const std::string& n) { return be::SASLContinue("r=" + n + "srv,s=" + salt + ",i=4096"); },
        be::SASLFinal("v=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")},
       "invalid SCRAM ServerSignature received from server"},
      {{[](const std::string&) { return be::AuthOk(); }, ""},
       "expected AuthenticationSASLContinue message but received unexpected message AuthenticationOk"},
      {{[&](const std::string& n) { return be::SASLContinue("r=" + n + "srv,s=" + salt + ",i=4096"); }, be::AuthOk()},
       "expected AuthenticationSASLFinal message but received unexpected message AuthenticationOk"},
  };
  for (const auto& tc : cases) {
    FakeServer server([&](FakeConn& c) {
      if (!c.ExpectStartup()) return;
      c.Send(be::AuthSASL({"SCRAM-SHA-256"}));
      auto init = ReadSaslInitial(c);
      if (!init) return;
      // The client must send the "n,," header, an empty username and then its nonce. Anything else
      // is recorded as a script failure and checked after the connect.
      if (init->mechanism != "SCRAM-SHA-256" || init->data.rfind("n,,n=,r=", 0) != 0) c.Fail("bad initial response");
      // Most cases append "srv" to the client nonce, giving it the server part a nonce must have.
      c.Send(tc.script.first(ClientNonce(init->data)));
      // The final message goes out only after the client's SASLResponse has arrived.
      if (!tc.script.final.empty() && c.ExpectMessage('p')) c.Send(tc.script.final);
      c.Silence(std::chrono::seconds(5));
    });
    auto [conn, err] = Open(FakeSettings(server));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), Head(FakeSettings(server)) + " " + server.address() + " (127.0.0.1): failed SASL auth: " + tc.cause);
    EXPECT_TRUE(server.Failures().empty()) << server.Failures()[0];
  }
  // Prefix-only causes: the parser's and the decoder's own words follow.
  struct Prefix {
    // The salt "!!!!" is not base64, and "4x" is no number.
    std::string first, cause;
  } prefixes[] = {
      {",s=!!!!,i=4096", "invalid SCRAM salt received from server: "},
      {",s=" + salt + ",i=4x", "invalid SCRAM iteration count received from server: "},
  };
  for (const auto& tc : prefixes) {
    FakeServer server([&](FakeConn& c) {
      if (!c.ExpectStartup()) return;
      c.Send(be::AuthSASL({"SCRAM-SHA-256"}));
      auto init = ReadSaslInitial(c);
      if (!init) return;
      c.Send(be::SASLContinue("r=" + ClientNonce(init->data) + "srv" + tc.first));
      c.Silence(std::chrono::seconds(5));
    });
    auto [conn, err] = Open(FakeSettings(server));
    ASSERT_TRUE(err);
    const std::string want = server.address() + " (127.0.0.1): failed SASL auth: " + tc.cause;
    // A substring check, because only the fixed prefix is known; the decoder and the parser add
    // their own words after it.
    EXPECT_NE(err.Text().find(want), std::string::npos) << err.Text();
  }
}

TEST(ConnectFake, ScramMechanismChecks) {
  // Each mechanism list is refused before the client sends any SASL message. The cases are
  // SCRAM-SHA-1 alone, no PLUS offered under Require, and PLUS offered over a plain connection,
  // which has no TLS data to bind to.
  struct Case {
    std::vector<std::string> mechanisms;
    pg::ChannelBinding binding;
    std::string cause;
  } cases[] = {
      {{"SCRAM-SHA-1"}, pg::ChannelBinding::Prefer, "server does not support SCRAM-SHA-256"},
      {{"SCRAM-SHA-256"}, pg::ChannelBinding::Require,
       "channel binding required but server does not support SCRAM-SHA-256-PLUS"},
      // Offered PLUS over a connection without TLS: no binding data.
      {{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}, pg::ChannelBinding::Require,
       "channel binding required but channel binding data is not available"},
  };
  for (const auto& tc : cases) {
    FakeServer server([&](FakeConn& c) {
      if (!c.ExpectStartup()) return;
      c.Send(be::AuthSASL(tc.mechanisms));
      c.Silence(std::chrono::seconds(5));
    });
    pg::ConnSettings s = FakeSettings(server);
    s.channelBinding = tc.binding;
    auto [conn, err] = Open(s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), Head(s) + " " + server.address() + " (127.0.0.1): failed SASL auth: " + tc.cause);
    // Nothing of the exchange was sent.
    for (const auto& [idx, m] : server.Received()) EXPECT_NE(m.type, 'p');
  }
  // Without TLS the plain mechanism is used even when PLUS is offered, and
  // the GS2 header says the client does not support binding.
  std::string mechanism, data;
  FakeServer server([&](FakeConn& c) {
    if (!c.ExpectStartup()) return;
    c.Send(be::AuthSASL({"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}));
    if (auto init = ReadSaslInitial(c)) {
      mechanism = init->mechanism;
      data = init->data;
    }
    c.Send(be::ErrorResponse("FATAL", "28P01", "password authentication failed for user \"fake\""));
  });
  pg::ConnSettings s = FakeSettings(server);
  // A second target at the same address, to show that it is never tried.
  s.targets.push_back(s.targets[0]);
  auto [conn, err] = Open(s);
  ASSERT_TRUE(err);
  EXPECT_EQ(mechanism, "SCRAM-SHA-256");
  EXPECT_EQ(data.rfind("n,,n=,r=", 0), 0u) << data;
  // The header plus a client nonce of 24 characters.
  EXPECT_EQ(data.size(), std::string("n,,n=,r=").size() + 24);
  // The server's refusal of the password stops the build: one target only.
  EXPECT_EQ(err.Text(), Head(s) + " " + server.address() +
                            " (127.0.0.1): failed SASL auth: FATAL: password authentication failed for user \"fake\" "
                            "(SQLSTATE 28P01)");
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(ConnectFake, EarlyStopOnlyForItsSqlstates) {
  // 28P01, 3D000 and 42501 stop after the first target, while 28000 and 53300 let the second
  // target be tried.
  struct Case {
    std::string code;
    int attempts;
  } cases[] = {{"28P01", 1}, {"3D000", 1}, {"42501", 1}, {"28000", 2}, {"53300", 2}};
  for (const auto& tc : cases) {
    FakeServer server([&](FakeConn& c) {
      if (!c.ExpectStartup()) return;
      c.Send(be::ErrorResponse("FATAL", tc.code, "refused"));
    });
    pg::ConnSettings s = FakeSettings(server);
    s.targets.push_back(s.targets[0]);
    auto [conn, err] = Open(s);
    ASSERT_TRUE(err);
    EXPECT_EQ(server.Accepted(), tc.attempts) << tc.code;
    // The failure text keeps the server's SQLSTATE.
    EXPECT_NE(err.Text().find("server error: FATAL: refused (SQLSTATE " + tc.code + ")"), std::string::npos);
  }
}

TEST(ConnectFake, RequireAuth) {
  // An AuthOk with no method done fails any requirement that needs one, "!none" included, and
  // passes "none" and "!password". A request for a listed method opens; a request for an excluded
  // or unlisted method fails and names that method.
  struct Case {
    std::string reply;  // the server's authentication request
    std::string requireAuth;
    std::string result;  // "" = opens
  } cases[] = {
      {be::AuthOk(), "scram-sha-256",
       "require_auth check failed: authentication method requirement \"scram-sha-256\" failed: server did not "
       "complete authentication"},
      {be::AuthOk(), "!none",
       "require_auth check failed: authentication method requirement \"!none\" failed: server did not complete "
       "authentication"},
      {be::AuthOk(), "none", ""},
      {be::AuthOk(), "!password", ""},
      {be::AuthCleartext(), "!password",
       "require_auth check failed: authentication method requirement \"!password\" failed: server requested password "
       "authentication"},
      {be::AuthCleartext(), "md5,password", ""},
      {be::AuthMD5("abcd"), "password,scram-sha-256",
       "require_auth check failed: authentication method requirement \"password,scram-sha-256\" failed: server "
       "requested md5 authentication"},
      {be::AuthSASL({"SCRAM-SHA-256"}), "none",
       "require_auth check failed: authentication method requirement \"none\" failed: server requested scram-sha-256 "
       "authentication"},
      {be::AuthGSS(), "!gss",
       "require_auth check failed: authentication method requirement \"!gss\" failed: server requested gss "
       "authentication"},
  };
  for (const auto& tc : cases) {
    FakeServer server([&](FakeConn& c) {
      if (!c.ExpectStartup()) return;
      c.Send(tc.reply);
      // For any request other than AuthOk, the script reads one message, the password if one is
      // sent, and then lets the client in. A client that refused the method has closed, so
      // ReadMessage gives nothing and the script ends.
      if (tc.reply != be::AuthOk()) {
        if (!c.ReadMessage()) return;  // the password, when one is sent
        c.Send(be::AuthOk());
      }
      c.Send(be::StartupAfterAuth());
      c.Silence(std::chrono::seconds(5));
    });
    pg::ConnSettings s = FakeSettings(server);
    // Require turns the string into the settings' method set.
    s.requireAuth = Require(tc.requireAuth);
    auto [conn, err] = Open(s);
    if (tc.result.empty()) {
      EXPECT_FALSE(err) << tc.requireAuth << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << tc.requireAuth;
      EXPECT_EQ(err.Text(), Head(s) + " " + server.address() + " (127.0.0.1): " + tc.result);
      // A refused method never gets the password.
      ASSERT_TRUE(server.WaitHandled(1));
      for (const auto& [idx, m] : server.Received()) EXPECT_NE(m.type, 'p') << tc.requireAuth;
    }
  }
}

// Under channel_binding=require, authentication must end through
// SCRAM-SHA-256-PLUS: a password request or a server that lets the client
// in without an exchange fails before any password leaves the client.
TEST(ConnectFake, ChannelBindingRequireHoldsOnEveryPath) {
  // Password requests, and an AuthOk with no exchange, each fail the binding check. A require_auth
  // that refuses the method fails before that check. A GSS request fails in the GSS step, where no
  // provider is registered.
  struct Case {
    std::string reply;
    std::string requireAuth;
    std::string result;
  } cases[] = {
      {be::AuthCleartext(), "",
       "channel binding check failed: channel binding required but server requested password authentication"},
      {be::AuthMD5("salt"), "",
       "channel binding check failed: channel binding required but server requested md5 authentication"},
      {be::AuthOk(), "",
       "channel binding check failed: channel binding required, but server authenticated client without channel "
       "binding"},
      // require_auth is checked first.
      {be::AuthCleartext(), "md5",
       "require_auth check failed: authentication method requirement \"md5\" failed: server requested password "
       "authentication"},
      {be::AuthGSS(), "", "failed GSS auth: kerberos error: no GSSAPI provider registered"},
  };
  for (const auto& tc : cases) {
    FakeServer server([&](FakeConn& c) {
      if (!c.ExpectStartup()) return;
      c.Send(tc.reply);
      // After AuthOk the rest of the startup follows, so only the binding check can refuse the
      // connection.
      if (tc.reply == be::AuthOk()) c.Send(be::StartupAfterAuth());
      c.ReadMessage();  // records a password, should one come
    });
    pg::ConnSettings s = FakeSettings(server);
    s.channelBinding = pg::ChannelBinding::Require;
    s.requireAuth = Require(tc.requireAuth);
    auto [conn, err] = Open(s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), Head(s) + " " + server.address() + " (127.0.0.1): " + tc.result);
    ASSERT_TRUE(server.WaitHandled(1));
    for (const auto& [idx, m] : server.Received()) EXPECT_NE(m.type, 'p') << tc.result;
  }
  // A server that sends ReadyForQuery without AuthenticationOk meets the
  // same checks.
  for (bool channelBinding : {true, false}) {
    FakeServer server([](FakeConn& c) {
      if (!c.ExpectStartup()) return;
      // Key data and ReadyForQuery, with every authentication message skipped.
      c.Send(be::BackendKeyData(1) + be::ReadyForQuery());
      c.ReadMessage();
    });
    pg::ConnSettings s = FakeSettings(server);
    if (channelBinding) {
      s.channelBinding = pg::ChannelBinding::Require;
    } else {
      // In this branch the requirement is scram-sha-256, which was never done.
      s.requireAuth = Require("scram-sha-256");
    }
    auto [conn, err] = Open(s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), Head(s) + " " + server.address() + " (127.0.0.1): " +
                              (channelBinding ? "channel binding check failed: channel binding required, but server "
                                                "authenticated client without channel binding"
                                              : "require_auth check failed: authentication method requirement "
                                                "\"scram-sha-256\" failed: server did not complete authentication"));
  }
  // "prefer" keeps the password paths open.
  FakeServer server([](FakeConn& c) {
    if (!c.ExpectStartup()) return;
    c.Send(be::AuthCleartext());
    auto pw = c.ExpectMessage('p');
    // The password sent must be the "secret" set by FakeSettings.
    if (pw && pw->CString() != "secret") c.Fail("wrong password " + pw->CString());
    c.Send(be::StartupOk());
    c.Silence(std::chrono::seconds(5));
  });
  auto [conn, err] = Open(FakeSettings(server));
  EXPECT_FALSE(err) << err.Text();
  // Closing the connection lets the handler finish, so WaitHandled can return.
  conn.reset();
  ASSERT_TRUE(server.WaitHandled(1));
  EXPECT_TRUE(server.Failures().empty());
}

TEST(ConnectFake, TargetChecksAndPreferStandbyRetry) {
  // Each connection answers pg_is_in_recovery() with `recovery[index]`.
  std::vector<std::string> recovery;
  FakeServer server([&](FakeConn& c) {
    if (!c.AcceptStartup()) return;
    // The test sets recovery before each Open, and the server's connection threads read it. The
    // WaitHandled calls between passes make sure no connection from an earlier pass is still
    // running.
    const std::string v = static_cast<size_t>(c.index()) < recovery.size() ? recovery[c.index()] : "f";
    c.ServeSimpleQueries([&](const std::string& sql) {
      if (sql == "select pg_is_in_recovery()") return be::SimpleQueryResult({"pg_is_in_recovery"}, {{v}});
      // transaction_read_only follows the recovery value: "t" answers "on".
      if (sql == "show transaction_read_only") return be::SimpleQueryResult({"transaction_read_only"}, {{v == "t" ? "on" : "off"}}, "SHOW");
      // Any other query gets an error followed by ReadyForQuery, so the connection stays usable.
      return be::ErrorResponse("ERROR", "42601", "unexpected query " + sql) + be::ReadyForQuery();
    });
  });
  pg::ConnSettings s = FakeSettings(server);
  // Two targets at the same address, so each pass through the list makes two connections.
  s.targets.push_back(s.targets[0]);
  const std::string at = server.address() + " (127.0.0.1): failed to validate connection: ";

  recovery = {"f", "f"};
  s.targetSessionAttrs = pg::TargetSessionAttrs::Standby;
  auto [c1, e1] = Open(s);
  ASSERT_TRUE(e1);
  // Both targets fail the standby check, one line each.
  EXPECT_EQ(e1.Text(), Head(s) + "\n\t" + at + "server is not in hot standby mode\n\t" + at + "server is not in hot standby mode");

  // Primaries only: both fail the check, then the last is opened anyway.
  ASSERT_TRUE(server.WaitHandled(2));
  // Connections 0 and 1 are used up. Connections 2 and 3 fail the standby check, and connection 4
  // is the retry.
  recovery = {"f", "f", "f", "f", "f"};
  s.targetSessionAttrs = pg::TargetSessionAttrs::PreferStandby;
  auto [c2, e2] = Open(s);
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(server.Accepted(), 5);
  c2.reset();

  ASSERT_TRUE(server.WaitHandled(5));
  // Connection 5 answers "f" and fails the read-only check; connection 6 answers "t" and opens.
  recovery = {"f", "f", "f", "f", "f", "f", "t"};
  s.targetSessionAttrs = pg::TargetSessionAttrs::ReadOnly;
  auto [c3, e3] = Open(s);
  ASSERT_FALSE(e3) << e3.Text();
  EXPECT_EQ(server.Accepted(), 7);
  EXPECT_TRUE(server.Failures().empty());
  // A failed check closes the socket without a Terminate message.
  c3.reset();
  ASSERT_TRUE(server.WaitHandled(7));
  for (const auto& [idx, m] : server.Received()) {
    // Connections 4 and 6 were opened and then closed by reset, so only they may end with a
    // Terminate.
    if (idx != 4 && idx != 6) {
      EXPECT_NE(m.type, 'X') << "connection " << idx;
    }
  }
}

// The server's parameter settings are kept up to a bound on their number
// and their size, at startup and later; a server past it fails the
// connection instead of filling the client's memory.
TEST(ConnectFake, ServerParameterSettingsAreBounded) {
  // Builds n ParameterStatus messages with distinct names x<from>, x<from+1> and so on, each value
  // being valueSize bytes of 'v'.
  auto named = [](size_t from, size_t n, size_t valueSize = 1) {
    std::string out;
    for (size_t i = from; i < from + n; ++i) {
      out += be::ParameterStatus(std::string("x").append(std::to_string(i)), std::string(valueSize, 'v'));
    }
    return out;
  };
  // be::StartupAfterAuth reports 11 settings of its own.
  const size_t room = pg::kMaxServerParameters - 11;
  const std::string tooMany = "server sent more than 1024 parameter settings";
  const std::string tooBig = "server parameter settings exceed 1048576 bytes";
  // Two 600 KiB values come to 1228800 bytes, past the 1048576-byte bound. The repeated name sends
  // 5000 values of 500 bytes, 2500000 bytes in all, yet opens, because each value replaces the
  // last and only what is kept counts.
  struct Case {
    std::string name, beforeStartup, text;
  } cases[] = {
      {"up to the bound", named(0, room), ""},
      {"one past it", named(0, room + 1), tooMany},
      {"a flood of new names", named(0, 100000), tooMany},
      {"too many bytes", named(0, 2, 600 << 10), tooBig},
      {"one name sent again and again", [] {
         std::string out;
         // 'a' + i % 26 changes the value's letter on each message.
         for (int i = 0; i < 5000; ++i) out += be::ParameterStatus("application_name", std::string(500, 'a' + i % 26));
         return out;
       }(), ""},
  };
  for (const auto& tc : cases) {
    FakeServer server([&](FakeConn& c) {
      if (!c.ExpectStartup()) return;
      // The extra settings arrive after AuthOk and before the startup's own settings.
      c.Send(be::AuthOk() + tc.beforeStartup + be::StartupAfterAuth());
      c.Silence(std::chrono::seconds(5));
    });
    pg::ConnSettings s = FakeSettings(server);
    auto [conn, err] = Open(s);
    if (tc.text.empty()) {
      EXPECT_FALSE(err) << tc.name << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << tc.name;
      EXPECT_EQ(err.Text(), Head(s) + " " + server.address() + " (127.0.0.1): failed to receive message: " + tc.text)
          << tc.name;
    }
  }

  // While a statement's answer is due: the session fails and closes.
  FakeServer server([&](FakeConn& c) {
    if (!c.AcceptStartup()) return;
    if (!c.ExpectMessage('Q')) return;
    // The flood arrives in place of the query's answer.
    c.Send(named(0, 100000));
    c.Silence(std::chrono::seconds(5));
  });
  auto [conn, err] = Open(FakeSettings(server));
  ASSERT_FALSE(err) << err.Text();
  auto [rows, qerr] = pg::SimpleQuery(conn->session(), "select 1");
  // The same bound holds after startup.
  EXPECT_EQ(qerr.Text(), tooMany);
  EXPECT_TRUE(conn->session().Closed());
}

// The target check uses the first row of its answer; later rows are read
// to the end of the answer and dropped.
TEST(ConnectFake, TargetCheckKeepsOnlyTheFirstRow) {
  // 20000 rows, the first "off" and all the rest "on".
  std::vector<std::vector<std::optional<std::string>>> rows = {{"off"}};
  rows.resize(20000, {std::string("on")});
  FakeServer server([&](FakeConn& c) {
    if (!c.AcceptStartup()) return;
    c.ServeSimpleQueries([&](const std::string& sql) {
      if (sql == "show transaction_read_only") return be::SimpleQueryResult({"transaction_read_only"}, rows, "SHOW");
      return be::SimpleQueryResult({"x"}, rows);
    });
  });
  pg::ConnSettings s = FakeSettings(server);
  s.targetSessionAttrs = pg::TargetSessionAttrs::ReadWrite;
  // ReadWrite's check reads the first row, "off", so the connection opens.
  auto [conn, err] = Open(s);
  ASSERT_FALSE(err) << err.Text();
  for (size_t keep : {size_t{0}, size_t{1}, size_t{3}}) {
    // The third argument caps the rows kept; the rows past it are read and dropped.
    auto [got, qerr] = pg::SimpleQuery(conn->session(), "select x", keep);
    ASSERT_FALSE(qerr) << qerr.Text();
    ASSERT_EQ(got.size(), keep);
    if (keep > 0) {
      EXPECT_EQ(got[0][0], "off");
    }
  }
  // After the capped queries, the next answer still belongs to the next query, so every dropped
  // row was read to the end.
  EXPECT_EQ(QueryValue(*conn, "select x"), "off");  // still in step
  EXPECT_TRUE(server.Failures().empty());
}

// ---------------------------------------------------------- real cluster

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_CLUSTER(); }
  // The password the cluster's roles share, taken from the environment.
  std::string pw() const { return Env("PASSWORD"); }
};

TEST_F(ClusterTest, EachAuthenticationMethod) {
  struct Case {
    std::string user, password;
  } cases[] = {{"ktrust", ""}, {"kpass", pw()}, {"kmd5", pw()}, {"kscram", pw()}, {"kuni", Env("UNI_PASSWORD")}};
  for (const auto& tc : cases) {
    for (const SslSettings& ssl : {kNoTls, kRequire}) {
      auto [conn, err] = Open(ClusterSettings(tc.user, tc.password, ssl));
      ASSERT_FALSE(err) << tc.user << ": " << err.Text();
      EXPECT_EQ(QueryValue(*conn, "select current_user"), tc.user);
      // pg_stat_ssl's ssl column shows whether this backend's own connection uses TLS.
      EXPECT_EQ(QueryValue(*conn, "select ssl from pg_stat_ssl where pid = pg_backend_pid()"),
                ssl.at("sslmode") == "require" ? "t" : "f");
      EXPECT_NE(conn->session().ProcessId(), 0u);
      // The client_encoding sent at startup is what the server reports back.
      EXPECT_EQ(conn->session().Parameter("client_encoding"), "UTF8");
    }
  }
}

TEST_F(ClusterTest, UnixSocket) {
  pg::ConnSettings s = Base("kscram", "", Env("DB"));
  // A socket directory target at the cluster's port, with no password given.
  s.targets.push_back(pg::TargetEntry{Env("PGSOCKDIR"), ClusterPort(), true, std::nullopt});
  auto [conn, err] = Open(s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(QueryValue(*conn, "select current_user"), "kscram");
}

TEST_F(ClusterTest, WrongPasswordSingleTargetIsOneLine) {
  pg::ConnSettings s = ClusterSettings("kscram", "wrong", kRequire);
  auto [conn, err] = Open(s);
  ASSERT_TRUE(err);
  const std::string addr = "127.0.0.1:" + std::to_string(ClusterPort());
  EXPECT_EQ(err.Text(), Head(s) + " " + addr +
                            " (127.0.0.1): failed SASL auth: FATAL: password authentication failed for user "
                            "\"kscram\" (SQLSTATE 28P01)");
  // Inside the ConnectError, the server's error stays reachable along with its SQLSTATE.
  const pg::ServerError* se = errors::As<pg::ServerError>(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code(), "28P01");

  // Under "prefer" the refusal on the TLS attempt stops the build too.
  pg::ConnSettings p = ClusterSettings("kpass", "wrong", {{"sslmode", "prefer"}});
  // kpass answers with a password request rather than SASL, so the cause reads "server error". The
  // refusal on the TLS target leaves the plain target untried, and the text is a single line.
  auto [c2, e2] = Open(p);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2.Text(), Head(p) + " " + addr +
                           " (127.0.0.1): server error: FATAL: password authentication failed for user \"kpass\" "
                           "(SQLSTATE 28P01)");
}

TEST_F(ClusterTest, MissingDatabaseStopsEarly) {
  // "prefer" gives two targets, but 3D000 stops the connect after the first.
  pg::ConnSettings s = ClusterSettings("ktrust", "", {{"sslmode", "prefer"}});
  s.database = "kestrelon_no_such_db";
  auto [conn, err] = Open(s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), Head(s) + " 127.0.0.1:" + std::to_string(ClusterPort()) +
                            " (127.0.0.1): server error: FATAL: database \"kestrelon_no_such_db\" does not exist "
                            "(SQLSTATE 3D000)");
}

TEST_F(ClusterTest, AccessRuleRefusalLetsTheNextTargetFollow) {
  // kcert is refused without TLS (28000) and accepted with its certificate.
  SslSettings ssl = {{"sslmode", "allow"}, {"sslcert", Env("CLIENT_CERT")}, {"sslkey", Env("CLIENT_KEY")}};
  // Under "allow", the refusal without TLS (28000) lets the TLS target with the certificate
  // follow.
  pg::ConnSettings s = ClusterSettings("kcert", "", ssl);
  auto [conn, err] = Open(s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(QueryValue(*conn, "select current_user"), "kcert");

  SslSettings noCert = {{"sslmode", "allow"}};
  pg::ConnSettings s2 = ClusterSettings("kcert", "", noCert);
  auto [c2, e2] = Open(s2);
  ASSERT_TRUE(e2);
  const std::string t = e2.Text();
  EXPECT_NE(t.find("(SQLSTATE 28000)"), std::string::npos) << t;
  // Two newlines mean two failed targets, one line each.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 2) << t;
}

TEST_F(ClusterTest, TlsVerification) {
  const std::string ca = Env("CAFILE");
  for (const SslSettings& ssl : std::vector<SslSettings>{
           {{"sslmode", "verify-ca"}, {"sslrootcert", ca}},
           {{"sslmode", "verify-full"}, {"sslrootcert", ca}},
       }) {
    // Under this CA, verify-full accepts both an address and a name.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      pg::ConnSettings s = Base("kscram", pw(), Env("DB"));
      AddHost(s, host, ClusterPort(), ssl);
      auto [conn, err] = Open(s);
      EXPECT_FALSE(err) << ssl.at("sslmode") << " " << host << ": " << err.Text();
    }
  }

  // verify-full against a name the certificate does not carry: the
  // handshake runs with the startup message and fails there.
  {
    pg::ConnSettings s = Base("kscram", pw(), Env("DB"));
    auto [choices, err] = pg::BuildTlsChoices({{"sslmode", "verify-full"}, {"sslrootcert", ca}}, "db.wrong.example", false);
    ASSERT_FALSE(err) << err.Text();
    s.targets.push_back(pg::TargetEntry{"127.0.0.1", ClusterPort(), false, choices[0]});
    auto [conn, cerr] = Open(s);
    ASSERT_TRUE(cerr);
    EXPECT_NE(cerr.Text().find("(127.0.0.1): failed to write startup message: "), std::string::npos) << cerr.Text();
    EXPECT_NE(cerr.Text().find("db.wrong.example"), std::string::npos) << cerr.Text();
  }

  // A CA that did not sign the server's certificate.
  ScratchDir scratch("kestrelon-connect");
  ASSERT_TRUE(scratch.ok());
  const std::filesystem::path& dir = scratch.path();
  const std::string otherCa = (dir / "other-ca.crt").string();
  // Makes a self-signed CA in the scratch directory. openssl's output is discarded and only its
  // exit status is checked.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + (dir / "other-ca.key").string() +
                    "' -out '" + otherCa + "' -subj /CN=other-test-ca -days 2 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // With sslrootcert set, "require" also checks the server's certificate against it, so both modes
  // fail.
  for (const std::string mode : {"verify-ca", "require"}) {
    pg::ConnSettings s = Base("kscram", pw(), Env("DB"));
    AddHost(s, "127.0.0.1", ClusterPort(), {{"sslmode", mode}, {"sslrootcert", otherCa}});
    auto [conn, err] = Open(s);
    ASSERT_TRUE(err) << mode;
    EXPECT_NE(err.Text().find("(127.0.0.1): failed to write startup message: "), std::string::npos) << err.Text();
  }
}

TEST_F(ClusterTest, ClientCertificateLogin) {
  SslSettings ssl = {{"sslmode", "verify-full"},
                     {"sslrootcert", Env("CAFILE")},
                     {"sslcert", Env("CLIENT_CERT")},
                     {"sslkey", Env("CLIENT_KEY")}};
  // verify-full with the client's certificate and key; the role logs in through the certificate.
  auto [conn, err] = Open(ClusterSettings("kcert", "", ssl));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(QueryValue(*conn, "select current_user"), "kcert");
}

TEST_F(ClusterTest, ChannelBinding) {
  // Over TLS the server offers SCRAM-SHA-256-PLUS; "require" only opens
  // through it.
  for (const std::string user : {"kscram", "kuni"}) {
    // kuni has a password of its own.
    pg::ConnSettings s = ClusterSettings(user, user == "kuni" ? Env("UNI_PASSWORD") : pw(), kRequire);
    s.channelBinding = pg::ChannelBinding::Require;
    auto [conn, err] = Open(s);
    ASSERT_FALSE(err) << user << ": " << err.Text();
    EXPECT_EQ(QueryValue(*conn, "select current_user"), user);
  }
  // Binding disabled over TLS still opens (plain SCRAM, "n,," header).
  {
    pg::ConnSettings s = ClusterSettings("kscram", pw(), kRequire);
    // Binding turned off, over TLS.
    s.channelBinding = pg::ChannelBinding::Disable;
    auto [conn, err] = Open(s);
    EXPECT_FALSE(err) << err.Text();
  }
  // Without TLS the server offers no PLUS.
  {
    pg::ConnSettings s = ClusterSettings("kscram", pw());
    s.channelBinding = pg::ChannelBinding::Require;
    auto [conn, err] = Open(s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), Head(s) + " 127.0.0.1:" + std::to_string(ClusterPort()) +
                              " (127.0.0.1): failed SASL auth: channel binding required but server does not support "
                              "SCRAM-SHA-256-PLUS");
  }
  // Over TLS, the roles that authenticate without SCRAM fail under
  // "require" (the fake-server test shows no password leaves the client).
  struct Case {
    std::string user, cause;
  } cases[] = {
      {"ktrust", "channel binding required, but server authenticated client without channel binding"},
      {"kpass", "channel binding required but server requested password authentication"},
      {"kmd5", "channel binding required but server requested md5 authentication"},
  };
  for (const auto& tc : cases) {
    pg::ConnSettings s = ClusterSettings(tc.user, pw(), kRequire);
    s.channelBinding = pg::ChannelBinding::Require;
    auto [conn, err] = Open(s);
    ASSERT_TRUE(err) << tc.user;
    EXPECT_EQ(err.Text(), Head(s) + " 127.0.0.1:" + std::to_string(ClusterPort()) +
                              " (127.0.0.1): channel binding check failed: " + tc.cause);
  }
}

TEST_F(ClusterTest, RequireAuthAgainstTheServer) {
  struct Case {
    // A role opens when its server's method meets the requirement. "!none" passes for a role that
    // does authenticate.
    std::string user, requireAuth;
    bool opens;
    std::string reason;
  } cases[] = {
      {"ktrust", "none", true, ""},
      {"ktrust", "password", false, "server did not complete authentication"},
      {"kpass", "password", true, ""},
      {"kpass", "!password", false, "server requested password authentication"},
      {"kmd5", "md5", true, ""},
      {"kmd5", "scram-sha-256", false, "server requested md5 authentication"},
      {"kscram", "scram-sha-256", true, ""},
      {"kscram", "password,md5", false, "server requested scram-sha-256 authentication"},
      {"kscram", "!none", true, ""},
  };
  for (const auto& tc : cases) {
    pg::ConnSettings s = ClusterSettings(tc.user, pw());
    s.requireAuth = Require(tc.requireAuth);
    auto [conn, err] = Open(s);
    if (tc.opens) {
      EXPECT_FALSE(err) << tc.user << " " << tc.requireAuth << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << tc.user << " " << tc.requireAuth;
    // errors::Quote puts the requirement in double quotes, as in the scripted-server cases.
    EXPECT_EQ(err.Text(), Head(s) + " 127.0.0.1:" + std::to_string(ClusterPort()) +
                              " (127.0.0.1): require_auth check failed: authentication method requirement " +
                              errors::Quote(tc.requireAuth) + " failed: " + tc.reason);
  }
}

TEST_F(ClusterTest, ConnectTimeoutAgainstAListenerThatNeverAnswers) {
  FakeServer server([](FakeConn& c) { c.Silence(std::chrono::seconds(30)); });
  pg::ConnSettings s = Base("kscram", pw(), Env("DB"));
  // The silent listener comes first in the targets.
  AddHost(s, "127.0.0.1", server.port());
  // The real server comes after the silent one and gets a budget of its own.
  AddHost(s, "127.0.0.1", ClusterPort());
  s.connectTimeoutSeconds = 1;
  auto [conn, err] = Open(s);
  ASSERT_FALSE(err) << err.Text();
  // With the real server removed, only the silent target is left.
  s.targets.pop_back();
  auto [c2, e2] = Open(s);
  ASSERT_TRUE(e2);
  // A plain target, so the time-out falls on the wait for the startup's answer.
  EXPECT_EQ(e2.Text(), Head(s) + " " + server.address() +
                           " (127.0.0.1): failed to receive message: timeout: context deadline exceeded");
}

TEST_F(ClusterTest, HotStandbyTargets) {
  // StandbyPort is 0 when its variable is unset.
  if (StandbyPort() == 0) GTEST_SKIP() << "no standby";
  const uint16_t primary = ClusterPort(), standby = StandbyPort();
  // Builds one trust-role plain target per port, in the order given.
  auto settings = [&](pg::TargetSessionAttrs attrs, std::vector<uint16_t> ports) {
    pg::ConnSettings s = Base("ktrust", "", Env("DB"));
    for (uint16_t p : ports) AddHost(s, "127.0.0.1", p);
    s.targetSessionAttrs = attrs;
    return s;
  };
  // Each order puts the unwanted server first, so the check must pass over it. PreferStandby with
  // only the primary opens it anyway, and Any takes the first server, the standby.
  struct Case {
    pg::TargetSessionAttrs attrs;
    std::vector<uint16_t> ports;
    std::string recovery;  // of the server opened
  } cases[] = {
      {pg::TargetSessionAttrs::Primary, {standby, primary}, "f"},
      {pg::TargetSessionAttrs::Standby, {primary, standby}, "t"},
      {pg::TargetSessionAttrs::ReadWrite, {standby, primary}, "f"},
      {pg::TargetSessionAttrs::ReadOnly, {primary, standby}, "t"},
      {pg::TargetSessionAttrs::PreferStandby, {primary, standby}, "t"},
      {pg::TargetSessionAttrs::PreferStandby, {primary}, "f"},
      {pg::TargetSessionAttrs::Any, {standby, primary}, "t"},
  };
  for (const auto& tc : cases) {
    auto [conn, err] = Open(settings(tc.attrs, tc.ports));
    ASSERT_FALSE(err) << static_cast<int>(tc.attrs) << ": " << err.Text();
    // pg_is_in_recovery() tells which server was opened.
    EXPECT_EQ(QueryValue(*conn, "select pg_is_in_recovery()"), tc.recovery) << static_cast<int>(tc.attrs);
  }
  struct Fail {
    pg::TargetSessionAttrs attrs;
    uint16_t port;
    std::string cause;
  } fails[] = {
      {pg::TargetSessionAttrs::Primary, standby, "server is in standby mode"},
      {pg::TargetSessionAttrs::Standby, primary, "server is not in hot standby mode"},
      {pg::TargetSessionAttrs::ReadWrite, standby, "read only connection"},
      {pg::TargetSessionAttrs::ReadOnly, primary, "connection is not read only"},
  };
  // A single server of the wrong kind fails with that attribute's own cause.
  for (const auto& tc : fails) {
    pg::ConnSettings s = settings(tc.attrs, {tc.port});
    auto [conn, err] = Open(s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), Head(s) + " 127.0.0.1:" + std::to_string(tc.port) +
                              " (127.0.0.1): failed to validate connection: " + tc.cause);
  }
}

}  // namespace
