// Runs a piece of a test in a network of its own, so that a name lookup
// never leaves the machine: a child process with a private network
// namespace that holds only an up loopback interface. Names in /etc/hosts
// still resolve; a lookup that falls through to DNS fails at once, because
// no nameserver can be reached from there.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Runs `fn` in the child and hands back the strings it returned. On any
// failure to set the child up, `error` says why and the result is empty.
std::vector<std::string> InPrivateNetwork(const std::function<std::vector<std::string>()>& fn, std::string& error);

}  // namespace testsupport
