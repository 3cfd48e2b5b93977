// Protocol messages on byte fixtures, and framing of a byte stream.

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "internal/pg/net/framing.h"
#include "internal/pg/protocol/messages.h"

namespace pg {
namespace {

// Hex digits to bytes; spaces only separate fields for the reader.
std::string H(std::string_view hex) {
  // hi holds the first digit of a pending pair, or -1 when none is pending. A trailing unpaired
  // digit is dropped.
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // Only 0-9 and lowercase a-f are digits. Anything else becomes -100 and is reported through
    // ADD_FAILURE. Parsing continues after that, so the bytes built from a bad fixture mean
    // nothing.
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -100;
    if (v < 0) ADD_FAILURE() << "bad hex fixture " << hex;
    if (hi < 0) {
      hi = v;
    } else {
      // For example, "4d" gives hi 4 and v 13, so the byte is 4<<4|13 = 77.
      out += static_cast<char>(hi << 4 | v);
      hi = -1;
    }
  }
  return out;
}

// ---- Frontend ----

TEST(Encode, Fixtures) {
  // Each case pairs one encoder call with the exact bytes it must append, written as hex.
  struct Case {
    const char* name;
    std::function<void(std::string&)> encode;
    const char* hex;
  };
  // Startup and SSLRequest begin directly with a length and have no type byte. Every other message
  // starts with one type byte, and its length counts itself and the body but not that type byte.
  // For example, Query is 4 + 8 bytes of "select 1" + 1 terminator = 13.
  const Case cases[] = {
      {"Startup", [](std::string& o) { fe::Startup(o, kProtocol30, {{"user", "alice"}, {"database", "db"}}); },
       "00000020 00030000 7573657200 616c69636500 646174616261736500 646200 00"},
      {"StartupEmptyUser", [](std::string& o) { fe::Startup(o, kProtocol32, {{"user", ""}}); },
       "0000000f 00030002 7573657200 00 00"},
      {"SSLRequest", [](std::string& o) { fe::SslRequest(o); }, "00000008 04d2162f"},
      {"Query", [](std::string& o) { fe::Query(o, "select 1"); }, "51 0000000d 73656c656374203100"},
      {"Parse", [](std::string& o) { fe::Parse(o, "s1", "select $1::int", {23}); },
       "50 0000001c 733100 73656c6563742024313a3a696e7400 0001 00000017"},
      {"ParseNoTypes", [](std::string& o) { fe::Parse(o, "", "x", {}); }, "50 00000009 00 7800 0000"},
      {"DescribeStatement", [](std::string& o) { fe::Describe(o, 'S', "s1"); }, "44 00000008 53 733100"},
      {"DescribePortal", [](std::string& o) { fe::Describe(o, 'P', ""); }, "44 00000006 50 00"},
      {"Sync", [](std::string& o) { fe::Sync(o); }, "53 00000004"},
      {"Flush", [](std::string& o) { fe::Flush(o); }, "48 00000004"},
      // Three parameters: text "hi", NULL, and an empty binary value.
      {"Bind",
       [](std::string& o) { fe::Bind(o, "", "s1", {0, 1}, {std::string("hi"), std::nullopt, std::string()}, {1}); },
       "42 00000022 00 733100 0002 0000 0001 0003 00000002 6869 ffffffff 00000000 0001 0001"},
      {"BindNoFormats", [](std::string& o) { fe::Bind(o, "p", "", {}, {}, {}); }, "42 0000000d 7000 00 0000 0000 0000"},
      {"Execute", [](std::string& o) { fe::Execute(o, "", 0); }, "45 00000009 00 00000000"},
      {"ExecuteLimit", [](std::string& o) { fe::Execute(o, "p", 5); }, "45 0000000a 7000 00000005"},
      {"CloseStatement", [](std::string& o) { fe::Close(o, 'S', "s1"); }, "43 00000008 53 733100"},
      {"Terminate", [](std::string& o) { fe::Terminate(o); }, "58 00000004"},
      {"Password", [](std::string& o) { fe::Password(o, "secret"); }, "70 0000000b 73656372657400"},
      {"SASLInitialResponse", [](std::string& o) { fe::SaslInitialResponse(o, "SCRAM-SHA-256", "n,,ab"); },
       "70 0000001b 534352414d2d5348412d32353600 00000005 6e2c2c6162"},
      {"SASLResponse", [](std::string& o) { fe::SaslResponse(o, "c=biws"); }, "70 0000000a 633d62697773"},
  };
  for (const auto& c : cases) {
    // A non-empty starting string shows that each encoder appends after existing content instead
    // of replacing it.
    std::string out = "pre";  // encoders append
    c.encode(out);
    EXPECT_EQ(out, "pre" + H(c.hex)) << c.name;
  }
}

// ---- Backend ----

template <class M>
const M& As(const BackendMessage& m) {
  // The static default value gives the failing path something to return by reference. A wrong
  // alternative then records a failure, and the checks that follow compare against empty fields
  // rather than dereferencing null.
  static const M empty{};
  // get_if yields null when the variant holds a different alternative.
  auto p = std::get_if<M>(&m);
  if (!p) {
    ADD_FAILURE() << "got " << MessageName(m);
    return empty;
  }
  return *p;
}

TEST(Decode, Fixtures) {
  struct Case {
    char type;
    const char* hex;
    const char* name;
    // These are extra assertions on the decoded message. A nullptr means the case only checks that
    // decoding succeeds and gives the named type.
    std::function<void(const BackendMessage&)> check;
  };
  // The body handed to Decode excludes the type byte and the length. For 'R', the first four body
  // bytes select the authentication subtype, so one type byte yields many message names. A subtype
  // without its own message, such as 13, decodes to AuthenticationUnknown instead of failing.
  const Case cases[] = {
      {'R', "00000000", "AuthenticationOk", nullptr},
      {'R', "00000002", "AuthenticationKerberosV5", nullptr},
      {'R', "00000003", "AuthenticationCleartextPassword", nullptr},
      {'R', "00000005 01020304", "AuthenticationMD5Password",
       [](auto& m) { EXPECT_EQ(As<AuthenticationMD5Password>(m).salt, H("01020304")); }},
      {'R', "00000006", "AuthenticationSCMCredential", nullptr},
      {'R', "00000007", "AuthenticationGSS", nullptr},
      {'R', "00000008 6162", "AuthenticationGSSContinue",
       [](auto& m) { EXPECT_EQ(As<AuthenticationGSSContinue>(m).data, "ab"); }},
      {'R', "00000009", "AuthenticationSSPI", nullptr},
      {'R', "0000000a 534352414d2d5348412d3235362d504c555300 534352414d2d5348412d32353600 00", "AuthenticationSASL",
       [](auto& m) {
         // Mechanism names are null-terminated, and an extra empty name ends the list. That is why
         // the body finishes with two zero bytes.
         EXPECT_EQ(As<AuthenticationSASL>(m).mechanisms,
                   (std::vector<std::string>{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}));
       }},
      {'R', "0000000b 723d61", "AuthenticationSASLContinue",
       [](auto& m) { EXPECT_EQ(As<AuthenticationSASLContinue>(m).data, "r=a"); }},
      {'R', "0000000c 763d62", "AuthenticationSASLFinal",
       [](auto& m) { EXPECT_EQ(As<AuthenticationSASLFinal>(m).data, "v=b"); }},
      {'R', "0000000d", "AuthenticationUnknown", [](auto& m) { EXPECT_EQ(As<AuthenticationUnknown>(m).type, 13); }},
      {'K', "00003039 deadbeef", "BackendKeyData",
       [](auto& m) {
         EXPECT_EQ(As<BackendKeyData>(m).processId, 12345u);
         EXPECT_EQ(As<BackendKeyData>(m).secretKey, H("deadbeef"));
       }},
      // Protocol 3.2: a 32-byte cancel key.
      {'K', "00003039 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "BackendKeyData",
       [](auto& m) { EXPECT_EQ(As<BackendKeyData>(m).secretKey.size(), 32u); }},
      {'2', "", "BindComplete", nullptr},
      {'3', "", "CloseComplete", nullptr},
      {'C', "494e5345525420302031 00", "CommandComplete",
       [](auto& m) { EXPECT_EQ(As<CommandComplete>(m).tag, "INSERT 0 1"); }},
      {'D', "0003 00000001 31 ffffffff 00000000", "DataRow",
       [](auto& m) {
         auto& v = As<DataRow>(m).values;
         // ASSERT_EQ leaves the lambda before any indexing when the count is wrong.
         ASSERT_EQ(v.size(), 3u);
         EXPECT_EQ(v[0], "1");
         // A length of -1 marks a NULL value. It stays distinct from a zero length, which decodes
         // to an empty string.
         EXPECT_FALSE(v[1].has_value());
         EXPECT_EQ(v[2], "");
       }},
      {'D', "0000", "DataRow", [](auto& m) { EXPECT_TRUE(As<DataRow>(m).values.empty()); }},
      {'I', "", "EmptyQueryResponse", nullptr},
      {'E', "53 464154414c00 56 4641544100 43 323850303100 4d 6e6f00 00", "ErrorResponse",
       [](auto& m) {
         // Text is built from the S, M and C fields as "severity: message (SQLSTATE code)".
         ServerError e(As<ErrorResponse>(m).fields);
         EXPECT_EQ(e.Text(), "FATAL: no (SQLSTATE 28P01)");
         EXPECT_EQ(e.SeverityUnlocalized(), "FATA");
       }},
      {'N', "53 4e4f5449434500 4d 686900 00", "NoticeResponse",
       [](auto& m) { EXPECT_EQ(As<NoticeResponse>(m).fields.at('M'), "hi"); }},
      {'n', "", "NoData", nullptr},
      {'A', "00000007 636800 7061796c6f616400", "NotificationResponse",
       [](auto& m) {
         auto& n = As<NotificationResponse>(m);
         EXPECT_EQ(n.processId, 7u);
         EXPECT_EQ(n.channel, "ch");
         EXPECT_EQ(n.payload, "payload");
       }},
      {'t', "0002 00000019 00000017", "ParameterDescription",
       [](auto& m) { EXPECT_EQ(As<ParameterDescription>(m).oids, (std::vector<uint32_t>{25, 23})); }},
      {'S', "54696d655a6f6e6500 55544300", "ParameterStatus",
       [](auto& m) {
         EXPECT_EQ(As<ParameterStatus>(m).name, "TimeZone");
         EXPECT_EQ(As<ParameterStatus>(m).value, "UTC");
       }},
      {'1', "", "ParseComplete", nullptr},
      {'s', "", "PortalSuspended", nullptr},
      {'Z', "54", "ReadyForQuery", [](auto& m) { EXPECT_EQ(As<ReadyForQuery>(m).txStatus, 'T'); }},
      {'T', "0002 696400 00004000 0001 00000014 0008 ffffffff 0001  00 00000000 0000 00000019 ffff 00000000 0000",
       "RowDescription",
       [](auto& m) {
         // Each field carries a name, table OID, column number, type OID, type size, type modifier
         // and format code. A type size of -1 is a valid decoded value here, not an error.
         auto& f = As<RowDescription>(m).fields;
         ASSERT_EQ(f.size(), 2u);
         EXPECT_EQ(f[0].name, "id");
         EXPECT_EQ(f[0].tableOid, 16384u);
         EXPECT_EQ(f[0].column, 1);
         EXPECT_EQ(f[0].typeOid, 20u);
         EXPECT_EQ(f[0].typeSize, 8);
         EXPECT_EQ(f[0].typeModifier, -1);
         EXPECT_EQ(f[0].format, 1);
         EXPECT_EQ(f[1].name, "");
         EXPECT_EQ(f[1].typeSize, -1);
       }},
      // PostgreSQL 15's answer to a 3.2 startup carrying "_pq_.x": version
      // 3.0 and the option it did not recognise.
      {'v', "00030000 00000001 5f70715f2e7800", "NegotiateProtocolVersion",
       [](auto& m) {
         EXPECT_EQ(As<NegotiateProtocolVersion>(m).newestMinor, 0);
         EXPECT_EQ(As<NegotiateProtocolVersion>(m).unrecognized, std::vector<std::string>{"_pq_.x"});
       }},
      {'v', "00030002 00000000", "NegotiateProtocolVersion",
       [](auto& m) { EXPECT_EQ(As<NegotiateProtocolVersion>(m).newestMinor, 2); }},
      {'G', "00 0001 0000", "CopyInResponse", nullptr},
      {'H', "01 0000", "CopyOutResponse", nullptr},
      {'W', "00 0002 0000 0000", "CopyBothResponse", nullptr},
      {'d', "0102", "CopyData", [](auto& m) { EXPECT_EQ(As<CopyData>(m).data, H("0102")); }},
      {'c', "", "CopyDone", nullptr},
      {'V', "00000002 6f6b", "FunctionCallResponse",
       [](auto& m) { EXPECT_EQ(As<FunctionCallResponse>(m).value, "ok"); }},
      {'V', "ffffffff", "FunctionCallResponse",
       [](auto& m) { EXPECT_FALSE(As<FunctionCallResponse>(m).value.has_value()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.type) + " " + c.hex);
    // Decode returns the message and an error as a pair. ASSERT_FALSE stops this iteration, so a
    // failed decode is not checked further.
    auto [m, err] = Decode(c.type, H(c.hex));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(MessageName(m), c.name);
    if (c.check) c.check(m);
  }
}

// Each body is wrong in length, count, terminator or value. It may be truncated, carry trailing
// bytes, announce more entries than it holds, use a negative length other than -1, or give an
// unknown status or protocol major version. Decode must report every one of them as an error.
TEST(Decode, MalformedBodies) {
  const std::pair<char, const char*> cases[] = {
      {'R', ""},                                    // no subtype
      {'R', "000000"},                              // truncated subtype
      {'R', "00000000 00"},                         // AuthenticationOk with data
      {'R', "00000005 010203"},                     // short salt
      {'R', "00000005 0102030405"},                 // long salt
      {'R', "0000000a 53435241"},                   // mechanism without terminator
      {'R', "0000000a 6100"},                       // list without final terminator
      {'R', "0000000a 00 61"},                      // data after the list
      {'K', "00000001"},                            // no key
      {'K', "00000001 010203"},                     // key too short
      {'2', "00"},                                  // data in an empty message
      {'Z', ""},
      {'Z', "4949"},
      {'Z', "58"},  // unknown status
      {'C', "6f6b"},
      {'C', "6f6b00 00"},
      {'D', "00"},
      {'D', "ffff"},                          // negative count
      {'D', "7fff 00000000"},                 // count beyond the body
      {'D', "0001 00000005 6162"},            // value beyond the body
      {'D', "0001 fffffffe"},                 // length below -1
      {'D', "0001 80000000"},                 // most negative length
      {'D', "0001 00000001 61 00"},           // trailing byte
      {'D', "0000 00"},
      {'E', ""},
      {'E', "53 4552524f52"},                 // value without terminator
      {'E', "53 4552524f5200"},               // no final terminator
      {'N', "00 00"},                         // data after the terminator
      {'A', "00000001 636800"},
      {'t', "0001"},
      {'t', "0001 00000017 00"},
      {'t', "ffff 00000017"},                 // 65535 parameters announced, one present
      {'S', "6100"},
      {'S', "6100 6200 63"},
      {'T', "0001 696400"},                   // field truncated
      {'T', "8000"},                          // negative count
      {'T', "0001 00 00000000 0000 00000019 ffff 00000000 0000 00"},
      {'T', "7fff 00"},
      {'v', "00030000"},
      {'v', "00030000 ffffffff"},
      {'v', "00030000 7fffffff 6100"},
      {'v', "00030000 00000001 61"},
      {'v', "00030000 00000000 00"},
      {'v', "00000000 00000000"},             // a bare minor number: major 0
      {'v', "00020000 00000000"},             // only protocol 3 exists
      {'v', "00040000 00000000"},
      {'v', "ffff0003 00000000"},
      {'G', "00"},
      {'G', "00 ffff"},
      {'H', "00 0002 0000"},
      {'W', "00 0000 00"},
      {'V', "000000"},
      {'V', "00000003 6162"},
      {'V', "fffffffe"},
      {'V', "ffffffff 00"},
      {'c', "00"},
  };
  for (const auto& [type, hex] : cases) {
    std::string body = H(hex);
    auto [m, err] = Decode(type, body);
    // MessageName shows what a body was wrongly accepted as.
    EXPECT_TRUE(err) << type << " " << hex << " decoded as " << MessageName(m);
  }
  // This is a 4-byte process id followed by a 257-byte key. The 4-byte and 32-byte keys in the
  // fixtures decode, but this length must not.
  auto [m, err] = Decode('K', std::string(4 + 257, '\x01'));
  EXPECT_TRUE(err) << "257-byte cancel key";
}

// Lists whose entries cost more than their bytes in the body are refused
// past a bound, before anything is built for them.
TEST(Decode, ListsPastTheirBound) {
  // Builds an AuthenticationSASL body with n one-letter mechanisms. Each costs two body bytes but
  // a whole std::string once decoded.
  auto sasl = [](size_t n) {
    std::string body = H("0000000a");
    for (size_t i = 0; i < n; ++i) body += std::string("M") + '\0';
    return body + '\0';
  };
  // The count is written after the version, followed by `names` empty option names of one
  // terminator byte each. Count and names can disagree, which lets the bound be checked against
  // the announced count.
  auto npv = [](uint32_t count, size_t names) {
    std::string body = H("00030000");
    // The count is written most significant byte first, by shifting 24, 16, 8 and then 0.
    for (int s = 24; s >= 0; s -= 8) body += static_cast<char>(count >> s);
    return body + std::string(names, '\0');
  };
  {
    auto [m, err] = Decode('R', sasl(kMaxSaslMechanisms));
    ASSERT_FALSE(err) << err.Text();
    // Exactly kMaxSaslMechanisms entries are still accepted, so the bound is inclusive.
    EXPECT_EQ(As<AuthenticationSASL>(m).mechanisms.size(), kMaxSaslMechanisms);
  }
  EXPECT_EQ(Decode('R', sasl(kMaxSaslMechanisms + 1)).second.Text(),
            "malformed AuthenticationSASL message: too many mechanisms");
  // One past the bound and a million entries give the same error text.
  EXPECT_EQ(Decode('R', sasl(1000000)).second.Text(), "malformed AuthenticationSASL message: too many mechanisms");
  {
    // Here the count and the entries agree at exactly the bound, which decodes.
    auto [m, err] = Decode('v', npv(kMaxUnrecognizedOptions, kMaxUnrecognizedOptions));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(As<NegotiateProtocolVersion>(m).unrecognized.size(), kMaxUnrecognizedOptions);
  }
  const size_t past = kMaxUnrecognizedOptions + 1;
  EXPECT_EQ(Decode('v', npv(past, past)).second.Text(), "malformed NegotiateProtocolVersion message: too many options");
  // A million announced options backed by a million terminators is refused with the same text as
  // one past the bound.
  EXPECT_EQ(Decode('v', npv(1000000, 1000000)).second.Text(),
            "malformed NegotiateProtocolVersion message: too many options");
}

TEST(Decode, UnknownType) {
  auto [m, err] = Decode('x', "");
  // The type byte prints as two lowercase hex digits: 'x' is 0x78. The byte '\xff' prints as 0xff,
  // not as a sign-extended value.
  EXPECT_EQ(err.Text(), "unknown message type: 0x78");
  std::tie(m, err) = Decode('\xff', "abc");
  EXPECT_EQ(err.Text(), "unknown message type: 0xff");
}

TEST(ServerErrorTest, FieldsAndFatal) {
  // Text combines S, M and C. FATAL counts as fatal.
  ServerError e({{'S', "FATAL"}, {'C', "3D000"}, {'M', "database \"x\" does not exist"}});
  EXPECT_EQ(e.Text(), "FATAL: database \"x\" does not exist (SQLSTATE 3D000)");
  EXPECT_TRUE(e.Fatal());
  // A field that is absent reads as an empty string.
  EXPECT_EQ(e.Field('D'), "");
  // The localized severity prints; the unlocalized one decides.
  ServerError localized({{'S', "SCHWERWIEGEND"}, {'V', "fatal"}, {'C', "28P01"}, {'M', "m"}});
  EXPECT_EQ(localized.Text(), "SCHWERWIEGEND: m (SQLSTATE 28P01)");
  EXPECT_TRUE(localized.Fatal());
  // Severity matching ignores case, and PANIC counts as fatal as well as FATAL.
  EXPECT_TRUE(ServerError({{'S', "Panic"}}).Fatal());
  EXPECT_FALSE(ServerError({{'S', "ERROR"}}).Fatal());
  // When V is present it decides over S: FATAL in S with ERROR in V is not fatal.
  EXPECT_FALSE(ServerError({{'S', "FATAL"}, {'V', "ERROR"}}).Fatal());
}

// ---- Framing ----

std::string Frame(char type, std::string_view body) {
  // Writes the type byte, then a big-endian length counting its own four bytes plus the body. A
  // 300-byte body gets length 304.
  std::string out(1, type);
  uint32_t len = static_cast<uint32_t>(body.size() + 4);
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(len >> s);
  out += body;
  return out;
}

TEST(Framer, SplitFeeds) {
  const std::string stream = Frame('Z', "I") + Frame('2', "") + Frame('D', std::string(300, 'x'));
  // Feeding one, three or seven bytes at a time splits headers and bodies at many offsets. The
  // last step feeds the whole stream at once.
  for (size_t step : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
    Framer f;
    std::vector<std::pair<char, std::string>> got;
    for (size_t i = 0; i < stream.size(); i += step) {
      f.Feed(std::string_view(stream).substr(i, step));
      // Every complete frame is drained after each feed. Next returns no frame and no error while
      // more bytes are needed.
      for (;;) {
        auto [frame, err] = f.Next();
        ASSERT_FALSE(err) << err.Text();
        if (!frame) break;
        got.push_back(*frame);
      }
    }
    ASSERT_EQ(got.size(), 3u) << "step " << step;
    EXPECT_EQ(got[0], std::make_pair('Z', std::string("I")));
    EXPECT_EQ(got[1], std::make_pair('2', std::string()));
    EXPECT_EQ(got[2], std::make_pair('D', std::string(300, 'x')));
    // Once every frame has been taken, nothing stays buffered.
    EXPECT_EQ(f.Buffered(), 0u);
  }
}

TEST(Framer, BadLengths) {
  struct Case {
    std::string bytes;
    size_t limit;
    const char* want;
  };
  // Lengths below 4 cannot even cover the length field and are invalid. Larger lengths are
  // compared with the limit. The 67108865 case shows that the default kMaxMessageLength is below
  // that value, and the last case refuses 101 against a limit of 100.
  const Case cases[] = {
      {H("5a 00000003"), kMaxMessageLength, "invalid message length 3"},
      {H("5a 00000000"), kMaxMessageLength, "invalid message length 0"},
      {H("44 ffffffff"), kMaxMessageLength, "message length 4294967295 exceeds limit"},
      {H("44 04000001"), kMaxMessageLength, "message length 67108865 exceeds limit"},
      {H("44 00000065"), 100, "message length 101 exceeds limit"},
  };
  for (const auto& c : cases) {
    Framer f(c.limit);
    f.Feed(c.bytes);
    auto [frame, err] = f.Next();
    EXPECT_FALSE(frame.has_value());
    EXPECT_EQ(err.Text(), c.want);
  }
  // At the limit is fine, and a header alone allocates nothing for the body.
  Framer f(100);
  f.Feed(H("44 00000064"));
  auto [frame, err] = f.Next();
  EXPECT_FALSE(err);
  EXPECT_FALSE(frame.has_value());
  // The 5 buffered bytes are the type byte and the length, kept until the 100-byte-long frame's
  // body arrives.
  EXPECT_EQ(f.Buffered(), 5u);
}

// Frames far larger than the buffer the framer keeps, among small ones, in
// feeds of every size: each comes out whole, in order.
TEST(Framer, LargeFramesAmongSmallOnes) {
  // The 307200-byte body repeats the low byte of i * 7, so a misplaced or reordered chunk changes
  // the content.
  std::string big(300 << 10, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::string stream = Frame('Z', "I") + Frame('D', big) + Frame('C', "x") + Frame('d', big + "!") + Frame('Z', "T");
  // The step sizes mix small, odd and power-of-two values. That way the chunk edges fall inside
  // headers, inside bodies and across frame boundaries.
  for (size_t step : {size_t{5}, size_t{4093}, size_t{8192}, size_t{70000}, stream.size()}) {
    Framer f;
    std::vector<std::pair<char, std::string>> got;
    for (size_t i = 0; i < stream.size(); i += step) {
      f.Feed(std::string_view(stream).substr(i, step));
      for (;;) {
        // NextView hands back a view rather than an owned string. It is copied into a std::string
        // before Trim runs on the framer.
        auto [frame, err] = f.NextView();
        ASSERT_FALSE(err) << err.Text();
        if (!frame) break;
        got.emplace_back(frame->first, std::string(frame->second));
        f.Trim();
      }
    }
    ASSERT_EQ(got.size(), 5u) << "step " << step;
    EXPECT_EQ(got[1], std::make_pair('D', big)) << "step " << step;
    EXPECT_EQ(got[2], std::make_pair('C', std::string("x")));
    EXPECT_EQ(got[3], std::make_pair('d', big + "!")) << "step " << step;
    EXPECT_EQ(got[4], std::make_pair('Z', std::string("T")));
    EXPECT_EQ(f.Buffered(), 0u);
  }
}

// A stream that hands out scripted chunks, then an error.
class FakeStream : public Stream {
 public:
  // Each Read copies up to n bytes from the front chunk and leaves the rest for the next call. A
  // chunk is popped once it is used up.
  FakeStream(std::deque<std::string> chunks, errors::Error end) : chunks_(std::move(chunks)), end_(std::move(end)) {}
  errors::Error Write(std::string_view) override { return {}; }
  std::pair<size_t, errors::Error> Read(char* buf, size_t n) override {
    // With no chunks left, every call returns zero bytes together with the scripted end error.
    if (chunks_.empty()) return {0, end_};
    std::string& c = chunks_.front();
    size_t k = std::min(n, c.size());
    std::copy_n(c.data(), k, buf);
    c.erase(0, k);
    if (c.empty()) chunks_.pop_front();
    return {k, {}};
  }
  void SetDeadline(std::optional<Clock::time_point>) override {}
  void Close() override {}

 private:
  std::deque<std::string> chunks_;
  errors::Error end_;
};

TEST(MessageReaderTest, ReadsAcrossChunksThenEOF) {
  // The frame is 5 header bytes plus 20000 body bytes, 20005 in all.
  std::string big = Frame('d', std::string(20000, 'y'));  // longer than one read
  std::string two = Frame('Z', "I") + big;
  FakeStream s({two.substr(0, 3), two.substr(3, 9000), two.substr(9000)}, errors::Make<EofError>());
  MessageReader r(s);
  auto [m1, e1] = r.Next();
  ASSERT_FALSE(e1) << e1.Text();
  EXPECT_EQ(MessageName(m1), "ReadyForQuery");
  auto [m2, e2] = r.Next();
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(As<CopyData>(m2).data.size(), 20000u);
  auto [m3, e3] = r.Next();
  // The stream's EofError comes out of the reader as "unexpected EOF".
  EXPECT_EQ(e3.Text(), "unexpected EOF");
}

TEST(MessageReaderTest, Errors) {
  {  // EOF inside a message
    // This passes 8 of the frame's 14 bytes (1 type, 4 length, 9 body), then EOF. A cut inside a
    // body is reported the same way as EOF between frames.
    FakeStream s({Frame('C', std::string("SELECT 1\0", 9)).substr(0, 8)}, errors::Make<EofError>());
    MessageReader r(s);
    EXPECT_EQ(r.Next().second.Text(), "unexpected EOF");
  }
  {  // a time-out stays a time-out
    // Two bytes arrive, then a timeout. The reader passes the timeout through unchanged instead of
    // turning it into "unexpected EOF".
    FakeStream s({H("5a 00")}, errors::Make<errors::TimeoutError>("i/o timeout"));
    MessageReader r(s);
    auto err = r.Next().second;
    EXPECT_TRUE(errors::IsTimeout(err));
    EXPECT_EQ(err.Text(), "i/o timeout");
  }
  {  // decode and framing errors come through
    FakeStream s({Frame('x', "")}, errors::Make<EofError>());
    MessageReader r(s);
    // An unknown type byte in a complete frame surfaces as Decode's error text.
    EXPECT_EQ(r.Next().second.Text(), "unknown message type: 0x78");
  }
  {
    FakeStream s({H("44 7fffffff")}, errors::Make<EofError>());
    // The second argument sets the reader's message length limit, here 1 << 20 = 1048576. The
    // announced 2147483647 is therefore refused with the framer's wording.
    MessageReader r(s, 1 << 20);
    EXPECT_EQ(r.Next().second.Text(), "message length 2147483647 exceeds limit");
  }
}

}  // namespace
}  // namespace pg
