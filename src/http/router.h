// The route table: patterns to handlers, and the rules that pick one for a
// request (the "*" target, path cleaning, the redirects, the not-found
// answer). Filled before serving starts and only read afterwards, so
// connections on every loop share it without locking.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "asio_compat.h"
#include "http/handler.h"

namespace zavi::http {

class Router {
 public:
  // Registers `handler` for `pattern`. A pattern ending in "/" matches every
  // path that begins with it; any other matches only the identical path.
  // Throws std::logic_error for an empty pattern, an empty handler or a
  // pattern registered before: those are programming errors that stop
  // start-up.
  void handle(std::string pattern, Handler handler);

  // Answers one request: target "*" gets 400 (with "Connection: close" for
  // HTTP/1.1 and later); the path is cleaned and a request whose path is not
  // clean, or that names a subtree without its final "/", is redirected
  // (301, query kept); otherwise the handler of the identical exact pattern,
  // else of the longest matching subtree pattern, runs; else the answer is
  // 404 "404 page not found". CONNECT requests are routed by their raw path.
  Task<void> serve(Request& request, ResponseWriter& writer) const;

  // The handler for `path` as it stands (no cleaning): the exact pattern,
  // else the longest subtree pattern that is a prefix; nullptr when none.
  const Handler* find(std::string_view path) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  bool isPattern(std::string_view pattern) const;
  const Route* findRoute(std::string_view path) const;

  std::vector<Route> exact_;
  std::vector<Route> subtrees_;  // longest first
};

// Answers with a redirect to `url` (status 301 unless given): "Location" is
// `url` with every non-ASCII byte percent-escaped; GET and HEAD get
// "Content-Type: text/html; charset=utf-8" unless one is set, and GET the
// body "<a href=\"URL\">Moved Permanently</a>.\n\n" with URL HTML-escaped.
Task<void> writeRedirect(Request& request, ResponseWriter& writer, std::string_view url, int status = 301);

}  // namespace zavi::http
