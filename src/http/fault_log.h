// The log line for a fault that aborted the serving of a connection: the
// connection is closed without an answer and the server keeps serving, so
// this line is all that is left of it.
#pragma once

#include <string_view>

namespace zavi::http {

struct Request;

// Logs the exception being handled (call it inside a catch block):
//   http: panic serving ADDRESS: METHOD TARGET: TYPE: MESSAGE
// then one line per frame of the stack that threw it, each beginning with
// a tab. METHOD and TARGET are those of `request` (left out when it is
// null: the fault came from the connection's own code between requests).
// The stack is the thrower's, recorded when the exception was thrown (see
// throw_site.h); when no record of it is left, a line says so instead. The
// stack of this call itself would show only the connection's coroutine and
// the event loop, never the handler's frames.
void logServingFault(std::string_view remoteAddress, const Request* request);

}  // namespace zavi::http
