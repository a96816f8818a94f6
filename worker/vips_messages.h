// libvips' words: warnings into the log under the task they belong to, and
// the reason a decode failed.
//
// libvips reports recoverable trouble through GLib's log and failures into
// one error buffer for the whole process. The job thread decodes its task
// itself (see image_processor.cpp), so a warning raised on that thread
// belongs to the task the thread has named with a TaskLogScope and is logged
// with it. The error buffer cannot be split by task in a process running
// several jobs, so the reason for a failure is taken from a process that ran
// that one task alone (failure_explainer.h), which calls takeVipsReason().
#pragma once

#include <string>
#include <string_view>

namespace zavi::worker {

// Routes libvips' warnings into the worker's log. Call once after libvips
// starts.
void logVipsWarnings();

// For a process that runs a single task to find a failure's reason: keeps
// libvips' warnings for takeVipsReason() and writes nothing to the log (the
// worker logs the task itself).
void collectVipsWarningsQuietly();

// While alive, the calling thread's log lines about its work begin with
// `label` ("job 2: task Ab3_-Q"); at most a few libvips warnings per task
// are logged, and the number of the others is logged when the scope ends.
class TaskLogScope {
 public:
  explicit TaskLogScope(std::string label);
  ~TaskLogScope();
  TaskLogScope(const TaskLogScope&) = delete;
  TaskLogScope& operator=(const TaskLogScope&) = delete;

  const std::string& label() const { return label_; }
  // Counts one libvips warning; true while it is still to be logged.
  bool countWarning();

 private:
  std::string label_;
  int warnings_ = 0;
  TaskLogScope* outer_;
};

// The label of the calling thread's TaskLogScope ("" without one), for a
// thread that works on the same task.
std::string currentTaskLabel();

// Logs `message` as a line about the calling thread's task.
void logTaskNote(std::string_view message);

// The decoder's reason for the failure just seen in this single-task
// process: the first line of libvips' error buffer that names a cause
// rather than a consequence ("unable to write to target", "error in tile"),
// with the decoder's first warning beside a loader's generic summary
// ("vipspng: libpng read error (IDAT: CRC error)"); the first warning alone
// when the buffer holds only consequences; "" when libvips said nothing.
// Clears the buffer and the kept warnings.
std::string takeVipsReason();

// Empties libvips' error buffer, which the worker does not read (its words
// are taken from a single-task process), so that it never grows stale.
void discardVipsErrors();

}  // namespace zavi::worker
