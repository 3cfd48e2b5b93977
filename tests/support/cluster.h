// Coordinates of the test PostgreSQL cluster, from the KTEST_* variables
// that `scripts/pg-cluster env` prints.
#pragma once

#include <string>

#include "support/pg_env.h"

namespace testsupport {

// The value of KTEST_<name> ("" when unset).
std::string Env(const char* name);

// True when the cluster's variables are present.
bool ClusterAvailable();


}  // namespace testsupport

#define SKIP_WITHOUT_CLUSTER()                                                 \
  do {                                                                         \
    if (!::testsupport::ClusterAvailable())                                    \
      GTEST_SKIP() << "test PostgreSQL not running (scripts/pg-cluster start)"; \
  } while (0)
