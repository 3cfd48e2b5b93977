#include "internal/pg/framing.h"

#include <cstdio>

#include "internal/pg/wire_buf.h"

namespace pg {

namespace {
constexpr size_t kHeaderSize = 5;       // type byte + 32-bit length
constexpr size_t kReadChunk = 8 << 10;  // bytes asked of the stream per read
}  // namespace

void Framer::Feed(std::string_view bytes) {
  // Drop what was consumed before appending, so the buffer holds at most
  // the unread bytes plus the new ones.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

size_t Framer::Buffered() const { return buf_.size() - pos_; }

std::pair<std::optional<std::pair<char, std::string>>, errors::Error> Framer::Next() {
  if (Buffered() < kHeaderSize) return {std::nullopt, {}};
  char type = buf_[pos_];
  uint32_t length = wire::GetUint32(buf_.data() + pos_ + 1);
  char text[64];
  if (length < 4) {
    std::snprintf(text, sizeof text, "invalid message length %u", length);
    return {std::nullopt, errors::New(text)};
  }
  if (length > maxLength_) {
    std::snprintf(text, sizeof text, "message length %u exceeds limit", length);
    return {std::nullopt, errors::New(text)};
  }
  if (Buffered() - 1 < length) return {std::nullopt, {}};
  std::string body = buf_.substr(pos_ + kHeaderSize, length - 4);
  pos_ += 1 + length;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return {std::make_pair(type, std::move(body)), {}};
}

std::pair<BackendMessage, errors::Error> MessageReader::Next() {
  char chunk[kReadChunk];
  for (;;) {
    auto [frame, err] = framer_.Next();
    if (err) return {BackendMessage{}, err};
    if (frame) return Decode(frame->first, frame->second);
    auto [n, rerr] = stream_.Read(chunk, sizeof chunk);
    if (n > 0) {
      // Bytes first: a stream that also reports an error reports it again
      // on the next read.
      framer_.Feed(std::string_view(chunk, n < sizeof chunk ? n : sizeof chunk));
      continue;
    }
    // A read of nothing without an error would spin here: take it as the
    // end of the stream.
    if (!rerr || errors::As<EofError>(rerr)) return {BackendMessage{}, errors::New("unexpected EOF")};
    return {BackendMessage{}, rerr};
  }
}

}  // namespace pg
