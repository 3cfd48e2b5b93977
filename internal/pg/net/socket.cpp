// TCP and unix-socket streams: non-blocking sockets driven by poll, with a
// deadline that another thread may move while a read or write waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/pg/net/stream.h"

#include "internal/pg/config/os_error.h"

namespace pg {

namespace {

// Only ETIMEDOUT counts as a time-out here, so only that errno gives an error that callers can
// test as errors::TimeoutError.
bool IsTimeoutErrno(int err) { return err == ETIMEDOUT; }

errors::Error OsError(const std::string& prefix, int err) {
  std::string text = prefix + ": " + OsMessage(err);
  if (IsTimeoutErrno(err)) return errors::Make<errors::TimeoutError>(std::move(text));
  return errors::New(std::move(text));
}

// Milliseconds until `deadline` for poll, capped so that a waiter notices a
// moved deadline even if it missed the wake-up; -1 never happens with a cap.
int PollTimeout(std::optional<Clock::time_point> deadline, int capMs) {
  // With no deadline, poll waits one slice and the caller's loop looks at the closed flag and
  // deadline again afterwards.
  if (!deadline) return capMs;
  // Example: a deadline 1.2 ms away truncates to 1 and returns 2; one 10 s away returns the 250 ms
  // cap.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // A deadline already passed gives 0, so poll does not block and the caller's next check reports
  // the time-out.
  if (left < 0) return 0;
  // Round up so poll does not return a hair before the deadline.
  return static_cast<int>(std::min<long long>(left + 1, capMs));
}

// This is the longest single poll wait, which bounds how late a waiter notices a moved deadline or
// a Close.
constexpr int kPollSliceMs = 250;

// Owns the socket and an eventfd used to wake pollers. mu_ guards the deadline, the closed flag,
// the user count and the descriptors. A Close from another thread shuts the socket down at once,
// but the descriptors are closed only when no Read or Write is running.
class FdStream final : public Stream {
 public:
  // If eventfd fails, wake_ stays -1 and WaitFor polls the socket alone, relying on the slice cap
  // to see changes.
  explicit FdStream(int fd) : fd_(fd) { wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

  // Close runs first so the socket is shut down; ReleaseLocked sets the descriptors to -1, so a
  // second release is a no-op.
  ~FdStream() override {
    Close();
    std::lock_guard<std::mutex> lock(mu_);
    ReleaseLocked();
  }

  errors::Error Write(std::string_view data) override {
    Use use(this);
    if (!use.ok) return errors::New("write: use of closed network connection");
    size_t done = 0;
    // A partial send advances `done`, and the loop repeats until every byte has gone out.
    while (done < data.size()) {
      // The deadline is checked before each send, so a write fails once it has passed even if the
      // socket could take more data.
      if (Expired()) return errors::Make<errors::TimeoutError>("write: i/o timeout");
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      // EAGAIN means the send buffer is full: wait for POLLOUT, then retry the rest.
      if (errno != EAGAIN && errno != EWOULDBLOCK) return OsError("write", errno);
      if (auto err = WaitFor(POLLOUT, "write")) return err;
    }
    return {};
  }

  std::pair<size_t, errors::Error> Read(char* buf, size_t n) override {
    Use use(this);
    if (!use.ok) return {0, errors::New("read: use of closed network connection")};
    // Returning early keeps recv from returning 0 for an empty buffer, which would read as the
    // peer's close.
    if (n == 0) return {0, {}};
    for (;;) {
      if (Expired()) return {0, errors::Make<errors::TimeoutError>("read: i/o timeout")};
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got > 0) return {static_cast<size_t>(got), {}};
      // A 0 from recv when n > 0 is an orderly close by the peer; MessageReader turns this
      // EofError into "unexpected EOF".
      if (got == 0) return {0, errors::Make<EofError>()};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, OsError("read", errno)};
      if (auto err = WaitFor(POLLIN, "read")) return {0, err};
    }
  }

  // The wake makes a poll in another thread return and recompute its timeout from the new
  // deadline.
  void SetDeadline(std::optional<Clock::time_point> deadline) override {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ = deadline;
    WakeLocked();
  }

  // shutdown makes a pending poll report the socket. Closing the descriptor waits for the last
  // user, so its number is not reused under a running send or recv.
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    WakeLocked();
    // With an operation in progress, that operation's Use destructor releases the descriptors
    // instead.
    if (users_ == 0) ReleaseLocked();
  }

 private:
  // Marks an operation in progress, so that a Close from another thread
  // does not release the descriptor under it.
  struct Use {
    // A closed stream gives ok = false and is not counted, so the destructor then does nothing.
    explicit Use(FdStream* s) : s(s) {
      std::lock_guard<std::mutex> lock(s->mu_);
      ok = !s->closed_;
      if (ok) ++s->users_;
    }
    ~Use() {
      if (!ok) return;
      std::lock_guard<std::mutex> lock(s->mu_);
      // The last user to leave after a Close releases the descriptors.
      if (--s->users_ == 0 && s->closed_) s->ReleaseLocked();
    }
    FdStream* s;
    bool ok = false;
  };

  void ReleaseLocked() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
    fd_ = wake_ = -1;
  }

  // The deadline is read under the lock because SetDeadline may run on another thread.
  std::optional<Clock::time_point> Deadline() {
    std::lock_guard<std::mutex> lock(mu_);
    return deadline_;
  }

  bool Expired() {
    auto d = Deadline();
    return d && Clock::now() >= *d;
  }

  bool IsClosed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  // Wakes a waiting poll so that it looks at the deadline and state again.
  void WakeLocked() {
    // Each write adds to the eventfd counter, so several wake-ups merge into one readable event.
    if (wake_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
    }
  }

  // Waits until the socket is ready for `events`, the deadline passes, or
  // the stream is closed.
  errors::Error WaitFor(short events, const char* op) {
    // A round with no socket event (a slice or a wake-up) loops back to check the closed flag and
    // the deadline.
    for (;;) {
      if (IsClosed()) return errors::New(std::string(op) + ": use of closed network connection");
      auto deadline = Deadline();
      if (deadline && Clock::now() >= *deadline) return errors::Make<errors::TimeoutError>(std::string(op) + ": i/o timeout");
      pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(fds, wake_ >= 0 ? 2 : 1, PollTimeout(deadline, kPollSliceMs));
      if (r < 0) {
        if (errno == EINTR) continue;
        return OsError(std::string(op) + ": poll", errno);
      }
      // Draining the counter keeps the next poll from returning at once on a stale wake-up.
      if (wake_ >= 0 && (fds[1].revents & POLLIN)) {
        uint64_t v;
        [[maybe_unused]] ssize_t rd = ::read(wake_, &v, sizeof v);
      }
      if (fds[0].revents != 0) return {};  // ready, or an error the next call reports
    }
  }

  // fd_ is used by send and recv without the lock; users_ keeps it open while they run.
  std::mutex mu_;
  int fd_ = -1;
  int wake_ = -1;
  bool closed_ = false;
  int users_ = 0;
  std::optional<Clock::time_point> deadline_;
};

// Connects the non-blocking socket `fd` to `addr`, waiting until `deadline`.
errors::Error ConnectFd(int fd, const sockaddr* addr, socklen_t len, std::optional<Clock::time_point> deadline,
                        const std::string& what) {
  // A non-blocking connect interrupted by a signal goes on in the
  // background, like one in progress.
  if (::connect(fd, addr, len) == 0) return {};
  // EINPROGRESS is the normal answer of a non-blocking connect; EAGAIN and EINTR are waited on the
  // same way.
  if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) return OsError(what + ": connect", errno);
  for (;;) {
    if (deadline && Clock::now() >= *deadline) return errors::Make<errors::TimeoutError>(what + ": i/o timeout");
    pollfd p = {fd, POLLOUT, 0};
    int pr = ::poll(&p, 1, PollTimeout(deadline, kPollSliceMs));
    if (pr < 0) {
      if (errno == EINTR) continue;
      return OsError(what + ": poll", errno);
    }
    // A slice ran out with the connect still pending; loop to check the deadline again.
    if (pr == 0) continue;
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    // Writability only says the connect has finished; SO_ERROR tells whether it succeeded, e.g.
    // ECONNREFUSED gives a connect error.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) < 0) return OsError(what + ": getsockopt", errno);
    if (soErr == 0) return {};
    return OsError(what + ": connect", soErr);
  }
}

// ep.ip is already numeric (from ResolveHost), and AI_NUMERICHOST ensures no name lookup happens
// here; only the first result is used.
std::pair<std::unique_ptr<Stream>, errors::Error> DialTcp(const Endpoint& ep, std::optional<Clock::time_point> deadline) {
  const std::string what = "dial tcp " + ep.address;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(ep.port);
  int gai = ::getaddrinfo(ep.ip.c_str(), port.c_str(), &hints, &res);
  if (gai != 0 || res == nullptr) {
    if (res) ::freeaddrinfo(res);
    return {nullptr, errors::New(what + ": invalid address " + errors::Quote(ep.ip))};
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // errno is saved first because freeaddrinfo may change it.
    int e = errno;
    ::freeaddrinfo(res);
    return {nullptr, OsError(what + ": socket", e)};
  }
  // TCP_NODELAY sends small protocol messages without delay, and keepalive probes idle peers;
  // failures of either option are ignored.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // On failure the socket is closed here; on success FdStream takes ownership of it.
  errors::Error err = ConnectFd(fd, res->ai_addr, res->ai_addrlen, deadline, what);
  ::freeaddrinfo(res);
  if (err) {
    ::close(fd);
    return {nullptr, err};
  }
  return {std::unique_ptr<Stream>(new FdStream(fd)), errors::Error()};
}

std::pair<std::unique_ptr<Stream>, errors::Error> DialUnix(const Endpoint& ep, std::optional<Clock::time_point> deadline) {
  const std::string what = "dial unix " + ep.address;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for a terminating NUL in sun_path.
  if (ep.address.empty() || ep.address.size() >= sizeof sa.sun_path) {
    return {nullptr, errors::New(what + ": invalid socket path")};
  }
  std::memcpy(sa.sun_path, ep.address.data(), ep.address.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, OsError(what + ": socket", errno)};
  // The length counts that NUL, which is zero because sa was value-initialised.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + ep.address.size() + 1);
  errors::Error err = ConnectFd(fd, reinterpret_cast<const sockaddr*>(&sa), len, deadline, what);
  if (err) {
    ::close(fd);
    return {nullptr, err};
  }
  return {std::unique_ptr<Stream>(new FdStream(fd)), errors::Error()};
}

}  // namespace

// An expired deadline fails before any socket is created.
std::pair<std::unique_ptr<Stream>, errors::Error> Dial(const Endpoint& ep, std::optional<Clock::time_point> deadline) {
  if (ep.network == "unix") {
    if (deadline && Clock::now() >= *deadline) {
      return {nullptr, errors::Make<errors::TimeoutError>("dial unix " + ep.address + ": i/o timeout")};
    }
    return DialUnix(ep, deadline);
  }
  if (ep.network == "tcp") {
    if (deadline && Clock::now() >= *deadline) {
      return {nullptr, errors::Make<errors::TimeoutError>("dial tcp " + ep.address + ": i/o timeout")};
    }
    return DialTcp(ep, deadline);
  }
  // Any other network string is refused.
  return {nullptr, errors::New("dial " + ep.network + ": unknown network")};
}

// Names go through the resolver; IP literals come back unchanged.
std::pair<std::vector<std::string>, errors::Error> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (gai != 0) {
    // EAI_SYSTEM means the detail is in errno rather than in gai_strerror.
    std::string msg = gai == EAI_SYSTEM ? OsMessage(errno) : std::string(::gai_strerror(gai));
    if (res) ::freeaddrinfo(res);
    return {{}, errors::New("lookup " + host + ": " + msg)};
  }
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Only IPv4 and IPv6 entries are kept, each turned into numeric text by getnameinfo.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    char buf[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) {
      out.emplace_back(buf);
    }
  }
  ::freeaddrinfo(res);
  // When every entry is filtered out, the caller gets an error rather than an empty list.
  if (out.empty()) return {{}, errors::New("lookup " + host + ": no such host")};
  return {out, {}};
}

}  // namespace pg
