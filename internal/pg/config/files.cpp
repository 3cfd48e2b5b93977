/*
 * Opens and reads the files that settings name without ever blocking. OpenRegularFile opens with
 * O_NONBLOCK so a FIFO or device cannot stall the open, uses fstat to accept only regular files,
 * and then restores blocking reads. ReadRegularFile builds on it: it refuses an oversized file
 * from its reported size, bounds the read loop in case the file grows, and closes the descriptor
 * on every path it takes.
 */
#include "internal/pg/config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/pg/config/os_error.h"

namespace pg {

std::pair<int, errors::Error> OpenRegularFile(const std::string& path) {
  // c_str() would cut the path at the NUL and open another file, so such a path is refused with
  // EINVAL's text.
  if (path.find('\0') != std::string::npos) return {-1, errors::New("open " + path + ": " + OsMessage(EINVAL))};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {-1, errors::New("open " + path + ": " + OsMessage(errno))};
  struct stat st{};
  // A failed fstat also lands here; st is zeroed, so it reports "not a regular file".
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    bool dir = S_ISDIR(st.st_mode);
    ::close(fd);
    // A directory is reported in the "read" form with EISDIR's text.
    if (dir) return {-1, errors::New("read " + path + ": " + OsMessage(EISDIR))};
    return {-1, errors::New("open " + path + ": not a regular file")};
  }
  // Reads of a regular file never wait on O_NONBLOCK; clear it anyway so the
  // descriptor behaves like any other.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return {fd, errors::Error()};
}

std::pair<std::string, errors::Error> ReadRegularFile(const std::string& path, size_t maxBytes) {
  auto [opened, err] = OpenRegularFile(path);
  if (err) return {"", err};
  const int fd = opened;
  auto tooLarge = [&] {
    ::close(fd);
    return std::pair{std::string(), errors::New("read " + path + ": file larger than " + std::to_string(maxBytes) +
                                                " bytes")};
  };
  struct stat st{};
  // If fstat fails the size check is skipped, and the loop bound still applies.
  if (::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_size) > maxBytes) return tooLarge();
  std::string out;
  char buf[8192];
  for (;;) {
    // The file may grow while it is read: never past the bound.
    if (out.size() > maxBytes) return tooLarge();
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {"", errors::New("read " + path + ": " + OsMessage(e))};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(out), errors::Error()};
}

}  // namespace pg
