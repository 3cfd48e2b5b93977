// Blowfish's initial state: the fractional hexadecimal digits of pi.
#pragma once

#include <cstdint>

namespace auth::bcrypt {

// The P-array (18 words) and the four S-boxes (4 x 256 words, one after the
// other), in that order in pi's digits.
extern const uint32_t kPiP[18];
extern const uint32_t kPiS[1024];

}  // namespace auth::bcrypt
