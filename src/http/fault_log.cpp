// Describing the fault in flight and the stack that threw it.
#include "http/fault_log.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "fault_description.h"
#include "http/handler.h"
#include "http/throw_site.h"
#include "log.h"

namespace zavi::http {

namespace {

// A target this long is cut: the line is for finding the request, and a
// head may be a megabyte.
constexpr std::size_t kMaxLoggedTarget = 200;

void appendHex(std::string& out, std::uintptr_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%jx", static_cast<std::uintmax_t>(n));
  out.append(text);
}

// "function+0xOFFSET (object) [0xADDRESS]", or "object+0xOFFSET [0xADDRESS]"
// when the function has no exported name (the offset then serves
// addr2line).
std::string describeFrame(void* returnAddress) {
  auto address = reinterpret_cast<std::uintptr_t>(returnAddress);
  std::string text;
  Dl_info info{};
  // The call instruction is the byte before the return address: a call at
  // the very end of a function returns into the next one.
  if (dladdr(reinterpret_cast<void*>(address - 1), &info) != 0 && info.dli_fname != nullptr) {
    std::string_view object = info.dli_fname;
    object.remove_prefix(object.rfind('/') == std::string_view::npos ? 0 : object.rfind('/') + 1);
    if (info.dli_sname != nullptr) {
      text = demangleName(info.dli_sname);
      text.append("+");
      appendHex(text, address - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
      text.append(" (").append(object).append(")");
    } else {
      text.append(object).append("+");
      appendHex(text, address - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
    }
  } else {
    text = "?";
  }
  text.append(" [");
  appendHex(text, address);
  text.append("]");
  return text;
}

// "TYPE: MESSAGE" of the fault in flight, and the stack that threw it.
std::string describeCurrentException() {
  const std::exception_ptr fault = std::current_exception();
  const FaultDescription description = describeFault(fault);
  std::string text = description.withType() + "\n";
  std::span<void* const> frames;
  if (description.exception != nullptr) frames = findThrowSite(*description.exception);
  if (frames.empty()) text += "\t(no record of the stack that threw it)\n";
  for (void* frame : frames) text += "\t" + describeFrame(frame) + "\n";
  return text;
}

}  // namespace

void logServingFault(std::string_view remoteAddress, const Request* request) {
  std::string line = "http: panic serving ";
  line.append(remoteAddress).append(": ");
  if (request != nullptr) {
    line.append(request->method).append(" ");
    if (request->target.size() > kMaxLoggedTarget) {
      line.append(request->target, 0, kMaxLoggedTarget).append("...");
    } else {
      line.append(request->target);
    }
    line.append(": ");
  }
  line.append(describeCurrentException());
  log::writeDiagnostic(line);
}

}  // namespace zavi::http
