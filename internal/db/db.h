// The typed query layer over the web application's `users` table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/pg/context.h"
#include "internal/pg/row.h"
#include "internal/pg/protocol/types.h"

namespace db {

using Context = pg::Context;

// The query executor: the connection pool in the running system.
class DBTX {
 public:
  virtual ~DBTX() = default;
  virtual std::pair<std::string, errors::Error> Exec(const Context& ctx, std::string_view sql,
                                                     const std::vector<pg::Arg>& args) = 0;
  virtual std::pair<pg::Rows, errors::Error> Query(const Context& ctx, std::string_view sql,
                                                   const std::vector<pg::Arg>& args) = 0;
  virtual pg::Row QueryRow(const Context& ctx, std::string_view sql, const std::vector<pg::Arg>& args) = 0;
};

// Any type with Exec, Query and QueryRow serves as a DBTX through this
// wrapper, which borrows it.
template <class Executor>
class ExecutorDBTX final : public DBTX {
 public:
  explicit ExecutorDBTX(Executor& e) : e_(e) {}
  std::pair<std::string, errors::Error> Exec(const Context& ctx, std::string_view sql,
                                             const std::vector<pg::Arg>& args) override {
    return e_.Exec(ctx, sql, args);
  }
  std::pair<pg::Rows, errors::Error> Query(const Context& ctx, std::string_view sql,
                                           const std::vector<pg::Arg>& args) override {
    return e_.Query(ctx, sql, args);
  }
  pg::Row QueryRow(const Context& ctx, std::string_view sql, const std::vector<pg::Arg>& args) override {
    return e_.QueryRow(ctx, sql, args);
  }

 private:
  Executor& e_;
};

class Queries;

// The statement text of UpsertAdmin, exactly as internal/db/queries.sql
// holds it (comment line included).
extern const std::string_view kUpsertAdminSql;

// A handle over `db`, which it borrows: `db` must outlive it.
Queries New(DBTX& db);

// One row of `users`. JSON keys: id, email, password_hash, name, phone,
// created_at, is_admin, remember_token, paused.
struct User {
  int64_t ID = 0;
  std::string Email;
  std::string PasswordHash;
  pg::Text Name;
  pg::Text Phone;
  pg::Timestamptz CreatedAt;
  bool IsAdmin = false;
  pg::Text RememberToken;
  bool Paused = false;
};

struct UpsertAdminParams {
  std::string Email;
  std::string PasswordHash;
  pg::Text Name;
};

class Queries {
 public:
  // Inserts the administrator or, when the e-mail address is stored,
  // updates that row; returns the row as stored and the error of Scan.
  std::pair<User, errors::Error> UpsertAdmin(const Context& ctx, UpsertAdminParams arg) const;

 private:
  friend Queries New(DBTX& db);
  explicit Queries(DBTX& db) : db(&db) {}
  DBTX* db;
};

}  // namespace db
