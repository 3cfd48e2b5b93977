// The operating system's error messages in the form the client's errors use.
#pragma once

#include <string>

namespace pg {

// strerror's text for `err` with its first letter in lower case unless it
// starts an acronym ("connection refused", "no such file or directory").
std::string OsMessage(int err);

}  // namespace pg
