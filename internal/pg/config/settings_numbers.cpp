// Integers, ports and durations of the settings.
#include <cstdint>
#include <string>

#include "internal/pg/config/settings.h"
#include "internal/pg/config/settings_internal.h"

namespace pg {
namespace settings_detail {

namespace {

// Bytes outside ASCII compare as negative or as values above '9', so only the ten ASCII digits
// pass.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

errors::Error SyntaxError(std::string_view s) {
  return errors::New("parsing " + errors::Quote(s) + ": invalid syntax");
}

errors::Error RangeError(std::string_view s) {
  return errors::New("parsing " + errors::Quote(s) + ": value out of range");
}

// Digits only, at least one. The value saturates just above `limit`.
bool ParseDigits(std::string_view digits, uint64_t limit, uint64_t* out) {
  // An empty view fails as syntax, so a lone sign such as "-" or "+" is rejected by the callers.
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return false;
    if (v <= limit) v = v * 10 + static_cast<uint64_t>(c - '0');
    // Once v passes limit it stays at limit + 1, so callers can tell "exactly limit" from "too
    // large" while later non-digits are still rejected; with limit 65535, both "65536" and
    // "9999999" give 65536.
    if (v > limit) v = limit + 1;  // keep scanning for syntax, remember overflow
  }
  *out = v;
  return true;
}

}  // namespace

// Reads one optional sign and then digits; any bits value other than 32 takes the 64-bit range.
// The magnitude is checked against limit, one above the largest positive value, so the most
// negative value can be read without a signed overflow.
std::pair<int64_t, errors::Error> ParseInt(std::string_view s, int bits) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const uint64_t maxPositive = bits == 32 ? uint64_t{INT32_MAX} : uint64_t{INT64_MAX};
  const uint64_t limit = maxPositive + 1;  // the magnitude of the most negative value
  uint64_t v = 0;
  if (!ParseDigits(digits, limit, &v)) return {0, SyntaxError(s)};
  if (negative) {
    if (v > limit) return {0, RangeError(s)};
    // Only a negative number may reach limit: with bits 32, "-2147483648" gives INT32_MIN while
    // "2147483648" fails below as out of range.
    if (v == limit) return {bits == 32 ? int64_t{INT32_MIN} : INT64_MIN, errors::Error()};
    // Here v is below limit, so it fits in int64_t before the negation.
    return {-static_cast<int64_t>(v), errors::Error()};
  }
  if (v > maxPositive) return {0, RangeError(s)};
  return {static_cast<int64_t>(v), errors::Error()};
}

// No sign is accepted: "+80" is a syntax error, "65536" a range error.
std::pair<uint16_t, errors::Error> ParseUint16(std::string_view s) {
  uint64_t v = 0;
  if (!ParseDigits(s, UINT16_MAX, &v)) return {0, SyntaxError(s)};
  if (v > UINT16_MAX) return {0, RangeError(s)};
  return {static_cast<uint16_t>(v), errors::Error()};
}

namespace {

// A suffix a duration piece may carry, with the nanoseconds one of it spans.
struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // micro sign
    {"\xCE\xBCs", 1000},  // Greek small letter mu, which looks the same
    {"ms", 1000 * 1000},
    {"s", 1000ULL * 1000 * 1000},
    {"m", 60ULL * 1000 * 1000 * 1000},
    {"h", 3600ULL * 1000 * 1000 * 1000},
};

}  // namespace

// Reads an optional sign and one or more number-unit pieces such as "1h30m" or "1.5s", summing
// their nanoseconds; a bare "0", signed or not, is the only form that may omit its unit.
std::pair<std::chrono::nanoseconds, errors::Error> ParseDuration(std::string_view text) {
  auto invalid = [&] { return std::pair{std::chrono::nanoseconds{0}, errors::New("invalid duration " + errors::Quote(text))}; };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {std::chrono::nanoseconds{0}, errors::Error()};
  if (s.empty()) return invalid();

  using u128 = unsigned __int128;
  // The sum is kept in 128 bits and compared with 2^63 after each piece, so 2^63 itself is
  // accepted only as a negative result.
  const u128 limit = u128{1} << 63;  // magnitude of the most negative duration
  u128 total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return invalid();
    u128 whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      // After this check whole is at most 2^63, so its product with the largest unit, an hour,
      // stays far inside 128 bits.
      if (whole > limit) return invalid();
    }
    bool pre = i > 0;
    u128 frac = 0, scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        // scale stops at 10^18, which also keeps frac below 10^18; later digits are read and
        // dropped.
        if (scale < u128{1000000000000000000ULL}) {  // further digits are below a nanosecond anyway
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
      }
      post = i > start;
    }
    // A piece needs digits on at least one side of the point: "5.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    size_t unitStart = i;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    std::string_view unitName = s.substr(unitStart, i - unitStart);
    if (unitName.empty()) {
      return {std::chrono::nanoseconds{0}, errors::New("missing unit in duration " + errors::Quote(text))};
    }
    uint64_t unit = 0;
    for (const auto& u : kUnits) {
      // Names must match exactly: "sec" or "H" leaves unit at 0.
      if (u.name == unitName) unit = u.nanos;
    }
    if (unit == 0) {
      return {std::chrono::nanoseconds{0},
              errors::New("unknown unit " + errors::Quote(unitName) + " in duration " + errors::Quote(text))};
    }
    // The fraction is multiplied before the division and then truncated: "1.5h" gives 3600e9 + 5 *
    // 3600e9 / 10 = 5400e9 ns, while "1.0000000005s" loses its half nanosecond.
    u128 v = whole * unit + frac * unit / scale;
    total += v;
    if (total > limit) return invalid();
    s.remove_prefix(i);
  }
  if (negative) {
    if (total == limit) return {std::chrono::nanoseconds{INT64_MIN}, errors::Error()};
    return {std::chrono::nanoseconds{-static_cast<int64_t>(total)}, errors::Error()};
  }
  // A positive total of exactly 2^63 is one above INT64_MAX.
  if (total == limit) return invalid();
  return {std::chrono::nanoseconds{static_cast<int64_t>(total)}, errors::Error()};
}

}  // namespace settings_detail

namespace {

// v / unit with the fraction's trailing zeros dropped: 1500, 1000 -> "1.5".
std::string WithFraction(uint64_t v, uint64_t unit) {
  std::string out = std::to_string(v / unit);
  uint64_t rest = v % unit;
  if (rest == 0) return out;
  std::string frac;
  // Writes rest as one digit per power of ten below unit, leading zeros kept, so unit must be a
  // power of ten: 1005, 1000 gives "1.005".
  for (uint64_t u = unit / 10; u > 0; u /= 10) {
    frac += static_cast<char>('0' + rest / u);
    rest %= u;
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return out + "." + frac;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0";
  std::string out = n < 0 ? "-" : "";
  // Negating through uint64_t gives the magnitude even for INT64_MIN, whose negation does not fit
  // in int64_t.
  uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  constexpr uint64_t kMinute = 60 * kSecond, kHour = 60 * kMinute;
  // Below a second a single unit with a decimal fraction is used: 1500 ns is "1.5us", 2500000 ns
  // is "2.5ms".
  if (u < kMicro) return out + std::to_string(u) + "ns";
  if (u < kMilli) return out + WithFraction(u, kMicro) + "us";
  if (u < kSecond) return out + WithFraction(u, kMilli) + "ms";
  // Zero components are left out: 90 minutes is "1h30m", not "1h30m0s".
  if (u >= kHour) out += std::to_string(u / kHour) + "h";
  u %= kHour;
  if (u >= kMinute) out += std::to_string(u / kMinute) + "m";
  u %= kMinute;
  // Only the seconds keep a fraction: 61.5 seconds gives "1m1.5s".
  if (u > 0) out += WithFraction(u, kSecond) + "s";
  return out;
}

}  // namespace pg
