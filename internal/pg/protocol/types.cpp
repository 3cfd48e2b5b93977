/*
 * Supplies the server clock's current time and the type name that scan errors print for each kind
 * of destination pointer.
 */
#include "internal/pg/protocol/types.h"

#include <type_traits>

namespace pg {

ServerClock::time_point ServerClock::now() noexcept {
  // Truncates the system time to whole microseconds, the server clock's tick, before shifting it
  // onto the 2000 epoch.
  return from_sys(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

const char* DestTypeName(const Dest& d) {
  return std::visit(
      [](auto* p) -> const char* {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, int64_t>) return "*int64";
        else if constexpr (std::is_same_v<T, int32_t>) return "*int32";
        else if constexpr (std::is_same_v<T, int16_t>) return "*int16";
        else if constexpr (std::is_same_v<T, bool>) return "*bool";
        else if constexpr (std::is_same_v<T, std::string>) return "*string";
        else if constexpr (std::is_same_v<T, Text>) return "*pg.Text";
        else return "*pg.Timestamptz";
      },
      d);
}

}  // namespace pg
