// One protocol session over a stream: sends whole batches of messages,
// receives decoded messages, and keeps what the server told about itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/pg/framing.h"
#include "internal/pg/messages.h"
#include "internal/pg/stream.h"

namespace pg {

// The error of using a session after it has closed.
inline constexpr const char* kConnClosed = "conn closed";

class Session {
 public:
  explicit Session(std::unique_ptr<Stream> stream);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends `bytes` in one write. A failure closes the session.
  errors::Error Send(std::string_view bytes);
  // The next message. ParameterStatus, BackendKeyData and ReadyForQuery are
  // recorded here (and still returned). A read failure closes the session;
  // so does a FATAL ErrorResponse (which is returned as a message).
  std::pair<BackendMessage, errors::Error> Receive();

  void SetDeadline(std::optional<Clock::time_point> deadline);
  // Closes the socket without a Terminate message.
  void CloseHard();
  // Sends Terminate, pushes it out and closes the socket, waiting at most
  // `grace` before closing it hard. Errors are ignored.
  void Terminate(std::chrono::nanoseconds grace);
  bool Closed() const { return closed_; }

  Stream& stream() { return *stream_; }
  uint32_t ProcessId() const { return processId_; }
  const std::string& SecretKey() const { return secretKey_; }
  const std::map<std::string, std::string>& Parameters() const { return parameters_; }
  std::string Parameter(const std::string& name) const;
  char TxStatus() const { return txStatus_; }

 private:
  std::unique_ptr<Stream> stream_;
  MessageReader reader_;
  bool closed_ = false;
  uint32_t processId_ = 0;
  std::string secretKey_;
  std::map<std::string, std::string> parameters_;
  char txStatus_ = 'I';
};

// Rows of a simple query, every value in text format.
using TextRows = std::vector<std::vector<std::optional<std::string>>>;

// Sends one simple Query and reads the whole answer up to ReadyForQuery.
// The first ErrorResponse becomes the error (a ServerError).
std::pair<TextRows, errors::Error> SimpleQuery(Session& session, std::string_view sql);

}  // namespace pg
