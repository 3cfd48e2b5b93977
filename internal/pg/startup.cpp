/*
 * Runs one connection attempt. Attempt dials, optionally negotiates TLS, wraps the stream in a
 * Session, sends the startup message, then answers the server's authentication requests until
 * ReadyForQuery, where it runs the target_session_attrs check and hands the session out. Ownership
 * of the socket moves from stream_ to session_ when the Session is built, and every failure goes
 * through Fail, which closes whichever of the two holds it and classifies time-outs. The flags
 * exchanged_, boundScram_ and authOk_ are set by the authentication handlers and read by
 * AuthenticationDone, so they must be set before that check runs.
 */
#include "internal/pg/startup.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/pg/auth/digest.h"
#include "internal/pg/protocol/messages.h"
#include "internal/pg/auth/scram.h"
#include "internal/pg/net/tls_stream.h"

namespace pg {

namespace {

constexpr const char* kScram = "SCRAM-SHA-256";
constexpr const char* kScramPlus = "SCRAM-SHA-256-PLUS";

// Lowercase hex of the MD5 digest; Md5Password nests it twice.
std::string Md5Hex(const std::string& data) { return LowerHex(Md5(data)); }

// Startup parameters sent unless the settings name them.
constexpr std::pair<const char*, const char*> kClientDefaults[] = {{"client_encoding", "UTF8"}, {"datestyle", "ISO"}};

// Server setting names ignore ASCII letter case.
bool SameName(std::string_view a, std::string_view b) {
  // The four-iterator std::equal returns false when the lengths differ. Only ASCII A–Z are folded.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The message of the exchange's next step. An ErrorResponse there is the
// server error itself (so a wrong password stops the build early); any other
// message is unexpected.
template <class T>
std::pair<std::optional<T>, errors::Error> ReceiveSaslStep(Session& session, const char* expected) {
  auto [msg, err] = session.Receive();
  if (err) return {std::nullopt, err};
  // An ErrorResponse ends the exchange with the server's own fields, so its text reaches the
  // caller rather than an "unexpected message" error.
  if (auto* er = std::get_if<ErrorResponse>(&msg)) return {std::nullopt, errors::Make<ServerError>(er->fields)};
  if (auto* m = std::get_if<T>(&msg)) return {std::move(*m), errors::Error()};
  return {std::nullopt, errors::New(std::string("expected ") + expected + " message but received unexpected message " +
                                    MessageName(msg))};
}

// An attempt that failed at `step`: the cause is shown as a time-out when
// the network layer timed out, and as the budget's end when that came first.
class Attempt {
 public:
  Attempt(const Target& target, const ConnSettings& s, Clock::time_point budgetEnd)
      : target_(target), s_(s), budgetEnd_(budgetEnd) {}

  AttemptResult Run(std::optional<Clock::time_point> dialLimit, bool ignoreCheck);

 private:
  // Before the Session is built only stream_ is set; afterwards stream_ is empty and session_ owns
  // the socket. Closing both covers either phase. The result never carries a session.
  AttemptResult Fail(std::string stepText, errors::Error cause) {
    if (session_) session_->CloseHard();
    if (stream_) stream_->Close();
    AttemptResult r;
    r.step = std::move(stepText);
    r.cause = Classify(std::move(cause));
    return r;
  }

  // Errors other than time-outs pass unchanged. A time-out at or after the budget's end is
  // reported as the deadline being exceeded. An earlier one, such as a dial limit shorter than the
  // budget, keeps its own text; both get the "timeout: " prefix.
  errors::Error Classify(errors::Error err) const {
    if (!err || !errors::IsTimeout(err)) return err;
    if (Clock::now() >= budgetEnd_) {
      return errors::Prefix("timeout: ", errors::Make<errors::TimeoutError>(std::string(errors::kDeadlineExceeded)));
    }
    return errors::Prefix("timeout: ", err);
  }

  errors::Error RequireAuthFailure(const std::string& reason) const {
    return errors::New("authentication method requirement " + errors::Quote(s_.requireAuth.raw) +
                       " failed: " + reason);
  }

  // The checks when the server asks for `method`: require_auth first; then,
  // when the password would go out in clear or as MD5, channel_binding
  // "require", which only SCRAM-SHA-256-PLUS can meet.
  std::optional<AttemptResult> MethodRequested(const std::string& method, bool passwordWithoutBinding) {
    // require_auth is checked before channel binding, so a request that breaks both reports the
    // require_auth step.
    if (!s_.requireAuth.Allows(method)) {
      return Fail(step::kRequireAuth, RequireAuthFailure("server requested " + method + " authentication"));
    }
    if (passwordWithoutBinding && s_.channelBinding == ChannelBinding::Require) {
      return Fail(step::kChannelBinding,
                  errors::New("channel binding required but server requested " + method + " authentication"));
    }
    return std::nullopt;
  }

  // The checks when the server lets the client in: the require_auth
  // requirement, and channel_binding "require".
  std::optional<AttemptResult> AuthenticationDone() {
    authOk_ = true;
    // A server that sends AuthenticationOk without asking for any password or SASL exchange fails
    // here when require_auth demands authentication.
    if (s_.requireAuth.AuthenticationRequired() && !exchanged_) {
      return Fail(step::kRequireAuth, RequireAuthFailure("server did not complete authentication"));
    }
    // boundScram_ is set only after a SCRAM-SHA-256-PLUS exchange is verified, so anything else
    // fails channel_binding "require".
    if (s_.channelBinding == ChannelBinding::Require && !boundScram_) {
      return Fail(step::kChannelBinding,
                  errors::New("channel binding required, but server authenticated client without channel binding"));
    }
    return std::nullopt;
  }

  std::optional<AttemptResult> NegotiateTls();
  std::optional<AttemptResult> Scram(const AuthenticationSASL& sasl);
  std::optional<AttemptResult> Check();

  const Target& target_;
  const ConnSettings& s_;
  Clock::time_point budgetEnd_;
  std::unique_ptr<Stream> stream_;    // until the session takes it
  std::unique_ptr<Session> session_;  // from the startup message on
  bool exchanged_ = false;            // some authentication exchange ran
  bool boundScram_ = false;           // a SCRAM-SHA-256-PLUS exchange completed
  bool authOk_ = false;               // AuthenticationOk received
};

std::optional<AttemptResult> Attempt::NegotiateTls() {
  // A copy, so setting ALPN for direct TLS leaves the target's configuration untouched.
  TlsConfig config = *target_.tls;
  // With direct TLS no SSLRequest is sent and the handshake begins at once.
  if (s_.directTls) {
    config.alpnPostgresql = true;
  } else {
    std::string req;
    fe::SslRequest(req);
    if (errors::Error err = stream_->Write(req)) return Fail(step::kTls, err);
    // Exactly one byte: nothing the server sends before the handshake may
    // be read as part of the TLS session.
    char answer = 0;
    auto [n, err] = stream_->Read(&answer, 1);
    if (err) return Fail(step::kTls, err);
    // End of stream (n == 0) or any byte other than 'S' counts as a refusal.
    if (n != 1 || answer != 'S') return Fail(step::kTls, errors::New("server refused TLS connection"));
  }
  // StartTls replaces the stream, so the deadline is set again on the new one.
  stream_ = StartTls(std::move(stream_), config);
  stream_->SetDeadline(budgetEnd_);
  return std::nullopt;
}

std::optional<AttemptResult> Attempt::Scram(const AuthenticationSASL& sasl) {
  auto offered = [&](const char* m) {
    return std::find(sasl.mechanisms.begin(), sasl.mechanisms.end(), m) != sasl.mechanisms.end();
  };
  const bool require = s_.channelBinding == ChannelBinding::Require;
  // Plain SCRAM-SHA-256 must be offered even when the PLUS variant would be used.
  if (!offered(kScram)) return Fail(step::kSasl, errors::New("server does not support SCRAM-SHA-256"));
  if (require && !offered(kScramPlus)) {
    return Fail(step::kSasl, errors::New("channel binding required but server does not support SCRAM-SHA-256-PLUS"));
  }

  Stream& stream = session_->stream();
  // Binding is tried on any TLS stream unless disabled. With "prefer", failing to get the
  // certificate hash falls back to plain SCRAM with empty binding data.
  const bool tlsBinding = stream.IsTls() && s_.channelBinding != ChannelBinding::Disable;
  std::string bindingData;
  if (tlsBinding) {
    auto [data, err] = stream.TlsServerEndPoint();
    if (err) {
      if (require) {
        return Fail(step::kSasl,
                    errors::Wrap("channel binding required but failed to get server certificate hash: " + err.Text(), err));
      }
    } else {
      bindingData = std::move(data);
    }
  }
  if (require && bindingData.empty()) {
    return Fail(step::kSasl, errors::New("channel binding required but channel binding data is not available"));
  }
  // For example, on TLS with binding data and both mechanisms offered, PLUS is chosen; if the
  // server offers only SCRAM-SHA-256, plain SCRAM is used despite the data.
  const std::string mechanism = !bindingData.empty() && offered(kScramPlus) ? kScramPlus : kScram;

  ScramClient client(s_.password, mechanism, bindingData, tlsBinding);
  std::string out;
  fe::SaslInitialResponse(out, mechanism, client.ClientFirstMessage());
  if (errors::Error err = session_->Send(out)) return Fail(step::kSasl, err);

  auto [cont, err1] = ReceiveSaslStep<AuthenticationSASLContinue>(*session_, "AuthenticationSASLContinue");
  if (err1) return Fail(step::kSasl, err1);
  // The server's first message yields the client's final message; the budget end is passed along
  // with it.
  auto [clientFinal, err2] = client.HandleServerFirst(cont->data, budgetEnd_);
  if (err2) return Fail(step::kSasl, err2);
  out.clear();
  fe::SaslResponse(out, clientFinal);
  if (errors::Error err = session_->Send(out)) return Fail(step::kSasl, err);

  auto [final, err3] = ReceiveSaslStep<AuthenticationSASLFinal>(*session_, "AuthenticationSASLFinal");
  if (err3) return Fail(step::kSasl, err3);
  // The server's final message is verified before the exchange counts as done, so boundScram_
  // stays false on a bad server signature.
  if (errors::Error err = client.HandleServerFinal(final->data)) return Fail(step::kSasl, err);
  boundScram_ = mechanism == kScramPlus;
  return std::nullopt;
}

std::optional<AttemptResult> Attempt::Check() {
  const char* query = nullptr;
  switch (s_.targetSessionAttrs) {
    // With "any" no query runs.
    case TargetSessionAttrs::Any: return std::nullopt;
    case TargetSessionAttrs::ReadWrite:
    case TargetSessionAttrs::ReadOnly: query = "show transaction_read_only"; break;
    case TargetSessionAttrs::Primary:
    case TargetSessionAttrs::Standby:
    case TargetSessionAttrs::PreferStandby: query = "select pg_is_in_recovery()"; break;
  }
  // Only the first row is kept; the check reads just its first column.
  auto [rows, err] = SimpleQuery(*session_, query, 1);
  if (err) return Fail(step::kValidate, err);
  // An empty result or a NULL first value fails rather than passing the check.
  if (rows.empty() || rows[0].empty() || !rows[0][0]) {
    return Fail(step::kValidate, errors::New("target check query returned no value"));
  }
  const std::string& v = *rows[0][0];
  switch (s_.targetSessionAttrs) {
    case TargetSessionAttrs::Any: break;
    case TargetSessionAttrs::ReadWrite:
      // Only "on" fails read-write; any other text passes.
      if (v == "on") return Fail(step::kValidate, errors::New("read only connection"));
      break;
    case TargetSessionAttrs::ReadOnly:
      if (v != "on") return Fail(step::kValidate, errors::New("connection is not read only"));
      break;
    case TargetSessionAttrs::Primary:
      // Only "t" counts as standby; any other value passes for primary.
      if (v == "t") return Fail(step::kValidate, errors::New("server is in standby mode"));
      break;
    case TargetSessionAttrs::Standby:
      if (v != "t") return Fail(step::kValidate, errors::New("server is not in hot standby mode"));
      break;
    case TargetSessionAttrs::PreferStandby:
      if (v != "t") {
        AttemptResult r = Fail(step::kValidate, errors::New("standby server not found: server is not in hot standby mode"));
        // Marks the failure as due only to a missing standby; per the header, a later retry may
        // then pass ignoreCheck to skip the check.
        r.noStandby = true;
        return r;
      }
      break;
  }
  return std::nullopt;
}

AttemptResult Attempt::Run(std::optional<Clock::time_point> dialLimit, bool ignoreCheck) {
  Clock::time_point dialDeadline = budgetEnd_;
  // The dial waits until the earlier of the two limits; for example, a budget ending in 10 s and a
  // dial limit in 2 s give the dial 2 s.
  if (dialLimit && *dialLimit < dialDeadline) dialDeadline = *dialLimit;
  auto [stream, dialErr] = Dial(target_.endpoint, dialDeadline);
  if (dialErr) return Fail(step::kDial, dialErr);
  stream_ = std::move(stream);
  // Every later read and write of the attempt is bounded by the budget's end.
  stream_->SetDeadline(budgetEnd_);

  if (target_.tls) {
    if (auto failed = NegotiateTls()) return std::move(*failed);
  }

  // From here session_ owns the socket and stream_ is empty.
  session_ = std::make_unique<Session>(std::move(stream_));

  {
    std::vector<std::pair<std::string, std::string>> params;
    for (const auto& [k, v] : s_.startupParams) {
      // "user" and "database" from the settings are dropped here and added once below from s_.user
      // and s_.database.
      if (k != "user" && k != "database") params.emplace_back(k, v);
    }
    // The client writes UTF-8 and reads dates in ISO style: it says so
    // unless the settings choose these themselves. Startup parameters
    // outrank the role's and the database's defaults.
    for (const auto& def : kClientDefaults) {
      const bool named =
          std::any_of(params.begin(), params.end(), [&](const auto& p) { return SameName(p.first, def.first); });
      if (!named) params.emplace_back(def.first, def.second);
    }
    params.emplace_back("user", s_.user);
    // An empty database is not sent at all.
    if (!s_.database.empty()) params.emplace_back("database", s_.database);
    // Names and values travel NUL-terminated: an inner NUL would cut the
    // list short and let the rest of the value read as further parameters.
    for (const auto& [k, v] : params) {
      if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) {
        return Fail(step::kWriteStartup, errors::New("startup parameter " + errors::Quote(k) + " contains a NUL byte"));
      }
    }
    std::string out;
    // The startup message asks for protocol 3.2 only when the maximum allows it; otherwise it asks
    // for 3.0.
    fe::Startup(out, s_.maxProtocol == ProtocolVersion::V3_2 ? kProtocol32 : kProtocol30, params);
    if (errors::Error err = session_->Send(out)) return Fail(step::kWriteStartup, err);
  }

  for (;;) {
    auto [msg, err] = session_->Receive();
    if (err) return Fail(step::kReceive, err);

    if (std::holds_alternative<AuthenticationOk>(msg)) {
      if (auto failed = AuthenticationDone()) return std::move(*failed);
    } else if (std::holds_alternative<AuthenticationCleartextPassword>(msg)) {
      if (auto failed = MethodRequested("password", true)) return std::move(*failed);
      // The password travels NUL-terminated; never send a shortened one.
      if (s_.password.find('\0') != std::string::npos) {
        return Fail(step::kWritePassword, errors::New("password contains a NUL byte"));
      }
      // Set before sending, so AuthenticationDone sees an exchange even when the server answers
      // straight with AuthenticationOk.
      exchanged_ = true;
      std::string out;
      fe::Password(out, s_.password);
      if (errors::Error werr = session_->Send(out)) return Fail(step::kWritePassword, werr);
    } else if (auto* md5 = std::get_if<AuthenticationMD5Password>(&msg)) {
      if (auto failed = MethodRequested("md5", true)) return std::move(*failed);
      exchanged_ = true;
      std::string out;
      // The salt comes from the server's request; the digest is computed as described for
      // Md5Password below.
      fe::Password(out, Md5Password(s_.password, s_.user, md5->salt));
      if (errors::Error werr = session_->Send(out)) return Fail(step::kWritePassword, werr);
    } else if (auto* sasl = std::get_if<AuthenticationSASL>(&msg)) {
      if (auto failed = MethodRequested("scram-sha-256", false)) return std::move(*failed);
      exchanged_ = true;
      // Scram sends and receives all of its steps itself; on success the loop waits for
      // AuthenticationOk.
      if (auto failed = Scram(*sasl)) return std::move(*failed);
    } else if (std::holds_alternative<AuthenticationGSS>(msg)) {
      if (auto failed = MethodRequested("gss", false)) return std::move(*failed);
      // GSS always fails here, but only after require_auth has had the chance to refuse it first.
      return Fail(step::kGss, errors::New("kerberos error: no GSSAPI provider registered"));
    } else if (std::holds_alternative<AuthenticationSSPI>(msg)) {
      return Fail(step::kReceive, errors::New("SSPI authentication is not implemented"));
    } else if (std::holds_alternative<AuthenticationSCMCredential>(msg)) {
      return Fail(step::kReceive, errors::New("SCM credentials authentication is not implemented"));
    } else if (std::holds_alternative<AuthenticationKerberosV5>(msg)) {
      // Kerberos V5 is reported with its request code, 2.
      return Fail(step::kReceive, errors::New("unknown authentication type: 2"));
    } else if (auto* unknown = std::get_if<AuthenticationUnknown>(&msg)) {
      return Fail(step::kReceive, errors::New("unknown authentication type: " + std::to_string(unknown->type)));
    } else if (auto* npv = std::get_if<NegotiateProtocolVersion>(&msg)) {
      const uint16_t minMinor = s_.minProtocol == ProtocolVersion::V3_2 ? 2 : 0;
      // Fails only when the newest minor the server offers is below the minimum; for example, a
      // 3.2 minimum and an offer of minor 0 fail with no cause. Otherwise the loop goes on.
      if (npv->newestMinor < minMinor) return Fail(step::kProtocolTooLow, {});
    } else if (std::holds_alternative<BackendKeyData>(msg) || std::holds_alternative<ParameterStatus>(msg) ||
               std::holds_alternative<NoticeResponse>(msg)) {
      // Kept by the session, or ignored.
    } else if (auto* er = std::get_if<ErrorResponse>(&msg)) {
      // An ErrorResponse during startup, such as a refused login, ends the attempt with the
      // server's fields.
      return Fail(step::kServerError, errors::Make<ServerError>(er->fields));
    } else if (std::holds_alternative<ReadyForQuery>(msg)) {
      // A server that skips AuthenticationOk still has to meet the
      // authentication requirements.
      if (!authOk_) {
        if (auto failed = AuthenticationDone()) return std::move(*failed);
      }
      if (!ignoreCheck) {
        if (auto failed = Check()) return std::move(*failed);
      }
      // The attempt's deadline is cleared so the returned session keeps no leftover time limit.
      session_->SetDeadline(std::nullopt);
      AttemptResult r;
      r.session = std::move(session_);
      return r;
    } else {
      // Any message not handled above ends the attempt with the step text and no cause.
      return Fail(step::kUnexpected, {});
    }
  }
}

}  // namespace

std::string AttemptError::Text() const {
  // For example, "addr (host): dial error: cause"; with no cause the text ends at the step.
  std::string out = address_ + " (" + host_ + "): " + step_;
  if (cause_) out += ": " + cause_.Text();
  return out;
}

std::string Md5Password(const std::string& password, const std::string& user, const std::string& salt) {
  // The inner hex digest of password + user is concatenated with the salt and hashed again; only
  // the outer digest gets the "md5" prefix.
  return "md5" + Md5Hex(Md5Hex(password + user) + salt);
}

AttemptResult RunAttempt(const Target& target, const ConnSettings& settings, Clock::time_point budgetEnd,
                         std::optional<Clock::time_point> dialLimit, bool ignoreCheck) {
  // The Attempt lives only for this call; on success its session is moved into the result, and
  // target and settings are only referenced during the call.
  Attempt attempt(target, settings, budgetEnd);
  return attempt.Run(dialLimit, ignoreCheck);
}

}  // namespace pg
