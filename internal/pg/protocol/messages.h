// Frontend/backend protocol messages (3.0, and 3.2's longer cancel key):
// encoding and decoding only, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/errors/errors.h"

namespace pg {

inline constexpr int32_t kProtocol30 = 196608;  // 3.0
inline constexpr int32_t kProtocol32 = 196610;  // 3.2
inline constexpr int32_t kSslRequestCode = 80877103;

// Bounds on the lists a backend message may carry. A server offers a few
// SASL mechanisms, and lists as unrecognized only options the client asked
// for in its startup message; a longer list is refused before anything is
// built for it, so that a message never costs much more than its own size.
inline constexpr size_t kMaxSaslMechanisms = 64;
inline constexpr size_t kMaxUnrecognizedOptions = 1024;

// ---- Frontend: each appends one whole message to `out`. ----
namespace fe {
void Startup(std::string& out, int32_t protocol, const std::vector<std::pair<std::string, std::string>>& params);
void SslRequest(std::string& out);
void Password(std::string& out, std::string_view password);  // PasswordMessage
void SaslInitialResponse(std::string& out, std::string_view mechanism, std::string_view data);
void SaslResponse(std::string& out, std::string_view data);
void Query(std::string& out, std::string_view sql);
void Parse(std::string& out, std::string_view name, std::string_view sql, const std::vector<uint32_t>& paramOids);
void Bind(std::string& out, std::string_view portal, std::string_view statement, const std::vector<int16_t>& paramFormats,
          const std::vector<std::optional<std::string>>& params, const std::vector<int16_t>& resultFormats);
void Describe(std::string& out, char kind, std::string_view name);  // kind 'S' or 'P'
void Execute(std::string& out, std::string_view portal, int32_t maxRows);
void Close(std::string& out, char kind, std::string_view name);  // kind 'S' or 'P'
void Sync(std::string& out);
void Flush(std::string& out);
void Terminate(std::string& out);
}  // namespace fe

// ---- Backend messages. ----
struct AuthenticationOk {};
struct AuthenticationCleartextPassword {};
struct AuthenticationMD5Password { std::string salt; };  // 4 bytes
struct AuthenticationGSS {};
struct AuthenticationGSSContinue { std::string data; };
struct AuthenticationSSPI {};
struct AuthenticationKerberosV5 {};
struct AuthenticationSCMCredential {};
struct AuthenticationSASL { std::vector<std::string> mechanisms; };
struct AuthenticationSASLContinue { std::string data; };
struct AuthenticationSASLFinal { std::string data; };
// An authentication request of a type the protocol does not define.
struct AuthenticationUnknown { int32_t type = 0; };
struct BackendKeyData { uint32_t processId = 0; std::string secretKey; };  // 4 bytes in 3.0, up to 256 in 3.2
struct BindComplete {};
struct CloseComplete {};
struct CommandComplete { std::string tag; };
struct DataRow { std::vector<std::optional<std::string>> values; };
struct EmptyQueryResponse {};
// ErrorResponse / NoticeResponse fields by their one-byte codes ('S', 'V', 'C', 'M', ...).
struct ErrorResponse { std::map<char, std::string> fields; };
struct NoticeResponse { std::map<char, std::string> fields; };
struct NoData {};
struct NotificationResponse { uint32_t processId = 0; std::string channel, payload; };
struct ParameterDescription { std::vector<uint32_t> oids; };
struct ParameterStatus { std::string name, value; };
struct ParseComplete {};
struct PortalSuspended {};
struct ReadyForQuery { char txStatus = 'I'; };  // 'I', 'T' or 'E'
struct FieldDescription {
  std::string name;
  uint32_t tableOid = 0;
  int16_t column = 0;
  uint32_t typeOid = 0;
  int16_t typeSize = 0;
  int32_t typeModifier = 0;
  int16_t format = 0;
};
struct RowDescription { std::vector<FieldDescription> fields; };
// The newest minor version of protocol 3 the server speaks.
struct NegotiateProtocolVersion { uint16_t newestMinor = 0; std::vector<std::string> unrecognized; };
struct CopyInResponse {};
struct CopyOutResponse {};
struct CopyBothResponse {};
struct CopyData { std::string data; };
struct CopyDone {};
struct FunctionCallResponse { std::optional<std::string> value; };

using BackendMessage =
    std::variant<AuthenticationOk, AuthenticationCleartextPassword, AuthenticationMD5Password, AuthenticationGSS,
                 AuthenticationGSSContinue, AuthenticationSSPI, AuthenticationKerberosV5, AuthenticationSCMCredential,
                 AuthenticationSASL, AuthenticationSASLContinue, AuthenticationSASLFinal, AuthenticationUnknown,
                 BackendKeyData, BindComplete, CloseComplete, CommandComplete, DataRow, EmptyQueryResponse,
                 ErrorResponse, NoticeResponse, NoData, NotificationResponse, ParameterDescription, ParameterStatus,
                 ParseComplete, PortalSuspended, ReadyForQuery, RowDescription, NegotiateProtocolVersion,
                 CopyInResponse, CopyOutResponse, CopyBothResponse, CopyData, CopyDone, FunctionCallResponse>;

// Decodes one message body of the given type byte. A type the client does
// not know, or a malformed body, is an error (never a crash).
std::pair<BackendMessage, errors::Error> Decode(char type, std::string_view body);

// The message's name, as errors print it ("AuthenticationOk", "DataRow", ...).
std::string MessageName(const BackendMessage& m);

// The error the server reported: prints as severity, ": ", message,
// " (SQLSTATE ", code, ")".
class ServerError : public errors::Base {
 public:
  explicit ServerError(std::map<char, std::string> fields) : fields_(std::move(fields)) {}
  std::string Text() const override;
  std::string Severity() const;  // 'S' (localized)
  std::string SeverityUnlocalized() const;  // 'V' when present, else 'S'
  std::string Code() const;  // 'C'
  std::string Message() const;  // 'M'
  std::string Field(char code) const;
  bool Fatal() const;  // FATAL or PANIC, in any letter case
  const std::map<char, std::string>& Fields() const { return fields_; }

 private:
  std::map<char, std::string> fields_;
};

}  // namespace pg
