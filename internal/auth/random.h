// The kernel's cryptographically secure random source.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace auth {

// Fills buf[0..n) from getrandom(2) without flags, which waits until the
// kernel's pool is ready; where the kernel lacks the call, from /dev/urandom,
// opened once and kept open. Interrupted calls are repeated and short reads
// continued. It never fails: if the source cannot be read, a fatal-error
// report goes to standard error and the process exits with status 2. A read
// still waiting after a minute writes one warning line and goes on waiting.
void ReadRandom(uint8_t* buf, size_t n);

// Internal hooks for tests: what ReadRandom reads from and when it warns.
struct RandomSource {
  ssize_t (*getrandom)(void* buf, size_t n, unsigned flags);
  const char* fallback_path;
  std::chrono::milliseconds warn_after;
};

// The source as the process starts with it.
RandomSource DefaultRandomSource();

// Replaces the source and forgets a kept fallback descriptor (closing it);
// returns the previous source. Not for use while ReadRandom runs.
RandomSource SetRandomSourceForTest(const RandomSource& source);

}  // namespace auth
