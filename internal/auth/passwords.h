// Password hashing: bcrypt at cost 10 with a fresh random salt.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/errors.h"

namespace auth {

// The 60-character "$2a$10$..." bcrypt hash of `password` (its bytes as they
// are), or an empty text and the error. More than 72 bytes fails with
// "bcrypt: password length exceeds 72 bytes" before any random data is drawn.
std::pair<std::string, errors::Error> HashPassword(std::string_view password);

// HashPassword in two steps, for a caller that does other work while the
// rounds run. PrepareHash does everything that can fail or end the process:
// the length check, then the salt drawn from the random source (see
// ReadRandom). Rounds() is the bcrypt work itself; it cannot fail, touches
// nothing outside the object, and may run on any one thread.
class PreparedHash {
 public:
  PreparedHash() = default;
  // The 60-character "$2a$10$..." hash: what HashPassword returns.
  std::string Rounds() const;

 private:
  friend std::pair<PreparedHash, errors::Error> PrepareHash(std::string_view password);
  std::string password_;
  std::array<uint8_t, 16> salt_{};
};

// The checks and the salt of HashPassword; on an error (the same as
// HashPassword's) nothing has been drawn and the object is empty.
std::pair<PreparedHash, errors::Error> PrepareHash(std::string_view password);

// The form the application stores: the hash with its first four characters
// replaced by "$2y$". `hash` must hold at least four characters.
std::string StoredForm(std::string hash);

}  // namespace auth
