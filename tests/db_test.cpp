// UpsertAdmin against the test cluster, in every query mode, each test in a
// schema of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/pg/conn.h"
#include "internal/pg/protocol/messages.h"
#include "internal/pg/pool.h"
#include "support/cluster.h"
#include "support/conn_executor.h"
#include "support/trust_conn.h"

namespace {

using pg::QueryExecMode;
using testsupport::ConnExecutor;
using testsupport::TestSchema;

// One connection with its executor and query handle.
struct Client {
  // The four members form a chain: Open builds exec from conn, dbtx from exec and q from dbtx. C++
  // destroys members in reverse declaration order, so q goes first and conn last. Keep this order
  // if members are added.
  std::unique_ptr<pg::Conn> conn;
  std::unique_ptr<ConnExecutor> exec;
  std::unique_ptr<db::ExecutorDBTX<ConnExecutor>> dbtx;
  std::unique_ptr<db::Queries> q;

  // Runs UpsertAdmin with a background context. The Text's second field is its valid flag. A Text
  // whose flag is false, or a default Text, is written as NULL whatever its string holds, as
  // InsertsThenUpdates checks.
  std::pair<db::User, errors::Error> Upsert(std::string email, std::string hash, pg::Text name) {
    return q->UpsertAdmin(pg::Context::Background(), db::UpsertAdminParams{std::move(email), std::move(hash), name});
  }
  // Exchanges that `f` took on the connection.
  template <class F>
  uint64_t Exchanges(F&& f) {
    // Reads the connection's exchange counter before and after `f`. The unsigned difference is
    // only meaningful if `f` does not reset or close the connection.
    const uint64_t before = conn->Exchanges();
    f();
    return conn->Exchanges() - before;
  }
  std::vector<std::string> PreparedNames() {
    // The server view lists only statements prepared in this session, so it reflects the cache of
    // `conn` alone. A NULL name becomes an empty string.
    auto [rows, err] = conn->Query(pg::Context::Background(), "SELECT name FROM pg_prepared_statements", {});
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> names;
    for (auto& r : rows.rows) names.push_back(r[0].value_or(""));
    return names;
  }
};

// Linear search. The lists come from one session's prepared statements, so they stay short.
bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class DbTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so no test runs without a
  // usable schema.
  void SetUp() override {
    SKIP_WITHOUT_CLUSTER();
    testsupport::ClearPgEnvironment();
    schema_ = std::make_unique<TestSchema>();
    ASSERT_FALSE(schema_->error()) << schema_->error().Text();
  }

  // Creates the table (the cluster's definition unless given) and connects.
  Client Open(pg::ConnSettings settings, const std::string& table = testsupport::kUsersTable) {
    // Stays empty if connecting fails, so every caller must check `c.conn` before using the other
    // members. An empty `table` skips the DDL, for tests that create the table themselves. A DDL
    // failure is only an EXPECT, so the connection is still attempted.
    Client c;
    if (!table.empty()) {
      errors::Error err = schema_->Exec(table);
      EXPECT_FALSE(err) << err.Text();
    }
    auto [conn, err] = testsupport::OpenConn(settings);
    EXPECT_FALSE(err) << err.Text();
    if (!conn) return c;
    c.conn = std::move(conn);
    // Each wrapper is built from a reference into the previous member. Moving the Client keeps
    // those heap objects in place, so the references stay valid.
    c.exec = std::make_unique<ConnExecutor>(*c.conn);
    c.dbtx = std::make_unique<db::ExecutorDBTX<ConnExecutor>>(*c.exec);
    c.q = std::make_unique<db::Queries>(db::New(*c.dbtx));
    return c;
  }
  Client Open(QueryExecMode mode = QueryExecMode::CacheStatement,
              const std::string& table = testsupport::kUsersTable) {
    // Takes the settings for this test's schema in the given mode and passes them to the overload
    // above.
    return Open(schema_->Settings(mode), table);
  }
  // Runs on the schema's own connection, not the Client's. It returns the count as text, which is
  // why tests compare it with strings such as "2".
  std::string Count() { return schema_->Value("SELECT count(*) FROM users"); }

  std::unique_ptr<TestSchema> schema_;
};

bool IsZero(const db::User& u) {
  // True only when every User field holds its default. This is what UpsertAdmin leaves when no row
  // was scanned, or when it failed before scanning.
  return u.ID == 0 && u.Email.empty() && u.PasswordHash.empty() && u.Name == pg::Text{} && u.Phone == pg::Text{} &&
         u.CreatedAt == pg::Timestamptz{} && !u.IsAdmin && u.RememberToken == pg::Text{} && !u.Paused;
}

TEST(Statement, TextIsTheFiveLines) {
  const std::string_view sql = db::kUpsertAdminSql;
  // The exact bytes are pinned because the prepared-statement name is derived from them, as the
  // next test shows. Any edit to the SQL, even whitespace, changes that name.
  EXPECT_EQ(sql.size(), 315u);
  EXPECT_EQ(sql,
            "-- name: UpsertAdmin :one\n"
            "INSERT INTO users (email, password_hash, name, is_admin)\n"
            "VALUES ($1, $2, $3, true)\n"
            "ON CONFLICT (email) DO UPDATE SET password_hash = EXCLUDED.password_hash, name = EXCLUDED.name, "
            "is_admin = true\n"
            "RETURNING id, email, password_hash, name, phone, created_at, is_admin, remember_token, paused\n");
}

TEST(Statement, NameIsStableAndFollowsTheText) {
  const std::string name = pg::Conn::StatementName(db::kUpsertAdminSql);
  // 58 characters are a 10-character prefix plus 48 hex digits, which is 24 bytes. The name must
  // not depend on whether the SQL arrives as a string_view or a std::string.
  EXPECT_EQ(name.size(), 58u);
  EXPECT_EQ(name, pg::Conn::StatementName(std::string(db::kUpsertAdminSql)));
  const std::string prefix = name.substr(0, 10);
  for (char c : name.substr(10)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << name;
  // The first 24 bytes of SHA-256("abc").
  EXPECT_EQ(pg::Conn::StatementName("abc"), prefix + "ba7816bf8f01cfea414140de5dae2223b00361a396177a9c");

  std::string changed(db::kUpsertAdminSql);
  // Adds a space after "VALUES" (find + 6 lands just past it). The name must change for a one-byte
  // edit.
  changed.insert(changed.find("VALUES") + 6, 1, ' ');
  EXPECT_NE(pg::Conn::StatementName(changed), name);
  // Taking 314 of the 315 bytes drops only the trailing newline, and that alone must change the
  // name.
  EXPECT_NE(pg::Conn::StatementName(db::kUpsertAdminSql.substr(0, 314)), name);
}

TEST(UpsertAdmin, ReturnsTheScanErrorUnchanged) {
  // A connection failure held by the pool's row comes back as it is.
  const errors::Error failure = errors::New("failed to connect to `user=u database=d`: boom");
  // The connect function always fails. UpsertAdmin therefore gets its error when the pool tries to
  // supply a connection, and no query is sent.
  auto pool = pg::Pool::NewWithConfig(pg::Context::Background(), pg::Config{},
                                      [&](const pg::Context&, const pg::ConnSettings&) {
                                        return std::pair<std::unique_ptr<pg::Conn>, errors::Error>{nullptr, failure};
                                      });
  db::ExecutorDBTX<pg::Pool> dbtx(*pool);
  auto [u, err] = db::New(dbtx).UpsertAdmin(pg::Context::Background(), {"admin@example.com", "h", {"A", true}});
  // Compares the underlying pointers, so the very same error object must come back, not a copy or
  // a wrapped error.
  EXPECT_EQ(err.get(), failure.get());
  EXPECT_TRUE(IsZero(u));
  pool->Close();
}

// firstExchanges is the expected round-trip count for the first upsert on a fresh connection;
// laterExchanges is for the second upsert on the same connection. label becomes the test name
// suffix.
struct ModeCase {
  QueryExecMode mode;
  const char* label;
  uint64_t firstExchanges, laterExchanges;
};

class ModeTest : public DbTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, InsertsThenUpdates) {
  const ModeCase mc = GetParam();
  Client c = Open(mc.mode);
  ASSERT_TRUE(c.conn);
  // Taken before the insert. created_at is set by the server's now(), so it is only checked to be
  // within a minute of this.
  const auto before = pg::ServerClock::now();

  db::User u;
  errors::Error err;
  EXPECT_EQ(c.Exchanges([&] { std::tie(u, err) = c.Upsert("admin@example.com", "$2y$10$first", {"Ann", true}); }),
            mc.firstExchanges);
  ASSERT_FALSE(err) << err.Text();
  // The executor counts one release per query. After four upserts in this test it must read 4.
  EXPECT_EQ(c.exec->releases, 1);
  EXPECT_GT(u.ID, 0);
  EXPECT_EQ(u.Email, "admin@example.com");
  EXPECT_EQ(u.PasswordHash, "$2y$10$first");
  EXPECT_EQ(u.Name, (pg::Text{"Ann", true}));
  EXPECT_EQ(u.Phone, pg::Text{});
  EXPECT_TRUE(u.CreatedAt.Valid);
  EXPECT_EQ(u.CreatedAt.InfinityModifier, pg::Finite);
  EXPECT_LT(std::chrono::abs(u.CreatedAt.Time - before), std::chrono::minutes(1));
  EXPECT_TRUE(u.IsAdmin);
  EXPECT_EQ(u.RememberToken, pg::Text{});
  EXPECT_FALSE(u.Paused);

  // Columns the statement does not write keep their values on update.
  ASSERT_FALSE(schema_->Exec("UPDATE users SET phone = '555', remember_token = 'tok', paused = true, is_admin = false"));
  db::User u2;
  EXPECT_EQ(c.Exchanges([&] { std::tie(u2, err) = c.Upsert("admin@example.com", "$2y$10$second", {"Bob", true}); }),
            mc.laterExchanges);
  ASSERT_FALSE(err) << err.Text();
  // The same ID and CreatedAt show the conflict path updated the existing row instead of inserting
  // a new one.
  EXPECT_EQ(u2.ID, u.ID);
  EXPECT_EQ(u2.Email, "admin@example.com");
  EXPECT_EQ(u2.PasswordHash, "$2y$10$second");
  EXPECT_EQ(u2.Name, (pg::Text{"Bob", true}));
  EXPECT_EQ(u2.Phone, (pg::Text{"555", true}));
  EXPECT_EQ(u2.CreatedAt, u.CreatedAt);
  EXPECT_TRUE(u2.IsAdmin);
  EXPECT_EQ(u2.RememberToken, (pg::Text{"tok", true}));
  EXPECT_TRUE(u2.Paused);

  // A clear Name writes NULL, on update as on insert.
  auto [u3, err3] = c.Upsert("admin@example.com", "$2y$10$third", {"ignored", false});
  ASSERT_FALSE(err3) << err3.Text();
  EXPECT_EQ(u3.Name, pg::Text{});
  auto [u4, err4] = c.Upsert("other@example.com", "$2y$10$fourth", {});
  ASSERT_FALSE(err4) << err4.Text();
  EXPECT_EQ(u4.Name, pg::Text{});
  // One row has its name nulled by update, the other was inserted with a default Text. Both rows
  // are NULL, and there are only these two.
  EXPECT_EQ(schema_->Value("SELECT count(*) FROM users WHERE name IS NULL"), "2");
  EXPECT_EQ(Count(), "2");
  EXPECT_EQ(c.exec->releases, 4);

  const bool prepared = Contains(c.PreparedNames(), pg::Conn::StatementName(db::kUpsertAdminSql));
  // Only cache_statement leaves a named statement on the server. The other modes leave none under
  // this name.
  EXPECT_EQ(prepared, mc.mode == QueryExecMode::CacheStatement);
}

// The cache modes pay one extra exchange (prepare or describe) only on first use. describe_exec
// pays it on every run. exec and simple_protocol take a single exchange each time.
INSTANTIATE_TEST_SUITE_P(Modes, ModeTest,
                         ::testing::Values(ModeCase{QueryExecMode::CacheStatement, "cache_statement", 2, 1},
                                           ModeCase{QueryExecMode::CacheDescribe, "cache_describe", 2, 1},
                                           ModeCase{QueryExecMode::DescribeExec, "describe_exec", 2, 2},
                                           ModeCase{QueryExecMode::Exec, "exec", 1, 1},
                                           ModeCase{QueryExecMode::SimpleProtocol, "simple_protocol", 1, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(DbTest, CaseDifferingEmailMakesSecondRow) {
  // Opened with the default table definition, where the two emails differ by case and produce two
  // separate rows.
  Client c = Open();
  ASSERT_TRUE(c.conn);
  auto [a, errA] = c.Upsert("admin@example.com", "h1", {"A", true});
  auto [b, errB] = c.Upsert("Admin@Example.com", "h2", {"B", true});
  ASSERT_FALSE(errA) << errA.Text();
  ASSERT_FALSE(errB) << errB.Text();
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(b.Email, "Admin@Example.com");
  EXPECT_EQ(Count(), "2");
}

TEST_F(DbTest, NoUniqueConstraintOnEmail) {
  // Email has no UNIQUE here, so the server rejects the ON CONFLICT target.
  Client c = Open(QueryExecMode::CacheStatement,
                  "CREATE TABLE users (id bigserial PRIMARY KEY, email text NOT NULL, password_hash text NOT NULL, "
                  "name text, phone text, created_at timestamptz DEFAULT now(), is_admin boolean NOT NULL DEFAULT "
                  "false, remember_token text, paused boolean NOT NULL DEFAULT false)");
  ASSERT_TRUE(c.conn);
  auto [u, err] = c.Upsert("admin@example.com", "h", {"A", true});
  // Server errors are rendered as "ERROR: message (SQLSTATE code)".
  EXPECT_EQ(err.Text(),
            "ERROR: there is no unique or exclusion constraint matching the ON CONFLICT specification "
            "(SQLSTATE 42P10)");
  const auto* se = errors::As<pg::ServerError>(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code(), "42P10");
  EXPECT_TRUE(IsZero(u));
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(c.exec->releases, 1);
  // The failure leaves the connection open and idle ('I'), with no transaction left behind.
  EXPECT_FALSE(c.conn->IsClosed());
  EXPECT_EQ(c.conn->TxStatus(), 'I');
}

TEST_F(DbTest, NullablePausedFailsAtTheLastColumn) {
  // `paused` is nullable and has no default, so the returned row holds NULL in its ninth column.
  Client c = Open(QueryExecMode::CacheStatement,
                  "CREATE TABLE users (id bigserial PRIMARY KEY, email text NOT NULL UNIQUE, password_hash text NOT "
                  "NULL, name text, phone text, created_at timestamptz DEFAULT now(), is_admin boolean NOT NULL "
                  "DEFAULT false, remember_token text, paused boolean)");
  ASSERT_TRUE(c.conn);
  auto [u, err] = c.Upsert("admin@example.com", "h", {"A", true});
  // The scan fails at dest[8], the last of the nine RETURNING columns. The fields scanned before
  // it stay filled in `u`, and the row was already committed.
  EXPECT_EQ(err.Text(), "can't scan into dest[8] (col: paused): cannot scan NULL into *bool");
  EXPECT_EQ(Count(), "1");  // the row stays written
  EXPECT_GT(u.ID, 0);
  EXPECT_EQ(u.Email, "admin@example.com");
  EXPECT_EQ(u.PasswordHash, "h");
  EXPECT_EQ(u.Name, (pg::Text{"A", true}));
  EXPECT_TRUE(u.CreatedAt.Valid);
  EXPECT_TRUE(u.IsAdmin);
  EXPECT_FALSE(u.Paused);
  EXPECT_EQ(c.exec->releases, 1);

  // The failed run dropped the statement: the next run closes it, then
  // prepares it again.
  uint64_t n = c.Exchanges([&] { (void)c.Upsert("admin@example.com", "h", {"A", true}); });
  // 3 exchanges, as the comment above explains.
  EXPECT_EQ(n, 3u);
}

TEST_F(DbTest, ServerRefusalDropsThePreparedStatement) {
  // The CHECK lets the first upsert succeed and makes the second fail on the server with SQLSTATE
  // 23514.
  Client c = Open(QueryExecMode::CacheStatement,
                  std::string(testsupport::kUsersTable) + "; ALTER TABLE users ADD CHECK (email <> 'bad@example.com')");
  ASSERT_TRUE(c.conn);
  auto [ok, okErr] = c.Upsert("good@example.com", "h", {});
  ASSERT_FALSE(okErr) << okErr.Text();
  auto [u, err] = c.Upsert("bad@example.com", "h", {});
  ASSERT_NE(errors::As<pg::ServerError>(err), nullptr) << err.Text();
  EXPECT_EQ(errors::As<pg::ServerError>(err)->Code(), "23514");
  EXPECT_TRUE(IsZero(u));
  EXPECT_EQ(c.conn->TxStatus(), 'I');
  const std::string name = pg::Conn::StatementName(db::kUpsertAdminSql);
  // After the refusal the statement is prepared again, which takes 3 exchanges. The update then
  // lands and the name is back in the server's list.
  EXPECT_EQ(c.Exchanges([&] { (void)c.Upsert("good@example.com", "h2", {}); }), 3u);
  EXPECT_EQ(schema_->Value("SELECT password_hash FROM users"), "h2");
  EXPECT_TRUE(Contains(c.PreparedNames(), name));
}

TEST_F(DbTest, TriggerSuppressingTheRow) {
  // The BEFORE trigger returns NULL, so both insert and update are skipped and RETURNING yields no
  // row.
  Client c = Open(QueryExecMode::CacheStatement,
                  std::string(testsupport::kUsersTable) +
                      "; CREATE FUNCTION skip_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$"
                      "; CREATE TRIGGER skip BEFORE INSERT OR UPDATE ON users FOR EACH ROW EXECUTE FUNCTION skip_row()");
  ASSERT_TRUE(c.conn);
  auto [u, err] = c.Upsert("admin@example.com", "h", {"A", true});
  // Zero rows is reported with this error text and leaves `u` all default.
  EXPECT_EQ(err.Text(), "no rows in result set");
  EXPECT_TRUE(IsZero(u));
  EXPECT_EQ(Count(), "0");
  // A missing row is no failure of the statement: it stays prepared.
  EXPECT_EQ(c.Exchanges([&] { (void)c.Upsert("admin@example.com", "h", {"A", true}); }), 1u);
}

TEST_F(DbTest, ServerErrorAfterTheRow) {
  // The deferred constraint trigger fires at commit, after the server has already sent the
  // RETURNING row.
  Client c = Open(QueryExecMode::CacheStatement,
                  std::string(testsupport::kUsersTable) +
                      "; CREATE FUNCTION late() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
                      "'late failure'; END $$"
                      "; CREATE CONSTRAINT TRIGGER late AFTER INSERT ON users DEFERRABLE INITIALLY DEFERRED "
                      "FOR EACH ROW EXECUTE FUNCTION late()");
  ASSERT_TRUE(c.conn);
  auto [u, err] = c.Upsert("admin@example.com", "h", {"A", true});
  // The error comes from the commit of the implicit transaction.
  EXPECT_EQ(err.Text(), "ERROR: late failure (SQLSTATE P0001)");
  // Every field arrived before the error.
  EXPECT_GT(u.ID, 0);
  EXPECT_EQ(u.Email, "admin@example.com");
  EXPECT_EQ(u.Name, (pg::Text{"A", true}));
  EXPECT_TRUE(u.CreatedAt.Valid);
  EXPECT_TRUE(u.IsAdmin);
  // The raise aborts that transaction, so the row sent back was never kept.
  EXPECT_EQ(Count(), "0");  // rolled back
  EXPECT_FALSE(c.conn->IsClosed());
}

TEST_F(DbTest, CreatedAtInfinity) {
  // The column default makes the server store infinity as created_at.
  ASSERT_FALSE(schema_->Exec(std::string(testsupport::kUsersTable) +
                             "; ALTER TABLE users ALTER created_at SET DEFAULT 'infinity'"));
  // Binary and text format.
  for (QueryExecMode mode : {QueryExecMode::CacheStatement, QueryExecMode::Exec}) {
    // The table already exists, so an empty table string skips DDL. Each mode gets its own
    // connection.
    Client c = Open(schema_->Settings(mode), "");
    ASSERT_TRUE(c.conn);
    auto [u, err] = c.Upsert("admin@example.com", "h", {});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(u.CreatedAt.Valid);
    EXPECT_EQ(u.CreatedAt.InfinityModifier, pg::Infinity);
  }
}

// created_at at the server's first and last instants and at the
// infinities, read in binary and in text format.
TEST_F(DbTest, CreatedAtAtTheEndsOfTheServerRange) {
  using std::chrono::microseconds;
  struct Case {
    const char* sqlDefault;
    pg::Timestamptz want;
  };
  // Each want holds a time point, an infinity modifier and a valid flag. The time points are
  // microsecond counts from ServerClock's epoch. For the infinities the time point stays default
  // and the modifier carries the value.
  const Case cases[] = {
      {"'4714-11-24 00:00:00+00 BC'",
       {pg::ServerClock::time_point(microseconds(-211813488000000000)), pg::Finite, true}},
      {"'294276-12-31 23:59:59.999999+00'",
       {pg::ServerClock::time_point(microseconds(9223371331199999999)), pg::Finite, true}},
      {"'infinity'", {{}, pg::Infinity, true}},
      {"'-infinity'", {{}, pg::NegativeInfinity, true}},
  };
  ASSERT_FALSE(schema_->Exec(testsupport::kUsersTable));
  for (const auto& tc : cases) {
    // Truncating before each default makes every upsert an insert. An update would keep the old
    // created_at.
    ASSERT_FALSE(schema_->Exec(std::string("TRUNCATE users; ALTER TABLE users ALTER created_at SET DEFAULT ") +
                               tc.sqlDefault));
    for (QueryExecMode mode : {QueryExecMode::CacheStatement, QueryExecMode::CacheDescribe,
                               QueryExecMode::DescribeExec, QueryExecMode::Exec, QueryExecMode::SimpleProtocol}) {
      // Tags any failure with the default and the numeric mode.
      SCOPED_TRACE(std::string(tc.sqlDefault) + " mode " + std::to_string(static_cast<int>(mode)));
      // A fresh connection per mode, so no statement or description cache carries over between
      // modes.
      Client c = Open(schema_->Settings(mode), "");
      ASSERT_TRUE(c.conn);
      auto [u, err] = c.Upsert("admin@example.com", "h", {});
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(u.CreatedAt, tc.want);
    }
  }
}

// A failed run in cache_describe mode keeps the description: the next run
// is the one exchange of a described run, with no Parse/Describe first.
TEST_F(DbTest, CacheDescribeKeepsTheDescriptionAfterAFailedRun) {
  Client c = Open(QueryExecMode::CacheDescribe,
                  std::string(testsupport::kUsersTable) + "; ALTER TABLE users ADD CHECK (email <> 'bad@example.com')");
  ASSERT_TRUE(c.conn);
  // First run: describe, then execute.
  EXPECT_EQ(c.Exchanges([&] { ASSERT_FALSE(c.Upsert("good@example.com", "h", {}).second); }), 2u);
  errors::Error err;
  // The refused run is a single exchange, because the cached description is used.
  EXPECT_EQ(c.Exchanges([&] { err = c.Upsert("bad@example.com", "h", {}).second; }), 1u);
  ASSERT_NE(errors::As<pg::ServerError>(err), nullptr) << err.Text();
  EXPECT_EQ(errors::As<pg::ServerError>(err)->Code(), "23514");
  // After the failure there is still only one exchange, so the description was not dropped.
  EXPECT_EQ(c.Exchanges([&] { ASSERT_FALSE(c.Upsert("good@example.com", "h2", {}).second); }), 1u);
  EXPECT_EQ(schema_->Value("SELECT password_hash FROM users"), "h2");
}

// Against PostgreSQL 15, which speaks protocol 3.0 only: a minimum of 3.2
// fails before anything is written; a maximum of 3.2 still connects.
TEST_F(DbTest, ProtocolVersionsAgainstTheServer) {
  // Created once. Only the cases that connect write a row, and only the last case is expected to
  // connect.
  ASSERT_FALSE(schema_->Exec(testsupport::kUsersTable));
  struct Case {
    const char* versions;
    const char* wantSuffix;  // "" for success
  };
  const Case cases[] = {
      {"min_protocol_version=3.2", ": server protocol version too low"},
      {"min_protocol_version=latest", ": server protocol version too low"},
      {"min_protocol_version=3.2 max_protocol_version=latest", ": server protocol version too low"},
      {"min_protocol_version=3.0 max_protocol_version=3.2", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.versions);
    // search_path is set to the test schema so that the unqualified users table resolves there.
    const std::string connString = "host=" + testsupport::Env("PGSOCKDIR") + " port=" + testsupport::Env("PGPORT") +
                                   " user=ktrust dbname=" + testsupport::Env("DB") +
                                   " search_path=" + schema_->name() + " " + tc.versions;
    auto [pool, perr] = pg::Pool::New(pg::Context::Background(), connString);
    // Pool::New succeeds in every case. A version mismatch appears only when UpsertAdmin takes a
    // connection.
    ASSERT_FALSE(perr) << perr.Text();
    db::ExecutorDBTX<pg::Pool> dbtx(*pool);
    auto [u, err] = db::New(dbtx).UpsertAdmin(pg::Context::Background(), {"admin@example.com", "h", {}});
    // Closed before any ASSERT below can return from the test body.
    pool->Close();
    const std::string want = tc.wantSuffix;
    if (want.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(Count(), "1");
    } else {
      ASSERT_TRUE(err);
      // Only the suffix is checked, because the text before it can vary with the connection
      // settings.
      EXPECT_TRUE(err.Text().ends_with(want)) << err.Text();
      EXPECT_TRUE(IsZero(u));
      EXPECT_EQ(Count(), "0");
    }
  }
}

// Roles whose defaults name LATIN1 as the client encoding or "SQL, DMY" as
// the date style: the client still sends UTF-8 and reads ISO dates, so a
// non-ASCII name and address are stored as given, in every mode.
TEST_F(DbTest, RoleDefaultsForEncodingAndDateStyle) {
  // Grants on the schema, the table and the sequence behind id's default, so that the roles below
  // can insert.
  ASSERT_FALSE(schema_->Exec(std::string(testsupport::kUsersTable) + "; GRANT USAGE ON SCHEMA " + schema_->name() +
                             " TO kwriters; GRANT ALL ON users TO kwriters; GRANT ALL ON users_id_seq TO kwriters"));
  const std::string name = "J\xc3\xbcrgen \xc3\x98";      // Jürgen Ø
  const std::string email = "j\xc3\xbcrgen@example.com";  // jürgen@
  for (const char* role : {"klatin1", "kdmy"}) {
    for (QueryExecMode mode : {QueryExecMode::CacheStatement, QueryExecMode::CacheDescribe,
                               QueryExecMode::DescribeExec, QueryExecMode::Exec, QueryExecMode::SimpleProtocol}) {
      SCOPED_TRACE(std::string(role) + " mode " + std::to_string(static_cast<int>(mode)));
      // Each run starts empty, so every upsert is an insert and its created_at is fresh.
      ASSERT_FALSE(schema_->Exec("TRUNCATE users"));
      pg::ConnSettings s = schema_->Settings(mode);
      s.user = role;
      Client c = Open(s, "");
      ASSERT_TRUE(c.conn);
      const auto before = pg::ServerClock::now();
      auto [u, err] = c.Upsert(email, "h", {name, true});
      EXPECT_FALSE(err) << err.Text();
      // Stops here, because a failed run leaves `u` all default and the checks below would only
      // repeat the failure.
      if (err) continue;
      EXPECT_EQ(u.Email, email);
      EXPECT_EQ(u.Name, (pg::Text{name, true}));
      EXPECT_LT(std::chrono::abs(u.CreatedAt.Time - before), std::chrono::minutes(1));
      // As stored: read back over a UTF-8 connection of another role.
      EXPECT_EQ(schema_->Value("SELECT name || ' ' || email FROM users"), name + " " + email);
    }
  }
}

// A LATIN1 database: what LATIN1 holds is stored as its characters; a
// character it cannot hold fails with the server's error and writes
// nothing.
TEST_F(DbTest, Latin1Database) {
  const std::string name = "J\xc3\xbcrgen \xc3\x98";  // Jürgen Ø, 8 characters
  for (QueryExecMode mode : {QueryExecMode::CacheStatement, QueryExecMode::CacheDescribe,
                             QueryExecMode::DescribeExec, QueryExecMode::Exec, QueryExecMode::SimpleProtocol}) {
    SCOPED_TRACE(static_cast<int>(mode));
    pg::ConnSettings s = testsupport::TrustSettings();
    // A database of its own whose encoding is LATIN1, per the comment above.
    s.database = "kestrelon_latin1";
    s.queryExecMode = mode;
    Client c = Open(s, "");
    ASSERT_TRUE(c.conn);
    // A temporary table comes first on the search path.
    const std::string temp = std::string(testsupport::kUsersTable).replace(0, 12, "CREATE TEMP TABLE");
    // Sent through the raw session with the simple protocol, whatever mode the connection uses.
    ASSERT_FALSE(pg::SimpleQuery(c.conn->session(), temp).second);

    auto [u, err] = c.Upsert("admin@example.com", "h", {name, true});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(u.Name, (pg::Text{name, true}));
    auto [rows, qerr] = pg::SimpleQuery(c.conn->session(), "SELECT octet_length(name), name FROM users");
    ASSERT_FALSE(qerr) << qerr.Text();
    ASSERT_EQ(rows.size(), 1u);
    // 8 bytes: each of the 8 characters takes one byte in LATIN1, while the UTF-8 literal is 10
    // bytes.
    EXPECT_EQ(rows[0][0], "8");
    EXPECT_EQ(rows[0][1], name);

    auto [u2, err2] = c.Upsert("other@example.com", "h", {"\xe6\x97\xa5\xe6\x9c\xac", true});  // 日本
    ASSERT_NE(errors::As<pg::ServerError>(err2), nullptr) << err2.Text();
    // 22P05 is the server's error for a character the database encoding cannot represent. The
    // failed insert leaves the count at 1.
    EXPECT_EQ(errors::As<pg::ServerError>(err2)->Code(), "22P05");
    EXPECT_TRUE(IsZero(u2));
    auto [count, cerr] = pg::SimpleQuery(c.conn->session(), "SELECT count(*) FROM users");
    ASSERT_FALSE(cerr) << cerr.Text();
    EXPECT_EQ(count.at(0).at(0), "1");
  }
}

TEST_F(DbTest, DisabledCachesSendNothing) {
  struct Case {
    QueryExecMode mode;
    const char* key;
    std::string want;
  };
  const Case cases[] = {
      {QueryExecMode::CacheStatement, "statement", "cache_statement mode cannot be used with the statement cache disabled"},
      {QueryExecMode::CacheDescribe, "description", "cache_describe mode cannot be used with the description cache disabled"},
  };
  ASSERT_FALSE(schema_->Exec(testsupport::kUsersTable));
  for (const auto& tc : cases) {
    // A capacity of 0 and a capacity of -1 must both count as disabled.
    for (int capacity : {0, -1}) {
      pg::ConnSettings s = schema_->Settings(tc.mode);
      (tc.mode == QueryExecMode::CacheStatement ? s.statementCacheCapacity : s.descriptionCacheCapacity) = capacity;
      Client c = Open(s, "");
      ASSERT_TRUE(c.conn);
      db::User u;
      errors::Error err;
      // The error is raised before anything is sent, so there are 0 exchanges and the connection
      // stays open.
      EXPECT_EQ(c.Exchanges([&] { std::tie(u, err) = c.Upsert("admin@example.com", "h", {}); }), 0u);
      EXPECT_EQ(err.Text(), tc.want);
      EXPECT_TRUE(IsZero(u));
      EXPECT_FALSE(c.conn->IsClosed());
    }
  }
  EXPECT_EQ(Count(), "0");
}

TEST_F(DbTest, SimpleProtocolNeedsConformingStringsAndUtf8) {
  ASSERT_FALSE(schema_->Exec(testsupport::kUsersTable));
  struct Case {
    std::map<std::string, std::string> params;
    std::string want;
  };
  const Case cases[] = {
      {{{"options", "-c standard_conforming_strings=off"}},
       "simple protocol queries must be run with standard_conforming_strings=on"},
      {{{"client_encoding", "LATIN1"}}, "simple protocol queries must be run with client_encoding=UTF8"},
  };
  for (const auto& tc : cases) {
    // The second argument adds connection parameters. `options` passes a server setting through
    // "-c".
    Client c = Open(schema_->Settings(QueryExecMode::SimpleProtocol, tc.params), "");
    ASSERT_TRUE(c.conn);
    db::User u;
    errors::Error err;
    // Both checks run before any query is sent, so nothing is exchanged and nothing is written.
    EXPECT_EQ(c.Exchanges([&] { std::tie(u, err) = c.Upsert("admin@example.com", "h", {}); }), 0u);
    EXPECT_EQ(err.Text(), tc.want);
    EXPECT_TRUE(IsZero(u));
  }
  EXPECT_EQ(Count(), "0");
}

TEST_F(DbTest, SimpleProtocolQuotesTexts) {
  Client c = Open(QueryExecMode::SimpleProtocol);
  ASSERT_TRUE(c.conn);
  // The values hold quotes, a backslash, placeholder-like text, a statement separator and a
  // comment opener. All of these must reach the server as literal text.
  const std::string email = "o'hara\\$1@example.com";
  const std::string name = "Robert'); DROP TABLE users; -- \xc3\xa9 $2 /*";
  auto [u, err] = c.Upsert(email, "it''s", {name, true});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(u.Email, email);
  // The doubled quote is stored as given and not collapsed, which shows the value was quoted only
  // once.
  EXPECT_EQ(u.PasswordHash, "it''s");
  EXPECT_EQ(u.Name, (pg::Text{name, true}));
  // One row, and the users table still exists.
  EXPECT_EQ(Count(), "1");
}

}  // namespace
