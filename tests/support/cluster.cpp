/*
 * Reads the KTEST_-prefixed environment variables that describe the test PostgreSQL cluster and
 * reports whether the cluster and its PostgreSQL 18 server are present.
 */
#include "support/cluster.h"

#include <cstdlib>
#include <string>

namespace testsupport {

std::string Env(const char* name) {
  std::string full = std::string("KTEST_") + name;
  const char* v = std::getenv(full.c_str());
  // An unset variable reads as "", so an empty value counts as unset.
  return v ? v : "";
}

bool ClusterAvailable() { return !Env("PGPORT").empty(); }

bool Pg18Available() { return !Env("PG18PORT").empty(); }

std::string Pg18Missing() {
  const std::string why = Env("PG18UNAVAILABLE");
  return "the PostgreSQL 18 test server is unavailable: " +
         (why.empty() ? std::string("scripts/pg-cluster did not start it (restart the cluster)") : why);
}

}  // namespace testsupport
