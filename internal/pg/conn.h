// An open connection: runs statements in the configured query mode with its
// statement and description caches.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/pg/context.h"
#include "internal/pg/row.h"
#include "internal/pg/session.h"
#include "internal/pg/config/settings.h"
#include "internal/pg/protocol/types.h"

namespace pg {

class Conn {
 public:
  Conn(std::unique_ptr<Session> session, ConnSettings settings);
  ~Conn();  // closes the socket hard if still open
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One run of `sql` with positional `args` in the configured mode, read
  // up to ReadyForQuery. Failures are inside the result.
  QueryResult Run(const Context& ctx, std::string_view sql, const std::vector<Arg>& args);
  // Command tag of a statement run in the configured mode.
  std::pair<std::string, errors::Error> Exec(const Context& ctx, std::string_view sql, const std::vector<Arg>& args);
  std::pair<Rows, errors::Error> Query(const Context& ctx, std::string_view sql, const std::vector<Arg>& args);
  // Readies `sql` for a later run in the modes that cache: prepares it
  // (cache_statement) or caches its description (cache_describe) unless that
  // is done already; the other modes keep nothing and send nothing. A
  // failure here is the one the run itself would meet first.
  errors::Error Prepare(const Context& ctx, std::string_view sql);
  // The pool's health test: the simple query "-- ping", whole answer read.
  errors::Error Ping(const Context& ctx);

  bool IsClosed() const;
  char TxStatus() const;
  // Terminate, push out, close; at most `grace` before the socket is closed hard.
  void Close(std::chrono::nanoseconds grace = std::chrono::seconds(15));
  Session& session() { return *session_; }
  const ConnSettings& settings() const { return settings_; }

  // Batches of messages sent to the server so far, each answered up to
  // ReadyForQuery: one per exchange (for tests).
  uint64_t Exchanges() const;

  // The name a statement text is prepared under.
  static std::string StatementName(std::string_view sql);

 private:
  struct Impl;
  std::unique_ptr<Session> session_;
  ConnSettings settings_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pg
