// kestrelon: makes sure the web application's `users` table holds an
// administrator. Settings come from the environment only:
//   DATABASE_URL    the PostgreSQL connection string (required)
//   ADMIN_EMAIL     the address to insert or update (default: build setting)
//   ADMIN_PASSWORD  the password, stored as a bcrypt hash (default: the
//                   deployment's KESTRELON_FALLBACK_PASSWORD)
//   ADMIN_NAME      the display name (default "Admin")
// Prints "admin ready: <address>" on success, or one error message on
// standard error and exits 1.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "internal/auth/passwords.h"
#include "internal/db/db.h"
#include "internal/errors/errors.h"
#include "internal/pg/context.h"
#include "internal/pg/pool.h"
#include "internal/pg/protocol/types.h"

#ifndef KESTRELON_DEFAULT_ADMIN_EMAIL
#error "KESTRELON_DEFAULT_ADMIN_EMAIL must be defined by the build"
#endif

extern char** environ;

namespace {

constexpr std::string_view kDefaultAdminEmail = KESTRELON_DEFAULT_ADMIN_EMAIL;
constexpr std::string_view kDefaultAdminName = "Admin";
// The deployment supplies the fallback password at run time; it is never
// part of the program.
constexpr const char* kFallbackPasswordVar = "KESTRELON_FALLBACK_PASSWORD";

// The value of the first entry named `name` in the environment; unset and
// empty are the same. getenv is not used: which of two entries of the same
// name it picks is the C library's choice.
std::string Env(std::string_view name) {
  if (environ == nullptr) return "";
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
  }
  return "";
}

// Hands one whole line to the descriptor in one write; the stream keeps no
// buffer. The outcome is not examined: a failed write changes nothing, and a
// pipe without reader ends the process by SIGPIPE.
void WriteLine(int fd, std::string line) {
  line.push_back('\n');
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
}

// Writes the failure line and ends the process at once: no registered work
// runs, the pool's threads and connections end with the process. Control
// characters and broken UTF-8 that outside text brought into it are shown
// escaped; the connection failure's own tab-indented lines stay.
[[noreturn]] void Fail(std::string line) {
  WriteLine(STDERR_FILENO, errors::EscapeMessage(line));
  ::_exit(1);
}

// Standard descriptors found closed are opened on the null device, so writes
// to them go nowhere and no connection can take their numbers.
void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = ::open("/dev/null", O_RDWR);
    if (got < 0) continue;
    if (got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

// SIGPIPE and SIGTERM take their default action whatever the parent set;
// SIGHUP and SIGINT keep theirs, so one ignored at start stays ignored. None
// of the four stays blocked: a blocked mask inherited from the parent would
// otherwise hold back a signal that ends the run. No handler is installed.
void ResetSignals() {
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT}) sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Closes the pool when the run's scope ends, normally or by a fault that
// unwinds it. The failure exits never get here.
class PoolCloser {
 public:
  explicit PoolCloser(pg::Pool& pool) : pool_(pool) {}
  ~PoolCloser() { Close(); }
  void Close() {
    if (closed_) return;
    closed_ = true;
    pool_.Close();
  }
  PoolCloser(const PoolCloser&) = delete;
  PoolCloser& operator=(const PoolCloser&) = delete;

 private:
  pg::Pool& pool_;
  bool closed_ = false;
};

// The bcrypt rounds on a thread of their own, so that the connection is
// opened while they run. The thread is joined by Wait or, when a fault unwinds
// the run, by the destructor. Should no thread be had, Wait does the rounds
// itself.
class BackgroundHash {
 public:
  explicit BackgroundHash(const auth::PreparedHash& prepared) : prepared_(prepared) {
    try {
      thread_ = std::thread([this] { hash_ = prepared_.Rounds(); });
    } catch (const std::system_error&) {
      // Runs in Wait instead.
    }
  }
  ~BackgroundHash() {
    if (thread_.joinable()) thread_.join();
  }
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;

  // The finished hash.
  std::string Wait() {
    if (thread_.joinable()) {
      thread_.join();
    } else {
      hash_ = prepared_.Rounds();
    }
    return std::move(hash_);
  }

 private:
  const auth::PreparedHash& prepared_;
  std::string hash_;
  std::thread thread_;
};

int Run() {
  // The connection string is required; nothing else has been read yet.
  std::string databaseUrl = Env("DATABASE_URL");
  if (databaseUrl.empty()) Fail("error: DATABASE_URL not set");

  // All three are read before any default applies.
  std::string email = Env("ADMIN_EMAIL");
  std::string password = Env("ADMIN_PASSWORD");
  std::string name = Env("ADMIN_NAME");

  // Defaults.
  if (email.empty()) email = kDefaultAdminEmail;
  if (password.empty()) {
    password = Env(kFallbackPasswordVar);
    if (password.empty()) Fail("error: ADMIN_PASSWORD not set");
  }
  if (name.empty()) name = kDefaultAdminName;

  // Everything of the hash that can fail comes before any database setting
  // is read: the length check and the salt.
  auto [prepared, hashErr] = auth::PrepareHash(password);
  if (hashErr) Fail("hash: " + hashErr.Text());

  // The rounds run while the connection is opened. Every line below is
  // written only once they are done, so a run reads as if the hash came
  // first; and the statement carries the finished hash.
  BackgroundHash hashing(prepared);

  // Creating the pool reads and checks the settings; it does not connect.
  const pg::Context ctx = pg::Context::Background();
  auto [pool, poolErr] = pg::Pool::New(ctx, databaseUrl);
  if (poolErr) {
    hashing.Wait();
    Fail("connect: " + poolErr.Text());
  }

  // From here on the pool is closed when the run's scope ends.
  PoolCloser closer(*pool);

  // The statement's connection, opened now and handed back with the
  // statement prepared on it; its failure is the statement's.
  errors::Error warmErr = pool->WarmUp(ctx, db::kUpsertAdminSql);

  // The form the application stores.
  std::string storedHash = auth::StoredForm(hashing.Wait());
  if (warmErr) Fail("upsert admin: " + warmErr.Text());

  db::ExecutorDBTX<pg::Pool> executor(*pool);
  db::Queries queries = db::New(executor);
  db::UpsertAdminParams params;
  params.Email = email;
  params.PasswordHash = storedHash;
  params.Name = pg::Text{name, !name.empty()};

  // The statement takes the connection opened above.
  auto [user, upsertErr] = queries.UpsertAdmin(ctx, std::move(params));
  (void)user;
  if (upsertErr) Fail("upsert admin: " + upsertErr.Text());

  WriteLine(STDOUT_FILENO, "admin ready: " + email);

  // Close the pool and wait for its connections to end. Then the run is
  // over: background work still under way (a connection being opened that
  // the close abandoned) ends with the process instead of holding it up.
  closer.Close();
  ::_exit(0);
}

}  // namespace

int main() {
  OpenClosedStandardDescriptors();
  ResetSignals();
  try {
    return Run();
  } catch (...) {
    // Catching unwinds the run (so the pool is closed) before the fault
    // ends the process as it would have.
    throw;
  }
}
