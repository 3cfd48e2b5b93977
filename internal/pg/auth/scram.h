// SCRAM-SHA-256 client (RFC 5802, RFC 7677), with tls-server-end-point
// channel binding (RFC 5929). Pure: no I/O; the caller moves the messages.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"

namespace pg {

// OpaqueString preparation (RFC 8265): non-ASCII spaces to U+0020, NFC,
// disallowed characters refused. On failure the error is set.
std::pair<std::string, errors::Error> PrecisOpaqueString(std::string_view password);

class ScramClient {
 public:
  // `bindingData` is the tls-server-end-point hash ("" when none);
  // `tlsConnection` whether the connection runs TLS with channel binding
  // not disabled (the "y,," header); `mechanism` the one chosen:
  // "SCRAM-SHA-256-PLUS" or "SCRAM-SHA-256". `clientNonce` empty: fresh
  // random (18 bytes, unpadded base64).
  ScramClient(std::string password, std::string mechanism, std::string bindingData, bool tlsConnection,
              std::string clientNonce = "");

  // "p=tls-server-end-point,,", "y,," or "n,,".
  std::string Gs2Header() const;
  // client-first-message: header + "n=,r=" + nonce.
  std::string ClientFirstMessage() const;
  // Takes server-first-message, returns client-final-message. The key
  // derivation gives up with a time-out once `deadline` has passed.
  std::pair<std::string, errors::Error> HandleServerFirst(
      std::string_view serverFirst, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Checks server-final-message.
  errors::Error HandleServerFinal(std::string_view serverFinal);

  const std::string& ClientNonce() const { return clientNonce_; }

 private:
  std::string password_, mechanism_, bindingData_;
  bool tls_;
  std::string clientNonce_;
  std::string clientFirstBare_, serverFirst_, clientFinalWithoutProof_;
  std::string saltedPassword_;
  std::string authMessage_;
};

// Base64 without line breaks; `pad` false drops the trailing "=".
std::string Base64Encode(std::string_view bytes, bool pad = true);
std::pair<std::string, errors::Error> Base64Decode(std::string_view text);

}  // namespace pg
