// One connection attempt at one target: dial, TLS negotiation, the startup
// message, authentication and the target check. Used by Connect.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/errors/errors.h"
#include "internal/pg/session.h"
#include "internal/pg/config/settings.h"
#include "internal/pg/net/stream.h"
#include "internal/pg/config/tls_config.h"

namespace pg {

// Step texts of an attempt.
namespace step {
inline constexpr const char* kDial = "dial error";
inline constexpr const char* kTls = "tls error";
inline constexpr const char* kWriteStartup = "failed to write startup message";
inline constexpr const char* kReceive = "failed to receive message";
inline constexpr const char* kServerError = "server error";
inline constexpr const char* kSasl = "failed SASL auth";
inline constexpr const char* kGss = "failed GSS auth";
inline constexpr const char* kProtocolTooLow = "server protocol version too low";
inline constexpr const char* kUnexpected = "received unexpected message";
inline constexpr const char* kWritePassword = "failed to write password message";
inline constexpr const char* kRequireAuth = "require_auth check failed";
inline constexpr const char* kChannelBinding = "channel binding check failed";
inline constexpr const char* kValidate = "failed to validate connection";
}  // namespace step

// A target: where to dial and with which TLS choice.
struct Target {
  Endpoint endpoint;
  TlsChoice tls;
};

// An attempt error: "%s (%s): %s" = address, host as written, the step
// text and, when there is one, ": " and the cause's text.
class AttemptError : public errors::Base {
 public:
  AttemptError(std::string address, std::string host, std::string step, errors::Error cause)
      : address_(std::move(address)), host_(std::move(host)), step_(std::move(step)), cause_(std::move(cause)) {}
  std::string Text() const override;
  errors::Error Unwrap() const override { return cause_; }
  const std::string& Step() const { return step_; }

 private:
  std::string address_, host_, step_;
  errors::Error cause_;
};

struct AttemptResult {
  std::unique_ptr<Session> session;  // set on success
  std::string step;                  // on failure
  errors::Error cause;               // on failure; may be empty
  bool noStandby = false;            // failed only for lack of a standby
};

// Runs one attempt. Everything waits at most until `budgetEnd`; the dial
// also until `dialLimit` when given. A failure leaves no socket open.
// `ignoreCheck`: the target check is skipped (the prefer-standby retry).
AttemptResult RunAttempt(const Target& target, const ConnSettings& settings, Clock::time_point budgetEnd,
                         std::optional<Clock::time_point> dialLimit, bool ignoreCheck);

// "md5" + hex(md5(hex(md5(password + user)) + salt)).
std::string Md5Password(const std::string& password, const std::string& user, const std::string& salt);

}  // namespace pg
