// Cross-origin calls (CORS) for a route that web pages of other origins may
// call, such as the upload route from a gallery site's own page.
//
// Only the origins named are let in; a request from any other origin, or
// without an Origin header, is served exactly as without this wrapper (no
// CORS header), and the browser keeps the answer from the calling page.
#pragma once

#include <string>
#include <vector>

#include "http/handler.h"

namespace zavi::http {

struct CrossOriginPolicy {
  std::vector<std::string> origins = {};  // "https://example.com", compared byte for byte
  bool anyOrigin = false;            // "*": every origin
};

// Wraps `handler`. For a request whose Origin the policy allows:
// - a preflight (OPTIONS with Access-Control-Request-Method) is answered
//   here, 204 with Access-Control-Allow-Origin, Access-Control-Allow-Methods
//   "POST", Access-Control-Allow-Headers (the headers the preflight asked
//   for), Access-Control-Max-Age "600" and "Vary: Origin" when origins are
//   named; the handler does not run;
// - any other request runs the handler, whose answer gets
//   Access-Control-Allow-Origin (the origin, or "*" for any), "Vary:
//   Origin" (when origins are named) and Access-Control-Expose-Headers
//   "Location", so that a page can read the image's link.
// A preflight from an origin the policy does not allow gets 403 with the
// plain-text error answer "403 origin not allowed" and no CORS header.
Handler allowCrossOrigin(CrossOriginPolicy policy, Handler handler);

}  // namespace zavi::http
