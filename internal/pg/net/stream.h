// A byte stream to the server: TCP, a unix socket, or TLS over one of them.
// Reads and writes wait at most until the stream's deadline; writes never
// raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"

namespace pg {

using Clock = std::chrono::steady_clock;

// End of stream: the peer closed the connection.
class EofError : public errors::Base {
 public:
  std::string Text() const override { return "EOF"; }
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Writes all of `data`. A time-out is an errors::TimeoutError.
  virtual errors::Error Write(std::string_view data) = 0;
  // Reads between 1 and `n` bytes. The peer's close gives {0, EofError}.
  virtual std::pair<size_t, errors::Error> Read(char* buf, size_t n) = 0;
  // Reads and writes after `deadline` fail at once with a TimeoutError;
  // a waiting read or write fails when it passes. nullopt: no deadline.
  // May be called from another thread while a read or write waits.
  virtual void SetDeadline(std::optional<Clock::time_point> deadline) = 0;
  // Closes the socket (idempotent).
  virtual void Close() = 0;

  // TLS only: the tls-server-end-point channel-binding data (hash of the
  // server's certificate), or the error saying why there is none.
  virtual bool IsTls() const { return false; }
  virtual std::pair<std::string, errors::Error> TlsServerEndPoint() { return {"", errors::New("not a TLS connection")}; }
  // TLS only: the ALPN protocol the server selected ("" when none, or
  // before the handshake).
  virtual std::string AlpnProtocol() const { return ""; }
};

// A resolved address to dial.
struct Endpoint {
  std::string network;  // "tcp" or "unix"
  std::string address;  // "127.0.0.1:5432", "[::1]:5432" or the socket path
  std::string host;     // the host as written in the settings
  uint16_t port = 0;
  // For "tcp": the numeric IP (no brackets).
  std::string ip;
};

// Dials the endpoint, waiting at most until `deadline`. On a time-out the
// error is an errors::TimeoutError.
std::pair<std::unique_ptr<Stream>, errors::Error> Dial(const Endpoint& ep,
                                                       std::optional<Clock::time_point> deadline);

// Resolves a host name (or IP literal) through getaddrinfo; every address in
// the order returned, as numeric IPs. The error text is the resolver's message.
std::pair<std::vector<std::string>, errors::Error> ResolveHost(const std::string& host);

}  // namespace pg
