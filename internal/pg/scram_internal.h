// The SCRAM-SHA-256 computations of RFC 5802 section 3, apart from the
// message handling, so that they can be checked against published vectors.
#pragma once

#include <string>
#include <string_view>

namespace pg::scram {

// Hi(password, salt, i): PBKDF2 with HMAC-SHA-256, 32 bytes.
std::string SaltedPassword(std::string_view password, std::string_view salt, int iterations);

struct Proof {
  std::string clientProof;      // ClientKey XOR ClientSignature, raw bytes
  std::string serverSignature;  // HMAC(ServerKey, AuthMessage), raw bytes
};

Proof Compute(std::string_view saltedPassword, std::string_view authMessage);

}  // namespace pg::scram
