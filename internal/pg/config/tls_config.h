// TLS configurations of a database host, built from the merged ssl* settings
// while the connection settings are parsed (files are read then, never later).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"

namespace pg {

enum class TlsVerify { None, ChainOnly, Full };

// The OpenSSL side of a configuration (SSL_CTX with roots, client
// certificate and verification); defined in tls_config.cpp.
struct TlsContext;

struct TlsConfig {
  // Sent as SNI and, under Full, checked against the certificate ("" = none).
  std::string serverName;
  // The host as written; verify-full checks the certificate against it.
  std::string host;
  TlsVerify verify = TlsVerify::None;
  bool alpnPostgresql = false;  // direct negotiation offers ALPN "postgresql"
  std::shared_ptr<const TlsContext> context;
};

// One TLS choice of a host: no TLS (nullopt) or a configuration.
using TlsChoice = std::optional<TlsConfig>;

// The TLS choices of one TCP host, in order, from the merged settings
// (sslmode, sslrootcert, sslcert, sslkey, sslpassword, sslsni) and whether
// negotiation is direct. On failure the error's text is the inner text of
// "failed to configure TLS" (e.g. "sslmode is invalid").
std::pair<std::vector<TlsChoice>, errors::Error> BuildTlsChoices(
    const std::map<std::string, std::string>& settings, const std::string& host, bool directNegotiation);

}  // namespace pg
