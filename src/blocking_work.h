// Blocking work off the event loops: a few threads with one queue for the
// system calls that can take long (reading a folder of many entries,
// removing a large file, copying one), so that the loop whose coroutine
// asked goes on serving its other connections meanwhile.
//
// Most file work stays inline (page-cache speed); only calls whose cost grows
// with the size of what they touch come here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "asio_compat.h"

namespace zavi {

// Runs `work` on a blocking-work thread and resumes the calling coroutine on
// its own executor once it is done; an exception `work` throws is rethrown
// here. `work` may use the caller's locals: the caller is suspended until it
// has finished (cancellation does not cut it short). The caller's executor
// counts as busy meanwhile, so a loop run until it has nothing left to do
// waits for the work.
Task<void> runBlocking(std::function<void()> work);

// Removes the files at `paths` (unlink; failures ignored, the files are
// temporary) and takes them off the list of temporary files
// (temporary_files.h), through runBlocking: a large file takes a while,
// since all its blocks are freed.
Task<void> removeFilesAside(std::vector<std::string> paths);

// Returns once no work started by runBlocking is queued or running. Called
// by EventLoops::stop after its loops have stopped, so that no finished work
// is handed to a loop that is already gone.
void awaitBlockingWork();

}  // namespace zavi
