// The GLib log handler for libvips and the choice of a failure's reason.
#include "vips_messages.h"

#include <vips/vips.h>

#include <mutex>
#include <vector>

#include "log.h"

namespace zavi::worker {
namespace {

// Warnings logged per task before the rest are only counted: a damaged
// JPEG can raise one per block.
constexpr int kWarningsPerTask = 5;

thread_local TaskLogScope* currentTask = nullptr;

bool quiet = false;  // set once, before any task runs
std::mutex collectedMutex;
std::vector<std::string> collectedWarnings;

void writeLine(std::string_view message) {
  if (quiet) return;
  if (currentTask) {
    log::writeDiagnostic(currentTask->label() + ": " + std::string(message));
  } else {
    log::writeDiagnostic(message);
  }
}

// Lines that follow from an earlier failure rather than name one: the
// saver's complaint that its input ended, the thread pool's per-tile note,
// the encoder's note that the pixels it waited for never came.
bool isConsequence(std::string_view line) {
  return line.find("unable to write to") != std::string_view::npos ||
         line.find("the decode failed") != std::string_view::npos ||
         line.find("error in tile") != std::string_view::npos ||
         line.starts_with("vips_region_prepare") || line.starts_with("vips_image_") ||
         line.find("stop at line") != std::string_view::npos;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = std::min(text.find('\n'), text.size());
    if (end > 0) lines.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// A warning can hold several lines (libvips passes on its error buffer
// after "read gave 2 warnings"); each becomes a log line of its own.
void logWarning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  for (const std::string& line : splitLines(message ? message : "")) {
    if (isConsequence(line)) continue;  // the failure itself is reported
    if (currentTask && !currentTask->countWarning()) continue;
    writeLine("libvips: " + line);
  }
}

void keepWarning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  std::lock_guard lock(collectedMutex);
  for (std::string& line : splitLines(message ? message : "")) {
    if (collectedWarnings.size() < 1000) collectedWarnings.push_back(std::move(line));
  }
}

// A loader's summary that leaves the detail to the library's warning
// ("vipspng: libpng read error" after libpng's "IDAT: CRC error").
bool isGeneric(std::string_view line) {
  return line.ends_with("read error") || line.find("unable to read") != std::string_view::npos ||
         line.find("unable to parse") != std::string_view::npos;
}

}  // namespace

void logVipsWarnings() { g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, logWarning, nullptr); }

void collectVipsWarningsQuietly() {
  quiet = true;
  g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, keepWarning, nullptr);
}

TaskLogScope::TaskLogScope(std::string label) : label_(std::move(label)), outer_(currentTask) {
  currentTask = this;
}

TaskLogScope::~TaskLogScope() {
  int hidden = warnings_ - kWarningsPerTask;
  if (hidden > 0) writeLine("libvips: " + std::to_string(hidden) + " more warning(s) not shown");
  currentTask = outer_;
}

bool TaskLogScope::countWarning() { return ++warnings_ <= kWarningsPerTask; }

std::string currentTaskLabel() { return currentTask ? currentTask->label() : std::string(); }

void logTaskNote(std::string_view message) { writeLine(message); }

std::string takeVipsReason() {
  char* copied = vips_error_buffer_copy();
  std::vector<std::string> errors = splitLines(copied ? copied : "");
  g_free(copied);
  std::vector<std::string> warnings;
  {
    std::lock_guard lock(collectedMutex);
    warnings.swap(collectedWarnings);
  }
  std::erase_if(errors, [](const std::string& line) { return isConsequence(line); });
  std::erase_if(warnings, [](const std::string& line) { return isConsequence(line); });
  if (errors.empty()) return warnings.empty() ? std::string() : warnings.front();
  if (warnings.empty() || !isGeneric(errors.front())) return errors.front();
  return errors.front() + " (" + warnings.front() + ")";
}

void discardVipsErrors() { vips_error_clear(); }

}  // namespace zavi::worker
