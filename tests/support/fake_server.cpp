/*
 * Builds backend protocol messages, reads and writes one client socket (FakeConn), and runs the
 * listener that hands each accepted socket to a handler thread (FakeServer). The constructor binds
 * a loopback port and starts an acceptor thread, which starts one worker per connection. Workers
 * share the server's mutex-guarded failure list, message log and open-descriptor list. Socket
 * reads and accepts poll in steps of at most 50 ms, so the stop flag set by the destructor ends
 * them before the threads are joined.
 */
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testsupport {

namespace be {

// Casting to unsigned first makes the shifts well-defined for negatives: Int32(-1) gives four 0xFF
// bytes, the wire form of a NULL length.
std::string Int32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  std::string s(4, '\0');
  s[0] = static_cast<char>(u >> 24);
  s[1] = static_cast<char>(u >> 16);
  s[2] = static_cast<char>(u >> 8);
  s[3] = static_cast<char>(u);
  return s;
}

std::string Int16(int16_t v) {
  uint16_t u = static_cast<uint16_t>(v);
  std::string s(2, '\0');
  s[0] = static_cast<char>(u >> 8);
  s[1] = static_cast<char>(u);
  return s;
}

// The length counts itself and the body but not the type byte: Msg('Z', "I") is 'Z', 00 00 00 05,
// 'I', six bytes in all.
std::string Msg(char type, std::string_view body) {
  std::string s(1, type);
  s += Int32(static_cast<int32_t>(body.size() + 4));
  s += body;
  return s;
}

static std::string CStr(std::string_view s) {
  std::string out(s);
  out += '\0';
  return out;
}

std::string AuthRequest(int32_t code, std::string_view extra) {
  std::string body = Int32(code);
  body += extra;
  return Msg('R', body);
}
std::string AuthOk() { return AuthRequest(0); }
std::string AuthCleartext() { return AuthRequest(3); }
std::string AuthMD5(std::string_view salt4) { return AuthRequest(5, salt4); }
std::string AuthGSS() { return AuthRequest(7); }
std::string AuthSSPI() { return AuthRequest(9); }
// Each mechanism name ends in its own NUL and an extra NUL ends the list, so an empty vector sends
// just one NUL.
std::string AuthSASL(const std::vector<std::string>& mechanisms) {
  std::string extra;
  for (const auto& m : mechanisms) extra += CStr(m);
  extra += '\0';
  return AuthRequest(10, extra);
}
std::string SASLContinue(std::string_view data) { return AuthRequest(11, data); }
std::string SASLFinal(std::string_view data) { return AuthRequest(12, data); }

std::string ParameterStatus(std::string_view name, std::string_view value) {
  return Msg('S', CStr(name) + CStr(value));
}

std::string BackendKeyData(uint32_t pid, std::string_view key) {
  return Msg('K', Int32(static_cast<int32_t>(pid)) + std::string(key));
}

std::string ReadyForQuery(char status) { return Msg('Z', std::string(1, status)); }

// Severity goes into both the 'S' and 'V' fields; the NUL after the last field ends the field
// list.
std::string ErrorResponse(std::string_view severity, std::string_view code, std::string_view message) {
  std::string body;
  body += 'S' + CStr(severity);
  body += 'V' + CStr(severity);
  body += 'C' + CStr(code);
  body += 'M' + CStr(message);
  body += '\0';
  return Msg('E', body);
}

std::string ErrorResponseFields(const std::vector<std::pair<char, std::string>>& fields) {
  std::string body;
  // code + CStr(value) is a char plus std::string, so the field code lands as one byte before its
  // NUL-terminated value.
  for (const auto& [code, value] : fields) body += code + CStr(value);
  body += '\0';
  return Msg('E', body);
}

std::string NoticeResponse(std::string_view message) {
  std::string body;
  body += 'S' + CStr("NOTICE");
  body += 'V' + CStr("NOTICE");
  body += 'C' + CStr("00000");
  body += 'M' + CStr(message);
  body += '\0';
  return Msg('N', body);
}

std::string NegotiateProtocolVersion(int32_t newestMinor, const std::vector<std::string>& unrecognized) {
  // The version code: major 3 in the high 16 bits, the minor in the low 16.
  std::string body = Int32((3 << 16) | newestMinor) + Int32(static_cast<int32_t>(unrecognized.size()));
  // Example: NegotiateProtocolVersion(0, {"x"}) packs version 0x00030000 (196608) and count 1,
  // then "x" and its NUL.
  for (const auto& u : unrecognized) body += CStr(u);
  return Msg('v', body);
}

std::string RowDescription(const std::vector<std::string>& names) {
  std::string body = Int16(static_cast<int16_t>(names.size()));
  for (const auto& n : names) {
    body += CStr(n);
    body += Int32(0);        // table OID
    body += Int16(0);        // column
    body += Int32(25);       // type OID: text
    body += Int16(-1);       // type size
    body += Int32(-1);       // type modifier
    body += Int16(0);        // text format
  }
  return Msg('T', body);
}

std::string DataRow(const std::vector<std::optional<std::string>>& values) {
  std::string body = Int16(static_cast<int16_t>(values.size()));
  for (const auto& v : values) {
    // A missing value is length -1 with no bytes after it, while an empty string is length 0,
    // which keeps NULL distinct from ''.
    if (!v) {
      body += Int32(-1);
    } else {
      body += Int32(static_cast<int32_t>(v->size()));
      body += *v;
    }
  }
  return Msg('D', body);
}

std::string CommandComplete(std::string_view tag) { return Msg('C', CStr(tag)); }
std::string EmptyQueryResponse() { return Msg('I', ""); }

std::string StartupOk() { return AuthOk() + StartupAfterAuth(); }

std::string StartupAfterAuth() {
  std::string s;
  s += ParameterStatus("application_name", "");
  s += ParameterStatus("client_encoding", "UTF8");
  s += ParameterStatus("DateStyle", "ISO, MDY");
  s += ParameterStatus("integer_datetimes", "on");
  s += ParameterStatus("IntervalStyle", "postgres");
  s += ParameterStatus("is_superuser", "off");
  s += ParameterStatus("server_encoding", "UTF8");
  s += ParameterStatus("server_version", "15.0");
  s += ParameterStatus("session_authorization", "fake");
  s += ParameterStatus("standard_conforming_strings", "on");
  s += ParameterStatus("TimeZone", "UTC");
  s += BackendKeyData(4242);
  s += ReadyForQuery('I');
  return s;
}

std::string SimpleQueryResult(const std::vector<std::string>& columns,
                              const std::vector<std::vector<std::optional<std::string>>>& rows, std::string_view tag) {
  std::string s;
  // Commands with no result set leave columns empty, so no RowDescription is sent and only
  // CommandComplete and ReadyForQuery follow.
  if (!columns.empty()) s += RowDescription(columns);
  for (const auto& r : rows) s += DataRow(r);
  s += CommandComplete(tag);
  s += ReadyForQuery('I');
  return s;
}

}  // namespace be

namespace {

// Reads four bytes at `at` as a big-endian signed value; each byte goes through unsigned char so a
// byte of 0x80 or more does not sign-extend into the higher bits.
int32_t BigEndian32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return static_cast<int32_t>((b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3));
}

// Caps a declared packet length at 16 << 20 = 16777216 bytes; a longer or garbled length makes the
// read return nullopt instead of waiting for a huge body.
constexpr size_t kMaxFakeMessage = 16u << 20;

}  // namespace

std::string FrontendMessage::CString() const {
  auto nul = body.find('\0');
  return nul == std::string::npos ? body : body.substr(0, nul);
}

// ---------------------------------------------------------------- FakeConn

FakeConn::FakeConn(FakeServer& server, int fd, int index) : server_(server), fd_(fd), index_(index) {}

FakeConn::~FakeConn() { Close(); }

void FakeConn::Close() {
  if (fd_ < 0) return;
  {
    // The descriptor leaves openFds_ before it is closed, so the server's destructor never calls
    // shutdown on a number the system may have reused for another socket.
    std::lock_guard<std::mutex> lock(server_.mu_);
    auto& fds = server_.openFds_;
    fds.erase(std::remove(fds.begin(), fds.end(), fd_), fds.end());
  }
  ::close(fd_);
  fd_ = -1;
}

void FakeConn::Fail(const std::string& what) { server_.AddFailure(index_, what); }

bool FakeConn::WaitReadable(std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (fd_ < 0 || server_.Stopping()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    pollfd p = {fd_, POLLIN, 0};
    // Polls at most 50 ms at a time so the stop flag is rechecked; the +1 covers what
    // duration_cast truncates: 30.4 ms left polls 31 ms, 0.4 ms polls 1 ms instead of 0, and 200
    // ms polls 50.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 50)));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0) return true;
  }
}

std::optional<std::string> FakeConn::ReadBytes(size_t n) {
  std::string out;
  // One deadline covers all n bytes, not each recv call.
  auto until = std::chrono::steady_clock::now() + timeout_;
  while (out.size() < n) {
    if (!WaitReadable(until)) return std::nullopt;
    char buf[4096];
    // Asks for no more than is still missing, so bytes of the next message stay in the socket.
    ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::optional<StartupPacket> FakeConn::ReadStartup() {
  auto head = ReadBytes(8);
  if (!head) return std::nullopt;
  int32_t len = BigEndian32(*head, 0);
  // The length counts itself and the 4-byte code, so 8 is the smallest valid value and the body is
  // len - 8 bytes.
  if (len < 8 || static_cast<size_t>(len) > kMaxFakeMessage) return std::nullopt;
  StartupPacket p;
  p.code = BigEndian32(*head, 4);
  auto rest = ReadBytes(static_cast<size_t>(len) - 8);
  if (!rest) return std::nullopt;
  p.raw = *rest;
  // Only a packet with major version 3 in the high 16 bits of its code is split into name/value
  // pairs; request packets keep their body only in raw.
  if (p.code >> 16 == 3) {
    size_t i = 0;
    // Pairs are name NUL value NUL until an empty name: "user\0bob\0\0" gives {user: bob} and
    // stops at index 9; an unterminated pair is dropped.
    while (i < p.raw.size() && p.raw[i] != '\0') {
      size_t k = p.raw.find('\0', i);
      if (k == std::string::npos) break;
      size_t v = p.raw.find('\0', k + 1);
      if (v == std::string::npos) break;
      p.params[p.raw.substr(i, k - i)] = p.raw.substr(k + 1, v - k - 1);
      i = v + 1;
    }
  }
  return p;
}

std::optional<FrontendMessage> FakeConn::ReadMessage() {
  auto head = ReadBytes(5);
  if (!head) return std::nullopt;
  int32_t len = BigEndian32(*head, 1);
  // Here the length follows the type byte and counts itself but not the type, so 4 is the minimum
  // and the body is len - 4 bytes.
  if (len < 4 || static_cast<size_t>(len) > kMaxFakeMessage) return std::nullopt;
  auto body = ReadBytes(static_cast<size_t>(len) - 4);
  if (!body) return std::nullopt;
  FrontendMessage m{(*head)[0], *body};
  server_.Record(index_, m);
  return m;
}

std::optional<StartupPacket> FakeConn::ExpectStartup() {
  auto p = ReadStartup();
  if (!p) {
    Fail("expected a StartupMessage, got nothing");
    return std::nullopt;
  }
  if (p->code >> 16 != 3) {
    Fail("expected a StartupMessage, got a packet with code " + std::to_string(p->code));
    return std::nullopt;
  }
  return p;
}

std::optional<StartupPacket> FakeConn::ExpectSslRequest() {
  auto p = ReadStartup();
  if (!p || p->code != kSslRequestCode) {
    Fail("expected an SSLRequest");
    return std::nullopt;
  }
  return p;
}

std::optional<FrontendMessage> FakeConn::ExpectMessage(char type) {
  auto m = ReadMessage();
  if (!m) {
    Fail(std::string("expected message '") + type + "', got nothing");
    return std::nullopt;
  }
  if (m->type != type) {
    Fail(std::string("expected message '") + type + "', got '" + m->type + "'");
    return std::nullopt;
  }
  return m;
}

std::optional<StartupPacket> FakeConn::AcceptStartup() {
  for (;;) {
    auto p = ReadStartup();
    if (!p) {
      Fail("expected a StartupMessage, got nothing");
      return std::nullopt;
    }
    // An SSLRequest or GSSENCRequest gets the single byte 'N', declining encryption, and the loop
    // reads the next packet on the same connection.
    if (p->code == kSslRequestCode || p->code == kGssEncRequestCode) {
      if (!Send("N")) return std::nullopt;
      continue;
    }
    if (p->code >> 16 != 3) {
      Fail("expected a StartupMessage, got a packet with code " + std::to_string(p->code));
      return std::nullopt;
    }
    if (!Send(be::StartupOk())) return std::nullopt;
    return p;
  }
}

void FakeConn::ServeSimpleQueries(const std::function<std::string(const std::string& sql)>& answer) {
  for (;;) {
    auto m = ReadMessage();
    // A timeout, a closed connection or a Terminate ('X') ends the loop without recording a
    // failure.
    if (!m || m->type == 'X') return;
    if (m->type != 'Q') {
      Fail(std::string("expected a simple query, got '") + m->type + "'");
      return;
    }
    if (!Send(answer(m->CString()))) return;
  }
}

bool FakeConn::Send(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (fd_ < 0) return false;
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE in
    // the test process; the loop resends after partial writes.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string FakeConn::Silence(std::chrono::milliseconds max) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + max;
  for (;;) {
    // Returns what arrived so far once the deadline passes, the server stops or the client closes;
    // these bytes are not logged in Received().
    if (!WaitReadable(until)) return got;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// -------------------------------------------------------------- FakeServer

FakeServer::FakeServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    AddFailure(-1, std::string("socket: ") + std::strerror(errno));
    return;
  }
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  sa.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(listenFd_, 64) < 0) {
    AddFailure(-1, std::string("bind/listen: ") + std::strerror(errno));
    ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  socklen_t len = sizeof sa;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeServer::~FakeServer() {
  // The flag ends the acceptor and any handler's waits; joining the acceptor stops new workers
  // being added; shutdown makes blocked socket calls fail; only then are workers joined.
  stopping_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
}

void FakeServer::AcceptLoop() {
  while (!Stopping()) {
    pollfd p = {listenFd_, POLLIN, 0};
    // The 50 ms timeout lets the loop see the stop flag instead of blocking in accept.
    int r = ::poll(&p, 1, 50);
    if (r <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int index = accepted_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mu_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd, index] {
      {
        // The inner scope destroys the FakeConn, closing its socket, before handled_ rises, so
        // WaitHandled(n) returning true means those n connections are already closed.
        FakeConn conn(*this, fd, index);
        handler_(conn);
      }
      handled_.fetch_add(1);
    });
  }
}

bool FakeServer::WaitHandled(int n, std::chrono::milliseconds max) const {
  auto until = std::chrono::steady_clock::now() + max;
  while (handled_.load() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void FakeServer::Record(int index, const FrontendMessage& m) {
  // Handlers run on separate threads, so the log and the failure list are only touched under mu_.
  std::lock_guard<std::mutex> lock(mu_);
  received_.emplace_back(index, m);
}

void FakeServer::AddFailure(int index, const std::string& what) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.push_back("conn " + std::to_string(index) + ": " + what);
}

std::vector<std::string> FakeServer::Failures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failures_;
}

std::vector<std::pair<int, FrontendMessage>> FakeServer::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

}  // namespace testsupport
