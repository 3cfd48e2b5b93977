// Coordinates of the test PostgreSQL cluster, from the KTEST_* variables
// that `scripts/pg-cluster env` prints.
#pragma once

#include <string>

namespace testsupport {

// The value of KTEST_<name> ("" when unset).
std::string Env(const char* name);

// True when the cluster's variables are present.
bool ClusterAvailable();

// Clears every PG* variable of the process and points PGPASSFILE and
// PGSERVICEFILE at files that do not exist, so a test starts hermetic.
void ClearPgEnvironment();

}  // namespace testsupport

#define SKIP_WITHOUT_CLUSTER()                                                 \
  do {                                                                         \
    if (!::testsupport::ClusterAvailable())                                    \
      GTEST_SKIP() << "test PostgreSQL not running (scripts/pg-cluster start)"; \
  } while (0)
