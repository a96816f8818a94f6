// Describing the fault in flight and the stack it was caught on.
#include "http/fault_log.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

#include "log.h"

namespace zavi::http {

namespace {

// The text of the fault in flight, for the log line.
std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown exception";
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string text = "exception of type ";
    text += status == 0 && name != nullptr ? name : type->name();
    std::free(name);
    return text;
  }
}

std::string captureStackTrace() {
  void* frames[64];
  int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string trace;
  for (int i = 0; i < count; ++i) {
    trace += "\t";
    trace += symbols != nullptr ? symbols[i] : "?";
    trace += "\n";
  }
  std::free(symbols);
  return trace;
}

}  // namespace

void logServingFault(std::string_view remoteAddress) {
  log::writeDiagnostic("http: panic serving " + std::string(remoteAddress) + ": " + describeCurrentException() +
                       "\n" + captureStackTrace());
}

}  // namespace zavi::http
