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

// True when the cluster includes its PostgreSQL 18 server (KTEST_PG18PORT).
bool Pg18Available();
// Why the PostgreSQL 18 server is missing, for a test's failure message.
std::string Pg18Missing();

}  // namespace testsupport

#define SKIP_WITHOUT_CLUSTER()                                                 \
  do {                                                                         \
    if (!::testsupport::ClusterAvailable())                                    \
      GTEST_SKIP() << "test PostgreSQL not running (scripts/pg-cluster start)"; \
  } while (0)

// A PostgreSQL 18 test skips only with the whole cluster, and fails (never
// skips) when the cluster runs without its PostgreSQL 18 server.
#define REQUIRE_PG18()                                                         \
  do {                                                                         \
    SKIP_WITHOUT_CLUSTER();                                                    \
    if (!::testsupport::Pg18Available())                                       \
      GTEST_FAIL() << ::testsupport::Pg18Missing();                            \
  } while (0)
