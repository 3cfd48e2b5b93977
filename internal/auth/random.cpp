/*
 * Fills buffers from the kernel's random source under one process-wide lock. getrandom is tried
 * until it reports ENOSYS; after that, a device file opened once serves this and every later read,
 * until the test hook resets the state. Any other failure writes a fatal line to standard error
 * and exits with status 2. Each call starts a watchdog thread that prints one warning if the read
 * outlasts the configured delay.
 */
#include "internal/auth/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace auth {

namespace {

constexpr char kFatalPrefix[] = "fatal error: reading random data failed: ";
constexpr char kBlockedWarning[] =
    "warning: blocked for over a minute waiting for random data from the kernel\n";

constexpr RandomSource kDefaultSource{::getrandom, "/dev/urandom", std::chrono::minutes(1)};

std::mutex g_mu;  // guards g_source, g_fallback_fd and g_no_getrandom
constinit RandomSource g_source = kDefaultSource;
int g_fallback_fd = -1;
bool g_no_getrandom = false;

// Uses raw write(2) so it also works on the fatal path. It retries EINTR, continues after short
// writes, and gives up silently on any other error or on a zero-byte write.
void WriteAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// _exit skips atexit handlers and stdio flushing; the message has already gone out through
// write(2).
[[noreturn]] void Fatal(const char* reason) {
  std::string msg = kFatalPrefix;
  msg += reason;
  msg += '\n';
  WriteAll(msg.data(), msg.size());
  ::_exit(2);
}

// Writes the warning once if it is not stopped within `after`.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds after) {
    try {
      thread_ = std::thread([this, after] {
        std::unique_lock lock(mu_);
        // wait_for with a predicate returns false only when the delay ran out with done_ still
        // false, so one Watchdog prints the warning at most once.
        if (!cv_.wait_for(lock, after, [this] { return done_; })) {
          WriteAll(kBlockedWarning, sizeof kBlockedWarning - 1);
        }
      });
    } catch (const std::system_error&) {
      // No thread to spare: read without the warning.
    }
  }
  // done_ is set under the lock before notify, so the thread cannot miss the wake-up. The join
  // means ReadRandom never returns while the warning thread still runs.
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The fallback: the device file, opened on first use and kept open.
void ReadFallback(const RandomSource& source, uint8_t* buf, size_t n) {
  if (g_fallback_fd < 0) {
    int fd = ::open(source.fallback_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fatal(std::strerror(errno));
    g_fallback_fd = fd;
  }
  while (n > 0) {
    ssize_t r = ::read(g_fallback_fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) Fatal(std::strerror(errno));
    if (r == 0) Fatal("unexpected end of file");
    buf += r;
    n -= static_cast<size_t>(r);
  }
}

}  // namespace

RandomSource DefaultRandomSource() { return kDefaultSource; }

RandomSource SetRandomSourceForTest(const RandomSource& source) {
  std::lock_guard lock(g_mu);
  RandomSource previous = g_source;
  g_source = source;
  if (g_fallback_fd >= 0) ::close(g_fallback_fd);
  g_fallback_fd = -1;
  g_no_getrandom = false;
  return previous;
}

void ReadRandom(uint8_t* buf, size_t n) {
  std::lock_guard lock(g_mu);
  const RandomSource& source = g_source;
  Watchdog watchdog(source.warn_after);
  // Once ENOSYS has been seen, g_no_getrandom stays set, so later calls go straight to the
  // fallback.
  while (n > 0 && !g_no_getrandom) {
    ssize_t r = source.getrandom(buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == ENOSYS) {
      g_no_getrandom = true;
      break;
    }
    if (r < 0) Fatal(std::strerror(errno));
    buf += r;
    n -= static_cast<size_t>(r);
  }
  // n is non-zero here only after ENOSYS. Bytes that getrandom already supplied are kept, and only
  // the remainder is read from the file.
  if (n > 0) ReadFallback(source, buf, n);
}

}  // namespace auth
