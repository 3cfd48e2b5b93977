// One protocol session over a stream: sends whole batches of messages,
// receives decoded messages, and keeps what the server told about itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/pg/net/framing.h"
#include "internal/pg/protocol/messages.h"
#include "internal/pg/net/stream.h"

namespace pg {

// The error of using a session after it has closed.
inline constexpr const char* kConnClosed = "conn closed";

// Bounds on the server's parameter settings a session keeps: their number,
// and the bytes of their names and values together. A server that reports
// more fails the session. A real server reports a few dozen short ones.
inline constexpr size_t kMaxServerParameters = 1024;
inline constexpr size_t kMaxServerParameterBytes = 1 << 20;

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
  // so does a FATAL ErrorResponse (which is returned as a message), and a
  // parameter setting past the bounds above (an error).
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
  // Records a parameter setting, or refuses one past the bounds.
  errors::Error KeepParameter(const ParameterStatus& ps);

  std::unique_ptr<Stream> stream_;
  MessageReader reader_;
  bool closed_ = false;
  uint32_t processId_ = 0;
  std::string secretKey_;
  std::map<std::string, std::string> parameters_;
  size_t parameterBytes_ = 0;  // names and values in parameters_
  char txStatus_ = 'I';
};

// Rows of a simple query, every value in text format.
using TextRows = std::vector<std::vector<std::optional<std::string>>>;

// Sends one simple Query and reads the whole answer up to ReadyForQuery,
// keeping its first `keepRows` rows; later rows are dropped as they arrive.
// The first ErrorResponse becomes the error (a ServerError).
std::pair<TextRows, errors::Error> SimpleQuery(Session& session, std::string_view sql,
                                               size_t keepRows = SIZE_MAX);

}  // namespace pg
