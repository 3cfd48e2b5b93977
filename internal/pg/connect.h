// Opening a connection from a copy of the connection settings: targets,
// time budgets, TLS, start-up, authentication and target checks.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/pg/conn.h"
#include "internal/pg/context.h"
#include "internal/pg/config/settings.h"

namespace pg {

// "failed to connect to `user=%s database=%s`:" and the errors met, on one
// line or one tab-indented line each.
class ConnectError : public errors::Base {
 public:
  ConnectError(std::string user, std::string database, std::vector<errors::Error> errs)
      : user_(std::move(user)), database_(std::move(database)), errs_(std::move(errs)) {}
  std::string Text() const override;
  errors::Error Unwrap() const override { return errs_.empty() ? errors::Error() : errs_.back(); }
  const std::vector<errors::Error>& Errors() const { return errs_; }

 private:
  std::string user_, database_;
  std::vector<errors::Error> errs_;
};

// Builds one connection. The error is a ConnectError.
std::pair<std::unique_ptr<Conn>, errors::Error> Connect(const Context& ctx, const ConnSettings& settings);

}  // namespace pg
