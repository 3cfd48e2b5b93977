/*
 * Hashes passwords with bcrypt at a fixed cost in two steps: PrepareHash checks the length and
 * draws the salt, and Rounds does the bcrypt work. HashPassword runs them in that order, and
 * StoredForm rewrites a finished hash's prefix.
 */
#include "internal/auth/passwords.h"

#include "internal/auth/bcrypt.h"
#include "internal/auth/random.h"

namespace auth {

namespace {

constexpr int kCost = 10;
constexpr char kErrPasswordTooLong[] = "bcrypt: password length exceeds 72 bytes";

}  // namespace

std::pair<PreparedHash, errors::Error> PrepareHash(std::string_view password) {
  // Refuse before drawing any random data or doing any work.
  if (password.size() > bcrypt::kMaxPasswordBytes) return {PreparedHash(), errors::New(kErrPasswordTooLong)};
  PreparedHash p;
  ReadRandom(p.salt_.data(), p.salt_.size());
  p.password_ = std::string(password);
  return {std::move(p), errors::Error()};
}

std::string PreparedHash::Rounds() const { return bcrypt::Hash(password_, kCost, salt_); }

std::pair<std::string, errors::Error> HashPassword(std::string_view password) {
  auto [prepared, err] = PrepareHash(password);
  if (err) return {"", err};
  return {prepared.Rounds(), errors::Error()};
}

std::string StoredForm(std::string hash) {
  // Only the leading "$2a$" is overwritten; cost, salt and digest stay as they were.
  hash.replace(0, 4, "$2y$");
  return hash;
}

}  // namespace auth
