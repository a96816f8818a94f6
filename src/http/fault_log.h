// The log line for a fault that aborted the serving of a connection: the
// connection is closed without an answer and the server keeps serving, so
// this line is all that is left of it.
#pragma once

#include <string_view>

namespace zavi::http {

// Logs the exception being handled (call it inside a catch block) as
// "http: panic serving ADDRESS: FAULT", followed by a stack trace.
void logServingFault(std::string_view remoteAddress);

}  // namespace zavi::http
