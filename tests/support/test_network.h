// A network of machines for tests and load tools: a bridge in the calling
// thread's network namespace (which must be a private one, see
// private_network.h) and one named namespace per machine, joined to the
// bridge by a veth pair, with private addresses 10.77.0.N/24; the bridge
// end is 10.77.0.1. Programs run on a machine through
// `ip netns exec NAMESPACE PROGRAM`. Everything made is removed on
// destruction, whatever happened; names carry the maker's pid, so runs side
// by side never meet. The host's own interfaces are never touched.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zavi::test {

inline constexpr const char* kTestNetworkHub = "10.77.0.1";

// "10.77.0.HOST"
std::string testNetworkAddress(int host);

class TestNetwork {
 public:
  // `prefix` starts the names of the namespaces ("zavi-scale-1234").
  explicit TestNetwork(std::string prefix);
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  // Makes the bridge; false when the system does not allow it.
  bool open();

  // Adds machine `name` at testNetworkAddress(host), its loopback up; the
  // name of its namespace, or nothing when it cannot be made.
  std::optional<std::string> addMachine(const std::string& name, int host);

 private:
  std::string prefix_;
  std::string bridge_;
  bool bridgeMade_ = false;
  std::vector<std::string> namespaces_;
};

}  // namespace zavi::test
