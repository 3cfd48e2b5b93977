#include "internal/pg/net/framing.h"

#include <algorithm>
#include <cstdio>

#include "internal/pg/protocol/wire_buf.h"

namespace pg {

namespace {
constexpr size_t kHeaderSize = 5;       // type byte + 32-bit length
constexpr size_t kReadChunk = 8 << 10;  // bytes asked of the stream per read
// A buffer up to this size is kept for the next messages; a larger one,
// left by a large message, is given back once that message is taken.
constexpr size_t kKeptCapacity = 64 << 10;
}  // namespace

void Framer::Reallocate(size_t room) {
  std::string fresh;
  fresh.reserve(std::max(room, Buffered()));
  fresh.append(buf_, pos_, std::string::npos);
  buf_.swap(fresh);
  pos_ = 0;
}

void Framer::Grow(size_t need) {
  const size_t cap = buf_.capacity();
  if (need <= cap) return;
  // Past a frame that is complete, or one whose length is refused, a large
  // buffer grows by small steps: what follows is taken right after it.
  size_t room = std::max(need, cap + std::min(cap, kKeptCapacity));
  if (Buffered() >= kHeaderSize) {
    // The first frame's end, when its length is one the framer will take.
    const uint32_t length = wire::GetUint32(buf_.data() + pos_ + 1);
    const size_t frameEnd = 1 + size_t{length};
    if (length >= 4 && length <= maxLength_ && frameEnd >= need) room = std::min(std::max(need, 2 * cap), frameEnd);
  }
  // A new string gets exactly the room asked for; growing the old one in
  // place may round it up.
  Reallocate(room);
}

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
  // The header first, so that the room for the rest can follow the frame's
  // length.
  if (buf_.size() < kHeaderSize) {
    const size_t head = std::min(bytes.size(), kHeaderSize - buf_.size());
    buf_.append(bytes.substr(0, head));
    bytes.remove_prefix(head);
  }
  Grow(buf_.size() + bytes.size());
  buf_.append(bytes);
}

size_t Framer::Buffered() const { return buf_.size() - pos_; }

void Framer::Trim() {
  if (buf_.capacity() > kKeptCapacity && Buffered() <= buf_.capacity() / 4) Reallocate(0);
}

std::pair<std::optional<std::pair<char, std::string_view>>, errors::Error> Framer::NextView() {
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
  std::string_view body(buf_.data() + pos_ + kHeaderSize, length - 4);
  pos_ += 1 + length;
  return {std::make_pair(type, body), {}};
}

std::pair<std::optional<std::pair<char, std::string>>, errors::Error> Framer::Next() {
  auto [frame, err] = NextView();
  if (!frame) return {std::nullopt, err};
  std::pair<char, std::string> out(frame->first, std::string(frame->second));
  Trim();
  return {std::move(out), errors::Error()};
}

std::pair<BackendMessage, errors::Error> MessageReader::Next() {
  char chunk[kReadChunk];
  for (;;) {
    auto [frame, err] = framer_.NextView();
    if (err) return {BackendMessage{}, err};
    if (frame) {
      auto decoded = Decode(frame->first, frame->second);
      framer_.Trim();
      return decoded;
    }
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
