/*
 * Converts between client argument values and the server's wire encodings of a small set of
 * built-in types. FamilyOf groups type OIDs into families, and that grouping decides the preferred
 * parameter format, the requested result format and the kind a ScanPlan picks. EncodeParam tries
 * the preferred format through EncodeIn, then the other format, and keeps the first error if both
 * fail. Decoding goes through DecodeInt, DecodeBool and DecodeTimestamptz; a ScanPlan is built
 * once for a column and destination, then Scan is called for each value. Timestamps are
 * microsecond counts from 2000-01-01 UTC, converted to and from calendar dates by DaysFromCivil
 * and CivilFromDays.
 */
#include "internal/pg/protocol/codec.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "internal/pg/protocol/wire_buf.h"

namespace pg {

namespace {

// Days between 1970-01-01 and 2000-01-01, and microseconds in a day.
constexpr int64_t kEpoch2000Days = 10957;
// Used by FormatTimestamptz to split a microsecond count into whole days and the time of day.
constexpr int64_t kMicrosPerDay = 86400LL * 1000000;

// None marks OIDs with no codec here: HasCodec is false for them, and they are encoded as generic
// text.
enum class Family { None, Bool, Int, Float, Text, Timestamptz };

Family FamilyOf(uint32_t oid) {
  switch (oid) {
    case oid::Bool: return Family::Bool;
    case oid::Int2:
    case oid::Int4:
    case oid::Int8:
    case oid::Oid: return Family::Int;
    case oid::Float4:
    case oid::Float8: return Family::Float;
    case oid::Text:
    case oid::Varchar:
    case oid::Bpchar:
    case oid::Name:
    case oid::Unknown: return Family::Text;
    case oid::Timestamptz: return Family::Timestamptz;
    default: return Family::None;
  }
}

// Any format other than binary is named "text".
const char* FormatName(int16_t format) { return format == kBinaryFormat ? "binary" : "text"; }

// Unknown format codes are printed as numbers, so a code of 2 reads "2".
std::string FormatWord(int16_t format) {
  if (format == kTextFormat || format == kBinaryFormat) return FormatName(format);
  return std::to_string(format);
}

// The indices follow the order of Arg's alternatives that GenericText also relies on; index 8 and
// above fall to Timestamptz.
const char* ArgKindName(const Arg& a) {
  switch (a.index()) {
    case 0: return "null";
    case 1: return "bool";
    case 2: return "int16";
    case 3: return "int32";
    case 4: return "int64";
    case 5: return "double";
    case 6: return "string";
    case 7: return "pg.Text";
    default: return "pg.Timestamptz";
  }
}

// ---- calendar (proleptic Gregorian, astronomical years) ----

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so a leap day is the last day of its year. A worked check: 1970-01-01
  // gives y=1969, era=4, yoe=369, doy=306, doe=135080, and 4·146097+135080−719468 = 0. 2000-01-01
  // gives kEpoch2000Days.
  y -= m <= 2;
  // Floor division by 400, so negative years fall into the right 400-year era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: CivilFromDays(0) gives year 1970, month 1, day 1.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the March-based year for January and February.
  y += m <= 2;
}

// Rounds toward negative infinity: FloorDiv(-1, kMicrosPerDay) is -1, not 0, so a time just before
// the epoch lands on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Zero-pads up to width and never truncates: Pad(7, 2) is "07", and a year of 12345 stays five
// digits.
std::string Pad(int64_t v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), '0');
  return s;
}

// ---- integers ----

std::pair<int64_t, errors::Error> ParseDecimal(std::string_view s, const char* typeName) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars rejects a leading '+', so it is skipped here. "+-1" is forced to an empty range so
  // it fails as invalid.
  if (!s.empty() && s[0] == '+') {
    ++b;
    if (b != e && *b == '-') b = e;  // "+-1"
  }
  auto [p, ec] = std::from_chars(b, e, v);
  // Covers empty input, no digits and trailing characters. Malformed text is checked before range,
  // so "abc" is invalid rather than out of range.
  if (b == e || ec == std::errc::invalid_argument || p != e) {
    return {0, errors::New("invalid " + std::string(typeName) + " text " + errors::Quote(s))};
  }
  if (ec == std::errc::result_out_of_range) {
    return {0, errors::New(errors::Quote(s) + " is out of range for " + typeName)};
  }
  return {v, {}};
}

// Returns an empty error when v is in range. For example, 40000 against int2 gives "40000 is
// greater than maximum value for int2".
errors::Error RangeError(int64_t v, int64_t lo, int64_t hi, const std::string& what) {
  if (v > hi) return errors::New(std::to_string(v) + " is greater than maximum value for " + what);
  if (v < lo) return errors::New(std::to_string(v) + " is less than minimum value for " + what);
  return {};
}

// Widens any integer alternative to int64. Doubles and bools are not integers here.
bool IntArg(const Arg& a, int64_t& v) {
  if (auto* p = std::get_if<int16_t>(&a)) return v = *p, true;
  if (auto* p = std::get_if<int32_t>(&a)) return v = *p, true;
  if (auto* p = std::get_if<int64_t>(&a)) return v = *p, true;
  return false;
}

// Checks `v` against the range of a parameter of an integer type and gives
// the type's binary width.
errors::Error CheckIntParam(uint32_t oid, int64_t v, int& bytes) {
  // bytes is the binary width that EncodeIn writes for the type.
  int64_t lo, hi;
  switch (oid) {
    case oid::Int2: lo = INT16_MIN, hi = INT16_MAX, bytes = 2; break;
    case oid::Int4: lo = INT32_MIN, hi = INT32_MAX, bytes = 4; break;
    // Oid is unsigned 32-bit, so negative values are rejected.
    case oid::Oid: lo = 0, hi = UINT32_MAX, bytes = 4; break;
    // Int8 and any other OID get the full int64 range, which always passes.
    default: lo = INT64_MIN, hi = INT64_MAX, bytes = 8; break;
  }
  return RangeError(v, lo, hi, TypeName(oid));
}

// Non-finite values get the spellings the server accepts. Others use to_chars' shortest round-trip
// form, so 0.1 prints as "0.1".
std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;
  return std::string(buf, p);
}

// ---- timestamps ----

bool Digits(std::string_view s, size_t& i, size_t minCount, size_t maxCount, int64_t& v) {
  // Reads at most maxCount digits and needs at least minCount. The cap of 9 for years keeps v well
  // inside int64.
  size_t start = i;
  v = 0;
  while (i < s.size() && i - start < maxCount && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  return i - start >= minCount;
}

// Parses the server's text form: a year of four or more digits, an optional fraction of up to six
// digits, a required numeric UTC offset, and an optional " BC" suffix.
std::pair<Timestamptz, errors::Error> ParseTimestamptzText(std::string_view s) {
  Timestamptz t;
  t.Valid = true;
  if (s == "infinity" || s == "+infinity") {
    t.InfinityModifier = Infinity;
    return {t, {}};
  }
  if (s == "-infinity") {
    t.InfinityModifier = NegativeInfinity;
    return {t, {}};
  }
  auto bad = [&]() {
    return std::pair<Timestamptz, errors::Error>{Timestamptz{}, errors::New("invalid timestamptz text " + errors::Quote(s))};
  };
  std::string_view body = s;
  bool bc = false;
  if (body.size() > 3 && body.substr(body.size() - 3) == " BC") {
    bc = true;
    body.remove_suffix(3);
  }
  size_t i = 0;
  int64_t year, month, day, hour, minute, second;
  if (!Digits(body, i, 4, 9, year) || i >= body.size() || body[i++] != '-') return bad();
  if (!Digits(body, i, 2, 2, month) || i >= body.size() || body[i++] != '-') return bad();
  // The date and time may be separated by a space or by 'T'.
  if (!Digits(body, i, 2, 2, day) || i >= body.size() || (body[i] != ' ' && body[i] != 'T')) return bad();
  ++i;
  if (!Digits(body, i, 2, 2, hour) || i >= body.size() || body[i++] != ':') return bad();
  if (!Digits(body, i, 2, 2, minute) || i >= body.size() || body[i++] != ':') return bad();
  if (!Digits(body, i, 2, 2, second)) return bad();
  int64_t frac = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    size_t start = i;
    if (!Digits(body, i, 1, 6, frac)) return bad();
    // Scales the fraction to microseconds: ".5" gives 500000.
    for (size_t n = i - start; n < 6; ++n) frac *= 10;
  }
  if (i >= body.size() || (body[i] != '+' && body[i] != '-')) return bad();
  const int sign = body[i++] == '-' ? -1 : 1;
  int64_t oh = 0, om = 0, os = 0;
  // Offset hours are required; minutes and seconds are optional, each after a colon.
  if (!Digits(body, i, 2, 2, oh)) return bad();
  if (i < body.size() && body[i] == ':') {
    ++i;
    if (!Digits(body, i, 2, 2, om)) return bad();
    if (i < body.size() && body[i] == ':') {
      ++i;
      if (!Digits(body, i, 2, 2, os)) return bad();
    }
  }
  if (i != body.size()) return bad();
  // Hour 24 and second 60 pass and simply carry into the next day or minute in the arithmetic
  // below.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 60 || om > 59 ||
      os > 59 || (bc && year == 0)) {
    return bad();
  }
  // BC year n becomes astronomical year 1−n, so 1 BC is year 0; "0000 BC" was rejected above.
  const int64_t astroYear = bc ? 1 - year : year;
  const int64_t days = DaysFromCivil(astroYear, static_cast<unsigned>(month), static_cast<unsigned>(day));
  {
    int64_t y2;
    unsigned m2, d2;
    CivilFromDays(days, y2, m2, d2);
    // DaysFromCivil rolls impossible days over, so a February 30 comes back as a March date and is
    // rejected here.
    if (m2 != month || d2 != day) return bad();
  }
  // 128-bit arithmetic, because nine-digit years times microseconds can exceed int64 before the
  // range check.
  const __int128 offset = sign * (oh * 3600 + om * 60 + os);
  // Subtracting the offset gives UTC: 01:00+01 becomes 00:00 UTC.
  const __int128 micros =
      (static_cast<__int128>(days - kEpoch2000Days) * 86400 + hour * 3600 + minute * 60 + second - offset) * 1000000 +
      frac;
  if (micros > std::numeric_limits<int64_t>::max() || micros < std::numeric_limits<int64_t>::min()) {
    return {Timestamptz{}, errors::New("timestamptz out of range")};
  }
  t.Time = ServerClock::time_point(std::chrono::microseconds(static_cast<int64_t>(micros)));
  return {t, {}};
}

// ---- encoding by format ----

errors::Error CannotEncode(const Arg& a, int16_t format, uint32_t oid) {
  return errors::New(std::string("cannot encode ") + ArgKindName(a) + " into " + FormatName(format) +
                     " format for " + TypeNameOrUnknown(oid) + " (OID " + std::to_string(oid) + ")");
}

// The argument's text, for types the client handles as text. Returns false
// for NULL.
bool GenericText(const Arg& a, std::string& out) {
  switch (a.index()) {
    case 0: return false;
    case 1: out = std::get<bool>(a) ? "true" : "false"; return true;
    case 2: out = std::to_string(std::get<int16_t>(a)); return true;
    case 3: out = std::to_string(std::get<int32_t>(a)); return true;
    case 4: out = std::to_string(std::get<int64_t>(a)); return true;
    case 5: out = FormatDouble(std::get<double>(a)); return true;
    case 6: out = std::get<std::string>(a); return true;
    case 7: {
      const auto& t = std::get<Text>(a);
      if (!t.Valid) return false;
      out = t.String;
      return true;
    }
    default: {
      const auto& t = std::get<Timestamptz>(a);
      if (!t.Valid) return false;
      out = FormatTimestamptz(t);
      return true;
    }
  }
}

// Points to the text of a string or Text argument, and is null for anything else.
const std::string* TextArg(const Arg& a) {
  if (auto* s = std::get_if<std::string>(&a)) return s;
  if (auto* t = std::get_if<Text>(&a)) return &t->String;
  return nullptr;
}

// Encodes a non-NULL argument in one format.
errors::Error EncodeIn(const Arg& a, uint32_t oid, int16_t format, std::string& out) {
  // Callers pass only non-NULL arguments, so the ignored return of GenericText below is always
  // true.
  const Family fam = FamilyOf(oid);
  if (format == kTextFormat) {
    if (fam == Family::Text || fam == Family::None) {
      GenericText(a, out);
      return {};
    }
    // String-like arguments are sent verbatim for any family, leaving the server to parse them.
    if (const std::string* s = TextArg(a)) {
      out = *s;
      return {};
    }
    switch (fam) {
      case Family::Bool:
        if (auto* b = std::get_if<bool>(&a)) {
          out = *b ? "t" : "f";
          return {};
        }
        break;
      case Family::Int: {
        int64_t v;
        if (IntArg(a, v)) {
          int bytes;
          if (auto err = CheckIntParam(oid, v, bytes)) return err;
          out = std::to_string(v);
          return {};
        }
        break;
      }
      // Integers are accepted for float columns in text format.
      case Family::Float: {
        int64_t v;
        if (IntArg(a, v)) {
          out = std::to_string(v);
          return {};
        }
        if (auto* d = std::get_if<double>(&a)) {
          out = FormatDouble(*d);
          return {};
        }
        break;
      }
      case Family::Timestamptz:
        if (auto* t = std::get_if<Timestamptz>(&a)) {
          out = FormatTimestamptz(*t);
          return {};
        }
        break;
      default: break;
    }
    return CannotEncode(a, format, oid);
  }

  // The binary branch has no text family, so strings fail here and EncodeParam can retry them in
  // text.
  switch (fam) {
    case Family::Bool:
      if (auto* b = std::get_if<bool>(&a)) {
        out.assign(1, *b ? '\1' : '\0');
        return {};
      }
      break;
    case Family::Int: {
      int64_t v;
      if (IntArg(a, v)) {
        int bytes;
        if (auto err = CheckIntParam(oid, v, bytes)) return err;
        out.clear();
        // Written as two's complement at the type's width, so 4 bytes also hold Oid values up to
        // UINT32_MAX.
        wire::PutBigEndian(out, static_cast<uint64_t>(v), bytes);
        return {};
      }
      break;
    }
    case Family::Float:
      if (auto* d = std::get_if<double>(&a)) {
        out.clear();
        if (oid == oid::Float4) {
          // float4 takes the double narrowed to float, which can lose precision.
          float f = static_cast<float>(*d);
          uint32_t bits;
          std::memcpy(&bits, &f, 4);
          wire::PutBigEndian(out, bits, 4);
        } else {
          uint64_t bits;
          std::memcpy(&bits, d, 8);
          wire::PutBigEndian(out, bits, 8);
        }
        return {};
      }
      break;
    case Family::Timestamptz:
      if (auto* t = std::get_if<Timestamptz>(&a)) {
        // The same microsecond count that DecodeTimestamptz reads back.
        int64_t v = t->Time.time_since_epoch().count();
        if (t->InfinityModifier == Infinity) {
          v = INT64_MAX;
        } else if (t->InfinityModifier == NegativeInfinity) {
          v = INT64_MIN;
        } else if (v == INT64_MAX || v == INT64_MIN) {
          // The server's spellings of the infinities.
          return errors::New("timestamptz out of range");
        }
        out.clear();
        wire::PutBigEndian(out, static_cast<uint64_t>(v), 8);
        return {};
      }
      break;
    default: break;
  }
  return CannotEncode(a, format, oid);
}

// A Text or Timestamptz with Valid false is sent as NULL too.
bool IsNull(const Arg& a) {
  if (std::holds_alternative<std::nullptr_t>(a)) return true;
  if (auto* t = std::get_if<Text>(&a)) return !t->Valid;
  if (auto* t = std::get_if<Timestamptz>(&a)) return !t->Valid;
  return false;
}

}  // namespace

// ---- names and formats ----

const char* TypeName(uint32_t oid) {
  switch (oid) {
    case oid::Bool: return "bool";
    case oid::Bytea: return "bytea";
    case 18: return "char";
    case oid::Name: return "name";
    case oid::Int8: return "int8";
    case oid::Int2: return "int2";
    case oid::Int4: return "int4";
    case oid::Text: return "text";
    case oid::Oid: return "oid";
    case 114: return "json";
    case 142: return "xml";
    case oid::Float4: return "float4";
    case oid::Float8: return "float8";
    case oid::Unknown: return "unknown";
    case oid::Bpchar: return "bpchar";
    case oid::Varchar: return "varchar";
    case 1082: return "date";
    case 1083: return "time";
    case oid::Timestamp: return "timestamp";
    case oid::Timestamptz: return "timestamptz";
    case 1186: return "interval";
    case 1700: return "numeric";
    case 2950: return "uuid";
    case 3802: return "jsonb";
    default: return nullptr;
  }
}

std::string TypeNameOrUnknown(uint32_t oid) {
  const char* n = TypeName(oid);
  return n ? n : "unknown type";
}

bool HasCodec(uint32_t oid) { return FamilyOf(oid) != Family::None; }

// Float is binary as a parameter but stays text in results (see ResultFormat).
int16_t PreferredParamFormat(uint32_t oid) {
  switch (FamilyOf(oid)) {
    case Family::Bool:
    case Family::Int:
    case Family::Float:
    case Family::Timestamptz: return kBinaryFormat;
    default: return kTextFormat;
  }
}

int16_t ResultFormat(uint32_t oid) {
  switch (FamilyOf(oid)) {
    case Family::Bool:
    case Family::Int:
    case Family::Timestamptz: return kBinaryFormat;
    default: return kTextFormat;
  }
}

// ---- encoding ----

errors::Error EncodeParam(const Arg& arg, uint32_t oid, int16_t& format, std::optional<std::string>& value) {
  value.reset();
  // A plain std::string is always sent as text, before any NULL check or type check.
  if (std::holds_alternative<std::string>(arg)) {
    format = kTextFormat;
    value = std::get<std::string>(arg);
    return {};
  }
  format = PreferredParamFormat(oid);
  // NULL leaves value empty while format still holds the preferred code.
  if (IsNull(arg)) return {};
  std::string out;
  errors::Error first = EncodeIn(arg, oid, format, out);
  if (!first) {
    value = std::move(out);
    return {};
  }
  // Fallback to the other format. A Text argument for int4 fails in binary, then goes through
  // verbatim in text. A bool for int4 fails in both, and the first error is returned.
  const int16_t other = format == kTextFormat ? kBinaryFormat : kTextFormat;
  if (!EncodeIn(arg, oid, other, out)) {
    format = other;
    value = std::move(out);
    return {};
  }
  return first;
}

// Never fails. NULL leaves value empty.
errors::Error EncodeText(const Arg& arg, std::optional<std::string>& value) {
  value.reset();
  std::string out;
  if (GenericText(arg, out)) value = std::move(out);
  return {};
}

// Writes the argument as an inline SQL literal. Strings, Text and timestamps are single-quoted
// with quotes doubled, so O'x becomes 'O''x'.
errors::Error AppendLiteral(std::string& out, const Arg& arg) {
  if (IsNull(arg)) {
    out += "null";
    return {};
  }
  auto quote = [&out](std::string_view s) {
    out += '\'';
    for (char c : s) {
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
  };
  if (auto* d = std::get_if<double>(&arg)) {
    // Non-finite doubles must be quoted: 'NaN', 'Infinity'.
    if (std::isfinite(*d)) {
      out += FormatDouble(*d);
    } else {
      quote(FormatDouble(*d));
    }
    return {};
  }
  std::string text;
  GenericText(arg, text);
  if (std::holds_alternative<std::string>(arg) || std::holds_alternative<Text>(arg) ||
      std::holds_alternative<Timestamptz>(arg)) {
    quote(text);
  } else {
    out += text;  // booleans and integers
  }
  return {};
}

// ---- decoding ----

std::pair<int64_t, errors::Error> DecodeInt(uint32_t oid, int16_t format, std::string_view src) {
  const char* name = TypeName(oid);
  if (!name) name = "integer";
  if (format == kTextFormat) return ParseDecimal(src, name);
  // The binary width follows the OID: Int2 is 2, Int8 is 8, and Int4, Oid and any other OID are 4.
  size_t want = oid == oid::Int2 ? 2 : (oid == oid::Int8 ? 8 : 4);
  if (src.size() != want) {
    return {0, errors::New("invalid length for " + std::string(name) + ": " + std::to_string(src.size()))};
  }
  const uint64_t raw = wire::GetBigEndian(src);
  switch (oid) {
    case oid::Int2: return {static_cast<int16_t>(raw), {}};
    case oid::Int4: return {static_cast<int32_t>(raw), {}};
    // Oid is read as unsigned, so all 32 bits stay positive.
    case oid::Oid: return {static_cast<int64_t>(static_cast<uint32_t>(raw)), {}};
    default: return {static_cast<int64_t>(raw), {}};
  }
}

// Text accepts only "t", "true", "f" and "false"; binary accepts only the bytes 0 and 1.
std::pair<bool, errors::Error> DecodeBool(int16_t format, std::string_view src) {
  if (format == kTextFormat) {
    if (src == "t" || src == "true") return {true, {}};
    if (src == "f" || src == "false") return {false, {}};
    return {false, errors::New("invalid bool text " + errors::Quote(src))};
  }
  if (src.size() != 1) return {false, errors::New("invalid length for bool: " + std::to_string(src.size()))};
  if (src[0] == 0) return {false, {}};
  if (src[0] == 1) return {true, {}};
  return {false, errors::New("invalid bool value " + std::to_string(static_cast<unsigned char>(src[0])))};
}

std::pair<Timestamptz, errors::Error> DecodeTimestamptz(int16_t format, std::string_view src) {
  if (format == kTextFormat) return ParseTimestamptzText(src);
  if (src.size() != 8) {
    return {Timestamptz{}, errors::New("invalid length for timestamptz: " + std::to_string(src.size()))};
  }
  // The extremes of int64 are the server's infinities; any other value is a plain microsecond
  // count.
  const auto v = static_cast<int64_t>(wire::GetBigEndian(src));
  Timestamptz t;
  t.Valid = true;
  if (v == INT64_MAX) {
    t.InfinityModifier = Infinity;
  } else if (v == INT64_MIN) {
    t.InfinityModifier = NegativeInfinity;
  } else {
    t.Time = ServerClock::time_point(std::chrono::microseconds(v));
  }
  return {t, {}};
}

// Always printed as UTC with a "+00" offset. Its output parses back through ParseTimestamptzText.
std::string FormatTimestamptz(const Timestamptz& t) {
  if (t.InfinityModifier == Infinity) return "infinity";
  if (t.InfinityModifier == NegativeInfinity) return "-infinity";
  const int64_t micros = t.Time.time_since_epoch().count();
  // With floor division, negative counts give the previous day and a non-negative time of day.
  const int64_t days = FloorDiv(micros, kMicrosPerDay);
  int64_t rest = micros - days * kMicrosPerDay;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days + kEpoch2000Days, y, m, d);
  // Astronomical year 0 prints as 0001 BC.
  const bool bc = y <= 0;
  std::string out = Pad(bc ? 1 - y : y, 4) + "-" + Pad(m, 2) + "-" + Pad(d, 2) + " ";
  const int64_t secs = rest / 1000000;
  const int64_t frac = rest % 1000000;
  out += Pad(secs / 3600, 2) + ":" + Pad(secs / 60 % 60, 2) + ":" + Pad(secs % 60, 2);
  if (frac) {
    std::string f = Pad(frac, 6);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "+00";
  if (bc) out += " BC";
  return out;
}

// ---- scan plans ----

ScanPlan::ScanPlan(uint32_t oid, int16_t format, Dest dest) : oid_(oid), format_(format), dest_(dest) {
  // The kind is chosen once here; Scan only switches on it.
  const Family fam = FamilyOf(oid);
  // For any other format code no kind is chosen, and Scan reports that the value cannot be
  // scanned.
  if (format != kTextFormat && format != kBinaryFormat) return;
  std::visit(
      [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        // Any integer destination is accepted; narrowing is checked per value in Scan.
        if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, int16_t>) {
          if (fam == Family::Int) kind_ = Kind::Int;
        } else if constexpr (std::is_same_v<T, bool>) {
          if (fam == Family::Bool) kind_ = Kind::Bool;
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Text>) {
          // A string destination takes any type in text format, but only text-family types in
          // binary. Binary integers are decoded and then printed as decimal.
          if (format == kTextFormat || fam == Family::Text) {
            kind_ = Kind::Text;
          } else if (fam == Family::Int) {
            kind_ = Kind::IntAsText;
          }
        } else {
          // The only remaining destination is Timestamptz*.
          if (fam == Family::Timestamptz) kind_ = Kind::Timestamptz;
        }
      },
      dest_);
}

errors::Error ScanPlan::Scan(const std::optional<std::string_view>& value) const {
  if (!value) {
    // NULL can go only into Text or Timestamptz, which carry a Valid flag; any other destination
    // gets an error.
    if (auto* t = std::get_if<Text*>(&dest_)) {
      **t = Text{};
      return {};
    }
    if (auto* t = std::get_if<Timestamptz*>(&dest_)) {
      **t = Timestamptz{};
      return {};
    }
    return errors::New(std::string("cannot scan NULL into ") + DestTypeName(dest_));
  }
  const std::string_view src = *value;
  switch (kind_) {
    case Kind::None:
      return errors::New("cannot scan " + TypeNameOrUnknown(oid_) + " (OID " + std::to_string(oid_) + ") in " +
                         FormatWord(format_) + " format into " + DestTypeName(dest_));
    case Kind::Int: {
      auto [v, err] = DecodeInt(oid_, format_, src);
      if (err) return err;
      if (auto* p = std::get_if<int64_t*>(&dest_)) {
        **p = v;
      } else if (auto* p32 = std::get_if<int32_t*>(&dest_)) {
        // A decoded int8 of 3000000000 fails here for an int32 destination.
        if (auto e = RangeError(v, INT32_MIN, INT32_MAX, "int32")) return e;
        **p32 = static_cast<int32_t>(v);
      } else if (auto* p16 = std::get_if<int16_t*>(&dest_)) {
        if (auto e = RangeError(v, INT16_MIN, INT16_MAX, "int16")) return e;
        **p16 = static_cast<int16_t>(v);
      }
      return {};
    }
    case Kind::Bool: {
      auto [v, err] = DecodeBool(format_, src);
      if (err) return err;
      **std::get_if<bool*>(&dest_) = v;
      return {};
    }
    case Kind::Text:
    case Kind::IntAsText: {
      std::string s;
      // Text copies the raw bytes; IntAsText decodes the binary integer and prints it in decimal.
      if (kind_ == Kind::Text) {
        s.assign(src);
      } else {
        auto [v, err] = DecodeInt(oid_, format_, src);
        if (err) return err;
        s = std::to_string(v);
      }
      if (auto* p = std::get_if<std::string*>(&dest_)) {
        **p = std::move(s);
      } else {
        **std::get_if<Text*>(&dest_) = Text{std::move(s), true};
      }
      return {};
    }
    case Kind::Timestamptz: {
      auto [v, err] = DecodeTimestamptz(format_, src);
      if (err) return err;
      **std::get_if<Timestamptz*>(&dest_) = v;
      return {};
    }
  }
  return {};
}

}  // namespace pg
