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

// Blowfish's state. The four S-boxes sit one after the other in one array so
// that the whole key schedule can walk them as one run of words.
struct State {
  uint32_t P[18];
  uint32_t S[1024];
};

// Blowfish's F. The halves travel in 64-bit registers (upper half zero) so
// that the byte indexes need no zero-extension before addressing.
[[gnu::always_inline]] inline uint64_t F(const State& s, uint64_t x) {
  const uint32_t* S = s.S;
  const uint32_t a = S[x >> 24];
  const uint32_t b = (S + 256)[(x >> 16) & 0xff];
  const uint32_t c = (S + 512)[(x >> 8) & 0xff];
  const uint32_t d = (S + 768)[x & 0xff];
  return uint32_t{((a + b) ^ c) + d};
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

// One 64-bit block, as the halves l and r, through Blowfish's 16 rounds.
[[gnu::always_inline]] inline void Encrypt(const State& s, uint32_t& l, uint32_t& r) {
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
  l = static_cast<uint32_t>(R ^ s.P[17]);
  r = static_cast<uint32_t>(L);
}

// Blowfish's key schedule with a zero salt: P ^= key, then the chained
// encryption of an all-zero block refills P and the S-boxes.
void Expand0(State& s, const uint32_t key[18]) {
  for (int i = 0; i < 18; i++) s.P[i] ^= key[i];
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    Encrypt(s, l, r);
    s.P[i] = l;
    s.P[i + 1] = r;
  }
  for (int i = 0; i < 1024; i += 4) {
    Encrypt(s, l, r);
    s.S[i] = l;
    s.S[i + 1] = r;
    Encrypt(s, l, r);
    s.S[i + 2] = l;
    s.S[i + 3] = r;
  }
}

// The key schedule with the salt: as Expand0, but before each encryption the
// running block takes in the next 64 bits of the salt, cycling through its
// four words.
void ExpandSalted(State& s, const uint32_t key[18], const uint32_t salt[4]) {
  for (int i = 0; i < 18; i++) s.P[i] ^= key[i];
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    l ^= salt[i & 2];
    r ^= salt[(i & 2) + 1];
    Encrypt(s, l, r);
    s.P[i] = l;
    s.P[i + 1] = r;
  }
  // 18 words of salt went into P, so the S-boxes start at the salt's third
  // word.
  for (int i = 0; i < 1024; i += 4) {
    l ^= salt[2];
    r ^= salt[3];
    Encrypt(s, l, r);
    s.S[i] = l;
    s.S[i + 1] = r;
    l ^= salt[0];
    r ^= salt[1];
    Encrypt(s, l, r);
    s.S[i + 2] = l;
    s.S[i + 3] = r;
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
  uint32_t key[18];
  StreamToWords(key_bytes, password.size() + 1, key, 18);

  uint32_t salt_words[4];
  StreamToWords(salt.data(), salt.size(), salt_words, 4);
  // The salt used as a key: its four words cycled over the P-array.
  uint32_t salt_key[18];
  for (int i = 0; i < 18; i++) salt_key[i] = salt_words[i & 3];

  State s;
  std::memcpy(s.P, kPiP, sizeof s.P);
  std::memcpy(s.S, kPiS, sizeof s.S);
  ExpandSalted(s, key, salt_words);
  for (uint64_t rounds = uint64_t{1} << cost; rounds != 0; rounds--) {
    Expand0(s, key);
    Expand0(s, salt_key);
  }

  uint32_t text[kMagicWords];
  StreamToWords(reinterpret_cast<const uint8_t*>(kMagic), kMagicWords * 4, text, kMagicWords);
  for (int i = 0; i < kMagicRounds; i++) {
    Encrypt(s, text[0], text[1]);
    Encrypt(s, text[2], text[3]);
    Encrypt(s, text[4], text[5]);
  }
  uint8_t digest[kMagicWords * 4];
  for (int i = 0; i < kMagicWords; i++) {
    digest[4 * i] = static_cast<uint8_t>(text[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(text[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(text[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(text[i]);
  }

  std::string out = "$2a$";
  out += static_cast<char>('0' + cost / 10);
  out += static_cast<char>('0' + cost % 10);
  out += '$';
  out += Encode64(salt.data(), salt.size());
  out += Encode64(digest, kDigestBytes);

  Wipe(key_bytes, sizeof key_bytes);
  Wipe(key, sizeof key);
  Wipe(&s, sizeof s);
  Wipe(text, sizeof text);
  Wipe(digest, sizeof digest);
  return out;
}

}  // namespace auth::bcrypt
