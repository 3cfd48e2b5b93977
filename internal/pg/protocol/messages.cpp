/*
 * Appends frontend protocol messages to an output string and decodes backend message bodies into
 * typed messages held in a BackendMessage variant. Each builder opens a message with BeginMessage,
 * writes its fields with the wire helpers, and hands the returned position to EndMessage to finish
 * it. Decode picks a per-type decoder by the type byte. Each decoder reads with a wire::Reader,
 * checks counts against the bytes left before reserving space, and rejects trailing bytes with a
 * "malformed X message: ..." error. MessageName and ServerError turn decoded messages into names
 * and readable error text.
 */
#include "internal/pg/protocol/messages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "internal/pg/protocol/wire_buf.h"

namespace pg {

// ---- Frontend ----
namespace fe {

using wire::BeginMessage;
using wire::EndMessage;
using wire::PutCString;
using wire::PutInt16;
using wire::PutInt32;
using wire::PutUint16;
using wire::PutUint32;

// Type 0 is passed to BeginMessage for the startup packet. The body is the protocol number
// followed by each name and value as consecutive NUL-terminated strings.
void Startup(std::string& out, int32_t protocol, const std::vector<std::pair<std::string, std::string>>& params) {
  size_t at = BeginMessage(out, 0);
  PutInt32(out, protocol);
  for (const auto& [name, value] : params) {
    PutCString(out, name);
    PutCString(out, value);
  }
  // One extra zero byte ends the parameter list. With no params the body is only the protocol
  // number and this byte.
  out += '\0';
  EndMessage(out, at);
}

// Written without BeginMessage: the length 8 counts the length field and the request code, and no
// type byte comes before them.
void SslRequest(std::string& out) {
  PutInt32(out, 8);
  PutInt32(out, kSslRequestCode);
}

// Sent as a 'p' message whose body is the password as one NUL-terminated string.
void Password(std::string& out, std::string_view password) {
  size_t at = BeginMessage(out, 'p');
  PutCString(out, password);
  EndMessage(out, at);
}

// Shares the 'p' type with Password. The mechanism name is NUL-terminated, then the data follows
// with an explicit Int32 length, so empty data is sent as length 0.
void SaslInitialResponse(std::string& out, std::string_view mechanism, std::string_view data) {
  size_t at = BeginMessage(out, 'p');
  PutCString(out, mechanism);
  PutInt32(out, static_cast<int32_t>(data.size()));
  out += data;
  EndMessage(out, at);
}

// The data has no length prefix of its own; the message length alone tells the server how many
// bytes follow.
void SaslResponse(std::string& out, std::string_view data) {
  size_t at = BeginMessage(out, 'p');
  out += data;
  EndMessage(out, at);
}

void Query(std::string& out, std::string_view sql) {
  size_t at = BeginMessage(out, 'Q');
  PutCString(out, sql);
  EndMessage(out, at);
}

// Writes the statement name and SQL as C strings, then the parameter count and one OID per
// parameter.
void Parse(std::string& out, std::string_view name, std::string_view sql, const std::vector<uint32_t>& paramOids) {
  size_t at = BeginMessage(out, 'P');
  PutCString(out, name);
  PutCString(out, sql);
  // The server reads the counts of Parse and Bind as unsigned 16-bit values.
  PutUint16(out, static_cast<uint16_t>(paramOids.size()));
  for (uint32_t oid : paramOids) PutUint32(out, oid);
  EndMessage(out, at);
}

// Writes, in order, the portal and statement names, the parameter format codes, the parameter
// values with their lengths, and the result format codes. Each group is preceded by its own 16-bit
// count.
void Bind(std::string& out, std::string_view portal, std::string_view statement,
          const std::vector<int16_t>& paramFormats, const std::vector<std::optional<std::string>>& params,
          const std::vector<int16_t>& resultFormats) {
  size_t at = BeginMessage(out, 'B');
  PutCString(out, portal);
  PutCString(out, statement);
  PutUint16(out, static_cast<uint16_t>(paramFormats.size()));
  for (int16_t f : paramFormats) PutInt16(out, f);
  PutUint16(out, static_cast<uint16_t>(params.size()));
  for (const auto& p : params) {
    // A NULL parameter is written as length -1 with no bytes. An empty string writes length 0, so
    // the two stay distinct.
    if (!p) {
      PutInt32(out, -1);
      continue;
    }
    PutInt32(out, static_cast<int32_t>(p->size()));
    out += *p;
  }
  PutUint16(out, static_cast<uint16_t>(resultFormats.size()));
  for (int16_t f : resultFormats) PutInt16(out, f);
  EndMessage(out, at);
}

// The kind byte goes before the name, as in the protocol: 'S' for a prepared statement, 'P' for a
// portal.
void Describe(std::string& out, char kind, std::string_view name) {
  size_t at = BeginMessage(out, 'D');
  out += kind;
  PutCString(out, name);
  EndMessage(out, at);
}

// In the protocol a maxRows of 0 asks for all rows; a positive value can end the execution with
// PortalSuspended.
void Execute(std::string& out, std::string_view portal, int32_t maxRows) {
  size_t at = BeginMessage(out, 'E');
  PutCString(out, portal);
  PutInt32(out, maxRows);
  EndMessage(out, at);
}

void Close(std::string& out, char kind, std::string_view name) {
  size_t at = BeginMessage(out, 'C');
  out += kind;
  PutCString(out, name);
  EndMessage(out, at);
}

namespace {
// Builds a message that has a type byte and no body; Sync, Flush and Terminate all use it.
void Empty(std::string& out, char type) { EndMessage(out, BeginMessage(out, type)); }
}  // namespace

void Sync(std::string& out) { Empty(out, 'S'); }
void Flush(std::string& out) { Empty(out, 'H'); }
void Terminate(std::string& out) { Empty(out, 'X'); }

}  // namespace fe

// ---- Backend ----
namespace {

using Result = std::pair<BackendMessage, errors::Error>;

// Builds the error text "malformed <name> message: <what>", for example "malformed DataRow
// message: truncated", and pairs it with a default-constructed message.
Result Malformed(std::string_view name, std::string_view what) {
  std::string text = "malformed ";
  text += name;
  text += " message: ";
  text += what;
  return {BackendMessage{}, errors::New(std::move(text))};
}

// A decoded message; moved, never copied, into the result.
Result Ok(BackendMessage m) { return Result(std::move(m), errors::Error()); }

// Used for the message types whose body must be empty; even one byte of body is an error.
template <class M>
Result EmptyBody(std::string_view name, std::string_view body) {
  if (!body.empty()) return Malformed(name, "unexpected data in body");
  return {M{}, {}};
}

// The first Int32 selects the authentication subtype. Types 8, 11 and 12 keep all remaining bytes
// as opaque data. Unrecognised types yield AuthenticationUnknown carrying the code rather than an
// error.
Result DecodeAuthentication(std::string_view body) {
  wire::Reader r(body);
  int32_t type;
  if (!r.Int32(type)) return Malformed("Authentication", "truncated");
  // Used by the subtypes that carry no payload: their body must end right after the type code.
  auto noData = [&](auto msg, const char* name) -> Result {
    if (!r.AtEnd()) return Malformed(name, "unexpected data in body");
    return {msg, {}};
  };
  switch (type) {
    case 0: return noData(AuthenticationOk{}, "AuthenticationOk");
    case 2: return noData(AuthenticationKerberosV5{}, "AuthenticationKerberosV5");
    case 3: return noData(AuthenticationCleartextPassword{}, "AuthenticationCleartextPassword");
    case 5: {
      std::string_view salt;
      // The MD5 salt is exactly 4 bytes; anything shorter or longer is rejected.
      if (!r.Bytes(4, salt)) return Malformed("AuthenticationMD5Password", "truncated salt");
      if (!r.AtEnd()) return Malformed("AuthenticationMD5Password", "unexpected data in body");
      return {AuthenticationMD5Password{std::string(salt)}, {}};
    }
    case 6: return noData(AuthenticationSCMCredential{}, "AuthenticationSCMCredential");
    case 7: return noData(AuthenticationGSS{}, "AuthenticationGSS");
    case 8: return Ok(AuthenticationGSSContinue{std::string(r.Rest())});
    case 9: return noData(AuthenticationSSPI{}, "AuthenticationSSPI");
    case 10: {
      // Each name ends in a NUL, and so does the list.
      const std::string_view rest = body.substr(4);
      if (static_cast<size_t>(std::count(rest.begin(), rest.end(), '\0')) > kMaxSaslMechanisms + 1) {
        return Malformed("AuthenticationSASL", "too many mechanisms");
      }
      AuthenticationSASL m;
      for (;;) {
        std::string_view mech;
        if (!r.CString(mech)) return Malformed("AuthenticationSASL", "missing terminator");
        // The empty string left by the final NUL ends the list.
        if (mech.empty()) break;
        m.mechanisms.emplace_back(mech);
      }
      if (!r.AtEnd()) return Malformed("AuthenticationSASL", "unexpected data after terminator");
      return Ok(std::move(m));
    }
    case 11: return Ok(AuthenticationSASLContinue{std::string(r.Rest())});
    case 12: return Ok(AuthenticationSASLFinal{std::string(r.Rest())});
    default: return Ok(AuthenticationUnknown{type});
  }
}

// The secret key is every byte after the process id and must be 4 to 256 bytes long. For example,
// an 8-byte body gives a 4-byte key.
Result DecodeBackendKeyData(std::string_view body) {
  wire::Reader r(body);
  BackendKeyData m;
  if (!r.Uint32(m.processId)) return Malformed("BackendKeyData", "truncated");
  // 4 bytes in protocol 3.0; 3.2 allows up to 256.
  if (r.Remaining() < 4 || r.Remaining() > 256) return Malformed("BackendKeyData", "invalid secret key length");
  m.secretKey = r.Rest();
  return Ok(std::move(m));
}

Result DecodeCommandComplete(std::string_view body) {
  wire::Reader r(body);
  std::string_view tag;
  if (!r.CString(tag)) return Malformed("CommandComplete", "missing terminator");
  if (!r.AtEnd()) return Malformed("CommandComplete", "unexpected data after terminator");
  return Ok(CommandComplete{std::string(tag)});
}

// The value count is checked before anything is reserved. For example, n = 3 with 10 bytes left
// fails because 3 > 10/4 = 2, so a forged count cannot force a large allocation.
Result DecodeDataRow(std::string_view body) {
  wire::Reader r(body);
  int16_t n;
  if (!r.Int16(n)) return Malformed("DataRow", "truncated");
  if (n < 0) return Malformed("DataRow", "negative value count");
  // Every value takes at least its 4-byte length.
  if (static_cast<size_t>(n) > r.Remaining() / 4) return Malformed("DataRow", "value count beyond the body");
  DataRow m;
  m.values.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    int32_t len;
    if (!r.Int32(len)) return Malformed("DataRow", "truncated");
    // A length of -1 marks a NULL column. Any other negative length is rejected by the check
    // below.
    if (len == -1) {
      m.values.emplace_back(std::nullopt);
      continue;
    }
    std::string_view v;
    if (len < 0 || !r.Bytes(static_cast<size_t>(len), v)) return Malformed("DataRow", "invalid value length");
    m.values.emplace_back(std::string(v));
  }
  if (!r.AtEnd()) return Malformed("DataRow", "unexpected data after the values");
  return Ok(std::move(m));
}

// Reads pairs of a one-byte field code and a C string until a zero code. The result is ok only if
// nothing follows that zero. A repeated code keeps its last value. Any failure returns an empty
// map with false.
std::pair<std::map<char, std::string>, bool> DecodeFields(std::string_view body) {
  wire::Reader r(body);
  std::map<char, std::string> fields;
  for (;;) {
    char code;
    if (!r.Byte(code)) return {{}, false};
    if (code == 0) return {std::move(fields), r.AtEnd()};
    std::string_view v;
    if (!r.CString(v)) return {{}, false};
    fields[code] = std::string(v);
  }
}

template <class M>
Result DecodeFieldMessage(std::string_view name, std::string_view body) {
  auto [fields, ok] = DecodeFields(body);
  if (!ok) return Malformed(name, "invalid fields");
  return Ok(M{std::move(fields)});
}

// The body is the sender's process id followed by the channel and payload as C strings.
Result DecodeNotification(std::string_view body) {
  wire::Reader r(body);
  NotificationResponse m;
  std::string_view channel, payload;
  if (!r.Uint32(m.processId) || !r.CString(channel) || !r.CString(payload)) {
    return Malformed("NotificationResponse", "truncated");
  }
  if (!r.AtEnd()) return Malformed("NotificationResponse", "unexpected data after the payload");
  m.channel = channel;
  m.payload = payload;
  return Ok(std::move(m));
}

// The body must hold exactly four bytes per OID; for example, n = 2 needs 8 bytes. Because the
// size is checked first, the Uint32 reads in the loop cannot run short, so their results are not
// checked.
Result DecodeParameterDescription(std::string_view body) {
  wire::Reader r(body);
  // Unsigned: a statement may have up to 65535 parameters.
  uint16_t n;
  if (!r.Uint16(n)) return Malformed("ParameterDescription", "truncated");
  if (r.Remaining() != size_t{n} * 4) return Malformed("ParameterDescription", "body does not match the count");
  ParameterDescription m;
  m.oids.resize(n);
  for (auto& oid : m.oids) r.Uint32(oid);
  return Ok(std::move(m));
}

Result DecodeParameterStatus(std::string_view body) {
  wire::Reader r(body);
  std::string_view name, value;
  if (!r.CString(name) || !r.CString(value)) return Malformed("ParameterStatus", "missing terminator");
  if (!r.AtEnd()) return Malformed("ParameterStatus", "unexpected data after the value");
  return Ok(ParameterStatus{std::string(name), std::string(value)});
}

// The body is exactly one status byte: 'I' idle, 'T' in a transaction block, 'E' in a failed
// transaction.
Result DecodeReadyForQuery(std::string_view body) {
  if (body.size() != 1) return Malformed("ReadyForQuery", "invalid body length");
  char s = body[0];
  if (s != 'I' && s != 'T' && s != 'E') return Malformed("ReadyForQuery", "invalid transaction status");
  return Ok(ReadyForQuery{s});
}

// The count check uses the smallest field size: 1 NUL for an empty name plus 4+2+4+2+4+2 = 18
// bytes of numbers gives 19. For example, n = 2 needs at least 38 bytes.
Result DecodeRowDescription(std::string_view body) {
  wire::Reader r(body);
  int16_t n;
  if (!r.Int16(n)) return Malformed("RowDescription", "truncated");
  if (n < 0) return Malformed("RowDescription", "negative field count");
  // A field takes at least 19 bytes: an empty name and 18 bytes of numbers.
  if (static_cast<size_t>(n) > r.Remaining() / 19) return Malformed("RowDescription", "field count beyond the body");
  RowDescription m;
  m.fields.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    FieldDescription f;
    std::string_view name;
    if (!r.CString(name) || !r.Uint32(f.tableOid) || !r.Int16(f.column) || !r.Uint32(f.typeOid) ||
        !r.Int16(f.typeSize) || !r.Int32(f.typeModifier) || !r.Int16(f.format)) {
      return Malformed("RowDescription", "truncated");
    }
    f.name = name;
    m.fields.push_back(std::move(f));
  }
  if (!r.AtEnd()) return Malformed("RowDescription", "unexpected data after the fields");
  return Ok(std::move(m));
}

// Only protocol major version 3 is accepted. For example, version 0x00030002 gives major 3 and
// newestMinor 2.
Result DecodeNegotiateProtocolVersion(std::string_view body) {
  wire::Reader r(body);
  NegotiateProtocolVersion m;
  int32_t version, n;
  if (!r.Int32(version) || !r.Int32(n)) return Malformed("NegotiateProtocolVersion", "truncated");
  // The newest version the server speaks: major in the high 16 bits, minor
  // in the low 16.
  const uint32_t major = static_cast<uint32_t>(version) >> 16;
  if (major != 3) return Malformed("NegotiateProtocolVersion", "major version " + std::to_string(major));
  m.newestMinor = static_cast<uint16_t>(version & 0xffff);
  if (n < 0) return Malformed("NegotiateProtocolVersion", "negative option count");
  // Every name takes at least its terminator.
  if (static_cast<size_t>(n) > r.Remaining()) {
    return Malformed("NegotiateProtocolVersion", "option count beyond the body");
  }
  if (static_cast<size_t>(n) > kMaxUnrecognizedOptions) {
    return Malformed("NegotiateProtocolVersion", "too many options");
  }
  m.unrecognized.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    std::string_view name;
    if (!r.CString(name)) return Malformed("NegotiateProtocolVersion", "missing terminator");
    m.unrecognized.emplace_back(name);
  }
  if (!r.AtEnd()) return Malformed("NegotiateProtocolVersion", "unexpected data after the options");
  return {std::move(m), {}};
}

// The body is an overall format byte, a column count and one 2-byte format code per column. Only
// the lengths are checked; for example, n = 3 needs exactly 6 more bytes. The returned message
// carries none of these values.
template <class M>
Result DecodeCopyResponse(std::string_view name, std::string_view body) {
  wire::Reader r(body);
  char format;
  int16_t n;
  if (!r.Byte(format) || !r.Int16(n)) return Malformed(name, "truncated");
  if (n < 0) return Malformed(name, "negative column count");
  if (r.Remaining() != static_cast<size_t>(n) * 2) return Malformed(name, "body does not match the count");
  return {M{}, {}};
}

Result DecodeFunctionCallResponse(std::string_view body) {
  wire::Reader r(body);
  int32_t len;
  if (!r.Int32(len)) return Malformed("FunctionCallResponse", "truncated");
  FunctionCallResponse m;
  // A length of -1 means a NULL result and leaves value default-constructed. Other negative
  // lengths are rejected.
  if (len != -1) {
    std::string_view v;
    if (len < 0 || !r.Bytes(static_cast<size_t>(len), v)) {
      return Malformed("FunctionCallResponse", "invalid value length");
    }
    m.value = std::string(v);
  }
  if (!r.AtEnd()) return Malformed("FunctionCallResponse", "unexpected data after the value");
  return Ok(std::move(m));
}

}  // namespace

// Maps the backend type byte to its decoder. CopyData keeps its body as is. Any other byte is an
// error naming the byte in hex; for example, 'x' gives "unknown message type: 0x78".
std::pair<BackendMessage, errors::Error> Decode(char type, std::string_view body) {
  switch (type) {
    case 'R': return DecodeAuthentication(body);
    case 'K': return DecodeBackendKeyData(body);
    case '2': return EmptyBody<BindComplete>("BindComplete", body);
    case '3': return EmptyBody<CloseComplete>("CloseComplete", body);
    case 'C': return DecodeCommandComplete(body);
    case 'D': return DecodeDataRow(body);
    case 'I': return EmptyBody<EmptyQueryResponse>("EmptyQueryResponse", body);
    case 'E': return DecodeFieldMessage<ErrorResponse>("ErrorResponse", body);
    case 'N': return DecodeFieldMessage<NoticeResponse>("NoticeResponse", body);
    case 'n': return EmptyBody<NoData>("NoData", body);
    case 'A': return DecodeNotification(body);
    case 't': return DecodeParameterDescription(body);
    case 'S': return DecodeParameterStatus(body);
    case '1': return EmptyBody<ParseComplete>("ParseComplete", body);
    case 's': return EmptyBody<PortalSuspended>("PortalSuspended", body);
    case 'Z': return DecodeReadyForQuery(body);
    case 'T': return DecodeRowDescription(body);
    case 'v': return DecodeNegotiateProtocolVersion(body);
    case 'G': return DecodeCopyResponse<CopyInResponse>("CopyInResponse", body);
    case 'H': return DecodeCopyResponse<CopyOutResponse>("CopyOutResponse", body);
    case 'W': return DecodeCopyResponse<CopyBothResponse>("CopyBothResponse", body);
    case 'd': return Ok(CopyData{std::string(body)});
    case 'c': return EmptyBody<CopyDone>("CopyDone", body);
    case 'V': return DecodeFunctionCallResponse(body);
    default: {
      char buf[48];
      std::snprintf(buf, sizeof buf, "unknown message type: 0x%02x", static_cast<unsigned char>(type));
      return {BackendMessage{}, errors::New(buf)};
    }
  }
}

namespace {

// Has one overload per message alternative. A new alternative in BackendMessage needs an overload
// here, or the std::visit call in MessageName will not compile.
struct NameOf {
  const char* operator()(const AuthenticationOk&) const { return "AuthenticationOk"; }
  const char* operator()(const AuthenticationCleartextPassword&) const { return "AuthenticationCleartextPassword"; }
  const char* operator()(const AuthenticationMD5Password&) const { return "AuthenticationMD5Password"; }
  const char* operator()(const AuthenticationGSS&) const { return "AuthenticationGSS"; }
  const char* operator()(const AuthenticationGSSContinue&) const { return "AuthenticationGSSContinue"; }
  const char* operator()(const AuthenticationSSPI&) const { return "AuthenticationSSPI"; }
  const char* operator()(const AuthenticationKerberosV5&) const { return "AuthenticationKerberosV5"; }
  const char* operator()(const AuthenticationSCMCredential&) const { return "AuthenticationSCMCredential"; }
  const char* operator()(const AuthenticationSASL&) const { return "AuthenticationSASL"; }
  const char* operator()(const AuthenticationSASLContinue&) const { return "AuthenticationSASLContinue"; }
  const char* operator()(const AuthenticationSASLFinal&) const { return "AuthenticationSASLFinal"; }
  const char* operator()(const AuthenticationUnknown&) const { return "AuthenticationUnknown"; }
  const char* operator()(const BackendKeyData&) const { return "BackendKeyData"; }
  const char* operator()(const BindComplete&) const { return "BindComplete"; }
  const char* operator()(const CloseComplete&) const { return "CloseComplete"; }
  const char* operator()(const CommandComplete&) const { return "CommandComplete"; }
  const char* operator()(const DataRow&) const { return "DataRow"; }
  const char* operator()(const EmptyQueryResponse&) const { return "EmptyQueryResponse"; }
  const char* operator()(const ErrorResponse&) const { return "ErrorResponse"; }
  const char* operator()(const NoticeResponse&) const { return "NoticeResponse"; }
  const char* operator()(const NoData&) const { return "NoData"; }
  const char* operator()(const NotificationResponse&) const { return "NotificationResponse"; }
  const char* operator()(const ParameterDescription&) const { return "ParameterDescription"; }
  const char* operator()(const ParameterStatus&) const { return "ParameterStatus"; }
  const char* operator()(const ParseComplete&) const { return "ParseComplete"; }
  const char* operator()(const PortalSuspended&) const { return "PortalSuspended"; }
  const char* operator()(const ReadyForQuery&) const { return "ReadyForQuery"; }
  const char* operator()(const RowDescription&) const { return "RowDescription"; }
  const char* operator()(const NegotiateProtocolVersion&) const { return "NegotiateProtocolVersion"; }
  const char* operator()(const CopyInResponse&) const { return "CopyInResponse"; }
  const char* operator()(const CopyOutResponse&) const { return "CopyOutResponse"; }
  const char* operator()(const CopyBothResponse&) const { return "CopyBothResponse"; }
  const char* operator()(const CopyData&) const { return "CopyData"; }
  const char* operator()(const CopyDone&) const { return "CopyDone"; }
  const char* operator()(const FunctionCallResponse&) const { return "FunctionCallResponse"; }
};

// Compares strings of equal length byte by byte after std::toupper. The cast to unsigned char
// keeps bytes above 0x7f from reaching toupper as negative values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string MessageName(const BackendMessage& m) { return std::visit(NameOf{}, m); }

// ---- ServerError ----

// The server's words are escaped: they reach a terminal.
std::string ServerError::Text() const {
  // Produces text such as "ERROR: message (SQLSTATE XX000)". A missing field leaves its part
  // empty.
  return errors::EscapeText(Severity() + ": " + Message() + " (SQLSTATE " + Code() + ")");
}

// A field code the server did not send gives an empty string, so Severity, Code and Message return
// "" when their field is absent.
std::string ServerError::Field(char code) const {
  auto it = fields_.find(code);
  return it == fields_.end() ? std::string() : it->second;
}

std::string ServerError::Severity() const { return Field('S'); }

// Field 'V' holds the severity without localisation. When the server omits it, this falls back to
// the possibly localised 'S'.
std::string ServerError::SeverityUnlocalized() const {
  auto it = fields_.find('V');
  return it != fields_.end() ? it->second : Severity();
}

std::string ServerError::Code() const { return Field('C'); }

std::string ServerError::Message() const { return Field('M'); }

// Uses the unlocalised severity so that a translated 'S' field does not hide FATAL or PANIC. ERROR
// and lower severities return false.
bool ServerError::Fatal() const {
  std::string s = SeverityUnlocalized();
  return EqualFold(s, "FATAL") || EqualFold(s, "PANIC");
}

}  // namespace pg
