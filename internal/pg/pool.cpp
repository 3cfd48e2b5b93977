#include "internal/pg/pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "internal/pg/connect.h"

namespace pg {

namespace {

using std::chrono::nanoseconds;

constexpr const char* kClosedPool = "closed pool";
constexpr const char* kTooManyAttempts = "too many failed attempts to acquire a connection";

// A connection older than this since its last use is pinged before use.
constexpr nanoseconds kPingAfterIdle = std::chrono::seconds(1);
// Time each connection gets to say goodbye before its socket is closed hard.
constexpr nanoseconds kCloseGrace = std::chrono::seconds(15);
// How often a waiter looks at its context: a context has no way to wake us.
constexpr nanoseconds kContextPoll = std::chrono::milliseconds(50);

nanoseconds SaturatingAdd(nanoseconds a, nanoseconds b) {
  using rep = nanoseconds::rep;
  rep out;
  if (__builtin_add_overflow(a.count(), b.count(), &out)) {
    return b.count() > 0 ? nanoseconds::max() : nanoseconds::min();
  }
  return nanoseconds(out);
}

// One connection of the pool with its bookkeeping.
struct PooledConn {
  std::unique_ptr<Conn> conn;
  Clock::time_point buildStart;  // age counts from here
  Clock::time_point idleSince;   // a new connection is idle since its build began
  nanoseconds jitter{0};         // drawn once, when the build began
};
using PooledPtr = std::shared_ptr<PooledConn>;

// A build that an acquire waits for.
struct Build {
  bool done = false;
  bool waiterGone = false;  // the acquire gave up: the result goes idle
  PooledPtr result;
  errors::Error err;
};

}  // namespace

// The state shared by the pool, its threads and the rows it hands out.
struct PoolState : std::enable_shared_from_this<PoolState> {
  Config config;
  Pool::ConnectFunc connect;

  mutable std::mutex mu;
  std::condition_variable cv;  // any change of the counts below

  std::deque<PooledPtr> idle;
  int total = 0;     // open (idle or acquired) or being opened
  int acquired = 0;  // handed out, or built for a waiting acquire
  int closing = 0;   // taken out of the pool, not yet closed
  bool closed = false;
  bool destroyed = false;  // the Pool object is gone: no more threads

  Context buildCtx = Context::Background().WithCancel();  // cancelled by Close
  std::mt19937_64 rng{std::random_device{}()};

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;  // builders and closers; joined when done or at the end

  // --- threads (mu held) ---

  void ReapLocked() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        it->thread.join();  // its function has returned; it no longer needs mu
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }

  template <class Fn>
  void SpawnLocked(Fn fn) {
    ReapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn = std::move(fn), done]() mutable {
      fn();
      done->store(true);
    });
    workers.push_back(Worker{std::move(t), std::move(done)});
  }

  // --- connection lifetime ---

  nanoseconds DrawJitterLocked() {
    nanoseconds j = config.pool.maxConnLifetimeJitter;
    if (j <= nanoseconds::zero()) return nanoseconds::zero();
    // A whole number of seconds below the jitter.
    int64_t secs = j.count() / 1'000'000'000;
    if (j.count() % 1'000'000'000 != 0) ++secs;
    std::uniform_int_distribution<int64_t> dist(0, secs - 1);
    return std::chrono::seconds(dist(rng));
  }

  bool Expired(const PooledConn& pc, Clock::time_point now) const {
    return now - pc.buildStart > SaturatingAdd(config.pool.maxConnLifetime, pc.jitter);
  }

  // Takes a connection that is counted in `total` out of the pool and closes
  // it in a thread of its own (or here, once the pool object is gone).
  void CloseLocked(std::unique_lock<std::mutex>& lock, PooledPtr pc) {
    --total;
    ++closing;
    cv.notify_all();
    if (destroyed) {
      lock.unlock();
      pc->conn->Close(kCloseGrace);
      pc.reset();
      lock.lock();
      --closing;
      cv.notify_all();
      return;
    }
    auto self = shared_from_this();
    SpawnLocked([self, pc = std::move(pc)]() mutable {
      pc->conn->Close(kCloseGrace);
      pc.reset();
      std::lock_guard<std::mutex> g(self->mu);
      --self->closing;
      self->cv.notify_all();
    });
  }

  // Waits on cv, waking regularly to look at `ctx`.
  void WaitLocked(std::unique_lock<std::mutex>& lock, const Context& ctx) {
    auto until = Clock::now() + kContextPoll;
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    cv.wait_until(lock, until);
  }

  // --- building ---

  std::pair<std::unique_ptr<Conn>, errors::Error> Dial() {
    if (connect) return connect(buildCtx, config.conn);
    return Connect(buildCtx, config.conn);
  }

  // Runs in its own thread; the acquire that started it waits on `b`.
  void RunBuild(const std::shared_ptr<Build>& b, Clock::time_point start, nanoseconds jitter) {
    auto [conn, err] = Dial();
    std::unique_lock<std::mutex> lock(mu);
    if (err || !conn) {
      --total;
      b->done = true;
      b->err = err ? err : errors::New("connect returned no connection");
      cv.notify_all();
      return;
    }
    auto pc = std::make_shared<PooledConn>(PooledConn{std::move(conn), start, start, jitter});
    if (closed) {
      // Abandoned by the close: the result is closed as it arrives.
      --total;
      b->done = true;
      b->err = errors::New(kClosedPool);
      cv.notify_all();
      lock.unlock();
      pc->conn->Close(kCloseGrace);
      return;
    }
    b->done = true;
    if (b->waiterGone) {
      idle.push_back(std::move(pc));
    } else {
      ++acquired;
      b->result = std::move(pc);
    }
    cv.notify_all();
  }

  // One pass's connection: an idle one, or a new one built in the background.
  std::pair<PooledPtr, errors::Error> Take(const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu);
    std::shared_ptr<Build> b;
    for (;;) {
      if (closed) return {nullptr, errors::New(kClosedPool)};
      if (errors::Error err = ctx.Err()) return {nullptr, err};
      if (!idle.empty()) {
        PooledPtr pc = std::move(idle.back());
        idle.pop_back();
        ++acquired;
        return {std::move(pc), errors::Error()};
      }
      if (total < std::max(config.pool.maxConns, 1)) break;
      WaitLocked(lock, ctx);
    }
    ++total;
    b = std::make_shared<Build>();
    auto start = Clock::now();
    auto jitter = DrawJitterLocked();
    auto self = shared_from_this();
    SpawnLocked([self, b, start, jitter] { self->RunBuild(b, start, jitter); });
    for (;;) {
      if (b->done) {
        if (b->err) return {nullptr, b->err};
        return {std::move(b->result), errors::Error()};
      }
      if (closed) {
        b->waiterGone = true;
        return {nullptr, errors::New(kClosedPool)};
      }
      if (errors::Error err = ctx.Err()) {
        b->waiterGone = true;
        return {nullptr, err};
      }
      WaitLocked(lock, ctx);
    }
  }

  std::pair<PooledPtr, errors::Error> Acquire(const Context& ctx) {
    const int64_t passes = int64_t(std::max(config.pool.maxConns, 1)) + 1;
    for (int64_t pass = 0; pass < passes; ++pass) {
      auto [pc, err] = Take(ctx);
      if (err) return {nullptr, err};
      auto now = Clock::now();
      if (Expired(*pc, now)) {
        Discard(std::move(pc));
        continue;
      }
      if (now - pc->idleSince > kPingAfterIdle) {
        if (pc->conn->Ping(ctx)) {  // the failure itself is not reported
          Discard(std::move(pc));
          continue;
        }
      }
      return {std::move(pc), errors::Error()};
    }
    return {nullptr, errors::New(kTooManyAttempts)};
  }

  // An acquired connection that will not be used.
  void Discard(PooledPtr pc) {
    std::unique_lock<std::mutex> lock(mu);
    --acquired;
    CloseLocked(lock, std::move(pc));
  }

  // Back from its user: idle when still fit, else closed.
  void Release(PooledPtr pc) {
    std::unique_lock<std::mutex> lock(mu);
    --acquired;
    auto now = Clock::now();
    const Conn& c = *pc->conn;
    if (closed || c.IsClosed() || c.TxStatus() != 'I' || Expired(*pc, now)) {
      CloseLocked(lock, std::move(pc));
      return;
    }
    pc->idleSince = now;
    idle.push_back(std::move(pc));
    cv.notify_all();
  }

  // --- background task ---

  // Opens connections until the minimums are met; stops at the first failure.
  void EnsureMinimum() {
    const int maxConns = std::max(config.pool.maxConns, 1);
    for (;;) {
      std::unique_lock<std::mutex> lock(mu);
      if (closed) return;
      // Connections being built count as idle-to-be.
      bool needed = total < config.pool.minConns || total - acquired < config.pool.minIdleConns;
      if (!needed || total >= maxConns) return;
      ++total;
      auto start = Clock::now();
      auto jitter = DrawJitterLocked();
      lock.unlock();
      auto [conn, err] = Dial();
      lock.lock();
      if (err || !conn) {
        --total;
        cv.notify_all();
        return;  // not reported; the next health check tries again
      }
      auto pc = std::make_shared<PooledConn>(PooledConn{std::move(conn), start, start, jitter});
      if (closed) {
        --total;
        cv.notify_all();
        lock.unlock();
        pc->conn->Close(kCloseGrace);
        return;
      }
      idle.push_back(std::move(pc));
      cv.notify_all();
    }
  }

  // Closes idle connections past their lifetime, and those idle too long
  // while more than the minimum are open.
  void CheckHealth() {
    std::unique_lock<std::mutex> lock(mu);
    if (closed) return;
    auto now = Clock::now();
    std::vector<PooledPtr> drop;
    for (auto it = idle.begin(); it != idle.end();) {
      const PooledConn& pc = **it;
      bool tooOld = Expired(pc, now);
      bool idleTooLong = now - pc.idleSince > config.pool.maxConnIdleTime &&
                         total - int(drop.size()) > config.pool.minConns;
      if (tooOld || idleTooLong) {
        drop.push_back(std::move(*it));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& pc : drop) CloseLocked(lock, std::move(pc));
  }

  // The pool's background task: the minimums, then the periodic health
  // check. With a health-check period of zero or below there is no periodic
  // check: the task ends after the minimums.
  void RunBackground() {
    EnsureMinimum();
    const nanoseconds period = config.pool.healthCheckPeriod;
    if (period <= nanoseconds::zero()) return;
    auto next = Clock::now() + period;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu);
        while (!closed && Clock::now() < next) cv.wait_until(lock, next);
        if (closed) return;
      }
      CheckHealth();
      EnsureMinimum();
      next = Clock::now() + period;
    }
  }
};

struct Pool::Impl {
  std::shared_ptr<PoolState> state;
  std::thread background;
  std::once_flag closeOnce;
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::pair<std::unique_ptr<Pool>, errors::Error> Pool::New(const Context& ctx, std::string_view connString) {
  auto [config, err] = ParseConfig(connString);
  if (err) return {nullptr, err};
  return {NewWithConfig(ctx, std::move(config)), errors::Error()};
}

std::unique_ptr<Pool> Pool::NewWithConfig(const Context&, Config config, ConnectFunc connect) {
  auto impl = std::make_unique<Impl>();
  impl->state = std::make_shared<PoolState>();
  impl->state->config = std::move(config);
  impl->state->connect = std::move(connect);
  auto state = impl->state;
  impl->background = std::thread([state] { state->RunBackground(); });
  return std::unique_ptr<Pool>(new Pool(std::move(impl)));
}

Pool::~Pool() {
  Close();
  PoolState& s = *impl_->state;
  if (impl_->background.joinable()) impl_->background.join();
  std::list<PoolState::Worker> workers;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.destroyed = true;
    workers.swap(s.workers);
  }
  // Builds still under way end by their own time limits (their context is
  // cancelled); their results are closed as they arrive.
  for (auto& w : workers) w.thread.join();
}

void Pool::Close() {
  std::call_once(impl_->closeOnce, [this] {
    PoolState& s = *impl_->state;
    std::unique_lock<std::mutex> lock(s.mu);
    s.closed = true;
    s.buildCtx.Cancel();
    s.cv.notify_all();  // waiting acquires end with an error
    while (!s.idle.empty()) {
      PooledPtr pc = std::move(s.idle.front());
      s.idle.pop_front();
      s.CloseLocked(lock, std::move(pc));
    }
    // Connections in use are closed as they come back; wait for them too.
    s.cv.wait(lock, [&] { return s.acquired == 0 && s.closing == 0; });
  });
}

std::pair<std::string, errors::Error> Pool::Exec(const Context& ctx, std::string_view sql,
                                                 const std::vector<Arg>& args) {
  auto [pc, err] = impl_->state->Acquire(ctx);
  if (err) return {"", err};
  auto result = pc->conn->Exec(ctx, sql, args);
  impl_->state->Release(std::move(pc));
  return result;
}

std::pair<Rows, errors::Error> Pool::Query(const Context& ctx, std::string_view sql, const std::vector<Arg>& args) {
  auto [pc, err] = impl_->state->Acquire(ctx);
  if (err) return {Rows{}, err};
  auto result = pc->conn->Query(ctx, sql, args);
  impl_->state->Release(std::move(pc));
  return result;
}

Row Pool::QueryRow(const Context& ctx, std::string_view sql, const std::vector<Arg>& args) {
  auto [pc, err] = impl_->state->Acquire(ctx);
  if (err) return Row(err);
  QueryResult result = pc->conn->Run(ctx, sql, args);
  auto state = impl_->state;
  return Row(std::move(result), [state, held = std::move(pc)]() mutable { state->Release(std::move(held)); });
}

errors::Error Pool::WarmUp(const Context& ctx, std::string_view sql) {
  auto [pc, err] = impl_->state->Acquire(ctx);
  if (err) return err;
  errors::Error prepareErr = pc->conn->Prepare(ctx, sql);
  impl_->state->Release(std::move(pc));
  return prepareErr;
}

Pool::Stats Pool::Stat() const {
  const PoolState& s = *impl_->state;
  std::lock_guard<std::mutex> lock(s.mu);
  return Stats{s.total, int(s.idle.size()), s.acquired};
}

const Config& Pool::config() const { return impl_->state->config; }

}  // namespace pg
