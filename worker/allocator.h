// Keeping the C allocator from holding on to memory the images used.
//
// glibc gives each thread that allocates an arena of its own (up to eight
// per processor) and keeps freed memory in them for reuse; it also raises
// its threshold for serving large blocks from the heap after each one is
// freed. With libvips' threads and a task's large buffers, the worker's
// resident memory settled near the size of its largest tasks and stayed
// there. Fewer arenas, a fixed threshold (large blocks are mapped and given
// back when freed) and a trim after each task return it.
#pragma once

namespace zavi::worker {

// Sets the allocator's arena count and mapping threshold. Call once at
// start, before the job threads.
void tuneAllocator();

// Gives freed heap memory back to the system; cheap enough after each task.
void returnFreedMemory();

}  // namespace zavi::worker
