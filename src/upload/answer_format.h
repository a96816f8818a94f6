// Which answer an upload request gets: the HTML result page (what browsers
// and the plain form get) or the bare result JSON with a status that tells
// the outcome (what programs ask for).
#pragma once

#include "http/handler.h"

namespace zavi::upload {

enum class AnswerFormat { Page, Json };

// Json when the request's Accept header names "application/json" (any letter
// case, parameters allowed) and does not name "text/html" before it; a media
// range given with q=0 does not count. Everything else, no Accept header and
// "*/*" included, gets the page, so browsers and existing clients see no
// change.
AnswerFormat chooseAnswerFormat(const http::Headers& headers);

}  // namespace zavi::upload
