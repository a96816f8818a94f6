// Routing, path cleaning and the table's own answers.
#include "http/router.h"

#include <algorithm>
#include <stdexcept>

#include "http/error_answer.h"
#include "http/escaping.h"
#include "http/status_text.h"
#include "paths.h"

namespace zavi::http {

namespace {

std::string redirectTarget(std::string_view path, std::string_view rawQuery) {
  std::string url = escapePath(path);
  if (!rawQuery.empty()) {
    url.push_back('?');
    url.append(rawQuery);
  }
  return url;
}

}  // namespace

void Router::handle(std::string pattern, Handler handler) {
  if (pattern.empty()) throw std::logic_error("http: invalid pattern");
  if (!handler) throw std::logic_error("http: nil handler");
  if (isPattern(pattern)) throw std::logic_error("http: multiple registrations for " + pattern);
  if (pattern.back() == '/') {
    subtrees_.push_back(Route{std::move(pattern), std::move(handler)});
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const Route& a, const Route& b) { return a.pattern.size() > b.pattern.size(); });
  } else {
    exact_.push_back(Route{std::move(pattern), std::move(handler)});
  }
}

bool Router::isPattern(std::string_view pattern) const {
  auto same = [&](const Route& r) { return r.pattern == pattern; };
  return std::any_of(exact_.begin(), exact_.end(), same) || std::any_of(subtrees_.begin(), subtrees_.end(), same);
}

const Router::Route* Router::findRoute(std::string_view path) const {
  for (const Route& route : exact_) {
    if (route.pattern == path) return &route;
  }
  // Subtree patterns are ordered longest first, so the first prefix wins.
  for (const Route& route : subtrees_) {
    if (path.starts_with(route.pattern)) return &route;
  }
  return nullptr;
}

const Handler* Router::find(std::string_view path) const {
  const Route* route = findRoute(path);
  return route != nullptr ? &route->handler : nullptr;
}

namespace {

Task<void> answerNothingMore() { co_return; }

// The redirect's target, built by the router, lives in this frame for as
// long as the answer is written.
Task<void> redirectTo(Request& request, ResponseWriter& writer, std::string url) {
  co_await writeRedirect(request, writer, url);
}

}  // namespace

// Not a coroutine: it returns the chosen handler's own, so a request in
// progress (an upload waiting for its result, for as long as it waits)
// holds no frame for the routing, and a request costs one frame fewer.
Task<void> Router::serve(Request& request, ResponseWriter& writer) const {
  if (request.target == "*") {
    if (request.versionMajor > 1 || (request.versionMajor == 1 && request.versionMinor >= 1)) {
      writer.headers().set("Connection", "close");
    }
    writer.setStatus(400);
    return answerNothingMore();
  }
  const Route* route = nullptr;
  if (request.method == "CONNECT") {
    route = findRoute(request.path);
  } else {
    std::string cleaned;
    std::string_view path = request.path;
    if (!isCleanUrlPath(path)) {
      cleaned = cleanUrlPath(path);
      path = cleaned;
    }
    if (path.back() != '/' && !isPattern(path)) {
      std::string withSlash(path);
      withSlash.push_back('/');
      if (isPattern(withSlash)) return redirectTo(request, writer, redirectTarget(withSlash, request.rawQuery));
    }
    if (path != request.path) return redirectTo(request, writer, redirectTarget(path, request.rawQuery));
    route = findRoute(path);
  }
  if (route == nullptr) return writeErrorAnswer(writer, 404, "404 page not found");
  request.route = route->pattern;
  return route->handler(request, writer);
}

Task<void> writeRedirect(Request& request, ResponseWriter& writer, std::string_view url, int status) {
  Headers& headers = writer.headers();
  bool hadType = headers.has("Content-Type");
  headers.set("Location", escapeNonAscii(url));
  bool isGet = request.method == "GET";
  if (!hadType && (isGet || request.method == "HEAD")) headers.set("Content-Type", "text/html; charset=utf-8");
  writer.setStatus(status);
  if (!hadType && isGet) {
    std::string body = "<a href=\"";
    body.append(escapeHtml(url)).append("\">").append(describeStatus(status)).append("</a>.\n\n");
    co_await writer.write(body);
  }
}

}  // namespace zavi::http
