// A scripted fake PostgreSQL server for tests: it listens on 127.0.0.1 on a
// free port and runs a script (a handler function) on a thread of its own
// for every connection it accepts. It speaks no TLS.
//
// Usage:
//
//   testsupport::FakeServer server([](testsupport::FakeConn& c) {
//     auto startup = c.ExpectStartup();      // the StartupMessage (an
//     if (!startup) return;                  // SSLRequest first is answered
//                                            // with 'N' by AcceptStartup)
//     c.Send(testsupport::be::AuthCleartext());
//     auto pw = c.ExpectMessage('p');        // the PasswordMessage
//     c.Send(testsupport::be::StartupOk());  // AuthenticationOk ... ReadyForQuery
//     c.Silence();                           // stay silent until the client goes
//   });
//   ... connect to 127.0.0.1:server.port() ...
//   EXPECT_TRUE(server.Failures().empty());
//
// Every read waits at most the connection's timeout (10 s by default) and
// gives up at once when the server is destroyed, so a script never hangs a
// test. The destructor stops accepting, shuts every connection down and
// joins all threads. Expect* calls record a failure (see Failures()) when
// the wanted thing does not arrive; Read* calls only return nullopt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// Builders of backend messages: each returns the whole message's bytes
// (type byte, big-endian length, body), ready for FakeConn::Send. Several
// can be concatenated into one Send.
namespace be {
std::string Msg(char type, std::string_view body);
std::string Int32(int32_t v);  // big-endian, for hand-made bodies
std::string Int16(int16_t v);
std::string AuthRequest(int32_t code, std::string_view extra = "");  // 'R'
std::string AuthOk();
std::string AuthCleartext();
std::string AuthMD5(std::string_view salt4);
std::string AuthGSS();
std::string AuthSSPI();
std::string AuthSASL(const std::vector<std::string>& mechanisms);
std::string SASLContinue(std::string_view data);
std::string SASLFinal(std::string_view data);
std::string ParameterStatus(std::string_view name, std::string_view value);
std::string BackendKeyData(uint32_t pid, std::string_view key = std::string_view("\x01\x02\x03\x04", 4));
std::string ReadyForQuery(char status = 'I');
// 'S' and 'V' severity, 'C' code, 'M' message.
std::string ErrorResponse(std::string_view severity, std::string_view code, std::string_view message);
// An ErrorResponse of the given fields, in order.
std::string ErrorResponseFields(const std::vector<std::pair<char, std::string>>& fields);
std::string NoticeResponse(std::string_view message);
std::string NegotiateProtocolVersion(int32_t newestMinor, const std::vector<std::string>& unrecognized = {});
// Columns in text format with type OID 25 (text).
std::string RowDescription(const std::vector<std::string>& names);
std::string DataRow(const std::vector<std::optional<std::string>>& values);
std::string CommandComplete(std::string_view tag);
std::string EmptyQueryResponse();
// AuthenticationOk, the ParameterStatus a PostgreSQL 15 server sends
// (server_version 15.0, client_encoding UTF8, standard_conforming_strings
// on, DateStyle, TimeZone UTC, integer_datetimes on, ...), BackendKeyData
// and ReadyForQuery.
std::string StartupOk();
// StartupOk() without its AuthenticationOk: what follows a successful
// authentication exchange.
std::string StartupAfterAuth();
// The answer to a simple query: RowDescription (when `columns` is not
// empty), the rows, CommandComplete and ReadyForQuery.
std::string SimpleQueryResult(const std::vector<std::string>& columns,
                              const std::vector<std::vector<std::optional<std::string>>>& rows,
                              std::string_view tag = "SELECT 1");
}  // namespace be

inline constexpr int32_t kSslRequestCode = 80877103;
inline constexpr int32_t kGssEncRequestCode = 80877104;
inline constexpr int32_t kCancelRequestCode = 80877102;

// An untyped packet of the start of a connection: a StartupMessage (code is
// the protocol version, params its name/value pairs), an SSLRequest,
// GSSENCRequest or CancelRequest (code says which; `raw` holds the body
// after the code).
struct StartupPacket {
  int32_t code = 0;
  std::map<std::string, std::string> params;
  std::string raw;
};

// A typed frontend message ('Q', 'p', 'P', 'B', 'S', 'X', ...).
struct FrontendMessage {
  char type = 0;
  std::string body;
  // The body up to its first NUL (the text of 'Q', 'p').
  std::string CString() const;
};

class FakeServer;

class FakeConn {
 public:
  FakeConn(FakeServer& server, int fd, int index);
  ~FakeConn();
  FakeConn(const FakeConn&) = delete;
  FakeConn& operator=(const FakeConn&) = delete;

  // 0 for the first connection the server accepted, then 1, 2, ...
  int index() const { return index_; }
  // How long a read waits for the client (default 10 s).
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  // Reads one untyped start-of-connection packet.
  std::optional<StartupPacket> ReadStartup();
  // Reads one typed message.
  std::optional<FrontendMessage> ReadMessage();
  // Reads exactly n bytes.
  std::optional<std::string> ReadBytes(size_t n);

  // Like the Read* calls, but a missing or different packet is recorded as
  // a failure. ExpectStartup wants a StartupMessage (protocol 3.x).
  std::optional<StartupPacket> ExpectStartup();
  std::optional<StartupPacket> ExpectSslRequest();
  std::optional<FrontendMessage> ExpectMessage(char type);

  // Reads the StartupMessage, answering an SSLRequest or GSSENCRequest
  // before it with 'N', and sends be::StartupOk(). Returns the startup
  // packet, or nullopt (recorded as a failure).
  std::optional<StartupPacket> AcceptStartup();

  // Answers simple queries until the client sends Terminate or goes away:
  // `answer` returns the whole reply to one query text (e.g.
  // be::SimpleQueryResult(...)). Other message types are recorded as
  // failures and end the loop.
  void ServeSimpleQueries(const std::function<std::string(const std::string& sql)>& answer);

  bool Send(std::string_view bytes);
  // Closes the connection now.
  void Close();
  // Sends nothing and waits until the client closes the connection (or the
  // server stops, or `max` passes). Returns what the client sent meanwhile.
  std::string Silence(std::chrono::milliseconds max = std::chrono::seconds(60));

  // Records a failure of the script.
  void Fail(const std::string& what);

 private:
  // Waits until readable; false on timeout, stop or error.
  bool WaitReadable(std::chrono::steady_clock::time_point until);

  FakeServer& server_;
  int fd_;
  int index_;
  std::chrono::milliseconds timeout_{10000};
};

class FakeServer {
 public:
  using Handler = std::function<void(FakeConn&)>;

  // Starts listening at once (a failure to listen shows in Failures() and
  // leaves port() 0); `handler` runs for every accepted
  // connection, each on its own thread. The connection is closed when the
  // handler returns.
  explicit FakeServer(Handler handler);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // Waits until `n` handlers have returned (or `max` passes); true if so.
  bool WaitHandled(int n, std::chrono::milliseconds max = std::chrono::seconds(10)) const;
  // Script failures recorded so far, "conn <index>: <what>".
  std::vector<std::string> Failures() const;
  // Every typed message the clients sent, by connection index, in order.
  std::vector<std::pair<int, FrontendMessage>> Received() const;

 private:
  friend class FakeConn;
  void AcceptLoop();
  void Record(int index, const FrontendMessage& m);
  void AddFailure(int index, const std::string& what);
  bool Stopping() const { return stopping_.load(); }

  Handler handler_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> handled_{0};
  mutable std::mutex mu_;
  std::vector<std::string> failures_;
  std::vector<std::pair<int, FrontendMessage>> received_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace testsupport
