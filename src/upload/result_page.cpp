// The result page. The whole fragment is put together first and written in
// one piece: it is small, and one write lets the server frame it with a
// Content-Length.
#include "upload/result_page.h"

#include "backend/messages.h"

namespace zavi::upload {
namespace {

constexpr std::string_view kPublicOrigin = ZAVI_PUBLIC_ORIGIN;

}  // namespace

std::string_view publicOrigin() { return kPublicOrigin; }

std::string publicLink(std::string_view id) {
  std::string link;
  link.reserve(kPublicOrigin.size() + 3 + id.size());
  link.append(kPublicOrigin).append("/i/").append(id);
  return link;
}

Task<void> returnResult(http::ResponseWriter& w, const backend::Result& result) {
  w.headers().add("Content-Type", "text/html");
  const std::string json = backend::encodeResult(result);

  std::string page;
  page.reserve(json.size() + kPublicOrigin.size() + result.Id.size() + 64);
  page.append("<pre>").append(json).append("</pre>");
  if (result.Success) {
    // The Id goes in as it is: a result shown with a link carries the
    // task's own Id, which holds only URL-safe characters.
    page.append("<p><a href=\"").append(publicLink(result.Id)).append("\">Uploaded Image</a></p>");
  }
  co_await w.write(page);
}

Task<void> returnResultJson(http::ResponseWriter& w, const backend::Result& result, int status) {
  w.setStatus(status);
  w.headers().set("Content-Type", "application/json");
  if (status == 201) w.headers().set("Location", publicLink(result.Id));
  co_await w.write(backend::encodeResult(result));
}

}  // namespace zavi::upload
