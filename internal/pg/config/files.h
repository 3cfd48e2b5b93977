// Reading the small files the settings name (password, service, TLS files).
// Settings are read without ever waiting: only regular files are read, and
// opening does not block on a FIFO or a device.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "internal/errors/errors.h"

namespace pg {

// Opens `path` for reading when it names a regular file. Returns the
// descriptor (close-on-exec, blocking reads) or -1 and the error
// ("open /x: no such file or directory", "read /d: is a directory",
// "open /x: not a regular file").
std::pair<int, errors::Error> OpenRegularFile(const std::string& path);

// The whole content of a regular file of at most `maxBytes` bytes. A larger
// file is refused without being read ("read /x: file larger than N bytes").
std::pair<std::string, errors::Error> ReadRegularFile(const std::string& path, size_t maxBytes);

}  // namespace pg
