// bcrypt (Provos & Mazieres): EksBlowfish with an explicit cost and salt, and
// bcrypt's radix-64 text encoding. HashPassword draws the salt and calls this.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace auth::bcrypt {

inline constexpr size_t kMaxPasswordBytes = 72;
inline constexpr size_t kSaltBytes = 16;
inline constexpr int kMinCost = 4;
inline constexpr int kMaxCost = 31;

using Salt = std::array<uint8_t, kSaltBytes>;

// The 60-character "$2a$<cost>$<salt><digest>" text for `password` (at most
// kMaxPasswordBytes bytes, used as they are) with `cost` in
// [kMinCost, kMaxCost]. The caller checks both.
std::string Hash(std::string_view password, int cost, const Salt& salt);

// bcrypt's radix-64: alphabet "./A-Za-z0-9", three bytes to four characters,
// most significant bits first, no padding; a partial last group leaves the
// spare low bits of its last character zero.
std::string Encode64(const uint8_t* data, size_t n);

// The inverse of Encode64 for `out_len` bytes; nullopt on a character outside
// the alphabet or a text of the wrong length.
std::optional<std::string> Decode64(std::string_view text, size_t out_len);

}  // namespace auth::bcrypt
