// The connection pool: built from a connection string without dialing,
// opens connections on demand, health-checks them in the background.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/pg/conn.h"
#include "internal/pg/context.h"
#include "internal/pg/row.h"
#include "internal/pg/config/settings.h"
#include "internal/pg/protocol/types.h"

namespace pg {

class Pool {
 public:
  using ConnectFunc = std::function<std::pair<std::unique_ptr<Conn>, errors::Error>(const Context&, const ConnSettings&)>;

  // Parses the settings and starts the background task; opens nothing with
  // the default minimums. The error is a ParseConfigError.
  static std::pair<std::unique_ptr<Pool>, errors::Error> New(const Context& ctx, std::string_view connString);
  // From parsed settings; `connect` replaces Connect (tests).
  static std::unique_ptr<Pool> NewWithConfig(const Context& ctx, Config config, ConnectFunc connect = nullptr);

  ~Pool();  // closes when still open
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The executor operations.
  std::pair<std::string, errors::Error> Exec(const Context& ctx, std::string_view sql, const std::vector<Arg>& args);
  std::pair<Rows, errors::Error> Query(const Context& ctx, std::string_view sql, const std::vector<Arg>& args);
  Row QueryRow(const Context& ctx, std::string_view sql, const std::vector<Arg>& args);

  // Takes a connection as a statement would (opening one when none is
  // idle), readies `sql` on it (Conn::Prepare) and hands it back, so that a
  // statement that follows finds it waiting. The error is the one that
  // statement would have met first: getting the connection, or preparing.
  errors::Error WarmUp(const Context& ctx, std::string_view sql);

  // Once: stops the health check, abandons builds, closes every connection
  // (Terminate, then the socket), and returns when all are closed.
  void Close();

  struct Stats {
    int total = 0;     // open or being opened
    int idle = 0;
    int acquired = 0;
  };
  Stats Stat() const;
  const Config& config() const;

 private:
  struct Impl;
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pg
