// The bridge, the namespaces and the veth pairs, made and removed with ip(8).
#include "support/test_network.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "support/child_process.h"

namespace zavi::test {
namespace {

// Only exit status 0 counts as success; the command's output is dropped.
bool run(const std::vector<std::string>& args) { return runCommand(args, std::chrono::seconds(10)).status == 0; }

}  // namespace

std::string testNetworkAddress(int host) { return "10.77.0." + std::to_string(host); }

TestNetwork::TestNetwork(std::string prefix) : prefix_(std::move(prefix)) {}

// Deleting a namespace deletes its end of the veth pair, and with it the
// other end.
TestNetwork::~TestNetwork() {
  // Results are ignored here, so one failed removal does not keep the rest from being tried.
  for (const std::string& space : namespaces_) runCommand({"ip", "netns", "del", space}, std::chrono::seconds(10));
  if (bridgeMade_) runCommand({"ip", "link", "del", bridge_}, std::chrono::seconds(10));
}

bool TestNetwork::open() {
  // Linux allows interface names of at most 15 characters, so the pid is cut to six digits:
  // 1234567 gives "zb234567".
  bridge_ = "zb" + std::to_string(::getpid() % 1000000);
  if (!run({"ip", "link", "add", bridge_, "type", "bridge"})) return false;
  // Set before the address is added, so the destructor removes the bridge even when a later step
  // fails.
  bridgeMade_ = true;
  return run({"ip", "addr", "add", std::string(kTestNetworkHub) + "/24", "dev", bridge_}) &&
         run({"ip", "link", "set", bridge_, "up"});
}

std::optional<std::string> TestNetwork::addMachine(const std::string& name, int host) {
  const std::string space = prefix_ + "-" + name;
  const std::string outer = "zv" + std::to_string(::getpid() % 100000) + "h" + std::to_string(host);
  if (!run({"ip", "netns", "add", space})) return std::nullopt;
  // Recorded before the links are made, so a machine left half built is still removed by the
  // destructor.
  namespaces_.push_back(space);
  // The peer is created inside the namespace, so every machine can call its end eth0 without a
  // clash. The first failing step skips the rest.
  bool ok = run({"ip", "link", "add", outer, "type", "veth", "peer", "name", "eth0", "netns", space}) &&
            run({"ip", "link", "set", outer, "master", bridge_, "up"}) &&
            run({"ip", "-n", space, "addr", "add", testNetworkAddress(host) + "/24", "dev", "eth0"}) &&
            run({"ip", "-n", space, "link", "set", "eth0", "up"}) &&
            run({"ip", "-n", space, "link", "set", "lo", "up"});
  if (!ok) return std::nullopt;
  return space;
}

}  // namespace zavi::test
