// Password hashing: bcrypt at cost 10 with a fresh random salt.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/errors.h"

namespace auth {

// The 60-character "$2a$10$..." bcrypt hash of `password` (its bytes as they
// are), or an empty text and the error. More than 72 bytes fails with
// "bcrypt: password length exceeds 72 bytes" before any random data is drawn.
std::pair<std::string, errors::Error> HashPassword(std::string_view password);

// The form the application stores: the hash with its first four characters
// replaced by "$2y$". `hash` must hold at least four characters.
std::string StoredForm(std::string hash);

}  // namespace auth
