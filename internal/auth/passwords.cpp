#include "internal/auth/passwords.h"

#include "internal/auth/bcrypt.h"
#include "internal/auth/random.h"

namespace auth {

namespace {

constexpr int kCost = 10;
constexpr char kErrPasswordTooLong[] = "bcrypt: password length exceeds 72 bytes";

}  // namespace

std::pair<std::string, errors::Error> HashPassword(std::string_view password) {
  // Refuse before drawing any random data or doing any work.
  if (password.size() > bcrypt::kMaxPasswordBytes) return {"", errors::New(kErrPasswordTooLong)};
  bcrypt::Salt salt;
  ReadRandom(salt.data(), salt.size());
  return {bcrypt::Hash(password, kCost, salt), errors::Error()};
}

std::string StoredForm(std::string hash) {
  hash.replace(0, 4, "$2y$");
  return hash;
}

}  // namespace auth
