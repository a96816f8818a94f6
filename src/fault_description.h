// Naming a fault (an exception that escaped) for a log line: the one
// description the connection's fault log and the Redis client's background
// activities both give. Free of Asio.
#pragma once

#include <exception>
#include <string>

namespace zavi {

struct FaultDescription {
  // The std::exception thrown, or null when something else was. Valid for
  // as long as the exception_ptr described is held.
  const std::exception* exception = nullptr;
  // The thrown object's type, demangled ("std::runtime_error"); "" when the
  // runtime cannot tell.
  std::string type;
  // what() of `exception`, or "unknown exception".
  std::string message;

  // "TYPE: MESSAGE" for a std::exception, "exception of type TYPE" for
  // anything else of a known type, else "unknown exception".
  std::string withType() const;
};

// Describes `fault` (not null). Rethrows it to look at it, which leaves the
// record of where it was first thrown alone.
FaultDescription describeFault(const std::exception_ptr& fault);

// The readable form of a mangled C++ name ("St13runtime_error" ->
// "std::runtime_error"); the name itself when it cannot be demangled.
std::string demangleName(const char* mangled);

}  // namespace zavi
