// Moves the calling thread into a network namespace of its own with just a
// loopback interface, so a test or load tool can run the real binary on
// :8080 while another zavi (a developer's, another test run's) holds :8080
// on the host. Processes and threads started afterwards from this thread
// share the namespace; sockets opened from other threads do not.
#pragma once

namespace zavi::test {

// True when the thread is now in a fresh namespace with "lo" up. False when
// the system does not allow it (no CAP_SYS_ADMIN); the caller then shares
// the host's network and its :8080.
bool enterPrivateNetwork();

}  // namespace zavi::test
