// The SCRAM-SHA-256 computations of RFC 5802 section 3, apart from the
// message handling, so that they can be checked against published vectors.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/errors.h"

namespace pg::scram {

// Hi(password, salt, i): PBKDF2 with HMAC-SHA-256, 32 bytes. The iterations
// run in slices; once `deadline` has passed, the derivation stops with a
// time-out ("context deadline exceeded"). The error is also set when
// OpenSSL cannot compute the HMAC.
std::pair<std::string, errors::Error> SaltedPassword(
    std::string_view password, std::string_view salt, int iterations,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

struct Proof {
  std::string clientProof;      // ClientKey XOR ClientSignature, raw bytes
  std::string serverSignature;  // HMAC(ServerKey, AuthMessage), raw bytes
};

Proof Compute(std::string_view saltedPassword, std::string_view authMessage);

}  // namespace pg::scram
