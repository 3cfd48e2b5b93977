#include "internal/auth/bcrypt.h"

#include <string.h>  // explicit_bzero

#include <cstring>

#include "internal/auth/blowfish_pi.h"

namespace auth::bcrypt {

namespace {

constexpr char kAlphabet[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr char kMagic[] = "OrpheanBeholderScryDoubt";
constexpr int kMagicWords = 6;
constexpr int kMagicRounds = 64;
constexpr size_t kDigestBytes = 23;

// How the state's 32-bit words are held. F's critical path is: pick four
// bytes of x, load four S-box entries, add/xor/add, xor into the other half.
// With plain 32-bit words one of the bytes needs a shift and a zero-extension
// before its load, and that byte is needed first. So every word v is held
// widened to 64 bits as
//
//   Wide(v) = v | v << 40      bits 0-31: v; 32-39: spare; 40-63: v's low 24 bits
//
// and then each byte F indexes by comes out in one instruction: byte 3 is
// bits 24-31 (a 32-bit shift ignores the upper half), byte 2 is the top byte
// (bits 56-63), bytes 1 and 0 are bits 8-15 and 0-7.
//
// Adding and xoring widened words computes both copies at once: the carry
// out of the low copy lands in the spare bits (at most 2 after F's two adds,
// far from bit 40), and the high copy's carries fall off the top. Values that
// have been through F can therefore hold junk in the spare bits; they are
// only ever xored on, and are masked clean before they go back into P or an
// S-box, so that table entries always have zero spare bits.
constexpr uint64_t kSpare = uint64_t{0xff} << 32;

inline uint64_t Wide(uint32_t v) { return v | (uint64_t{v} << 40); }
inline uint64_t Clean(uint64_t w) { return w & ~kSpare; }

// Blowfish's state, widened. The four S-boxes sit one after the other in one
// array so that the key schedule can walk them as one run of words.
struct State {
  uint64_t S[1024];
  uint64_t P[18];
};

// Blowfish's F: ((S0[x3] + S1[x2]) ^ S2[x1]) + S3[x0], on widened words.
[[gnu::always_inline]] inline uint64_t F(const State& s, uint64_t x) {
  const size_t x3 = static_cast<uint32_t>(x) >> 24;
  const size_t x2 = x >> 56;
  const size_t x1 = (x >> 8) & 0xff;
  const size_t x0 = x & 0xff;
  return ((s.S[x3] + s.S[256 + x2]) ^ s.S[512 + x1]) + s.S[768 + x0];
}

// Makes the compiler materialise v here, so that it cannot regroup the xors
// around it.
[[gnu::always_inline]] inline void Pin(uint64_t& v) { asm("" : "+r"(v)); }

// One round: y ^= P[n] ^ F(x). y ^ P[n] is ready long before F(x), so it is
// taken first and F's result, on the critical path, meets one xor only.
[[gnu::always_inline]] inline void Round(const State& s, uint64_t& y, uint64_t x, int n) {
  y ^= s.P[n];
  Pin(y);
  y ^= F(s, x);
}

// One 64-bit block, as the widened halves l and r, through Blowfish's 16
// rounds.
[[gnu::always_inline]] inline void Encrypt(const State& s, uint64_t& l, uint64_t& r) {
  uint64_t L = l ^ s.P[0];
  // Here the other way round: r is the block before's last result, while
  // F(L) can start early.
  uint64_t first = F(s, L) ^ s.P[1];
  Pin(first);
  uint64_t R = r ^ first;
  Round(s, L, R, 2);
  Round(s, R, L, 3);
  Round(s, L, R, 4);
  Round(s, R, L, 5);
  Round(s, L, R, 6);
  Round(s, R, L, 7);
  Round(s, L, R, 8);
  Round(s, R, L, 9);
  Round(s, L, R, 10);
  Round(s, R, L, 11);
  Round(s, L, R, 12);
  Round(s, R, L, 13);
  Round(s, L, R, 14);
  Round(s, R, L, 15);
  Round(s, L, R, 16);
  l = R ^ s.P[17];
  r = L;
}

// Blowfish's key schedule with a zero salt: P ^= key, then the chained
// encryption of an all-zero block refills P and the S-boxes.
void Expand0(State& s, const uint64_t key[18]) {
  for (int i = 0; i < 18; i++) s.P[i] ^= key[i];
  uint64_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    Encrypt(s, l, r);
    s.P[i] = Clean(l);
    s.P[i + 1] = Clean(r);
  }
  for (int i = 0; i < 1024; i += 4) {
    Encrypt(s, l, r);
    s.S[i] = Clean(l);
    s.S[i + 1] = Clean(r);
    Encrypt(s, l, r);
    s.S[i + 2] = Clean(l);
    s.S[i + 3] = Clean(r);
  }
}

// The key schedule with the salt: as Expand0, but before each encryption the
// running block takes in the next 64 bits of the salt, cycling through its
// four words.
void ExpandSalted(State& s, const uint64_t key[18], const uint64_t salt[4]) {
  for (int i = 0; i < 18; i++) s.P[i] ^= key[i];
  uint64_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    l ^= salt[i & 2];
    r ^= salt[(i & 2) + 1];
    Encrypt(s, l, r);
    s.P[i] = Clean(l);
    s.P[i + 1] = Clean(r);
  }
  // 18 words of salt went into P, so the S-boxes start at the salt's third
  // word.
  for (int i = 0; i < 1024; i += 4) {
    l ^= salt[2];
    r ^= salt[3];
    Encrypt(s, l, r);
    s.S[i] = Clean(l);
    s.S[i + 1] = Clean(r);
    l ^= salt[0];
    r ^= salt[1];
    Encrypt(s, l, r);
    s.S[i + 2] = Clean(l);
    s.S[i + 3] = Clean(r);
  }
}

// Fills `words` big-endian from `data` cycled as one endless stream.
void StreamToWords(const uint8_t* data, size_t n, uint32_t* words, int count) {
  size_t j = 0;
  for (int i = 0; i < count; i++) {
    uint32_t w = 0;
    for (int k = 0; k < 4; k++) {
      w = (w << 8) | data[j];
      j = (j + 1 == n) ? 0 : j + 1;
    }
    words[i] = w;
  }
}

void Wipe(void* p, size_t n) { explicit_bzero(p, n); }

}  // namespace

std::string Encode64(const uint8_t* data, size_t n) {
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t group = uint32_t{data[i]} << 16;
    if (i + 1 < n) group |= uint32_t{data[i + 1]} << 8;
    if (i + 2 < n) group |= data[i + 2];
    size_t chars = (n - i >= 3) ? 4 : n - i + 1;
    for (size_t c = 0; c < chars; c++) out += kAlphabet[(group >> (18 - 6 * c)) & 63];
  }
  return out;
}

std::optional<std::string> Decode64(std::string_view text, size_t out_len) {
  if (text.size() != (out_len * 4 + 2) / 3) return std::nullopt;
  std::string out;
  out.reserve(out_len);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const char* p = std::strchr(kAlphabet, ch);
    if (ch == '\0' || p == nullptr) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (out.size() < out_len) out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string Hash(std::string_view password, int cost, const Salt& salt) {
  // The key is the password's bytes and one zero byte, cycled to 72 bytes.
  uint8_t key_bytes[kMaxPasswordBytes + 1];
  if (!password.empty()) std::memcpy(key_bytes, password.data(), password.size());
  key_bytes[password.size()] = 0;
  uint32_t words[18];
  StreamToWords(key_bytes, password.size() + 1, words, 18);
  uint64_t key[18];
  for (int i = 0; i < 18; i++) key[i] = Wide(words[i]);

  StreamToWords(salt.data(), salt.size(), words, 4);
  uint64_t salt_words[4];
  for (int i = 0; i < 4; i++) salt_words[i] = Wide(words[i]);
  // The salt used as a key: its four words cycled over the P-array.
  uint64_t salt_key[18];
  for (int i = 0; i < 18; i++) salt_key[i] = salt_words[i & 3];

  State s;
  for (int i = 0; i < 1024; i++) s.S[i] = Wide(kPiS[i]);
  for (int i = 0; i < 18; i++) s.P[i] = Wide(kPiP[i]);
  ExpandSalted(s, key, salt_words);
  for (uint64_t rounds = uint64_t{1} << cost; rounds != 0; rounds--) {
    Expand0(s, key);
    Expand0(s, salt_key);
  }

  StreamToWords(reinterpret_cast<const uint8_t*>(kMagic), kMagicWords * 4, words, kMagicWords);
  uint64_t text[kMagicWords];
  for (int i = 0; i < kMagicWords; i++) text[i] = Wide(words[i]);
  for (int i = 0; i < kMagicRounds; i++) {
    Encrypt(s, text[0], text[1]);
    Encrypt(s, text[2], text[3]);
    Encrypt(s, text[4], text[5]);
  }
  uint8_t digest[kMagicWords * 4];
  for (int i = 0; i < kMagicWords; i++) {
    const auto w = static_cast<uint32_t>(text[i]);
    digest[4 * i] = static_cast<uint8_t>(w >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(w >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(w >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(w);
  }

  std::string out = "$2a$";
  out += static_cast<char>('0' + cost / 10);
  out += static_cast<char>('0' + cost % 10);
  out += '$';
  out += Encode64(salt.data(), salt.size());
  out += Encode64(digest, kDigestBytes);

  Wipe(key_bytes, sizeof key_bytes);
  Wipe(words, sizeof words);
  Wipe(key, sizeof key);
  Wipe(&s, sizeof s);
  Wipe(text, sizeof text);
  Wipe(digest, sizeof digest);
  return out;
}

}  // namespace auth::bcrypt
