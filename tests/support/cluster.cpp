#include "support/cluster.h"

#include <cstdlib>
#include <string>

namespace testsupport {

std::string Env(const char* name) {
  std::string full = std::string("KTEST_") + name;
  const char* v = std::getenv(full.c_str());
  return v ? v : "";
}

bool ClusterAvailable() { return !Env("PGPORT").empty(); }

}  // namespace testsupport
