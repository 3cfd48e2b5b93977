// Types by OID: their names, the formats the client prefers for them,
// encoding arguments and decoding values into scan destinations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/pg/protocol/types.h"

namespace pg {

// The client's name for a type ("int8", "timestamptz", ...), or nullptr
// when it has none.
const char* TypeName(uint32_t oid);
// TypeName, or "unknown type".
std::string TypeNameOrUnknown(uint32_t oid);

// Whether the client has a codec for the type.
bool HasCodec(uint32_t oid);

// The format the client prefers for a parameter or result column of the
// type: binary for boolean, the integer types, the floating-point types and
// timestamp with time zone; text for everything else.
int16_t PreferredParamFormat(uint32_t oid);
int16_t ResultFormat(uint32_t oid);

// Encodes one argument for a parameter of type `oid`: a std::string always
// in text format, anything else in the preferred format, or in the other
// one when the preferred one cannot encode it. NULL is nullopt.
errors::Error EncodeParam(const Arg& arg, uint32_t oid, int16_t& format, std::optional<std::string>& value);

// Encodes one argument in text format for a parameter whose type is not
// known (the server infers it).
errors::Error EncodeText(const Arg& arg, std::optional<std::string>& value);

// Appends the argument as an SQL literal (for the simple protocol): texts
// in single quotes with quotes doubled, NULL as null, numbers and booleans
// bare. Assumes standard_conforming_strings=on.
errors::Error AppendLiteral(std::string& out, const Arg& arg);

// How one column's value is stored into one destination, chosen from the
// column's type and format and the destination's type.
class ScanPlan {
 public:
  ScanPlan(uint32_t oid, int16_t format, Dest dest);
  // Stores the value (nullopt = NULL). Errors are the inner scan errors:
  // "cannot scan NULL into %T", "cannot scan %s (OID %d) in %v format
  // into %T", or a decoding error.
  errors::Error Scan(const std::optional<std::string_view>& value) const;

 private:
  enum class Kind { None, Int, Bool, Text, IntAsText, Timestamptz };
  uint32_t oid_;
  int16_t format_;
  Dest dest_;
  Kind kind_ = Kind::None;
};

// Decoders, exposed for tests.
std::pair<int64_t, errors::Error> DecodeInt(uint32_t oid, int16_t format, std::string_view src);
std::pair<bool, errors::Error> DecodeBool(int16_t format, std::string_view src);
std::pair<Timestamptz, errors::Error> DecodeTimestamptz(int16_t format, std::string_view src);

// Timestamps as the server writes them in ISO style, in UTC
// ("2026-01-02 03:04:05.123456+00", " BC" for years before 1), or
// "infinity"/"-infinity".
std::string FormatTimestamptz(const Timestamptz& t);

}  // namespace pg
