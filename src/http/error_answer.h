// The plain-text error answer: the not-found answer of the route table and
// the error answers of the file routes share its headers and shape.
#pragma once

#include <string_view>

#include "asio_compat.h"
#include "http/handler.h"

namespace zavi::http {

// Answers `status` with "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the body `message` + "\n". A
// Content-Length the handler set earlier is dropped, since the body is new.
Task<void> writeErrorAnswer(ResponseWriter& writer, int status, std::string_view message);

}  // namespace zavi::http
