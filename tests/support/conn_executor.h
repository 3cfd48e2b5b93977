// A DBTX executor over one connection, for statement tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/pg/conn.h"

namespace testsupport {

// Exec and Query go straight to the connection; QueryRow hands the
// connection to the row and counts how often the row gives it back.
class ConnExecutor {
 public:
  explicit ConnExecutor(pg::Conn& c) : c_(c) {}
  std::pair<std::string, errors::Error> Exec(const pg::Context& ctx, std::string_view sql,
                                             const std::vector<pg::Arg>& args) {
    return c_.Exec(ctx, sql, args);
  }
  std::pair<pg::Rows, errors::Error> Query(const pg::Context& ctx, std::string_view sql,
                                           const std::vector<pg::Arg>& args) {
    return c_.Query(ctx, sql, args);
  }
  pg::Row QueryRow(const pg::Context& ctx, std::string_view sql, const std::vector<pg::Arg>& args) {
    return pg::Row(c_.Run(ctx, sql, args), [this] { ++releases; });
  }
  int releases = 0;

 private:
  pg::Conn& c_;
};

}  // namespace testsupport
