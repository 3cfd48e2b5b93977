// The connection's statement path: protocol faults against a scripted
// server, and encoding, scanning, caching and placeholders against the
// test cluster.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/pg/protocol/codec.h"
#include "internal/pg/conn.h"
#include "internal/pg/connect.h"
#include "support/cluster.h"
#include "support/fake_server.h"
#include "support/trust_conn.h"

namespace {

namespace be = testsupport::be;
using pg::QueryExecMode;

const pg::Context kCtx = pg::Context::Background();

std::string ParameterDescription(const std::vector<uint32_t>& oids) {
  std::string body = be::Int16(static_cast<int16_t>(oids.size()));
  for (uint32_t o : oids) body += be::Int32(static_cast<int32_t>(o));
  return be::Msg('t', body);
}

// A RowDescription of (name, type OID) columns in text format.
std::string Columns(const std::vector<std::pair<std::string, uint32_t>>& cols) {
  std::string body = be::Int16(static_cast<int16_t>(cols.size()));
  for (const auto& [name, oid] : cols) {
    body += name + std::string(1, '\0');
    body += be::Int32(0) + be::Int16(0) + be::Int32(static_cast<int32_t>(oid)) + be::Int16(8) + be::Int32(-1) +
            be::Int16(0);
  }
  return be::Msg('T', body);
}

const std::string kParseComplete = be::Msg('1', "");
const std::string kBindComplete = be::Msg('2', "");
const std::string kCloseComplete = be::Msg('3', "");
const std::string kNoData = be::Msg('n', "");

// Reads Parse, Describe and Sync.
bool ReadPrepare(testsupport::FakeConn& c) {
  return c.ExpectMessage('P') && c.ExpectMessage('D') && c.ExpectMessage('S');
}
// Reads Bind, Execute and Sync.
bool ReadExecute(testsupport::FakeConn& c) {
  return c.ExpectMessage('B') && c.ExpectMessage('E') && c.ExpectMessage('S');
}

std::unique_ptr<pg::Conn> ConnectTo(const testsupport::FakeServer& server,
                                   QueryExecMode mode = QueryExecMode::CacheStatement) {
  pg::ConnSettings s;
  s.queryExecMode = mode;
  pg::TargetEntry t;
  t.host = server.host();
  t.port = server.port();
  s.targets.push_back(t);
  s.user = "u";
  s.database = "d";
  s.connectTimeoutSeconds = 10;
  auto [conn, err] = pg::Connect(kCtx, s);
  EXPECT_FALSE(err) << err.Text();
  return std::move(conn);
}

// The script fails the first prepare after ParseComplete, so the server holds a statement the
// client never got described. The client must send a Close for it, with its own Sync, before the
// next statement; otherwise ExpectMessage('C') in the script meets a Parse, the script returns,
// and the second run gets no answer.
TEST(ConnProtocol, PrepareFailedAfterParseCompleteClosesTheStatement) {
  // The statement name is derived from the SQL text, so the script can check that the Close names
  // exactly the statement of "SELECT 1".
  const std::string name = pg::Conn::StatementName("SELECT 1");
  testsupport::FakeServer server([&](testsupport::FakeConn& c) {
    if (!c.AcceptStartup() || !ReadPrepare(c)) return;
    c.Send(kParseComplete + be::ErrorResponse("ERROR", "XX000", "boom") + be::ReadyForQuery());
    // Before the next statement: Close of the half-prepared one, and Sync.
    auto close = c.ExpectMessage('C');
    if (!close) return;
    // A Close body is the kind byte 'S' (statement) followed by the NUL-terminated name.
    if (close->body != "S" + name + std::string(1, '\0')) c.Fail("Close body " + close->body);
    if (!c.ExpectMessage('S')) return;
    c.Send(kCloseComplete + be::ReadyForQuery());
    if (!ReadPrepare(c)) return;
    // The second prepare is for "SELECT 2" and gets no parameters and no columns, so the run ends
    // with no row and only a command tag.
    c.Send(kParseComplete + ParameterDescription({}) + kNoData + be::ReadyForQuery());
    if (!ReadExecute(c)) return;
    c.Send(kBindComplete + be::CommandComplete("SELECT 0") + be::ReadyForQuery());
    c.Silence();
  });
  auto conn = ConnectTo(server);
  ASSERT_TRUE(conn);
  pg::QueryResult r = conn->Run(kCtx, "SELECT 1", {});
  EXPECT_EQ(r.errBeforeRow.Text(), "prepare failed after ParseComplete: ERROR: boom (SQLSTATE XX000)");
  // The wrapping text is added, but the server's own error stays reachable through errors::As.
  ASSERT_NE(errors::As<pg::ServerError>(r.errBeforeRow), nullptr);

  r = conn->Run(kCtx, "SELECT 2", {});
  EXPECT_FALSE(r.errBeforeRow) << r.errBeforeRow.Text();
  EXPECT_FALSE(r.hasRow);
  EXPECT_EQ(r.commandTag, "SELECT 0");
  conn->Close();
  ASSERT_TRUE(server.WaitHandled(1));
  // The streamed text after << is built only when the expectation fails, so the list is indexed
  // only when it holds at least one failure.
  EXPECT_TRUE(server.Failures().empty()) << server.Failures()[0];
}

// The server describes two text parameters and the run passes three arguments. The client must
// refuse before it writes any Bind, which the loop over Received() checks.
TEST(ConnProtocol, ArgumentCountIsCheckedBeforeBinding) {
  testsupport::FakeServer server([&](testsupport::FakeConn& c) {
    if (!c.AcceptStartup() || !ReadPrepare(c)) return;
    c.Send(kParseComplete + ParameterDescription({25, 25}) + kNoData + be::ReadyForQuery());
    c.Silence();
  });
  auto conn = ConnectTo(server);
  ASSERT_TRUE(conn);
  pg::QueryResult r = conn->Run(kCtx, "SELECT $1, $2", {std::string("a"), std::string("b"), std::string("c")});
  EXPECT_EQ(r.errBeforeRow.Text(), "expected 2 arguments, got 3");
  conn->Close();
  ASSERT_TRUE(server.WaitHandled(1));
  EXPECT_TRUE(server.Failures().empty());
  for (const auto& [index, m] : server.Received()) EXPECT_NE(m.type, 'B');
}

TEST(ConnProtocol, ConnectionLostOrEndedByTheServer) {
  // What the server does after answering Parse/Describe/Sync for one int8
  // column and reading Bind/Execute/Sync.
  struct Case {
    const char* label;
    std::string reply;  // then the server closes the connection
    bool hasRow;
    std::string before, after;
  };
  // The int8 value 1 in binary form: eight big-endian bytes, seven zero and the last 1. The scan
  // at the end of the case reads it back as 1.
  const std::string one = std::string(7, '\0') + '\1';
  // Where the server's last message falls decides which side of the row the error lands on. EOF
  // right after BindComplete fails before the row; a DataRow and then EOF delivers the row and
  // fails after it; a FATAL ErrorResponse fails before the row with the server's text.
  const Case cases[] = {
      {"eof before the row", kBindComplete, false, "unexpected EOF", ""},
      {"eof after the row", kBindComplete + be::DataRow({one}), true, "", "unexpected EOF"},
      {"fatal", kBindComplete + be::ErrorResponse("FATAL", "57P01", "terminating connection due to administrator command"),
       false, "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    testsupport::FakeServer server([&](testsupport::FakeConn& c) {
      if (!c.AcceptStartup() || !ReadPrepare(c)) return;
      c.Send(kParseComplete + ParameterDescription({}) + Columns({{"n", 20}}) + be::ReadyForQuery());
      if (!ReadExecute(c)) return;
      // Returning from the handler after this send ends the connection, which the client reads as
      // EOF unless the reply already carried the FATAL.
      c.Send(tc.reply);
    });
    auto conn = ConnectTo(server);
    ASSERT_TRUE(conn);
    pg::QueryResult r = conn->Run(kCtx, "SELECT n", {});
    EXPECT_EQ(r.errBeforeRow.Text(), tc.before);
    EXPECT_EQ(r.errAfterRow.Text(), tc.after);
    EXPECT_EQ(r.hasRow, tc.hasRow);
    // Every case, EOF or FATAL, leaves the connection closed.
    EXPECT_TRUE(conn->IsClosed());
    if (tc.hasRow) {
      int64_t n = 0;
      // Scan still fills n from the row that arrived before the error, then reports the error that
      // came after the row.
      EXPECT_EQ(pg::Row(std::move(r), nullptr).Scan({&n}).Text(), "unexpected EOF");
      EXPECT_EQ(n, 1);
    }
    // A closed connection fails every later run with "conn closed".
    EXPECT_EQ(conn->Run(kCtx, "SELECT n", {}).errBeforeRow.Text(), "conn closed");
  }
}

// A frontend message written out for comparison: "P(name,[oids])",
// "B(portal,stmt,[formats],[values],[result formats])", "D(kind,name)",
// "E", "S", "C(kind,name)", "Q(text)". The statement name of `sql` shows
// as "N".
std::string Describe(const testsupport::FrontendMessage& m, const std::string& name) {
  // at is the read position in the body. The three readers below share it and each moves it
  // forward, so they must be called in the order the message lays out its fields.
  size_t at = 0;
  const std::string& b = m.body;
  // Reads a NUL-terminated string and moves past the NUL; without a NUL it takes the rest of the
  // body. A string equal to `name` shows as "N", but an empty name is never replaced, so unnamed
  // statements and portals stay empty.
  auto cstr = [&] {
    size_t end = b.find('\0', at);
    if (end == std::string::npos) end = b.size();
    std::string v = b.substr(at, end - at);
    at = end + 1;
    return v == name && !name.empty() ? std::string("N") : v;
  };
  // Reads `bytes` bytes as a big-endian unsigned number. It stops early at the end of the body, so
  // a short body yields only the bytes it had.
  auto u = [&](int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes && at < b.size(); ++i) v = (v << 8) | static_cast<unsigned char>(b[at++]);
    return v;
  };
  // Reads an Int16 count, then that many numbers of `bytes` width each; a count of 2 followed by 0
  // and 1 gives "[0,1]".
  auto list = [&](int bytes) {
    std::string out = "[";
    for (uint32_t n = u(2), i = 0; i < n; ++i) {
      if (i) out += ',';
      out += std::to_string(u(bytes));
    }
    return out + "]";
  };
  switch (m.type) {
    // Parse carries the statement name, then the query text, which is skipped, then the parameter
    // type OIDs as 4-byte numbers.
    case 'P': {
      std::string stmt = cstr();
      cstr();
      return "P(" + stmt + "," + list(4) + ")";
    }
    // Bind carries the portal, the statement, 2-byte parameter format codes, the values, and then
    // 2-byte result format codes.
    case 'B': {
      std::string portal = cstr();
      std::string stmt = cstr();
      std::string formats = list(2);
      std::string values = "[";
      for (uint32_t n = u(2), i = 0; i < n; ++i) {
        // Each value starts with an Int32 length. A length of -1 marks NULL and is followed by no
        // bytes, so "it's" and then NULL give "[it's,NULL".
        const auto len = static_cast<int32_t>(u(4));
        values += i ? "," : "";
        if (len < 0) {
          values += "NULL";
        } else {
          values += b.substr(at, len);
          at += len;
        }
      }
      // The "]" that closes the values list is added here, before the result formats.
      return "B(" + portal + "," + stmt + "," + formats + "," + values + "]," + list(2) + ")";
    }
    case 'D':
    case 'C': {
      // Describe and Close carry a kind byte, 'S' for a statement or 'P' for a portal, and then a
      // name. An empty body shows '?' and reads nothing.
      const std::string kind(1, b.empty() ? '?' : b[at++]);
      return std::string(1, m.type) + "(" + kind + "," + cstr() + ")";
    }
    case 'Q': return "Q(" + m.CString() + ")";
    default: return std::string(1, m.type);
  }
}

// Shows each mode's frontend traffic over two runs of the same statement, batch by batch, and
// checks that each batch costs exactly one exchange.
TEST(ConnProtocol, WhatEachModeSends) {
  const std::string sql = "SELECT $1, $2";
  const std::string name = pg::Conn::StatementName(sql);
  // The second argument is a Text whose flag is false. Every expected Bind shows it as NULL, and
  // the simple-protocol text shows it as null.
  const std::vector<pg::Arg> args = {std::string("it's"), pg::Text{"ignored", false}};
  // The batches of two runs, each batch ending in Sync (or a Query): one
  // write and one exchange each.
  struct Case {
    QueryExecMode mode;
    const char* label;
    std::vector<std::string> first, second;
  };
  // The caching mode prepares a named statement once and later only binds it. The result formats
  // [1,0] ask for the int8 column in binary and the text column in text.
  const std::string prepareNamed = "P(N,[]) D(S,N) S";
  const std::string prepareUnnamed = "P(,[]) D(S,) S";
  const std::string bindNamed = "B(,N,[0,0],[it's,NULL],[1,0]) E S";
  const std::string bindUnnamed = "B(,,[0,0],[it's,NULL],[1,0]) E S";
  // After one statement describe, the describing mode's runs parse unnamed with the cached OIDs
  // [25,25], then bind, describe the portal and execute in one batch. Exec sends no OIDs and no
  // result formats. The simple protocol writes the arguments into the query text, doubling the
  // quote inside "it's".
  const std::string describedRun = "P(,[25,25]) B(,,[0,0],[it's,NULL],[1,0]) D(P,) E S";
  const std::string execRun = "P(,[]) B(,,[0,0],[it's,NULL],[]) D(P,) E S";
  const std::string simpleRun = "Q(SELECT  'it''s' ,  null )";
  const Case cases[] = {
      {QueryExecMode::CacheStatement, "cache_statement", {prepareNamed, bindNamed}, {bindNamed}},
      {QueryExecMode::CacheDescribe, "cache_describe", {prepareUnnamed, describedRun}, {describedRun}},
      {QueryExecMode::DescribeExec, "describe_exec", {prepareUnnamed, bindUnnamed}, {prepareUnnamed, bindUnnamed}},
      {QueryExecMode::Exec, "exec", {execRun}, {execRun}},
      {QueryExecMode::SimpleProtocol, "simple_protocol", {simpleRun}, {simpleRun}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // mu guards batches: the server's thread appends to it and the test's thread reads it.
    std::mutex mu;
    std::vector<std::string> batches;
    // Parameters of type text; columns n int8 and t text; no rows.
    testsupport::FakeServer server([&](testsupport::FakeConn& c) {
      if (!c.AcceptStartup()) return;
      std::string batch, answer;
      for (;;) {
        auto m = c.ReadMessage();
        // No message means the client went away; 'X' is its Terminate.
        if (!m || m->type == 'X') return;
        batch += (batch.empty() ? "" : " ") + Describe(*m, name);
        switch (m->type) {
          case 'P': answer += kParseComplete; break;
          case 'B': answer += kBindComplete; break;
          case 'D':
            // Only a statement describe (kind 'S') gets a ParameterDescription. Both kinds get the
            // two-column RowDescription.
            if (m->body[0] == 'S') answer += ParameterDescription({25, 25});
            answer += Columns({{"n", 20}, {"t", 25}});
            break;
          case 'E': answer += be::CommandComplete("SELECT 0"); break;
          case 'Q': answer += be::SimpleQueryResult({"n", "t"}, {}, "SELECT 0"); break;
          case 'S': answer += be::ReadyForQuery(); break;
          default: c.Fail(std::string("unexpected message ") + m->type); return;
        }
        // A Sync or a Query ends a batch. The batch is recorded, and the answers collected for it
        // go out in one send.
        if (m->type == 'S' || m->type == 'Q') {
          {
            std::lock_guard<std::mutex> lock(mu);
            batches.push_back(batch);
          }
          if (!c.Send(answer)) return;
          batch.clear();
          answer.clear();
        }
      }
    });
    auto conn = ConnectTo(server, tc.mode);
    ASSERT_TRUE(conn);
    // Each pass notes how many batches existed before its run, so only that run's batches are
    // compared with the expected list.
    for (const auto* want : {&tc.first, &tc.second}) {
      size_t seen;
      {
        std::lock_guard<std::mutex> lock(mu);
        seen = batches.size();
      }
      const uint64_t before = conn->Exchanges();
      pg::QueryResult r = conn->Run(kCtx, sql, args);
      EXPECT_FALSE(r.errBeforeRow) << r.errBeforeRow.Text();
      // The number of exchanges equals the number of batches the run produced; for example, the
      // first caching run produces a prepare batch and a bind batch, so it costs two.
      EXPECT_EQ(conn->Exchanges() - before, want->size());
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_EQ(std::vector<std::string>(batches.begin() + seen, batches.end()), *want);
    }
    conn->Close();
    ASSERT_TRUE(server.WaitHandled(1));
    EXPECT_TRUE(server.Failures().empty()) << server.Failures()[0];
  }
}

// ---- against the test cluster ----

class ConnTest : public ::testing::Test {
 protected:
  // Tests of this fixture are skipped when no cluster is configured.
  void SetUp() override {
    SKIP_WITHOUT_CLUSTER();
    testsupport::ClearPgEnvironment();
  }
  // Opens a cluster connection in the given mode with a statement cache of the given size, 512 by
  // default. A failed open records a non-fatal failure and returns whatever came out, so callers
  // check it with ASSERT_TRUE.
  std::unique_ptr<pg::Conn> Open(QueryExecMode mode = QueryExecMode::CacheStatement, int statementCache = 512) {
    pg::ConnSettings s = testsupport::TrustSettings();
    s.queryExecMode = mode;
    s.statementCacheCapacity = statementCache;
    auto [conn, err] = testsupport::OpenConn(s);
    EXPECT_FALSE(err) << err.Text();
    return std::move(conn);
  }
  // Runs the statement and scans its first row into dests. The result is the run's error when the
  // run failed, and the scan's error otherwise.
  static errors::Error ScanRow(pg::Conn& c, std::string_view sql, const std::vector<pg::Arg>& args,
                               std::initializer_list<pg::Dest> dests) {
    return pg::Row(c.Run(kCtx, sql, args), nullptr).Scan(dests);
  }
};

// Prepare does ahead what a run in a caching mode does first, so the run
// that follows needs one exchange; the other modes send nothing ahead. A
// statement the server refuses fails Prepare with the run's own error.
TEST_F(ConnTest, PrepareReadiesTheCachingModesOnly) {
  const std::string sql = "SELECT $1::text";
  struct Case {
    QueryExecMode mode;
    const char* label;
    uint64_t prepareExchanges, runExchanges;
  };
  // The caching modes spend one exchange on Prepare and then one on the run. describe_exec
  // prepares nothing ahead, so each run still needs two. Exec and the simple protocol need one per
  // run.
  const Case cases[] = {
      {QueryExecMode::CacheStatement, "cache_statement", 1, 1}, {QueryExecMode::CacheDescribe, "cache_describe", 1, 1},
      {QueryExecMode::DescribeExec, "describe_exec", 0, 2},     {QueryExecMode::Exec, "exec", 0, 1},
      {QueryExecMode::SimpleProtocol, "simple_protocol", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto conn = Open(c.mode);
    ASSERT_TRUE(conn);
    uint64_t before = conn->Exchanges();
    EXPECT_FALSE(conn->Prepare(kCtx, sql));
    EXPECT_FALSE(conn->Prepare(kCtx, sql));  // already done: nothing more
    EXPECT_EQ(conn->Exchanges() - before, c.prepareExchanges);
    before = conn->Exchanges();
    std::string got;
    EXPECT_FALSE(ScanRow(*conn, sql, {std::string("x")}, {&got}));
    EXPECT_EQ(got, "x");
    EXPECT_EQ(conn->Exchanges() - before, c.runExchanges);
  }
  // The same refused statement goes to Prepare on one connection and to a plain run on another, so
  // the run's error comes from a connection that has prepared nothing.
  for (QueryExecMode mode : {QueryExecMode::CacheStatement, QueryExecMode::CacheDescribe}) {
    const std::string bad = "SELECT * FROM kestrelon_no_such_table WHERE $1::int4 = 1";
    auto ahead = Open(mode);
    auto plain = Open(mode);
    ASSERT_TRUE(ahead && plain);
    errors::Error prepareErr = ahead->Prepare(kCtx, bad);
    int64_t n = 0;
    errors::Error runErr = ScanRow(*plain, bad, {int64_t{1}}, {&n});
    ASSERT_TRUE(prepareErr);
    EXPECT_EQ(prepareErr.Text(), runErr.Text());
    // The connection stays usable and the statement was not kept.
    EXPECT_FALSE(ScanRow(*ahead, "SELECT $1::int8", {int64_t{7}}, {&n}));
    EXPECT_EQ(n, 7);
  }
}

TEST_F(ConnTest, ScanAndEncodeErrors) {
  auto conn = Open();
  ASSERT_TRUE(conn);
  int64_t a = 0, b = 0;
  bool flag = false;
  std::string s;
  // 5000000000 is outside the int4 range, so encoding fails before anything is bound, and the
  // error names the argument's index.
  EXPECT_EQ(ScanRow(*conn, "SELECT $1::int4", {int64_t{5000000000}}, {&a}).Text(),
            "failed to encode args[0]: 5000000000 is greater than maximum value for int4");
  EXPECT_EQ(ScanRow(*conn, "SELECT $1::text", {}, {&s}).Text(), "expected 1 arguments, got 0");
  // The query returns two result columns but only one destination is given.
  EXPECT_EQ(ScanRow(*conn, "SELECT 1::int8 AS a, 2::int8 AS b", {}, {&a}).Text(),
            "number of field descriptions must equal number of destinations, got 2 and 1");
  // dest[0] is scanned before dest[1] fails, so s holds "x" even though the scan reports an error.
  EXPECT_EQ(ScanRow(*conn, "SELECT 'x'::text, NULL::int8 + 1", {}, {&s, &a}).Text(),
            "can't scan into dest[1]: cannot scan NULL into *int64");
  EXPECT_EQ(s, "x");
  // point (OID 600) has no codec here. Because the column is named p, the error shows that name
  // next to the destination index.
  EXPECT_EQ(ScanRow(*conn, "SELECT point(1,2) AS p", {}, {&flag}).Text(),
            "can't scan into dest[0] (col: p): cannot scan unknown type (OID 600) in text format into *bool");
  EXPECT_EQ(ScanRow(*conn, "SELECT 'x'::text AS t", {}, {&a}).Text(),
            "can't scan into dest[0] (col: t): cannot scan text (OID 25) in text format into *int64");

  // Values of every codec, in both directions.
  pg::Timestamptz ts;
  int32_t i32 = 0;
  int16_t i16 = 0;
  // A fixed instant with a microsecond part, so a round trip that dropped sub-second digits would
  // not compare equal.
  const auto when = pg::ServerClock::from_sys(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) +
                                             std::chrono::hours(3) + std::chrono::microseconds(123456));
  // Passes one value per codec, which the server casts and returns. The last value is sent as the
  // text "42" and comes back as the int8 42.
  EXPECT_FALSE(ScanRow(*conn, "SELECT $1::int8, $2::int4, $3::int2, $4::bool, $5::timestamptz, $6::int8",
                       {int64_t{-7}, int32_t{8}, int16_t{9}, true, pg::Timestamptz{when, pg::Finite, true},
                        pg::Text{"42", true}},
                       {&a, &i32, &i16, &flag, &ts, &b}));
  EXPECT_EQ(a, -7);
  EXPECT_EQ(i32, 8);
  EXPECT_EQ(i16, 9);
  EXPECT_TRUE(flag);
  EXPECT_EQ(ts, (pg::Timestamptz{when, pg::Finite, true}));
  EXPECT_EQ(b, 42);
  // None of the errors above closed the connection.
  EXPECT_FALSE(conn->IsClosed());
}

TEST_F(ConnTest, TimestampsInTextFormatFromOtherZones) {
  for (const char* zone : {"Asia/Kolkata", "America/Los_Angeles", "UTC"}) {
    // Exec mode asks for no result formats, so the timestamps come back as text written in the
    // session's zone. FormatTimestamptz must still show them at +00, the BC value included.
    auto conn = Open(QueryExecMode::Exec);
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->Exec(kCtx, std::string("SET TIME ZONE '") + zone + "'", {}).second);
    pg::Timestamptz ts, bc;
    ASSERT_FALSE(ScanRow(*conn,
                         "SELECT '2026-01-02 03:04:05.5+00'::timestamptz, '0044-03-15 12:00:00+00 BC'::timestamptz",
                         {}, {&ts, &bc}));
    EXPECT_EQ(pg::FormatTimestamptz(ts), "2026-01-02 03:04:05.5+00") << zone;
    EXPECT_EQ(pg::FormatTimestamptz(bc), "0044-03-15 12:00:00+00 BC") << zone;
  }
}

// The server's first and last instants, and the infinities, go out as
// arguments and come back as results in every mode (binary and text) and
// from zones east of UTC, where the last instant's text is a year later.
TEST_F(ConnTest, TimestampsAtTheEndsOfTheServerRange) {
  using std::chrono::microseconds;
  // first and last are microsecond offsets on the server clock. The boolean column confirms that
  // the server read each argument as the matching literal, and the equality checks confirm that
  // each one comes back unchanged.
  const pg::Timestamptz first{pg::ServerClock::time_point(microseconds(-211813488000000000)), pg::Finite, true};
  const pg::Timestamptz last{pg::ServerClock::time_point(microseconds(9223371331199999999)), pg::Finite, true};
  const pg::Timestamptz inf{{}, pg::Infinity, true}, ninf{{}, pg::NegativeInfinity, true};
  for (QueryExecMode mode : {QueryExecMode::CacheStatement, QueryExecMode::CacheDescribe, QueryExecMode::DescribeExec,
                             QueryExecMode::Exec, QueryExecMode::SimpleProtocol}) {
    for (const char* zone : {"UTC", "Asia/Kolkata"}) {
      // The trace label names the zone and the mode's numeric value.
      SCOPED_TRACE(std::string(zone) + " mode " + std::to_string(static_cast<int>(mode)));
      auto conn = Open(mode);
      ASSERT_TRUE(conn);
      ASSERT_FALSE(conn->Exec(kCtx, std::string("SET TIME ZONE '") + zone + "'", {}).second);
      pg::Timestamptz a, b, c, d;
      bool same = false;
      errors::Error err = ScanRow(*conn,
                                  "SELECT $1::timestamptz, $2::timestamptz, $3::timestamptz, $4::timestamptz, "
                                  "$1::timestamptz = '4714-11-24 00:00:00+00 BC' AND "
                                  "$2::timestamptz = '294276-12-31 23:59:59.999999+00' AND "
                                  "$3::timestamptz = 'infinity' AND $4::timestamptz = '-infinity'",
                                  {first, last, inf, ninf}, {&a, &b, &c, &d, &same});
      ASSERT_FALSE(err) << err.Text();
      EXPECT_TRUE(same);
      EXPECT_EQ(a, first);
      EXPECT_EQ(b, last);
      EXPECT_EQ(c, inf);
      EXPECT_EQ(d, ninf);
    }
  }
}

TEST_F(ConnTest, StatementCacheEvictionClosesTheOldest) {
  // A cache of two, filled by three statements.
  auto conn = Open(QueryExecMode::CacheStatement, 2);
  ASSERT_TRUE(conn);
  int64_t n;
  for (const char* sql : {"SELECT 1::int8", "SELECT 2::int8", "SELECT 3::int8"}) {
    ASSERT_FALSE(ScanRow(*conn, sql, {}, {&n}));
  }
  // The third run's insertion evicted SELECT 1. Its Close goes out before this query, as one of
  // the three exchanges counted below.
  const uint64_t before = conn->Exchanges();
  auto [rows, err] = conn->Query(kCtx, "SELECT name FROM pg_prepared_statements", {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(conn->Exchanges() - before, 3u);  // Close, prepare, execute
  std::vector<std::string> names;
  for (auto& r : rows.rows) names.push_back(*r[0]);
  std::sort(names.begin(), names.end());
  // The names show what the query itself saw. SELECT 1 was already closed by the exchange before
  // it, while SELECT 2 was still on the server beside SELECT 3 and the query's own statement.
  std::vector<std::string> want = {pg::Conn::StatementName("SELECT 2::int8"), pg::Conn::StatementName("SELECT 3::int8"),
                                   pg::Conn::StatementName("SELECT name FROM pg_prepared_statements")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

TEST_F(ConnTest, SimpleProtocolPlaceholders) {
  // Simple-protocol mode writes the arguments into the SQL text itself, so the client must find
  // placeholders the way the server's lexer would.
  auto conn = Open(QueryExecMode::SimpleProtocol);
  ASSERT_TRUE(conn);
  std::string a, b, c, d;
  int64_t n = 0;
  // Placeholders inside literals, quoted identifiers, dollar quotes and
  // comments stay as they are.
  errors::Error err = ScanRow(*conn,
                              "SELECT $1::text, '$1' AS \"$2\", E'\\'$1', $$ $2 $$, $2::int8 -- $3\n /* $3 /* $3 */ */",
                              {std::string("it's"), int64_t{-5}}, {&a, &b, &c, &d, &n});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(a, "it's");
  EXPECT_EQ(b, "$1");
  EXPECT_EQ(c, "'$1");
  EXPECT_EQ(d, " $2 ");
  EXPECT_EQ(n, -5);
  // "1-$1" must not become a comment.
  ASSERT_FALSE(ScanRow(*conn, "SELECT 1-$1", {int64_t{-1}}, {&a}));
  EXPECT_EQ(a, "2");
  // The argument count is checked in this mode too, before anything is sent.
  EXPECT_EQ(ScanRow(*conn, "SELECT $1, $2", {std::string("x")}, {&a, &b}).Text(), "expected 2 arguments, got 1");
}

TEST_F(ConnTest, ExecQueryPingAndClose) {
  auto conn = Open();
  ASSERT_TRUE(conn);
  auto [tag, err] = conn->Exec(kCtx, "CREATE TEMP TABLE t (a int)", {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(tag, "CREATE TABLE");
  // The int32 argument is the generate_series bound, so the insert's tag counts 3 rows.
  auto [ins, insErr] = conn->Exec(kCtx, "INSERT INTO t SELECT generate_series(1, $1::int4)", {int32_t{3}});
  ASSERT_FALSE(insErr) << insErr.Text();
  EXPECT_EQ(ins, "INSERT 0 3");
  auto [rows, qErr] = conn->Query(kCtx, "SELECT a FROM t ORDER BY a", {});
  ASSERT_FALSE(qErr) << qErr.Text();
  ASSERT_EQ(rows.rows.size(), 3u);
  // In the default caching mode the int4 column is read in binary format.
  EXPECT_EQ(rows.fields.at(0).format, pg::kBinaryFormat);
  EXPECT_EQ(rows.commandTag, "SELECT 3");

  const uint64_t before = conn->Exchanges();
  // A Ping costs exactly one exchange.
  EXPECT_FALSE(conn->Ping(kCtx));
  EXPECT_EQ(conn->Exchanges() - before, 1u);
  // Closes with a one-second limit. After that, Ping fails with "conn closed".
  conn->Close(std::chrono::seconds(1));
  EXPECT_TRUE(conn->IsClosed());
  EXPECT_EQ(conn->Ping(kCtx).Text(), "conn closed");
}

}  // namespace
