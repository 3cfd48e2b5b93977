/*
 * Computes SHA-256 and MD5 digests as raw bytes through OpenSSL's one-shot EVP_Digest, and turns
 * byte strings into lower-case hex.
 */
#include "internal/pg/auth/digest.h"

#include <openssl/evp.h>

namespace pg {

namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_MAX_MD_SIZE bounds every digest. len receives the actual size: 32 for SHA-256, 16 for MD5.
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }

std::string Md5(std::string_view data) { return Digest(EVP_md5(), data); }

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // Each byte becomes two characters, high nibble first, so 0xa5 gives "a5".
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace pg
