// A hermetic PG* environment for tests and fuzz targets (no test framework
// needed): every PG* variable is removed, and PGPASSFILE and PGSERVICEFILE
// point at files that do not exist.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

inline void ClearPgEnvironment() {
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
