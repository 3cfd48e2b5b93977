/*
 * Runs a callback in a forked child that first moves into a fresh network namespace with only
 * loopback up, then sends the callback's strings back over a pipe. The child tags its output with
 * one byte: 'E' followed by a reason when the namespace could not be set up, or 'R' followed by
 * length-prefixed strings. The parent reads until end of file, reaps the child, then decodes. Both
 * the pipe writes and the reads retry on EINTR, so a signal does not cut the transfer short.
 */
#include "support/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace testsupport {
namespace {

// Loops because write may take only part of the buffer. Returns false on any error other than
// EINTR, and also when write returns zero.
bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// A new network namespace: directly as root, or inside a user namespace of
// our own otherwise. The child is single-threaded, as the latter needs.
std::string EnterPrivateNetwork() {
  // Plain unshare needs privilege, and the user-namespace retry lets an unprivileged process still
  // get its own network namespace.
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return std::string("unshare: ") + std::strerror(errno);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the current flags first so that adding IFF_UP keeps the others; if the read fails, the
  // write is skipped.
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  std::string err = ok ? "" : std::string("bringing up lo: ") + std::strerror(errno);
  ::close(fd);
  return err;
}

}  // namespace

std::vector<std::string> InPrivateNetwork(const std::function<std::vector<std::string>()>& fn, std::string& error) {
  error.clear();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return {};
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    ::close(p[0]);
    ::close(p[1]);
    return {};
  }
  if (pid == 0) {
    ::close(p[0]);
    // The first byte says whether the rest is the result or a reason.
    std::string setup = EnterPrivateNetwork();
    std::string out;
    if (!setup.empty()) {
      out = "E" + setup;
    } else {
      out = "R";
      // Each string becomes its decimal length, a colon and its bytes, so a string may itself hold
      // colons: {"a:b","c"} becomes "R3:a:b1:c".
      for (const std::string& s : fn()) {
        out += std::to_string(s.size()) + ":" + s;
      }
    }
    ::_exit(WriteAll(p[1], out) ? 0 : 1);
  }
  ::close(p[1]);
  std::string in;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, size_t(n));
  }
  ::close(p[0]);
  int status = 0;
  // Reaps the child even after a short read, and the exit status then tells whether WriteAll
  // finished.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || in.empty()) {
    error = "the child in a private network ended without a result";
    return {};
  }
  if (in[0] == 'E') {
    error = "no private network namespace: " + in.substr(1);
    return {};
  }
  std::vector<std::string> out;
  size_t i = 1;
  // Walks the frames after the tag byte: for "R3:a:b1:c", i=1 finds the colon at 2, takes "a:b"
  // and moves i to 6, then takes "c". It stops at a frame without a colon.
  while (i < in.size()) {
    size_t colon = in.find(':', i);
    if (colon == std::string::npos) break;
    size_t len = std::stoul(in.substr(i, colon - i));
    out.push_back(in.substr(colon + 1, len));
    i = colon + 1 + len;
  }
  return out;
}

}  // namespace testsupport
