// Backend-message decoding and framing over arbitrary bytes: every input
// must end in frames or errors, never in a crash or a runaway allocation.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/pg/framing.h"
#include "internal/pg/messages.h"

namespace {

void DecodeAll(pg::Framer& framer) {
  for (;;) {
    auto [frame, err] = framer.Next();
    if (err || !frame) return;
    auto [msg, derr] = pg::Decode(frame->first, frame->second);
    if (!derr) (void)pg::MessageName(msg);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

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
