// Cutting a byte stream into backend messages, with a bound on a message's
// length so that a broken or hostile server cannot make the client allocate
// without limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/errors.h"
#include "internal/pg/protocol/messages.h"
#include "internal/pg/net/stream.h"

namespace pg {

inline constexpr size_t kMaxMessageLength = 64u << 20;  // 64 MiB, header included

// Pure framer: feed bytes, take whole frames (type byte + body).
class Framer {
 public:
  explicit Framer(size_t maxLength = kMaxMessageLength) : maxLength_(maxLength) {}
  void Feed(std::string_view bytes);
  // A whole frame when one is buffered; an error for a length that is too
  // small or above the bound.
  std::pair<std::optional<std::pair<char, std::string>>, errors::Error> Next();
  // Like Next, without copying the body: the view stays valid until the
  // framer is next used.
  std::pair<std::optional<std::pair<char, std::string_view>>, errors::Error> NextView();
  // Gives back the memory that a large frame needed once it has been taken.
  void Trim();
  size_t Buffered() const;

 private:
  // Room for `need` bytes, growing by doubling but never past the end of
  // the frame being received, so a message costs about its own size.
  void Grow(size_t need);
  // Moves the unread bytes to a new buffer with `room` bytes of room (or
  // just enough for them).
  void Reallocate(size_t room);

  size_t maxLength_;
  std::string buf_;
  size_t pos_ = 0;
};

// Reads decoded messages from a stream. EOF while a message is due reads as
// the error "unexpected EOF".
class MessageReader {
 public:
  explicit MessageReader(Stream& stream, size_t maxLength = kMaxMessageLength) : stream_(stream), framer_(maxLength) {}
  std::pair<BackendMessage, errors::Error> Next();

 private:
  Stream& stream_;
  Framer framer_;
};

}  // namespace pg
