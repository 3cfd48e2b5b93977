/*
 * Runs the client side of a SCRAM-SHA-256 exchange and supplies the base64 it needs. The
 * constructor fixes the client nonce and the bare client-first text. HandleServerFirst parses the
 * server's r/s/i attributes, checks the nonce, and derives the salted password through
 * scram::SaltedPassword, a sliced PBKDF2 loop over one reusable KeyedHmac that can stop at a
 * deadline. It then builds the AuthMessage and returns the client-final message with its proof.
 * HandleServerFinal depends on the salted password and AuthMessage kept by a successful
 * HandleServerFirst, and compares the server's signature in constant time.
 */
#include "internal/pg/auth/scram.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "internal/pg/auth/digest.h"
#include "internal/pg/auth/scram_internal.h"

namespace pg {

namespace {

constexpr std::string_view kPlusMechanism = "SCRAM-SHA-256-PLUS";
// 18 is a multiple of 3, so the random nonce encodes to exactly 24 base64 characters with no
// padding.
constexpr size_t kNonceBytes = 18;
// HandleServerFirst refuses larger counts before deriving anything, which also keeps the count
// within int for SaltedPassword.
constexpr int64_t kMaxIterations = 10000000;
// SHA-256 output size: the length of every Hi block, key and signature here.
constexpr size_t kKeyLen = 32;
// Iterations of Hi() between two looks at the clock: well under a
// millisecond of work.
constexpr int kSliceIterations = 1024;

constexpr std::string_view kFirstPrefix = "invalid SCRAM server-first-message received from server: did not include ";
constexpr std::string_view kBadSalt = "invalid SCRAM salt received from server: ";
constexpr std::string_view kBadIterations = "invalid SCRAM iteration count received from server";
constexpr std::string_view kNonceNoClient = "invalid SCRAM nonce: did not start with client nonce";
constexpr std::string_view kNonceNoServer = "invalid SCRAM nonce: did not include server nonce";
constexpr std::string_view kBadFinal = "invalid SCRAM server-final-message received from server";
constexpr std::string_view kBadSignature = "invalid SCRAM ServerSignature received from server";

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet; '=' and every other byte outside it give -1, so callers handle padding
// before asking.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// `at` is the zero-based offset of the offending byte in the input text.
errors::Error IllegalBase64(size_t at) {
  return errors::New("illegal base64 data at input byte " + std::to_string(at));
}

// A decimal integer with an optional sign, in 64 bits; the error quotes the
// text.
std::pair<int64_t, errors::Error> ParseInt(std::string_view s) {
  auto fail = [&](const char* why) {
    return std::make_pair(int64_t{0}, errors::New("parsing " + errors::Quote(s) + ": " + why));
  };
  size_t i = 0;
  bool neg = false;
  // A sign alone, or empty text, leaves nothing to parse and falls to the syntax error below.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return fail("invalid syntax");
  // Negatives may reach a magnitude of 2^63, so -9223372036854775808 parses while
  // +9223372036854775808 overflows.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return fail("invalid syntax");
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // v*10+d fits iff v <= (limit-d)/10; with limit 2^63-1, v=922337203685477580 and d=8 give
    // (limit-8)/10 = 922337203685477579 < v, so it overflows. Scanning goes on, so a later
    // non-digit still reports invalid syntax.
    if (v > (limit - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (overflow) return fail("value out of range");
  // 2^63 has no positive int64 form to negate, so it maps straight to the minimum.
  if (neg) return {v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v), {}};
  return {static_cast<int64_t>(v), {}};
}

// One-shot HMAC-SHA-256 returning the raw digest bytes, 32 on success.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The value of an attribute: from `s` up to the next comma or the end.
std::string_view UpToComma(std::string_view s) { return s.substr(0, s.find(',')); }

}  // namespace

// ---- Base64 ----

std::string Base64Encode(std::string_view bytes, bool pad) {
  std::string out;
  // Exact padded size: 4 bytes give (6/3)*4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto b = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  // Each full 3-byte group becomes four 6-bit indexes cut from one 24-bit value.
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain: one byte 0x4D gives v=0x4D0000, indexes 19 and 16, "TQ" plus "=="
  // when padding.
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

std::pair<std::string, errors::Error> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // '=' ends the data; the padding rules after the loop decide whether what follows is allowed.
    if (c == '=') break;
    int v = Base64Value(c);
    if (v < 0) return {"", IllegalBase64(i)};
    acc = acc << 6 | static_cast<uint32_t>(v);
    // Every fourth symbol completes 24 bits, written out as three bytes before the accumulator is
    // cleared.
    if (i % 4 == 3) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
    }
  }
  // Padding: "xx==" or "xxx=" closing the last group, and nothing after it.
  size_t group = i % 4;
  if (i < text.size()) {
    // Padding cannot start a group or follow a single symbol, since one symbol carries fewer than
    // 8 bits.
    if (group < 2) return {"", IllegalBase64(i)};
    // The padding must fill the group exactly: "TQ==" stops at i=2, group 2, so the '=' must span
    // offsets 2 and 3.
    size_t end = i + (4 - group);
    for (size_t j = i; j < end; ++j) {
      if (j >= text.size()) return {"", IllegalBase64(text.size())};
      if (text[j] != '=') return {"", IllegalBase64(j)};
    }
    // Any byte after the closing padding is refused at its offset.
    if (end != text.size()) return {"", IllegalBase64(end)};
  } else if (group != 0) {
    // Input without padding whose length is not a multiple of 4 is refused, reported at its end.
    return {"", IllegalBase64(text.size())};
  }
  // Two symbols hold 12 bits, and the top 8 are the byte: "TQ==" gives acc=19<<6|16=1232, and
  // 1232>>4=77. The low 4 bits are dropped unchecked.
  if (group == 2) out += static_cast<char>(acc >> 4);
  // Three symbols hold 18 bits: two bytes, with the low 2 bits dropped.
  if (group == 3) {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  }
  return {std::move(out), {}};
}

// ---- SCRAM computations ----
namespace scram {

namespace {

// An HMAC-SHA-256 keyed once and computed again and again under that key.
class KeyedHmac {
 public:
  // ok_ stays false if fetching the MAC, creating its context or keying it fails; Compute must
  // only run once ok() holds.
  explicit KeyedHmac(std::string_view key) {
    mac_ = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    ctx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
    if (!ctx_) return;
    // A mutable copy, as OSSL_PARAM_construct_utf8_string takes a non-const char pointer.
    char digest[] = OSSL_DIGEST_NAME_SHA2_256;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // An empty key still needs a pointer: without one the key stays unset.
    static const unsigned char kNoKey[1] = {0};
    const unsigned char* k = key.empty() ? kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    // The key and digest are set once here; Compute re-initialises without them and reuses this
    // key.
    ok_ = EVP_MAC_init(ctx_, k, key.size(), params) == 1;
  }
  ~KeyedHmac() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  KeyedHmac(const KeyedHmac&) = delete;
  KeyedHmac& operator=(const KeyedHmac&) = delete;

  bool ok() const { return ok_; }

  // out = HMAC(key, a || b); false on failure.
  bool Compute(const unsigned char* a, size_t an, const unsigned char* b, size_t bn, unsigned char out[kKeyLen]) {
    size_t len = 0;
    // A null key and params restart the MAC under the stored key. `out` may be the same buffer as
    // `a`, as in SaltedPassword, because all input is fed before EVP_MAC_final writes. A length
    // other than 32 counts as failure.
    return EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx_, a, an) == 1 &&
           (bn == 0 || EVP_MAC_update(ctx_, b, bn) == 1) && EVP_MAC_final(ctx_, out, &len, kKeyLen) == 1 &&
           len == kKeyLen;
  }

 private:
  // Both handles are owned and freed in the destructor; the OpenSSL free calls accept null, so a
  // failed constructor is harmless.
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  bool ok_ = false;
};

}  // namespace

std::pair<std::string, errors::Error> SaltedPassword(std::string_view password, std::string_view salt, int iterations,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  // One error covers both a setup failure and any failed HMAC step.
  const errors::Error failed = errors::New("SCRAM key derivation failed");
  KeyedHmac hmac(password);
  // A count of zero or less has no U1..Ui to combine and is refused.
  if (!hmac.ok() || iterations <= 0) return {"", failed};

  // RFC 5802: U1 = HMAC(password, salt || INT(1)), Ui = HMAC(password,
  // Ui-1), Hi = U1 XOR U2 XOR ... XOR Ui.
  static const unsigned char kBlockOne[4] = {0, 0, 0, 1};
  unsigned char u[kKeyLen], out[kKeyLen];
  // U1 keys the salt followed by the big-endian block index 1; `out` starts as U1.
  bool ok = hmac.Compute(reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), kBlockOne,
                         sizeof kBlockOne, u);
  std::copy(u, u + kKeyLen, out);
  bool expired = false;
  // `done` counts the U values already XORed into `out`. The clock is read only between slices, so
  // an expiry is seen within 1024 HMACs. 4096 iterations run as slices ending at 1025, 2049, 3073
  // and 4096: four reads.
  for (int done = 1; ok && done < iterations;) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      expired = true;
      break;
    }
    // The last slice is cut to what remains, so exactly `iterations` HMACs run.
    const int end = iterations - done > kSliceIterations ? done + kSliceIterations : iterations;
    for (; ok && done < end; ++done) {
      // Ui = HMAC(password, Ui-1), computed in place over u.
      ok = hmac.Compute(u, kKeyLen, nullptr, 0, u);
      for (size_t k = 0; k < kKeyLen; ++k) out[k] ^= u[k];
    }
  }
  std::string result;
  // The result is copied only on success; both work buffers are wiped on every path.
  if (ok && !expired) result.assign(reinterpret_cast<char*>(out), kKeyLen);
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(out, sizeof out);
  // An expiry reports the deadline text as a TimeoutError, not the derivation failure.
  if (expired) return {"", errors::Make<errors::TimeoutError>(std::string(errors::kDeadlineExceeded))};
  if (!ok) return {"", failed};
  return {std::move(result), {}};
}

Proof Compute(std::string_view saltedPassword, std::string_view authMessage) {
  std::string clientKey = Hmac(saltedPassword, "Client Key");
  // StoredKey = SHA-256(ClientKey); the client signature is keyed with it.
  std::string storedKey = Sha256(clientKey);
  std::string clientSignature = Hmac(storedKey, authMessage);
  Proof p;
  p.clientProof = clientKey;
  // ClientProof = ClientKey XOR ClientSignature; both are 32 bytes, so the index stays in range.
  for (size_t i = 0; i < p.clientProof.size(); ++i) p.clientProof[i] ^= clientSignature[i];
  std::string serverKey = Hmac(saltedPassword, "Server Key");
  // The server signature, which HandleServerFinal later recomputes and compares.
  p.serverSignature = Hmac(serverKey, authMessage);
  // The two keys derived from the salted password are wiped before returning.
  OPENSSL_cleanse(clientKey.data(), clientKey.size());
  OPENSSL_cleanse(serverKey.data(), serverKey.size());
  return p;
}

}  // namespace scram

// ---- ScramClient ----

ScramClient::ScramClient(std::string password, std::string mechanism, std::string bindingData, bool tlsConnection,
                         std::string clientNonce)
    : password_(std::move(password)),
      mechanism_(std::move(mechanism)),
      bindingData_(std::move(bindingData)),
      tls_(tlsConnection),
      clientNonce_(std::move(clientNonce)) {
  // An empty nonce asks for a fresh random one; a given nonce is used as is.
  if (clientNonce_.empty()) {
    unsigned char raw[kNonceBytes];
    // On failure the nonce stays empty and the exchange refuses to go on.
    if (RAND_bytes(raw, sizeof raw) == 1) {
      clientNonce_ = Base64Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw), false);
    }
  }
  // The user name stays empty. This text becomes the start of AuthMessage, so it must match the
  // client-first message byte for byte.
  clientFirstBare_ = "n=,r=" + clientNonce_;
}

std::string ScramClient::Gs2Header() const {
  // PLUS binds to the TLS certificate hash. "y" means the client supports binding but is not using
  // it; "n" means no binding support.
  if (mechanism_ == kPlusMechanism) return "p=tls-server-end-point,,";
  if (tls_) return "y,,";
  return "n,,";
}

std::string ScramClient::ClientFirstMessage() const { return Gs2Header() + clientFirstBare_; }

std::pair<std::string, errors::Error> ScramClient::HandleServerFirst(
    std::string_view serverFirst, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A failed RAND_bytes in the constructor stops the exchange here.
  if (clientNonce_.empty()) return {"", errors::New("failed to generate SCRAM client nonce")};
  auto missing = [](const char* attr) {
    return std::make_pair(std::string(), errors::New(std::string(kFirstPrefix) + attr));
  };

  // r=<nonce>,s=<salt>,i=<count>[,extensions]
  if (!serverFirst.starts_with("r=")) return missing("r=");
  std::string_view rest = serverFirst.substr(2);
  // The combined nonce: the client's nonce followed by the server's part.
  std::string_view nonce = UpToComma(rest);
  rest.remove_prefix(nonce.size());
  if (!rest.starts_with(",s=")) return missing("s=");
  rest.remove_prefix(3);
  std::string_view saltText = UpToComma(rest);
  rest.remove_prefix(saltText.size());
  if (!rest.starts_with(",i=")) return missing("i=");
  rest.remove_prefix(3);
  std::string_view iterText = UpToComma(rest);

  auto [salt, saltErr] = Base64Decode(saltText);
  if (saltErr) return {"", errors::Prefix(kBadSalt, saltErr)};

  auto [iterations, iterErr] = ParseInt(iterText);
  if (iterErr) return {"", errors::Prefix(std::string(kBadIterations) + ": ", iterErr)};
  // Zero or a negative count is refused outright, whereas a count that fails to parse keeps its
  // parse error.
  if (iterations <= 0) return {"", errors::New(std::string(kBadIterations))};
  if (iterations > kMaxIterations) {
    char text[96];
    std::snprintf(text, sizeof text, "SCRAM iteration count from server too high: %lld (max %lld)",
                  static_cast<long long>(iterations), static_cast<long long>(kMaxIterations));
    return {"", errors::New(text)};
  }

  // The nonce must extend the client's nonce by at least one character: the server's part.
  if (!nonce.starts_with(clientNonce_)) return {"", errors::New(std::string(kNonceNoClient))};
  if (nonce.size() <= clientNonce_.size()) return {"", errors::New(std::string(kNonceNoServer))};

  // Stored verbatim, since AuthMessage must contain the exact bytes the server sent.
  serverFirst_ = serverFirst;

  // A password that the profile refuses is used as given.
  auto [prepared, prepErr] = PrecisOpaqueString(password_);
  // `prepared` is only read when preparation succeeded.
  const std::string& pw = prepErr ? password_ : prepared;
  // The cast cannot overflow: the count was checked to lie between 1 and kMaxIterations.
  auto [salted, deriveErr] = scram::SaltedPassword(pw, salt, static_cast<int>(iterations), deadline);
  // The prepared copy of the password is wiped once the key is derived.
  if (!prepErr) OPENSSL_cleanse(prepared.data(), prepared.size());
  if (deriveErr) return {"", deriveErr};
  saltedPassword_ = std::move(salted);

  // The cbind input is the GS2 header, plus the binding data for PLUS; without TLS "n,," encodes
  // to "biws".
  std::string cbindInput = Gs2Header();
  if (mechanism_ == kPlusMechanism) cbindInput += bindingData_;
  clientFinalWithoutProof_ = "c=" + Base64Encode(cbindInput) + ",r=" + std::string(nonce);
  // AuthMessage = client-first-bare "," server-first "," client-final-without-proof, as both proof
  // and signature sign it.
  authMessage_ = clientFirstBare_ + "," + serverFirst_ + "," + clientFinalWithoutProof_;

  scram::Proof proof = scram::Compute(saltedPassword_, authMessage_);
  // The 32-byte proof is sent padded: 44 characters ending in one '='.
  return {clientFinalWithoutProof_ + ",p=" + Base64Encode(proof.clientProof), {}};
}

errors::Error ScramClient::HandleServerFinal(std::string_view serverFinal) {
  // "e=<error>" from the server does not begin with "v=" either.
  if (!serverFinal.starts_with("v=")) return errors::New(std::string(kBadFinal));
  // Without a completed HandleServerFirst there is no signature to expect, so the check fails.
  if (authMessage_.empty()) return errors::New(std::string(kBadSignature));
  // The signature runs up to the first comma; later attributes are ignored.
  std::string_view got = UpToComma(serverFinal.substr(2));
  std::string want = Base64Encode(scram::Compute(saltedPassword_, authMessage_).serverSignature);
  // Lengths are compared first because CRYPTO_memcmp needs equal lengths; the byte comparison
  // takes constant time.
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return errors::New(std::string(kBadSignature));
  }
  return {};
}

}  // namespace pg
