// Finding the decoder's own words for one failed task.
//
// libvips keeps a single error buffer for the whole process, shared by all
// job threads: two tasks failing together can swap reasons or lose them. A
// process that decodes one task alone has that buffer to itself. So when a
// task fails inside libvips, its job asks a helper to process the same file
// once more in a fresh process, with the same settings and the same
// single-threaded decode (so it fails the same way), and to send back the
// reason it saw.
//
// The helper is forked at start-up, before any thread runs and before
// libvips starts, so that it can fork again safely; for every request it
// forks a child that starts libvips, runs the task and answers. The child
// dies with the helper, and the helper with the worker. Requests from
// several jobs run at once, each in its own child.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace zavi::worker {

// What a child does for one request: process the file at `path` (sniffed
// as `mimeType`) and return the reason it failed, or std::nullopt when it
// did not fail.
using ExplainFunction =
    std::function<std::optional<std::string>(const std::string& path, const std::string& mimeType)>;

// Forks the helper that runs `explain` in a fresh child per request. Call
// from the main thread before any other thread exists. Returns false (after
// logging why) when the helper could not be started; explainFailure then
// answers nothing.
bool startFailureExplainer(ExplainFunction explain);

struct Explanation {
  bool crashed = false;               // the child died without answering
  std::optional<std::string> reason;  // its reason; none when it did not fail
};

// Has the helper run the task again alone and waits up to `timeout` for its
// answer. std::nullopt when there is no helper, it did not answer in time,
// or the request could not be made. Safe to call from several threads.
std::optional<Explanation> explainFailure(const std::string& path, const std::string& mimeType,
                                          std::chrono::milliseconds timeout);

}  // namespace zavi::worker
