/*
 * Builds connection settings for the test cluster's unix socket and keeps a per-test schema alive
 * through one admin connection. The TestSchema constructor opens that connection with the schema
 * as search_path and then creates the schema. Query, Exec and Value run simple queries over the
 * connection. The destructor drops the schema with CASCADE before closing.
 */
#include "support/trust_conn.h"

#include <atomic>
#include <chrono>
#include <unistd.h>

#include "internal/pg/connect.h"
#include "support/cluster.h"

namespace testsupport {

pg::ConnSettings TrustSettings(const std::map<std::string, std::string>& startupParams) {
  pg::ConnSettings s;
  pg::TargetEntry t;
  t.host = Env("PGSOCKDIR");
  t.port = static_cast<uint16_t>(std::stoi(Env("PGPORT")));
  t.socketDir = true;
  s.targets.push_back(t);
  s.user = "ktrust";
  s.database = Env("DB");
  s.connectTimeoutSeconds = 10;
  s.startupParams = startupParams;
  return s;
}

std::pair<std::unique_ptr<pg::Conn>, errors::Error> OpenConn(const pg::ConnSettings& settings) {
  return pg::Connect(pg::Context::Background(), settings);
}

TestSchema::TestSchema() {
  static std::atomic<int> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // The process id, a per-process counter and the clock keep names apart, both across parallel
  // test processes and within one, giving names like kt_4121_0_582913.
  name_ = "kt_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(now % 1000000007);
  auto [conn, err] = OpenConn(TrustSettings({{"search_path", name_}}));
  if (err) {
    err_ = err;
    return;
  }
  admin_ = std::move(conn);
  err_ = Exec("CREATE SCHEMA " + name_);
}

TestSchema::~TestSchema() {
  // A schema whose connection never opened has nothing to drop.
  if (!admin_) return;
  (void)Exec("DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
  admin_->Close(std::chrono::seconds(1));
}

errors::Error TestSchema::Exec(const std::string& sql) { return Query(sql).second; }

std::pair<pg::TextRows, errors::Error> TestSchema::Query(const std::string& sql) {
  // Before a connection exists, this hands back the constructor's error, so a failed setup shows
  // on every query.
  if (!admin_) return {{}, err_ ? err_ : errors::New("no admin connection")};
  return pg::SimpleQuery(admin_->session(), sql);
}

std::string TestSchema::Value(const std::string& sql) {
  auto [rows, err] = Query(sql);
  if (err) return "<error: " + err.Text() + ">";
  // Distinct placeholder texts let a test's expected value tell an empty result, a NULL and a
  // failure apart.
  if (rows.empty() || rows[0].empty()) return "<no rows>";
  return rows[0][0] ? *rows[0][0] : "<NULL>";
}

pg::ConnSettings TestSchema::Settings(pg::QueryExecMode mode, std::map<std::string, std::string> extraParams) const {
  // search_path is set after the caller's extras, so it overrides any search_path passed in.
  extraParams["search_path"] = name_;
  pg::ConnSettings s = TrustSettings(extraParams);
  s.queryExecMode = mode;
  return s;
}

}  // namespace testsupport
