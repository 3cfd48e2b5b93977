// A TLS client session over a stream. The handshake runs with the first
// write (or read), so its failures show at the step that does it.
#pragma once

#include <memory>

#include "internal/pg/net/stream.h"
#include "internal/pg/config/tls_config.h"

namespace pg {

std::unique_ptr<Stream> StartTls(std::unique_ptr<Stream> inner, const TlsConfig& config);

}  // namespace pg
