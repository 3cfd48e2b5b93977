// Connections to the test cluster for statement tests: the unix socket,
// role ktrust, and a schema of the test's own so tests run in parallel.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "internal/errors/errors.h"
#include "internal/pg/conn.h"
#include "internal/pg/session.h"
#include "internal/pg/config/settings.h"

namespace testsupport {

// Settings for the cluster's unix socket, role ktrust, database KTEST_DB.
pg::ConnSettings TrustSettings(const std::map<std::string, std::string>& startupParams = {});

// Opens one connection with pg::Connect.
std::pair<std::unique_ptr<pg::Conn>, errors::Error> OpenConn(const pg::ConnSettings& settings);

// The `users` table as the cluster defines it.
inline constexpr const char* kUsersTable =
    "CREATE TABLE users (id bigserial PRIMARY KEY, email text NOT NULL UNIQUE, password_hash text NOT NULL, "
    "name text, phone text, created_at timestamptz DEFAULT now(), is_admin boolean NOT NULL DEFAULT false, "
    "remember_token text, paused boolean NOT NULL DEFAULT false)";

// A schema with a unique name, created on construction and dropped (with
// everything in it) on destruction. Connections from Settings() find its
// tables first on their search path.
class TestSchema {
 public:
  TestSchema();
  ~TestSchema();
  TestSchema(const TestSchema&) = delete;
  TestSchema& operator=(const TestSchema&) = delete;

  const std::string& name() const { return name_; }
  // An error when the schema could not be made.
  const errors::Error& error() const { return err_; }
  // Runs SQL (several statements allowed) in the schema as a simple query.
  errors::Error Exec(const std::string& sql);
  // The rows of a simple query in the schema, every value in text format.
  std::pair<pg::TextRows, errors::Error> Query(const std::string& sql);
  // One value of a simple query ("<NULL>" for NULL, "<error: ...>" on failure).
  std::string Value(const std::string& sql);
  // Settings whose search_path is this schema, with the given mode.
  pg::ConnSettings Settings(pg::QueryExecMode mode = pg::QueryExecMode::CacheStatement,
                            std::map<std::string, std::string> extraParams = {}) const;

 private:
  std::string name_;
  std::unique_ptr<pg::Conn> admin_;
  errors::Error err_;
};

}  // namespace testsupport
