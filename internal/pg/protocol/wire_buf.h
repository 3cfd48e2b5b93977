// Big-endian writing and bounds-checked reading of protocol fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pg::wire {

inline void PutUint16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

inline void PutInt16(std::string& out, int16_t v) { PutUint16(out, static_cast<uint16_t>(v)); }

inline void PutUint32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

inline void PutInt32(std::string& out, int32_t v) { PutUint32(out, static_cast<uint32_t>(v)); }

inline void PutCString(std::string& out, std::string_view s) {
  out += s;
  out += '\0';
}

// The low `bytes` bytes of `v`, most significant first.
inline void PutBigEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
}

// The bytes of `s` as one big-endian number (at most eight of them count).
inline uint64_t GetBigEndian(std::string_view s) {
  uint64_t v = 0;
  for (unsigned char c : s) v = (v << 8) | c;
  return v;
}

inline uint32_t GetUint32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// Starts a message: the type byte (none when `type` is 0, as in the startup
// message) and room for the length. Returns where the length goes.
inline size_t BeginMessage(std::string& out, char type) {
  if (type != 0) out += type;
  size_t at = out.size();
  out.append(4, '\0');
  return at;
}

// Fills in the length of the message begun at `at`: everything from the
// length field to the end of `out`.
inline void EndMessage(std::string& out, size_t at) {
  uint32_t len = static_cast<uint32_t>(out.size() - at);
  out[at] = static_cast<char>(len >> 24);
  out[at + 1] = static_cast<char>(len >> 16);
  out[at + 2] = static_cast<char>(len >> 8);
  out[at + 3] = static_cast<char>(len);
}

// Reads fields from a message body. Each getter returns false, and consumes
// nothing, when the body is too short.
class Reader {
 public:
  explicit Reader(std::string_view body) : b_(body) {}

  size_t Remaining() const { return b_.size() - pos_; }
  bool AtEnd() const { return pos_ == b_.size(); }

  bool Byte(char& v) {
    if (Remaining() < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool Uint16(uint16_t& v) {
    if (Remaining() < 2) return false;
    auto p = reinterpret_cast<const unsigned char*>(b_.data() + pos_);
    v = static_cast<uint16_t>((p[0] << 8) | p[1]);
    pos_ += 2;
    return true;
  }
  bool Int16(int16_t& v) {
    uint16_t u;
    if (!Uint16(u)) return false;
    v = static_cast<int16_t>(u);
    return true;
  }
  bool Uint32(uint32_t& v) {
    if (Remaining() < 4) return false;
    v = GetUint32(b_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool Int32(int32_t& v) {
    uint32_t u;
    if (!Uint32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
  }
  // A NUL-terminated string (the NUL is consumed, not returned).
  bool CString(std::string_view& v) {
    size_t end = b_.find('\0', pos_);
    if (end == std::string_view::npos) return false;
    v = b_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }
  bool Bytes(size_t n, std::string_view& v) {
    if (Remaining() < n) return false;
    v = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  std::string_view Rest() {
    std::string_view v = b_.substr(pos_);
    pos_ = b_.size();
    return v;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

}  // namespace pg::wire
