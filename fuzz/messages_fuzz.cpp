// Backend-message decoding and framing over arbitrary bytes: every input
// must end in frames or errors, never in a crash or a runaway allocation.
//
// An input that starts with a zero byte describes one large message instead
// (see Expand), so that bodies far beyond the fuzzer's input size, with
// counts to match, are reached too; there the memory the client holds at
// any moment must stay within a small multiple of the message's size.

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/pg/net/framing.h"
#include "internal/pg/protocol/messages.h"

namespace {

void DecodeAll(pg::Framer& framer) {
  for (;;) {
    auto [frame, err] = framer.Next();
    if (err || !frame) return;
    auto [msg, derr] = pg::Decode(frame->first, frame->second);
    if (!derr) (void)pg::MessageName(msg);
  }
}

// ---- Allocation accounting for the expanded mode ----

thread_local bool tracking = false;
std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void OnMalloc(const volatile void*, size_t size) {
  if (!tracking) return;
  int64_t now = live += static_cast<int64_t>(size);
  int64_t p = peak.load();
  while (now > p && !peak.compare_exchange_weak(p, now)) {
  }
}

void OnFree(const volatile void* ptr) {
  if (!tracking || !ptr) return;
  live -= static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(ptr)));
}

// The largest body the expanded mode builds.
constexpr size_t kMaxExpanded = 1u << 20;

// The description: a type byte, then segments of a big-endian 32-bit repeat
// count, a pattern length byte and the pattern; the body is each pattern
// repeated its count of times, up to kMaxExpanded. Bytes too few for a whole
// segment are taken as they are. Returns the whole frame.
std::string Expand(std::string_view in) {
  std::string frame(5, '\0');
  frame[0] = in[0];
  in.remove_prefix(1);
  const size_t end = 5 + kMaxExpanded;
  while (!in.empty() && frame.size() < end) {
    if (in.size() < 5 || in.size() < 5 + static_cast<unsigned char>(in[4])) {
      frame.append(in.substr(0, end - frame.size()));
      break;
    }
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[i])); };
    uint64_t count = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    std::string_view pattern = in.substr(5, b(4));
    in.remove_prefix(5 + pattern.size());
    if (pattern.empty() || count == 0) continue;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count * pattern.size(), end - frame.size()));
    // The pattern once, then the bytes so far doubled until there are n.
    const size_t start = frame.size();
    frame.append(pattern.substr(0, n));
    while (frame.size() - start < n) {
      const size_t done = frame.size() - start;
      frame.append(frame, start, std::min(done, n - done));
    }
  }
  const uint32_t len = static_cast<uint32_t>(frame.size() - 1);
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>(len >> (24 - 8 * i));
  return frame;
}

// Decodes the frame as the client reads it: in chunks, through the framer,
// decoded from the framer's buffer.
void RunExpanded(std::string_view description) {
  const std::string frame = Expand(description);
  const std::string_view body = std::string_view(frame).substr(5);

  live = 0;
  peak = 0;
  tracking = true;
  {
    pg::Framer framer;
    for (size_t at = 0; at < frame.size(); at += 64 << 10) {
      framer.Feed(std::string_view(frame).substr(at, 64 << 10));
      auto [view, ferr] = framer.NextView();
      if (ferr) break;
      if (!view) continue;
      if (view->first != frame[0] || view->second != body) std::abort();
      auto [msg, err] = pg::Decode(view->first, view->second);
      if (!err) (void)pg::MessageName(msg);
      framer.Trim();
    }
  }
  tracking = false;
  // Lists bounded by a 16-bit count may cost a few MiB whatever the size.
  const int64_t bound = 3 * static_cast<int64_t>(frame.size()) + (2 << 20);
  if (peak.load() > bound) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (size >= 2 && in[0] == '\0') {
    RunExpanded(in.substr(1));
    return 0;
  }

  // One message body under the first byte's type.
  if (!in.empty()) {
    auto [msg, err] = pg::Decode(in[0], in.substr(1));
    if (!err) (void)pg::MessageName(msg);
  }

  // The whole input as a stream, in chunks whose sizes the input picks.
  // A small bound makes the limit reachable.
  pg::Framer framer(1 << 16);
  size_t pos = 0;
  uint32_t seed = size;
  while (pos < in.size()) {
    seed = seed * 1103515245u + 12345u + static_cast<unsigned char>(in[pos]);
    size_t n = 1 + (seed >> 16) % 64;
    framer.Feed(in.substr(pos, n));
    pos += n;
    DecodeAll(framer);
  }
  return 0;
}
