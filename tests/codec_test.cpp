// Codecs and row scanning on byte fixtures.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/pg/protocol/codec.h"
#include "internal/pg/row.h"
#include "internal/pg/protocol/types.h"

namespace {

using namespace std::chrono;
using pg::kBinaryFormat;
using pg::kTextFormat;

// Writes the low `bytes` bytes of v most significant first, as the wire's big-endian integers are
// laid out. For example, BE(0xfffe, 2) gives "\xff\xfe": i=1 yields 0xff and i=0 yields 0xfe.
// Higher bytes of v are dropped, so BE(uint64_t(-5), 8) is the 8-byte two's-complement form of -5.
std::string BE(uint64_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// Builds an expected instant from a UTC civil date through from_sys, so fixtures read as calendar
// times. Years may be zero or negative in astronomical numbering, and us defaults to 0.
pg::ServerClock::time_point At(int y, unsigned m, unsigned d, int hh, int mm, int ss, int us = 0) {
  return pg::ServerClock::from_sys(sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) +
                                   microseconds(us));
}

// The ends of the server's range: 4714-11-24 00:00:00 BC and
// 294276-12-31 23:59:59.999999, both UTC, in microseconds since 2000.
constexpr int64_t kFirstMicros = -211813488000000000;
constexpr int64_t kLastMicros = 9223371331199999999;
pg::ServerClock::time_point Micros(int64_t v) { return pg::ServerClock::time_point(microseconds(v)); }

TEST(Codec, TypeAndDestinationNames) {
  EXPECT_STREQ(pg::TypeName(pg::oid::Int8), "int8");
  EXPECT_STREQ(pg::TypeName(pg::oid::Timestamptz), "timestamptz");
  EXPECT_STREQ(pg::TypeName(pg::oid::Varchar), "varchar");
  // TypeName yields nullptr for an OID it has no name for, and TypeNameOrUnknown replaces that
  // with a fixed fallback string.
  EXPECT_EQ(pg::TypeName(600), nullptr);  // point
  EXPECT_EQ(pg::TypeNameOrUnknown(600), "unknown type");

  int64_t i64;
  int32_t i32;
  int16_t i16;
  bool b;
  std::string s;
  pg::Text t;
  pg::Timestamptz ts;
  // Destination names are written in a Go-like pointer style and come from the pointer's static
  // type alone, so the uninitialised variables are never read.
  EXPECT_STREQ(pg::DestTypeName(&i64), "*int64");
  EXPECT_STREQ(pg::DestTypeName(&i32), "*int32");
  EXPECT_STREQ(pg::DestTypeName(&i16), "*int16");
  EXPECT_STREQ(pg::DestTypeName(&b), "*bool");
  EXPECT_STREQ(pg::DestTypeName(&s), "*string");
  EXPECT_STREQ(pg::DestTypeName(&t), "*pg.Text");
  EXPECT_STREQ(pg::DestTypeName(&ts), "*pg.Timestamptz");
}

TEST(Codec, Formats) {
  // These five fixed-width types are requested in binary.
  for (uint32_t o : {pg::oid::Bool, pg::oid::Int2, pg::oid::Int4, pg::oid::Int8, pg::oid::Timestamptz}) {
    EXPECT_EQ(pg::ResultFormat(o), kBinaryFormat) << o;
  }
  // Every other type is requested and sent as text, including OIDs with no name such as 600.
  for (uint32_t o : {pg::oid::Text, pg::oid::Varchar, pg::oid::Bpchar, pg::oid::Name, 600u, 1700u}) {
    EXPECT_EQ(pg::ResultFormat(o), kTextFormat) << o;
    EXPECT_EQ(pg::PreferredParamFormat(o), kTextFormat) << o;
  }
}

TEST(Codec, Integers) {
  struct Case {
    uint32_t oid;
    int16_t format;
    std::string src;
    int64_t want;
    std::string err;
  };
  // Each case is either a value or an exact error message. Binary input must have the type's exact
  // width, which is why 4 bytes for int8 fails. Oid is unsigned, so 0xffffffff stays positive.
  // Text input is range-checked and rejects trailing junk and the empty string.
  const Case cases[] = {
      {pg::oid::Int2, kBinaryFormat, BE(0xfffe, 2), -2, ""},
      {pg::oid::Int4, kBinaryFormat, BE(0x80000000, 4), INT32_MIN, ""},
      {pg::oid::Int8, kBinaryFormat, BE(0x0102030405060708, 8), 0x0102030405060708, ""},
      {pg::oid::Oid, kBinaryFormat, BE(0xffffffff, 4), 4294967295LL, ""},
      {pg::oid::Int8, kBinaryFormat, BE(1, 4), 0, "invalid length for int8: 4"},
      {pg::oid::Int8, kTextFormat, "-9223372036854775808", INT64_MIN, ""},
      {pg::oid::Int4, kTextFormat, "42", 42, ""},
      {pg::oid::Int8, kTextFormat, "9223372036854775808", 0, "\"9223372036854775808\" is out of range for int8"},
      {pg::oid::Int8, kTextFormat, "12a", 0, "invalid int8 text \"12a\""},
      {pg::oid::Int8, kTextFormat, "", 0, "invalid int8 text \"\""},
  };
  for (const auto& c : cases) {
    // DecodeInt returns the value paired with an error, and the error's Text is empty on success.
    // The value is compared only when no error is expected.
    auto [v, err] = pg::DecodeInt(c.oid, c.format, c.src);
    EXPECT_EQ(err.Text(), c.err) << c.src;
    if (c.err.empty()) {
      EXPECT_EQ(v, c.want) << c.src;
    }
  }
}

TEST(Codec, Booleans) {
  // Binary bool accepts only the single bytes 0 and 1. Any other byte, or a length other than one,
  // is an error whose message names the value or the length.
  EXPECT_TRUE(pg::DecodeBool(kBinaryFormat, std::string(1, '\1')).first);
  EXPECT_FALSE(pg::DecodeBool(kBinaryFormat, std::string(1, '\0')).first);
  EXPECT_EQ(pg::DecodeBool(kBinaryFormat, std::string(1, '\2')).second.Text(), "invalid bool value 2");
  EXPECT_EQ(pg::DecodeBool(kBinaryFormat, "").second.Text(), "invalid length for bool: 0");
  EXPECT_TRUE(pg::DecodeBool(kTextFormat, "t").first);
  EXPECT_FALSE(pg::DecodeBool(kTextFormat, "f").first);
  // Only the server's "t" and "f" are accepted in text, so "yes" yields a truthy error.
  EXPECT_TRUE(pg::DecodeBool(kTextFormat, "yes").second);
}

TEST(Codec, TimestamptzBinary) {
  // BE(0, 8) is zero microseconds from the wire epoch, which must come back as a finite, valid
  // 2000-01-01 00:00:00.
  auto [epoch, err] = pg::DecodeTimestamptz(kBinaryFormat, BE(0, 8));
  ASSERT_FALSE(err);
  EXPECT_TRUE(epoch.Valid);
  EXPECT_EQ(epoch.InfinityModifier, pg::Finite);
  EXPECT_EQ(epoch.Time, At(2000, 1, 1, 0, 0, 0));

  // All 8 bytes set is -1 microsecond, one tick before the epoch.
  EXPECT_EQ(pg::DecodeTimestamptz(kBinaryFormat, BE(uint64_t(-1), 8)).first.Time, At(1999, 12, 31, 23, 59, 59, 999999));

  // INT64_MAX and INT64_MIN are taken as the infinity markers rather than as instants.
  auto inf = pg::DecodeTimestamptz(kBinaryFormat, BE(INT64_MAX, 8)).first;
  EXPECT_TRUE(inf.Valid);
  EXPECT_EQ(inf.InfinityModifier, pg::Infinity);
  auto ninf = pg::DecodeTimestamptz(kBinaryFormat, BE(uint64_t(INT64_MIN), 8)).first;
  EXPECT_TRUE(ninf.Valid);
  EXPECT_EQ(ninf.InfinityModifier, pg::NegativeInfinity);

  EXPECT_EQ(pg::DecodeTimestamptz(kBinaryFormat, BE(0, 4)).second.Text(), "invalid length for timestamptz: 4");
  // Every finite value is an instant, the server's last one included.
  for (int64_t v : {kFirstMicros, kLastMicros, INT64_MAX - 1, INT64_MIN + 1}) {
    // The range ends and the values one step inside each infinity marker must all decode as finite
    // instants equal to the raw count.
    auto [t, terr] = pg::DecodeTimestamptz(kBinaryFormat, BE(static_cast<uint64_t>(v), 8));
    ASSERT_FALSE(terr) << v << ": " << terr.Text();
    EXPECT_EQ(t, (pg::Timestamptz{Micros(v), pg::Finite, true})) << v;
  }
}

TEST(Codec, TimestamptzText) {
  struct Case {
    std::string src;
    pg::ServerClock::time_point want;
  };
  // Offsets are subtracted to reach UTC. Worked example: 03:04:05.5 at +05:30 is 21:34:05.5 on the
  // previous day, and 12:00:00 at +00:53:28 is 11:06:32. Years past 9999 and BC years are read
  // too, and the last instant written at +05:30 crosses into year 294277.
  const Case cases[] = {
      {"2026-01-02 03:04:05.123456+01", At(2026, 1, 2, 2, 4, 5, 123456)},
      {"2026-01-02 03:04:05.5+05:30", At(2026, 1, 1, 21, 34, 5, 500000)},
      {"2026-01-02 03:04:05-08", At(2026, 1, 2, 11, 4, 5)},
      {"1883-11-18 12:00:00+00:53:28", At(1883, 11, 18, 11, 6, 32)},
      {"2024-02-29 23:59:59.999999+00", At(2024, 2, 29, 23, 59, 59, 999999)},
      {"10000-01-01 00:00:00+00", At(10000, 1, 1, 0, 0, 0)},
      // 44 BC is astronomical year -43.
      {"0044-03-15 12:00:00+00 BC", At(-43, 3, 15, 12, 0, 0)},
      // The ends of the server's range, in UTC and in zones east of it.
      {"294276-12-31 23:59:59.999999+00", Micros(kLastMicros)},
      {"294277-01-01 05:29:59.999999+05:30", Micros(kLastMicros)},
      {"4714-11-24 00:00:00+00 BC", Micros(kFirstMicros)},
      {"4714-11-24 05:53:28+05:53:28 BC", Micros(kFirstMicros)},
  };
  for (const auto& c : cases) {
    auto [t, err] = pg::DecodeTimestamptz(kTextFormat, c.src);
    // ASSERT stops at the first failing case, so later cases never run against a broken decoder.
    ASSERT_FALSE(err) << c.src << ": " << err.Text();
    EXPECT_TRUE(t.Valid);
    EXPECT_EQ(t.InfinityModifier, pg::Finite) << c.src;
    EXPECT_EQ(t.Time, c.want) << c.src;
  }
  EXPECT_EQ(pg::DecodeTimestamptz(kTextFormat, "infinity").first.InfinityModifier, pg::Infinity);
  EXPECT_EQ(pg::DecodeTimestamptz(kTextFormat, "-infinity").first.InfinityModifier, pg::NegativeInfinity);
  // Each of these is rejected: a day that does not exist, a missing zone, a missing time, words
  // other than the infinity forms, an empty string, seven fractional digits, and year 0 BC. The
  // message quotes the input through errors::Quote.
  for (const char* bad : {"2026-02-30 00:00:00+00", "2026-01-02 03:04:05", "2026-01-02", "now", "",
                          "2026-01-02 03:04:05.1234567+00", "0000-01-01 00:00:00+00 BC"}) {
    EXPECT_EQ(pg::DecodeTimestamptz(kTextFormat, bad).second.Text(), "invalid timestamptz text " + errors::Quote(bad));
  }
}

TEST(Codec, TimestamptzFormatRoundTrips) {
  // Formatting and then parsing must give back the same finite value. The cases include a
  // fraction, the epoch, a BC instant, and one microsecond past a whole second.
  for (auto t : {At(2026, 1, 2, 3, 4, 5, 120000), At(2000, 1, 1, 0, 0, 0), At(-43, 3, 15, 12, 0, 0),
                 At(1969, 12, 31, 23, 59, 59, 1)}) {
    pg::Timestamptz v{t, pg::Finite, true};
    const std::string text = pg::FormatTimestamptz(v);
    auto [back, err] = pg::DecodeTimestamptz(kTextFormat, text);
    ASSERT_FALSE(err) << text;
    EXPECT_EQ(back, v) << text;
  }
  // Output is always in UTC with "+00", and trailing zeros of the fraction are trimmed, so 120000
  // microseconds prints as ".12".
  EXPECT_EQ(pg::FormatTimestamptz({At(2026, 1, 2, 3, 4, 5, 120000), pg::Finite, true}), "2026-01-02 03:04:05.12+00");
  // Astronomical year -43 prints as "0044 ... BC", the same form the text decoder reads.
  EXPECT_EQ(pg::FormatTimestamptz({At(-43, 3, 15, 12, 0, 0), pg::Finite, true}), "0044-03-15 12:00:00+00 BC");
  EXPECT_EQ(pg::FormatTimestamptz({Micros(kLastMicros), pg::Finite, true}), "294276-12-31 23:59:59.999999+00");
  EXPECT_EQ(pg::FormatTimestamptz({Micros(kFirstMicros), pg::Finite, true}), "4714-11-24 00:00:00+00 BC");
  // An infinite value prints only its keyword, and the time point is not used.
  EXPECT_EQ(pg::FormatTimestamptz({{}, pg::NegativeInfinity, true}), "-infinity");
}

TEST(Codec, ScanPlans) {
  // A disengaged optional stands for a SQL NULL column value.
  const std::optional<std::string_view> null;
  int64_t i64 = 7;
  // Plain scalar and std::string destinations reject NULL and keep their old contents, as i64 and
  // s show afterwards.
  EXPECT_EQ(pg::ScanPlan(pg::oid::Int8, kBinaryFormat, &i64).Scan(null).Text(), "cannot scan NULL into *int64");
  EXPECT_EQ(i64, 7);
  bool b = true;
  EXPECT_EQ(pg::ScanPlan(pg::oid::Bool, kBinaryFormat, &b).Scan(null).Text(), "cannot scan NULL into *bool");
  std::string s = "keep";
  EXPECT_EQ(pg::ScanPlan(pg::oid::Text, kTextFormat, &s).Scan(null).Text(), "cannot scan NULL into *string");
  EXPECT_EQ(s, "keep");

  // Nullable wrappers instead accept NULL and are reset to their default, which is an invalid,
  // empty value.
  pg::Text t{"x", true};
  EXPECT_FALSE(pg::ScanPlan(pg::oid::Text, kTextFormat, &t).Scan(null));
  EXPECT_EQ(t, pg::Text{});
  pg::Timestamptz ts{At(2020, 1, 1, 0, 0, 0), pg::Infinity, true};
  EXPECT_FALSE(pg::ScanPlan(pg::oid::Timestamptz, kBinaryFormat, &ts).Scan(null));
  EXPECT_EQ(ts, pg::Timestamptz{});

  // Types a destination cannot take.
  EXPECT_EQ(pg::ScanPlan(pg::oid::Text, kTextFormat, &i64).Scan("12").Text(),
            "cannot scan text (OID 25) in text format into *int64");
  // When both the type and the destination are unknown to each other, the message falls back to
  // "unknown type" and still gives the OID and format.
  EXPECT_EQ(pg::ScanPlan(600, kBinaryFormat, &b).Scan("x").Text(),
            "cannot scan unknown type (OID 600) in binary format into *bool");
  EXPECT_EQ(pg::ScanPlan(pg::oid::Bool, kBinaryFormat, &s).Scan("\1").Text(),
            "cannot scan bool (OID 16) in binary format into *string");
  EXPECT_EQ(pg::ScanPlan(pg::oid::Int8, kBinaryFormat, &ts).Scan(BE(1, 8)).Text(),
            "cannot scan int8 (OID 20) in binary format into *pg.Timestamptz");

  // Text destinations take any value in text format, unchanged.
  const std::string bytes("a'b\\c\xc3\xa9", 7);
  // A std::string or pg::Text destination copies the bytes as given, including quotes, backslashes
  // and non-ASCII bytes. This holds for any type in text format and for varchar even when it is
  // marked binary.
  EXPECT_FALSE(pg::ScanPlan(600, kTextFormat, &s).Scan(bytes));
  EXPECT_EQ(s, bytes);
  EXPECT_FALSE(pg::ScanPlan(pg::oid::Varchar, kBinaryFormat, &t).Scan(bytes));
  EXPECT_EQ(t, (pg::Text{bytes, true}));
  // Binary int8 into a std::string is decoded first and then printed in decimal.
  EXPECT_FALSE(pg::ScanPlan(pg::oid::Int8, kBinaryFormat, &s).Scan(BE(uint64_t(-5), 8)));
  EXPECT_EQ(s, "-5");

  // Narrow integer destinations check the range.
  int32_t i32 = 0;
  int16_t i16 = 0;
  // 2^31 overflows int32 by one, and -32769 is one below the int16 minimum. Each reports the value
  // and the bound.
  EXPECT_EQ(pg::ScanPlan(pg::oid::Int8, kBinaryFormat, &i32).Scan(BE(1ull << 31, 8)).Text(),
            "2147483648 is greater than maximum value for int32");
  EXPECT_EQ(pg::ScanPlan(pg::oid::Int4, kTextFormat, &i16).Scan("-32769").Text(),
            "-32769 is less than minimum value for int16");
  // Widening always fits: the int2 bytes 0x8000 become -32768 in an int64.
  EXPECT_FALSE(pg::ScanPlan(pg::oid::Int2, kBinaryFormat, &i64).Scan(BE(0x8000, 2)));
  EXPECT_EQ(i64, -32768);
  EXPECT_FALSE(pg::ScanPlan(pg::oid::Bool, kTextFormat, &b).Scan("f"));
  EXPECT_FALSE(b);
}

TEST(Codec, EncodeParams) {
  struct Case {
    pg::Arg arg;
    uint32_t oid;
    int16_t format;
    std::optional<std::string> value;
    std::string err;
  };
  // Each case gives the format EncodeParam must choose and the bytes it must produce, where
  // nullopt is a NULL parameter. In error cases, only the message is checked.
  const Case cases[] = {
      // A std::string always goes as text, unchanged.
      {std::string("12"), pg::oid::Int8, kTextFormat, "12", ""},
      {std::string("a'b"), pg::oid::Text, kTextFormat, "a'b", ""},
      {pg::Text{"Ann", true}, pg::oid::Text, kTextFormat, "Ann", ""},
      {pg::Text{"Ann", false}, pg::oid::Text, kTextFormat, std::nullopt, ""},
      // Binary cannot take a text: the other format can.
      {pg::Text{"12", true}, pg::oid::Int8, kTextFormat, "12", ""},
      {nullptr, pg::oid::Int8, kBinaryFormat, std::nullopt, ""},
      {int64_t{-2}, pg::oid::Int8, kBinaryFormat, BE(uint64_t(-2), 8), ""},
      {int32_t{7}, pg::oid::Int2, kBinaryFormat, BE(7, 2), ""},
      {true, pg::oid::Bool, kBinaryFormat, std::string(1, '\1'), ""},
      {int64_t{5}, pg::oid::Text, kTextFormat, "5", ""},
      {int64_t{5}, 1700, kTextFormat, "5", ""},
      {1.5, pg::oid::Float8, kBinaryFormat, BE(0x3ff8000000000000, 8), ""},
      {pg::Timestamptz{At(2000, 1, 1, 0, 0, 1), pg::Finite, true}, pg::oid::Timestamptz, kBinaryFormat,
       BE(1000000, 8), ""},
      {pg::Timestamptz{{}, pg::Infinity, true}, pg::oid::Timestamptz, kBinaryFormat, BE(INT64_MAX, 8), ""},
      {pg::Timestamptz{Micros(kLastMicros), pg::Finite, true}, pg::oid::Timestamptz, kBinaryFormat,
       BE(kLastMicros, 8), ""},
      {pg::Timestamptz{Micros(kFirstMicros), pg::Finite, true}, pg::oid::Timestamptz, kBinaryFormat,
       BE(static_cast<uint64_t>(kFirstMicros), 8), ""},
      {int64_t{5000000000}, pg::oid::Int4, kBinaryFormat, std::nullopt,
       "5000000000 is greater than maximum value for int4"},
      {2.5, pg::oid::Int8, kBinaryFormat, std::nullopt, "cannot encode double into binary format for int8 (OID 20)"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Both outputs start with junk, so the test proves EncodeParam overwrites them on success.
    int16_t format = -1;
    std::optional<std::string> value = "junk";
    // The column OID steers the encoding. An int32 against int2 becomes 2 bytes, and an int64
    // against text becomes decimal text. A finite timestamp becomes microseconds since 2000, so
    // 00:00:01 is 1000000. An int64 that does not fit int4 fails, as does a double that is not
    // whole for a binary int8.
    errors::Error err = pg::EncodeParam(c.arg, c.oid, format, value);
    EXPECT_EQ(err.Text(), c.err) << "case " << i;
    if (!c.err.empty()) continue;
    EXPECT_EQ(format, c.format) << "case " << i;
    EXPECT_EQ(value, c.value) << "case " << i;
  }
}

TEST(Codec, Literals) {
  struct Case {
    pg::Arg arg;
    std::string want;
  };
  // Strings are single-quoted with each quote doubled, and backslashes are left as they are.
  // Invalid Text and nullptr both become the bare keyword null. NaN and timestamps are quoted, and
  // timestamps use the same form as FormatTimestamptz.
  const Case cases[] = {
      {std::string("O'Reilly"), "'O''Reilly'"},
      {std::string("back\\slash ''"), "'back\\slash '''''"},
      {pg::Text{"x", true}, "'x'"},
      {pg::Text{"x", false}, "null"},
      {nullptr, "null"},
      {int64_t{-5}, "-5"},
      {int16_t{3}, "3"},
      {true, "true"},
      {1.25, "1.25"},
      {std::numeric_limits<double>::quiet_NaN(), "'NaN'"},
      {pg::Timestamptz{At(2026, 1, 2, 3, 4, 5), pg::Finite, true}, "'2026-01-02 03:04:05+00'"},
      {pg::Timestamptz{{}, pg::Infinity, true}, "'infinity'"},
  };
  for (const auto& c : cases) {
    std::string out;
    // AppendLiteral appends to out and returns an error, which must be falsy for every case here.
    EXPECT_FALSE(pg::AppendLiteral(out, c.arg));
    EXPECT_EQ(out, c.want);
  }
}

// ---- Row ----

pg::QueryResult OneRow(std::vector<pg::FieldDescription> fields, std::vector<std::optional<std::string>> values) {
  // Builds a result that holds exactly one row, with the given field descriptions and raw column
  // values.
  pg::QueryResult r;
  r.fields = std::move(fields);
  r.hasRow = true;
  r.values = std::move(values);
  return r;
}

pg::FieldDescription Field(std::string name, uint32_t oid, int16_t format) {
  pg::FieldDescription f;
  f.name = std::move(name);
  f.typeOid = oid;
  f.format = format;
  return f;
}

TEST(Row, ReleasesOnceOnEveryPath) {
  int released = 0;
  auto release = [&released] { ++released; };
  {
    pg::Row row(OneRow({Field("n", pg::oid::Int8, kBinaryFormat)}, {BE(3, 8)}), release);
    int64_t n = 0;
    EXPECT_FALSE(row.Scan({&n}));
    EXPECT_EQ(n, 3);
    EXPECT_EQ(released, 1);
  }
  EXPECT_EQ(released, 1);
  {
    pg::Row row(pg::QueryResult{}, release);
    // A moved-from Row owns nothing, so constructing, assigning and destroying three objects still
    // releases exactly once.
    pg::Row moved(std::move(row));
    pg::Row assigned;
    assigned = std::move(moved);
  }
  EXPECT_EQ(released, 2);  // never scanned: released by the destructor
  {
    pg::QueryResult r;
    // An error that came before any row is returned as it is by Scan, and the Row is still
    // released.
    r.errBeforeRow = errors::New("boom");
    pg::Row row(std::move(r), release);
    int64_t n;
    EXPECT_EQ(row.Scan({&n}).Text(), "boom");
    EXPECT_EQ(released, 3);
  }
  EXPECT_EQ(released, 3);
}

TEST(Row, ErrorsInOrder) {
  int64_t n = 1;
  std::string s;
  // No row: the error after it, else "no rows in result set".
  EXPECT_EQ(pg::Row(pg::QueryResult{}, nullptr).Scan({&n}).Text(), "no rows in result set");
  {
    pg::QueryResult r;
    r.errAfterRow = errors::New("late");
    // When there is no row, an error that came after it takes the place of the no-rows message.
    EXPECT_EQ(pg::Row(std::move(r), nullptr).Scan({&n}).Text(), "late");
  }
  const auto fields = std::vector<pg::FieldDescription>{Field("a", pg::oid::Int8, kBinaryFormat),
                                                        Field("?column?", pg::oid::Int8, kBinaryFormat)};
  // With two fields, two values and one destination, the destination count is what is reported.
  EXPECT_EQ(pg::Row(OneRow(fields, {BE(1, 8), BE(2, 8)}), nullptr).Scan({&n}).Text(),
            "number of field descriptions must equal number of destinations, got 2 and 1");
  // With two fields, one value and two destinations, the value count is what is reported.
  EXPECT_EQ(pg::Row(OneRow(fields, {BE(1, 8)}), nullptr).Scan({&n, &n}).Text(),
            "number of field descriptions must equal number of values, got 2 and 1");

  // Stores in order up to the first failure; "?column?" is not named.
  int64_t a = 0, b = 9;
  // Column 0 is stored before column 1 fails, and b keeps its 9. The message leaves out the column
  // name because "?column?" is the server's placeholder rather than a real name.
  errors::Error err = pg::Row(OneRow(fields, {BE(5, 8), std::nullopt}), nullptr).Scan({&a, &b});
  EXPECT_EQ(err.Text(), "can't scan into dest[1]: cannot scan NULL into *int64");
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 9);
  a = 0;
  err = pg::Row(OneRow(fields, {std::nullopt, BE(6, 8)}), nullptr).Scan({&a, &b});
  // The failure at column 0 stops the scan, and this time the real column name is part of the
  // message.
  EXPECT_EQ(err.Text(), "can't scan into dest[0] (col: a): cannot scan NULL into *int64");
  EXPECT_EQ(b, 9);  // after the failing column: left as it was

  // A stored row still reports the error that came after it.
  pg::QueryResult r = OneRow({Field("a", pg::oid::Text, kTextFormat)}, {"v"});
  r.errAfterRow = errors::New("ERROR: deferred (SQLSTATE 23505)");
  // The value is still stored, but the error that came after the row wins over success.
  EXPECT_EQ(pg::Row(std::move(r), nullptr).Scan({&s}).Text(), "ERROR: deferred (SQLSTATE 23505)");
  EXPECT_EQ(s, "v");
}

TEST(Row, ScanFailureHookRunsBeforeRelease) {
  std::vector<std::string> order;
  pg::QueryResult r = OneRow({Field("a", pg::oid::Int8, kBinaryFormat)}, {std::nullopt});
  r.onScanFailure = [&order] { order.push_back("invalidate"); };
  int64_t n;
  // A failure found while scanning runs the result's onScanFailure hook, and then release, in that
  // order. The truthy return is the NULL-into-int64 error.
  EXPECT_TRUE(pg::Row(std::move(r), [&order] { order.push_back("release"); }).Scan({&n}));
  EXPECT_EQ(order, (std::vector<std::string>{"invalidate", "release"}));

  // Not on success, nor on errors the connection already saw.
  order.clear();
  // Reuses r after the move, so every field it needs is set again here.
  r = OneRow({Field("a", pg::oid::Int8, kBinaryFormat)}, {BE(1, 8)});
  r.errAfterRow = errors::New("late");
  r.onScanFailure = [&order] { order.push_back("invalidate"); };
  // The value scans without error, and the late error is returned, but the hook stays silent. Only
  // release is recorded.
  EXPECT_TRUE(pg::Row(std::move(r), [&order] { order.push_back("release"); }).Scan({&n}));
  EXPECT_EQ(order, (std::vector<std::string>{"release"}));
}

}  // namespace
