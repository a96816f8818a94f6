// The answer page of an upload: the result as JSON in a <pre> block and, for
// a successful result, a link to the processed image on the public host.
// The page is an HTML fragment on one line, e.g.
// <pre>{"id":"","success":false,"errors":["EOF"]}</pre>
// Programs may ask for the result JSON alone instead (returnResultJson).
#pragma once

#include <string>
#include <string_view>

#include "asio_compat.h"
#include "backend/result.h"
#include "expected.h"
#include "http/handler.h"

namespace zavi::upload {

// The public HTTPS origin of the image host, fixed when the program is
// built (the ZAVI_PUBLIC_ORIGIN build setting); links are it + "/i/" + Id.
std::string_view publicOrigin();

// The public link of the processed image of `id`: publicOrigin() + "/i/" + id.
std::string publicLink(std::string_view id);

// Adds "Content-Type: text/html" to the response headers, then writes
// "<pre>", the result's JSON and "</pre>", and for a successful result the
// paragraph <p><a href="ORIGIN/i/ID">Uploaded Image</a></p>. Sets no status,
// so the answer is a 200 whatever the result says. Cannot fail: every result
// can be encoded, and write failures are left to the response writer (see
// failed()).
Task<void> returnResult(http::ResponseWriter& w, const backend::Result& result);

// The answer for programs: `status`, "Content-Type: application/json" and as
// body the result's JSON alone, the same bytes the page carries in its
// <pre>. A 201 also carries "Location" with the image's public link. Cannot
// fail, like returnResult.
Task<void> returnResultJson(http::ResponseWriter& w, const backend::Result& result, int status);

}  // namespace zavi::upload
