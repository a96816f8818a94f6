// getrandom(2) with scripted bytes, preloaded (LD_PRELOAD) into the real
// binary by tests that must know which Ids it will draw.
//
// A request of exactly 4 bytes (what one Id takes) is served from the file
// named by ZAVI_TEST_RANDOM_BYTES, 4 bytes at a time, until the file's bytes
// run out; every other request, and all once the bytes are used up, go to
// the kernel as usual. Built without sanitizers, so that it can come first
// in any build's list of libraries.
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kIdBytes = 4;
constexpr std::size_t kMaxScripted = 4096;

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
bool loaded = false;
unsigned char scripted[kMaxScripted];
std::size_t scriptedSize = 0;
std::size_t handedOut = 0;

void loadScript() {
  loaded = true;
  const char* path = std::getenv("ZAVI_TEST_RANDOM_BYTES");
  if (path == nullptr) return;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  for (;;) {
    const ssize_t n = ::read(fd, scripted + scriptedSize, kMaxScripted - scriptedSize);
    if (n <= 0) break;
    scriptedSize += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" ssize_t getrandom(void* buffer, std::size_t length, unsigned int flags) {
  if (length == kIdBytes) {
    pthread_mutex_lock(&mutex);
    if (!loaded) loadScript();
    const bool served = scriptedSize - handedOut >= kIdBytes;
    if (served) {
      std::memcpy(buffer, scripted + handedOut, kIdBytes);
      handedOut += kIdBytes;
    }
    pthread_mutex_unlock(&mutex);
    if (served) return static_cast<ssize_t>(kIdBytes);
  }
  return ::syscall(SYS_getrandom, buffer, length, flags);
}
