// The OpenSSL side of a TLS configuration. Private to tls_config.cpp and
// tls_stream.cpp (and their tests); the rest of the client sees TlsConfig.
#pragma once

#include <openssl/ssl.h>

namespace pg {

// Owns one SSL_CTX holding the trusted roots, the verification mode and the
// client certificate with its key. Built once, then only read: sessions of
// many connections (on many threads) may share it.
struct TlsContext {
  TlsContext() = default;
  explicit TlsContext(SSL_CTX* c) : ctx(c) {}
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext() { SSL_CTX_free(ctx); }

  SSL_CTX* ctx = nullptr;
};

}  // namespace pg
