// unshare(CLONE_NEWNET) and bringing up the new namespace's loopback.
#include "support/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "file_descriptor.h"

namespace zavi::test {

// Detaches the calling thread into an empty network namespace, then sets that namespace's loopback
// interface up, using a short-lived datagram socket merely as a handle for ioctl.
bool enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const FileDescriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.isOpen()) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return false;
  // SIOCSIFFLAGS replaces the whole flag word, hence the read first.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  return ::ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
}

}  // namespace zavi::test
