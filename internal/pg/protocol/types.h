// Values the client sends and the destinations it scans into.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace pg {

// Nullable text: a clear flag stands for SQL NULL.
struct Text {
  std::string String;
  bool Valid = false;
  bool operator==(const Text&) const = default;
};

enum InfinityModifier : int8_t { Finite = 0, Infinity = 1, NegativeInfinity = -1 };

// The server's clock for timestamps: microseconds since 2000-01-01
// 00:00:00 UTC in a signed 64-bit count, as the server itself counts. Every
// instant the server can hold (4713 BC to 294276 AD) has a value here; a
// 64-bit count of microseconds since 1970 runs out in 294247.
struct ServerClock {
  using rep = int64_t;
  using period = std::micro;
  using duration = std::chrono::microseconds;
  using time_point = std::chrono::time_point<ServerClock>;
  static constexpr bool is_steady = false;

  // The clock's epoch on the system clock.
  static constexpr std::chrono::sys_days kEpoch{std::chrono::year(2000) / 1 / 1};

  static time_point now() noexcept;
  static time_point from_sys(std::chrono::sys_time<std::chrono::microseconds> t) noexcept {
    return time_point(t - kEpoch);
  }
  // For instants before 294247-01-10, where the system clock's count ends.
  static std::chrono::sys_time<std::chrono::microseconds> to_sys(time_point t) noexcept {
    return std::chrono::sys_time<std::chrono::microseconds>(kEpoch) + t.time_since_epoch();
  }
};

// Nullable timestamp with time zone.
struct Timestamptz {
  ServerClock::time_point Time{};
  int8_t InfinityModifier = Finite;
  bool Valid = false;
  bool operator==(const Timestamptz&) const = default;
};

// A positional argument of a statement.
using Arg = std::variant<std::nullptr_t, bool, int16_t, int32_t, int64_t, double, std::string, Text, Timestamptz>;

// A destination of Scan: a reference to a typed value.
using Dest = std::variant<int64_t*, int32_t*, int16_t*, bool*, std::string*, Text*, Timestamptz*>;

// The name of a destination's type as scan errors spell it ("*int64", ...).
const char* DestTypeName(const Dest& d);

// Type OIDs the client knows.
namespace oid {
inline constexpr uint32_t Bool = 16;
inline constexpr uint32_t Bytea = 17;
inline constexpr uint32_t Name = 19;
inline constexpr uint32_t Int8 = 20;
inline constexpr uint32_t Int2 = 21;
inline constexpr uint32_t Int4 = 23;
inline constexpr uint32_t Text = 25;
inline constexpr uint32_t Oid = 26;
inline constexpr uint32_t Float4 = 700;
inline constexpr uint32_t Float8 = 701;
inline constexpr uint32_t Unknown = 705;
inline constexpr uint32_t Bpchar = 1042;
inline constexpr uint32_t Varchar = 1043;
inline constexpr uint32_t Timestamp = 1114;
inline constexpr uint32_t Timestamptz = 1184;
}  // namespace oid

inline constexpr int16_t kTextFormat = 0;
inline constexpr int16_t kBinaryFormat = 1;

}  // namespace pg
