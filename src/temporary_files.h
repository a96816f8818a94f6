// The process's temporary files (spooled form parts), known in one place so
// that they can be removed however the process stops short of SIGKILL: on
// the graceful stop, at once on a second signal or another terminating
// signal, on an exit for a failed listener, and from the handler of a fatal
// signal (a crash, an abort).
//
// The list is read from signal handlers, so removing every file on it takes
// no lock and allocates nothing: it is a linked list of nodes that are never
// freed, only marked unused and reused for later paths.
#pragma once

#include <string>
#include <string_view>

namespace zavi {

// Puts `path` on the list. Thread-safe. Call it once the file exists.
void noteTemporaryFile(std::string_view path);

// Takes `path` off the list (after the file was removed or handed on).
// Thread-safe; a path not on the list is ignored.
void forgetTemporaryFile(std::string_view path);

// Unlinks the temporary file at `path` (a failure is ignored: the file may
// be gone already) and takes it off the list.
void removeTemporaryFile(const std::string& path);

// Unlinks every file on the list. Async-signal-safe; may run while other
// threads note and forget files. Returns how many it removed.
int removeTemporaryFiles() noexcept;

// Installs handlers for the signals of a crash (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGSYS) that remove the temporary files and then let the
// signal take its default action (a core dump, as before).
void removeTemporaryFilesOnCrash();

}  // namespace zavi
