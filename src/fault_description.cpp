// Describing a fault through the C++ runtime's view of it.
#include "fault_description.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace zavi {

// Rethrows a captured exception to learn its type and message, demangles the type name, and joins
// both into log text.
std::string FaultDescription::withType() const {
  if (exception != nullptr) return type + ": " + message;
  return type.empty() ? message : "exception of type " + type;
}

FaultDescription describeFault(const std::exception_ptr& fault) {
  FaultDescription description;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    description.exception = &e;
    // typeid on the reference yields the thrown object's dynamic type, so a caught
    // std::runtime_error isn't reported as std::exception.
    description.type = demangleName(typeid(e).name());
    description.message = e.what();
  } catch (...) {
    // Only meaningful inside the handler, while the exception is current.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type != nullptr) description.type = demangleName(type->name());
    description.message = "unknown exception";
  }
  return description;
}

std::string demangleName(const char* mangled) {
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && readable != nullptr ? readable : mangled;
  // The demangler mallocs its result; `name` already holds a copy, and freeing null is harmless.
  std::free(readable);
  return name;
}

}  // namespace zavi
