// Message digests the protocol uses (raw bytes), and lower-case hex.
#pragma once

#include <string>
#include <string_view>

namespace pg {

std::string Sha256(std::string_view data);  // 32 bytes
std::string Md5(std::string_view data);     // 16 bytes
std::string LowerHex(std::string_view bytes);

}  // namespace pg
