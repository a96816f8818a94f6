// Keeping the C allocator from holding on to memory the images used.
//
// glibc gives each thread that allocates an arena of its own (up to eight
// per processor) and keeps freed memory in them for reuse; it also raises
// its threshold for serving large blocks from the heap after each one is
// freed. With libvips' threads and a task's large buffers, the worker's
// resident memory settled near the size of its largest tasks and stayed
// there. Fewer arenas, a fixed threshold (large blocks are mapped and given
// back when freed) and a trim whenever the worker falls idle return it. A
// trim after every task would hand back memory that the next task faults
// in again at once, which cost a few percent of the throughput.
#pragma once

namespace zavi::worker {

// Sets the allocator's arena count and mapping threshold. Call once at
// start, before the job threads.
void tuneAllocator();

// Count the tasks being processed; when the last one in progress finishes,
// the freed heap memory is given back to the system.
void noteTaskStarted();
void noteTaskFinished();
// The tasks being processed now.
int tasksInProgressNow();

}  // namespace zavi::worker
