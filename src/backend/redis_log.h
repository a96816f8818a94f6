// The Redis client's own diagnostic lines on standard error: "redis: ", the
// local date and time, the source position of the logging code, ": " and the
// message, in one write:
//   redis: 2025/01/31 12:00:00 command_pool.cpp:97: connection has unread data: ":2\r\n"
// Internal to the client; free of Asio so that any part of it can log.
//
// Faults in the client's background activities (the per-loop deadline
// ticker, the idle-connection check, the connect probe) are treated as a
// fault while serving an HTTP connection is: logged and survived. A fault
// there is a bug or an allocation failure, never an I/O error (those are
// values), and none of the three leaves shared state half-changed when one
// escapes (they change it only in steps that cannot throw). So a round that
// faults is logged with logFault() and the activity goes on with its next
// round, as the client needs it to. Only when the next round cannot be armed
// (a timer wait that cannot be allocated: memory is exhausted) does the
// process end, through endForFault(): the activity could not go on, and
// without it the client would go wrong quietly (time-outs that never fire,
// every connect failing at once for good).
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace zavi::backend::detail {

// Writes one log line. The position defaults to the caller's. The builtins
// (what std::source_location is made of) because clang 14 with libstdc++ 12,
// used for the fuzz builds, has no <source_location>.
void logLine(std::string_view message, const char* whereFile = __builtin_FILE(), int whereLine = __builtin_LINE());

// Logs "ACTIVITY failed: WHAT" for `fault` in the background activity
// `activity`.
void logFault(std::string_view activity, std::exception_ptr fault, const char* whereFile = __builtin_FILE(),
              int whereLine = __builtin_LINE());

// Logs "ACTIVITY cannot go on: WHAT; ending the process" and aborts.
[[noreturn]] void endForFault(std::string_view activity, std::exception_ptr fault,
                              const char* whereFile = __builtin_FILE(), int whereLine = __builtin_LINE()) noexcept;

}  // namespace zavi::backend::detail
