// The floor of a whole run: a process that only hashes ADMIN_PASSWORD once
// with the same bcrypt as the command and writes the stored form. The
// whole-run benchmark times it beside the command.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/auth/passwords.h"

int main() {
  const char* password = std::getenv("ADMIN_PASSWORD");
  auto [hash, err] = auth::HashPassword(password ? password : "");
  if (err) return 1;
  std::string line = auth::StoredForm(std::move(hash)) + "\n";
  ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
  return n == ssize_t(line.size()) ? 0 : 1;
}
