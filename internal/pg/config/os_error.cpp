/*
 * Turns an errno value into strerror text with its first letter lowered, in the client's error
 * style.
 */
#include "internal/pg/config/os_error.h"

#include <cstring>

namespace pg {

std::string OsMessage(int err) {
  char buf[256];
  // The GNU form returns the text, which may not be in buf.
  std::string s = strerror_r(err, buf, sizeof buf);  // GNU: returns the text
  // Lowered only when the second letter is not also upper case, so "No such file" becomes "no such
  // file" and a leading acronym keeps its case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace pg
