#include "internal/auth/passwords.h"

namespace auth {

std::pair<std::string, errors::Error> HashPassword(std::string_view) {
  return {"", errors::New("not implemented")};
}

std::string StoredForm(std::string hash) {
  hash.replace(0, 4, "$2y$");
  return hash;
}

}  // namespace auth
