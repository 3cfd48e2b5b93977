// The defaults layer and the environment layer of the settings.
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/pg/config/settings_internal.h"

namespace pg::settings_detail {

namespace {

// An unset variable and one set to the empty string both give "", so EnvironmentSettings skips
// either.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

OsUser LookUpOsUser() {
  OsUser user;
  // sysconf may give -1 when it knows no bound; the buffer then starts at 1024 bytes.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  struct passwd pw;
  struct passwd* found = nullptr;
  for (;;) {
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit, so the buffer doubles (1024, 2048, ...) and the lookup
    // is retried; once it reaches 1 MiB, an ERANGE counts as a failure.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // On any error, and when no entry exists for the uid, found ends null and the names come from
    // USER and HOME instead.
    if (rc != 0) found = nullptr;
    break;
  }
  if (found != nullptr) {
    user.name = found->pw_name ? found->pw_name : "";
    user.home = found->pw_dir ? found->pw_dir : "";
  } else {
    user.name = Getenv("USER");
    user.home = Getenv("HOME");
  }
  return user;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask can be narrower than the machine, e.g. 2 of 8 processors; when it cannot be
  // read, hardware_concurrency is used, and 1 when that is also 0.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// Counted while the process starts, before any thread of ours runs.
const int kProcessorsAtStart = UsableProcessors();

struct EnvVar {
  const char* name;
  const char* key;
};

// Each variable fills the setting key beside it, and no two share a key.
constexpr EnvVar kEnvironment[] = {
    {"PGHOST", "host"},
    {"PGPORT", "port"},
    {"PGDATABASE", "database"},
    {"PGUSER", "user"},
    {"PGPASSWORD", "password"},
    {"PGPASSFILE", "passfile"},
    {"PGAPPNAME", "application_name"},
    {"PGCONNECT_TIMEOUT", "connect_timeout"},
    {"PGSSLMODE", "sslmode"},
    {"PGSSLKEY", "sslkey"},
    {"PGSSLCERT", "sslcert"},
    {"PGSSLSNI", "sslsni"},
    {"PGSSLROOTCERT", "sslrootcert"},
    {"PGSSLPASSWORD", "sslpassword"},
    {"PGSSLNEGOTIATION", "sslnegotiation"},
    {"PGTARGETSESSIONATTRS", "target_session_attrs"},
    {"PGSERVICE", "service"},
    {"PGSERVICEFILE", "servicefile"},
    {"PGTZ", "timezone"},
    {"PGOPTIONS", "options"},
    {"PGMINPROTOCOLVERSION", "min_protocol_version"},
    {"PGMAXPROTOCOLVERSION", "max_protocol_version"},
    {"PGCHANNELBINDING", "channel_binding"},
    {"PGREQUIREAUTH", "require_auth"},
};

}  // namespace

const OsUser& CurrentOsUser() {
  static std::once_flag once;
  static OsUser user;
  // call_once makes concurrent first callers share a single lookup; later calls return the same
  // object, which lives for the process.
  std::call_once(once, [] { user = LookUpOsUser(); });
  return user;
}

Settings DefaultSettings() {
  Settings st;
  st["host"] = "localhost";
  // The first directory that exists wins, in this order: with no /var/run/postgresql but a /tmp,
  // host is "/tmp"; with none, "localhost" stays.
  for (const char* dir : {"/var/run/postgresql", "/private/tmp", "/tmp"}) {
    if (Exists(dir)) {
      st["host"] = dir;
      break;
    }
  }
  st["port"] = "5432";
  st["target_session_attrs"] = "any";

  const OsUser& user = CurrentOsUser();
  // Without both a name and a home, no user, passfile, servicefile or certificate default is set.
  if (!user.name.empty() && !user.home.empty()) {
    st["user"] = user.name;
    st["passfile"] = Join(user.home, ".pgpass");
    st["servicefile"] = Join(user.home, ".pg_service.conf");
    std::string dir = Join(user.home, ".postgresql");
    std::string cert = Join(dir, "postgresql.crt"), key = Join(dir, "postgresql.key"), root = Join(dir, "root.crt");
    // The client certificate and key are set only as a pair; the root certificate is checked on
    // its own.
    if (Exists(cert) && Exists(key)) {
      st["sslcert"] = cert;
      st["sslkey"] = key;
    }
    if (Exists(root)) st["sslrootcert"] = root;
  }
  return st;
}

Settings EnvironmentSettings() {
  Settings st;
  for (const auto& v : kEnvironment) {
    std::string value = Getenv(v.name);
    if (!value.empty()) st[v.key] = std::move(value);
  }
  return st;
}

// E.g. 2 usable processors give 4, and 16 give 16.
int32_t DefaultMaxConns() { return std::max(4, kProcessorsAtStart); }

}  // namespace pg::settings_detail
