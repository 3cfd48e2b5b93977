// The connection pool: acquire passes, pings, lifetimes, the background
// task, release and close. Most tests use in-memory connections that answer
// simple queries; the last ones run against the test cluster.
#include "internal/pg/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/pg/connect.h"
#include "internal/pg/session.h"
#include "internal/pg/net/stream.h"
#include "support/cluster.h"

namespace {

using namespace std::chrono_literals;
using pg::Clock;

// ---------------------------------------------------------------- fakes

std::string Be32(uint32_t v) {
  // Big-endian encoding of v; for example, 5 gives "\0\0\0\5".
  std::string s(4, '\0');
  s[0] = char(v >> 24), s[1] = char(v >> 16), s[2] = char(v >> 8), s[3] = char(v);
  return s;
}
// A backend message: the type byte, a length covering the body plus the four length bytes, then
// the body. For example, Ready() is 'Z',0,0,0,5,'I'.
std::string Msg(char type, const std::string& body) { return std::string(1, type) + Be32(uint32_t(body.size() + 4)) + body; }
// A ParameterStatus body is the name and the value, each ending in a NUL byte.
std::string ParamStatus(const std::string& k, const std::string& v) { return Msg('S', k + '\0' + v + '\0'); }
std::string Ready() { return Msg('Z', "I"); }

// What the fake server side saw, over all connections of a test.
struct FakeServer {
  // The pool's background tasks and the test thread both touch these counters, so each update
  // happens under mu and each read goes through Get.
  std::mutex mu;
  int connects = 0;
  int pings = 0;
  int queries = 0;
  int terminates = 0;
  int closes = 0;
  // terminatesInFlight counts Terminates that are still in their delay; maxTerminatesInFlight
  // records the highest number seen at once.
  int terminatesInFlight = 0;
  int maxTerminatesInFlight = 0;
  // Pings fail on the connections with these build numbers (1-based).
  std::vector<int> failPingOn;
  // How long a Terminate takes to go out.
  std::chrono::milliseconds terminateDelay{0};
  // How long a build takes.
  std::chrono::milliseconds buildDelay{0};

  // A pointer-to-member read under mu, used as server.Get(&FakeServer::pings).
  int Get(int FakeServer::*field) {
    std::lock_guard<std::mutex> g(mu);
    return this->*field;
  }
};

// An in-memory connection's stream: the server's greeting is ready to read
// at once, and each whole message the client writes goes to OnMessage,
// whose answers (Answer) are read back in turn; End makes reads fail.
class InMemoryStream : public pg::Stream {
 public:
  InMemoryStream() {
    // Two ParameterStatus messages and a ReadyForQuery: the tail of a start-up that FakeConnect
    // reads before it builds a Conn.
    in_ = ParamStatus("client_encoding", "UTF8") + ParamStatus("standard_conforming_strings", "on") + Ready();
  }
  // Never fails. Written bytes are buffered until a whole message is present; each whole message
  // is handed to OnMessage and removed, and a partial one waits for the next Write. Each message
  // is assumed to start with a type byte.
  errors::Error Write(std::string_view data) override {
    out_.append(data);
    while (out_.size() >= 5) {
      uint32_t len = (uint8_t(out_[1]) << 24) | (uint8_t(out_[2]) << 16) | (uint8_t(out_[3]) << 8) | uint8_t(out_[4]);
      if (out_.size() < 1 + size_t(len)) break;
      // OnMessage may append an answer to in_ before Write returns, so the reply can be read right
      // after the write.
      OnMessage(out_[0], out_.substr(5, len - 4));
      out_.erase(0, 1 + len);
    }
    return {};
  }
  std::pair<size_t, errors::Error> Read(char* buf, size_t n) override {
    // Reads end with EofError once every answer has been read, or after End, even if unread
    // answers remain. A read never blocks.
    if (at_ == in_.size() || ended_) return {0, errors::Make<pg::EofError>()};
    size_t k = std::min(n, in_.size() - at_);
    std::memcpy(buf, in_.data() + at_, k);
    at_ += k;
    return {k, {}};
  }
  // Deadlines are ignored, because no read here ever waits.
  void SetDeadline(std::optional<Clock::time_point>) override {}
  void Close() override {}

 protected:
  virtual void OnMessage(char type, const std::string& body) = 0;
  void Answer(const std::string& bytes) { in_ += bytes; }
  void End() { ended_ = true; }

 private:
  std::string in_, out_;
  size_t at_ = 0;
  bool ended_ = false;
};

// Answers "-- ping" with EmptyQueryResponse and any other simple query with
// "SELECT 1"; a failing ping ends the stream.
class FakeStream : public InMemoryStream {
 public:
  FakeStream(FakeServer& server, bool failPing) : server_(server), failPing_(failPing) {}
  // A stream is counted at most once, however many times Close is called.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    std::lock_guard<std::mutex> g(server_.mu);
    ++server_.closes;
  }

 private:
  void OnMessage(char type, const std::string& body) override {
    if (type == 'Q') {
      // A Query body is the SQL text ending in a NUL byte; only the part before the NUL is
      // compared.
      std::string sql = body.substr(0, body.find('\0'));
      std::lock_guard<std::mutex> g(server_.mu);
      if (sql == "-- ping") {
        ++server_.pings;
        if (failPing_) {
          // A failing ping gets no answer, and End makes the next Read return EofError, so the
          // ping fails as though the server had gone away.
          End();
          return;
        }
        Answer(Msg('I', "") + Ready());
      } else {
        ++server_.queries;
        // CommandComplete and ReadyForQuery with no row description or rows, which is why a Scan
        // against this fake finds no row.
        Answer(Msg('C', std::string("SELECT 1") + '\0') + Ready());
      }
    } else if (type == 'X') {
      {
        std::lock_guard<std::mutex> g(server_.mu);
        server_.maxTerminatesInFlight = std::max(server_.maxTerminatesInFlight, ++server_.terminatesInFlight);
      }
      // The delay runs outside the lock, so Terminates from different connections can overlap and
      // be counted in maxTerminatesInFlight.
      std::this_thread::sleep_for(server_.terminateDelay);
      std::lock_guard<std::mutex> g(server_.mu);
      --server_.terminatesInFlight;
      ++server_.terminates;
    }
  }

  FakeServer& server_;
  bool failPing_;
  bool closed_ = false;
};

pg::Pool::ConnectFunc FakeConnect(FakeServer& server) {
  // Each call numbers its build from 1 under the lock and sleeps outside it, so concurrent builds
  // overlap. It then reads the greeting through ReadyForQuery, as a real start-up would, before it
  // wraps the session in a Conn.
  return [&server](const pg::Context&, const pg::ConnSettings& settings)
             -> std::pair<std::unique_ptr<pg::Conn>, errors::Error> {
    int n;
    std::chrono::milliseconds delay;
    bool failPing;
    {
      std::lock_guard<std::mutex> g(server.mu);
      n = ++server.connects;
      delay = server.buildDelay;
      failPing = std::find(server.failPingOn.begin(), server.failPingOn.end(), n) != server.failPingOn.end();
    }
    std::this_thread::sleep_for(delay);
    auto session = std::make_unique<pg::Session>(std::make_unique<FakeStream>(server, failPing));
    for (;;) {  // the start-up's tail: parameters, then ReadyForQuery
      auto [msg, err] = session->Receive();
      if (err) return {nullptr, err};
      if (std::holds_alternative<pg::ReadyForQuery>(msg)) break;
    }
    return {std::make_unique<pg::Conn>(std::move(session), settings), errors::Error()};
  };
}

pg::Config FakeConfig(int maxConns = 4) {
  pg::Config c;
  c.connString = "fake";
  // With the simple protocol every statement reaches the fake as a single 'Q' message, the only
  // kind it answers.
  c.conn.queryExecMode = pg::QueryExecMode::SimpleProtocol;
  c.pool.maxConns = maxConns;
  return c;
}

const pg::Context kCtx = pg::Context::Background();

// Waits (bounded) until `pred` holds; the bound only guards against a hang.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// ---------------------------------------------------------------- acquire

TEST(PoolAcquire, ReusesTheIdleConnection) {
  FakeServer server;
  auto pool = pg::Pool::NewWithConfig(kCtx, FakeConfig(), FakeConnect(server));
  // Each Exec gives its connection back before the next one starts, so all three share one build.
  for (int i = 0; i < 3; ++i) {
    auto [tag, err] = pool->Exec(kCtx, "select 1", {});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(tag, "SELECT 1");
  }
  EXPECT_EQ(server.Get(&FakeServer::connects), 1);
  EXPECT_EQ(server.Get(&FakeServer::pings), 0);  // never idle for a second
  auto st = pool->Stat();
  EXPECT_EQ(st.total, 1);
  EXPECT_EQ(st.idle, 1);
  EXPECT_EQ(st.acquired, 0);
}

TEST(PoolAcquire, ExpiredConnectionsExhaustThePasses) {
  for (int maxConns : {1, 3}) {
    FakeServer server;
    pg::Config config = FakeConfig(maxConns);
    // A lifetime of zero makes every connection expired by the time it is acquired. The acquire
    // gives up after maxConns + 1 builds, so 1 gives 2 builds and 3 gives 4, and no query is ever
    // sent.
    config.pool.maxConnLifetime = 0ns;
    auto pool = pg::Pool::NewWithConfig(kCtx, config, FakeConnect(server));
    pg::Row row = pool->QueryRow(kCtx, "select 1", {});
    int64_t v = 0;
    errors::Error err = row.Scan({&v});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "too many failed attempts to acquire a connection");
    EXPECT_EQ(server.Get(&FakeServer::connects), maxConns + 1);
    EXPECT_EQ(server.Get(&FakeServer::queries), 0);
    // The counts are checked only after Close, which waits for the expired connections'
    // Terminates.
    pool->Close();
    // Each expired connection was closed with a Terminate.
    EXPECT_EQ(server.Get(&FakeServer::terminates), maxConns + 1);
    EXPECT_EQ(server.Get(&FakeServer::closes), maxConns + 1);
  }
}

TEST(PoolAcquire, NegativeLifetimeAlsoExpires) {
  FakeServer server;
  pg::Config config = FakeConfig(2);
  // A negative lifetime behaves like zero: maxConns 2 leads to 3 builds.
  config.pool.maxConnLifetime = -1s;
  auto pool = pg::Pool::NewWithConfig(kCtx, config, FakeConnect(server));
  auto [tag, err] = pool->Exec(kCtx, "select 1", {});
  EXPECT_EQ(err.Text(), "too many failed attempts to acquire a connection");
  EXPECT_EQ(server.Get(&FakeServer::connects), 3);
}

TEST(PoolAcquire, SlowBuildIsPingedFirst) {
  FakeServer server;
  // A build longer than the idle time that triggers a ping (between 100 ms and 1.1 s, by these two
  // tests) gets a ping before its first statement.
  server.buildDelay = 1100ms;
  auto pool = pg::Pool::NewWithConfig(kCtx, FakeConfig(), FakeConnect(server));
  auto [tag, err] = pool->Exec(kCtx, "select 1", {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(server.Get(&FakeServer::pings), 1);
  EXPECT_EQ(server.Get(&FakeServer::queries), 1);
}

TEST(PoolAcquire, FastBuildIsNotPinged) {
  FakeServer server;
  server.buildDelay = 100ms;
  auto pool = pg::Pool::NewWithConfig(kCtx, FakeConfig(), FakeConnect(server));
  auto [tag, err] = pool->Exec(kCtx, "select 1", {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(server.Get(&FakeServer::pings), 0);
}

TEST(PoolAcquire, IdleConnectionIsPingedAndAFailedPingIsSilent) {
  FakeServer server;
  server.failPingOn = {1};
  auto pool = pg::Pool::NewWithConfig(kCtx, FakeConfig(), FakeConnect(server));
  ASSERT_FALSE(pool->Exec(kCtx, "select 1", {}).second);
  // Leaves the connection idle past the ping threshold, so the next acquire pings it.
  std::this_thread::sleep_for(1100ms);
  // The first connection's ping fails: it is closed and the next pass
  // builds a new one, which the statement then uses.
  auto [tag, err] = pool->Exec(kCtx, "select 1", {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(server.Get(&FakeServer::pings), 1);
  EXPECT_EQ(server.Get(&FakeServer::connects), 2);
  EXPECT_EQ(server.Get(&FakeServer::queries), 2);
  EXPECT_EQ(pool->Stat().total, 1);
}

TEST(PoolAcquire, FailedBuildEndsTheAcquireWithItsError) {
  std::atomic<int> calls{0};
  auto connect = [&](const pg::Context&, const pg::ConnSettings&) -> std::pair<std::unique_ptr<pg::Conn>, errors::Error> {
    ++calls;
    return {nullptr, errors::New("failed to connect to `user=u database=d`:\n\tfirst\n\tsecond")};
  };
  auto pool = pg::Pool::NewWithConfig(kCtx, FakeConfig(), connect);
  int64_t v;
  errors::Error err = pool->QueryRow(kCtx, "select 1", {}).Scan({&v});
  EXPECT_EQ(err.Text(), "failed to connect to `user=u database=d`:\n\tfirst\n\tsecond");
  // A build error ends the acquire after one call: there are no further passes, unlike with
  // expired connections, and no connection is counted.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(pool->Stat().total, 0);
  // The next statement starts a new build.
  EXPECT_TRUE(pool->Exec(kCtx, "select 1", {}).second);
  EXPECT_EQ(calls.load(), 2);
}

TEST(PoolAcquire, WaitsForAReleaseAtMaxConns) {
  FakeServer server;
  auto pool = pg::Pool::NewWithConfig(kCtx, FakeConfig(1), FakeConnect(server));
  // A QueryRow holds its connection until Scan.
  pg::Row held = pool->QueryRow(kCtx, "select 1", {});
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_FALSE(pool->Exec(kCtx, "select 1", {}).second);
    done = true;
  });
  // Enough time for the second Exec to reach the wait; it must still be blocked, since maxConns is
  // 1.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done.load());
  int64_t v;
  held.Scan({&v});  // no row in the fake's answer; the release is what counts
  t.join();
  EXPECT_TRUE(done.load());
  // A single build shows that the waiter received the released connection rather than building a
  // new one.
  EXPECT_EQ(server.Get(&FakeServer::connects), 1);
}

TEST(PoolAcquire, DeadlineEndsAWait) {
  FakeServer server;
  auto pool = pg::Pool::NewWithConfig(kCtx, FakeConfig(1), FakeConnect(server));
  pg::Row held = pool->QueryRow(kCtx, "select 1", {});
  auto ctx = kCtx.WithDeadline(Clock::now() + 100ms);
  auto [tag, err] = pool->Exec(ctx, "select 1", {});
  // held keeps the only connection until the end of the test, so the deadline is what ends the
  // waiter's acquire.
  EXPECT_TRUE(errors::IsTimeout(err)) << err.Text();
}

// ---------------------------------------------------------------- background

TEST(PoolBackground, CreationDoesNotWaitAndOpensTheMinimum) {
  FakeServer server;
  auto inner = FakeConnect(server);
  std::mutex mu;
  std::condition_variable cv;
  bool letGo = false;
  // Each build blocks until letGo, so any work that creation waited for would hang here.
  auto connect = [&](const pg::Context& ctx, const pg::ConnSettings& s) {
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return letGo; });
    }
    return inner(ctx, s);
  };
  pg::Config config = FakeConfig();
  config.pool.minConns = 1;
  config.pool.minIdleConns = 2;
  // Creation returns while the first build is still held back.
  auto pool = pg::Pool::NewWithConfig(kCtx, config, connect);
  EXPECT_EQ(server.Get(&FakeServer::connects), 0);
  {
    std::lock_guard<std::mutex> lock(mu);
    letGo = true;
  }
  cv.notify_all();
  // minIdleConns 2 is above minConns 1, so the background task opens two connections, and no more.
  ASSERT_TRUE(Eventually([&] { return pool->Stat().idle == 2; }));
  EXPECT_EQ(server.Get(&FakeServer::connects), 2);
}

TEST(PoolBackground, DefaultsOpenNothing) {
  FakeServer server;
  auto pool = pg::Pool::NewWithConfig(kCtx, FakeConfig(), FakeConnect(server));
  // With the minimums at zero, the background task opens nothing.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.Get(&FakeServer::connects), 0);
  EXPECT_EQ(pool->Stat().total, 0);
}

TEST(PoolBackground, HealthCheckClosesIdleConnectionsAboveTheMinimum) {
  FakeServer server;
  pg::Config config = FakeConfig();
  config.pool.minConns = 1;
  config.pool.maxConnIdleTime = 300ms;
  config.pool.healthCheckPeriod = 20ms;
  auto pool = pg::Pool::NewWithConfig(kCtx, config, FakeConnect(server));
  ASSERT_TRUE(Eventually([&] { return pool->Stat().idle == 1; }));
  // Two connections in use at once, then both idle.
  {
    pg::Row a = pool->QueryRow(kCtx, "select 1", {});
    // a is still held when b is acquired, so a second connection is built. Both are released at
    // the closing brace.
    pg::Row b = pool->QueryRow(kCtx, "select 1", {});
  }
  // Counted at the server: the pool's own count may already have dropped
  // when a slow scheduler lets the idle time pass.
  EXPECT_EQ(server.Get(&FakeServer::connects), 2);
  ASSERT_TRUE(Eventually([&] { return server.Get(&FakeServer::terminates) >= 1; }));
  // More than another idle period passes after the first Terminate, with no second one, so the
  // last connection is kept as the minimum.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pool->Stat().total, 1);  // the minimum stays
  EXPECT_EQ(server.Get(&FakeServer::terminates), 1);
}

TEST(PoolBackground, HealthCheckClosesExpiredConnectionsAndRestoresTheMinimum) {
  FakeServer server;
  pg::Config config = FakeConfig();
  config.pool.minConns = 1;
  config.pool.maxConnLifetime = 100ms;
  config.pool.healthCheckPeriod = 20ms;
  server.terminateDelay = 50ms;
  auto pool = pg::Pool::NewWithConfig(kCtx, config, FakeConnect(server));
  // Three builds mean the first connection expired and was replaced twice. The 50 ms Terminate
  // delay makes each close overlap with the opening of its replacement.
  ASSERT_TRUE(Eventually([&] { return server.Get(&FakeServer::connects) >= 3; }));
  // An expired connection is closed in a task of its own while the
  // replacement is opened: the second Terminate may still be on its way.
  EXPECT_TRUE(Eventually([&] { return server.Get(&FakeServer::terminates) >= 2; }))
      << "terminates: " << server.Get(&FakeServer::terminates);
}

// ---------------------------------------------------------------- release and close

TEST(PoolClose, WaitsForEveryConnectionAndSendsTerminate) {
  FakeServer server;
  server.terminateDelay = 300ms;
  auto pool = pg::Pool::NewWithConfig(kCtx, FakeConfig(), FakeConnect(server));
  {
    pg::Row a = pool->QueryRow(kCtx, "select 1", {});
    pg::Row b = pool->QueryRow(kCtx, "select 1", {});
    // Three rows held at once need three connections; releasing them at the closing brace leaves
    // three idle.
    pg::Row c = pool->QueryRow(kCtx, "select 1", {});
  }
  ASSERT_EQ(pool->Stat().idle, 3);
  pool->Close();
  EXPECT_EQ(server.Get(&FakeServer::terminates), 3);
  EXPECT_EQ(server.Get(&FakeServer::closes), 3);
  // Each in a task of its own: the slow Terminates overlapped.
  EXPECT_GE(server.Get(&FakeServer::maxTerminatesInFlight), 2);
  pool->Close();           // a second close does nothing
  EXPECT_EQ(server.Get(&FakeServer::terminates), 3);
  auto [tag, err] = pool->Exec(kCtx, "select 1", {});
  // Every acquire after Close fails with this text.
  EXPECT_EQ(err.Text(), "closed pool");
}

TEST(PoolClose, ConnectionInUseIsClosedWhenHandedBack) {
  FakeServer server;
  auto pool = pg::Pool::NewWithConfig(kCtx, FakeConfig(), FakeConnect(server));
  auto row = std::make_unique<pg::Row>(pool->QueryRow(kCtx, "select 1", {}));
  std::atomic<bool> closed{false};
  // Close runs on its own thread because it blocks until the held connection comes back.
  std::thread closer([&] {
    pool->Close();
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed.load());
  // Destroying the row gives the connection back, and Close then terminates it.
  row.reset();  // handed back
  closer.join();
  EXPECT_EQ(server.Get(&FakeServer::terminates), 1);
}

TEST(PoolClose, AbandonsBuildsAndWaiters) {
  std::mutex mu;
  std::condition_variable cv;
  bool letGo = false;
  FakeServer server;
  auto inner = FakeConnect(server);
  auto connect = [&](const pg::Context& ctx, const pg::ConnSettings& s) {
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return letGo; });
    }
    return inner(ctx, s);
  };
  auto pool = pg::Pool::NewWithConfig(kCtx, FakeConfig(1), connect);
  errors::Error first, second;
  std::thread t1([&] { first = pool->Exec(kCtx, "select 1", {}).second; });
  // A total of 1 counts the blocked build, so t1 is waiting on it and t2 must wait for a free
  // slot, since maxConns is 1.
  ASSERT_TRUE(Eventually([&] { return pool->Stat().total == 1; }));
  std::thread t2([&] { second = pool->Exec(kCtx, "select 1", {}).second; });
  std::this_thread::sleep_for(50ms);
  pool->Close();
  t1.join();
  t2.join();
  EXPECT_EQ(first.Text(), "closed pool");
  EXPECT_EQ(second.Text(), "closed pool");
  {
    std::lock_guard<std::mutex> lock(mu);
    letGo = true;
  }
  cv.notify_all();
  // The build's result is closed as it arrives.
  ASSERT_TRUE(Eventually([&] { return server.Get(&FakeServer::closes) == 1; }));
  EXPECT_EQ(server.Get(&FakeServer::queries), 0);
}

// ---------------------------------------------------------------- ping

// Answers each simple query with `answer(sql)`.
class AnsweringStream : public InMemoryStream {
 public:
  explicit AnsweringStream(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {}

 private:
  void OnMessage(char type, const std::string& body) override {
    // Only Query messages are answered; any other message gets no reply.
    if (type == 'Q') Answer(answer_(body.substr(0, body.find('\0'))));
  }

  std::function<std::string(const std::string&)> answer_;
};

// A ping answered with rows reads the whole answer (the rows are not kept)
// and leaves the connection in step for the next statement.
TEST(PoolPing, AnswerWithRowsIsReadToTheEnd) {
  auto answer = [](const std::string& sql) {
    if (sql != "-- ping") return Msg('C', std::string("SELECT 1") + '\0') + Ready();
    // A RowDescription for one field named "x" (the 18 zero bytes fill the field's fixed-size
    // attributes), then 10000 DataRows of one 1000-byte column, about 10 MB in all.
    std::string out = Msg('T', std::string("\0\1x\0", 4) + std::string(18, '\0'));
    const std::string row = Msg('D', std::string("\0\1", 2) + Be32(1000) + std::string(1000, 'r'));
    for (int i = 0; i < 10000; ++i) out += row;
    return out + Msg('C', std::string("SELECT 10000") + '\0') + Ready();
  };
  auto session = std::make_unique<pg::Session>(std::make_unique<AnsweringStream>(answer));
  // The greeting is read before the Conn is built, as FakeConnect does.
  for (;;) {
    auto [msg, err] = session->Receive();
    ASSERT_FALSE(err) << err.Text();
    if (std::holds_alternative<pg::ReadyForQuery>(msg)) break;
  }
  pg::Conn conn(std::move(session), FakeConfig().conn);
  EXPECT_FALSE(conn.Ping(kCtx));
  // "SELECT 1" from the next Exec shows that the ping's rows were all read and none was taken as
  // this statement's answer.
  auto [tag, err] = conn.Exec(kCtx, "select 1", {});
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(tag, "SELECT 1");
}

// ---------------------------------------------------------------- real server

class PoolCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing the PG* variables leaves ConnString as the only source of settings.
    SKIP_WITHOUT_CLUSTER();
    testsupport::ClearPgEnvironment();
  }
  std::string ConnString(const std::string& extra = "") {
    return "host=" + testsupport::Env("PGHOST") + " port=" + testsupport::Env("PGPORT") + " dbname=" +
           testsupport::Env("DB") + " user=ktrust sslmode=disable " + extra;
  }
};

TEST_F(PoolCluster, ConcurrentQueryRows) {
  auto [pool, err] = pg::Pool::New(kCtx, ConnString("pool_max_conns=3"));
  ASSERT_FALSE(err) << err.Text();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // 200 queries in total, from 8 threads, each expecting its own value back. The total is checked
  // during the run as well as after it, to show it never goes above pool_max_conns.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        int64_t want = t * 1000 + i, got = -1;
        errors::Error e = pool->QueryRow(kCtx, "select $1::int8", {want}).Scan({&got});
        if (e || got != want) ++failures;
        if (pool->Stat().total > 3) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool->Stat().total, 3);
  pool->Close();
  // Close leaves no connection counted.
  EXPECT_EQ(pool->Stat().total, 0);
}

TEST_F(PoolCluster, ConnectionLeftInATransactionIsNotReused) {
  auto [pool, err] = pg::Pool::New(kCtx, ConnString("pool_max_conns=1"));
  ASSERT_FALSE(err) << err.Text();
  int64_t pid1 = 0, pid2 = 0;
  ASSERT_FALSE(pool->QueryRow(kCtx, "select pg_backend_pid()::int8", {}).Scan({&pid1}));
  // Leaves the only connection inside a transaction when it goes back to the pool.
  auto [tag, e] = pool->Exec(kCtx, "begin", {});
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(tag, "BEGIN");
  ASSERT_FALSE(pool->QueryRow(kCtx, "select pg_backend_pid()::int8", {}).Scan({&pid2}));
  // A different backend pid shows that the pool did not hand out the connection left in a
  // transaction.
  EXPECT_NE(pid1, pid2);
}

TEST_F(PoolCluster, FailedConnectionComesBackFromScan) {
  // The later dbname is the one used. Creating the pool opens no connection, so the bad database
  // shows up only when a statement runs.
  auto [pool, err] = pg::Pool::New(kCtx, ConnString("") + " dbname=kestrelon_no_such_db");
  ASSERT_FALSE(err) << err.Text();
  int64_t v;
  errors::Error e = pool->QueryRow(kCtx, "select 1::int8", {}).Scan({&v});
  ASSERT_TRUE(e);
  EXPECT_NE(errors::As<pg::ConnectError>(e), nullptr);
  // The server's SQLSTATE appears in the ConnectError's text.
  EXPECT_NE(e.Text().find("3D000"), std::string::npos) << e.Text();
}

TEST(PoolCreation, InvalidSettingsFailCreation) {
  testsupport::ClearPgEnvironment();
  // pool_max_conns=0 is rejected while the settings are parsed, so no pool is returned.
  auto [pool, err] = pg::Pool::New(kCtx, "host=127.0.0.1 pool_max_conns=0");
  EXPECT_EQ(pool, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(errors::As<pg::ParseConfigError>(err), nullptr);
}

}  // namespace
