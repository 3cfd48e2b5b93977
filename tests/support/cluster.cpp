#include "support/cluster.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

extern char** environ;

namespace testsupport {

std::string Env(const char* name) {
  std::string full = std::string("KTEST_") + name;
  const char* v = std::getenv(full.c_str());
  return v ? v : "";
}

bool ClusterAvailable() { return !Env("PGPORT").empty(); }

void ClearPgEnvironment() {
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "PG", 2) == 0) {
      const char* eq = std::strchr(*e, '=');
      if (eq) names.emplace_back(*e, eq - *e);
    }
  }
  for (const auto& n : names) unsetenv(n.c_str());
  setenv("PGPASSFILE", "/nonexistent/kestrelon-test/pgpass", 1);
  setenv("PGSERVICEFILE", "/nonexistent/kestrelon-test/pg_service.conf", 1);
}

}  // namespace testsupport
