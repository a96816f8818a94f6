// glibc's mallopt and malloc_trim; other C libraries keep their defaults.
#include "allocator.h"

#include <atomic>
#include <cstdlib>  // defines __GLIBC__ with glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zavi::worker {
namespace {

// Blocks this large or larger are mapped on their own and unmapped when
// freed; smaller ones come from the heap.
constexpr int kMapThreshold = 256 * 1024;
// Arenas shared by all threads: enough that the job threads seldom wait
// for one another's small allocations.
constexpr int kArenas = 4;

std::atomic<int> tasksInProgress{0};

}  // namespace

void tuneAllocator() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, kArenas);
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
#endif
}

void noteTaskStarted() { tasksInProgress.fetch_add(1); }

int tasksInProgressNow() { return tasksInProgress.load(std::memory_order_relaxed); }

void noteTaskFinished() {
  if (tasksInProgress.fetch_sub(1) != 1) return;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace zavi::worker
