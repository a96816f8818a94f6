// The task and result messages exchanged with the processing backend, and the
// name of the task queue.
//
// Both messages are compact JSON objects with their keys in a fixed order
// ({"id":"Ab3_-Q","mime_type":"image/png"}). The result reader accepts what a
// backend may reasonably send: keys in any letter case, unknown keys, null
// values; its error texts are shown to the user unchanged.
#pragma once

#include <string>
#include <string_view>

#include "backend/image.h"
#include "backend/result.h"
#include "expected.h"

namespace zavi::backend {

// The task message: {"id":...,"mime_type":...}. Cannot fail: bytes that
// are not UTF-8 are written as \ufffd.
std::string encodeImage(const Image& image);

// The result message / the JSON of the result page:
// {"id":...,"success":true|false,"errors":null|[...]}. Cannot fail, like
// encodeImage.
std::string encodeResult(const Result& result);

// Reads one result message into `out`, which should be a fresh Result.
// A payload that is not well-formed JSON stores nothing and returns its
// syntax error ("unexpected end of JSON input", "invalid character 'x'
// looking for beginning of value", ...). Otherwise every field that can be
// read is stored (keys matched exactly, else without regard to case; unknown
// keys skipped; null leaves Id and Success alone and empties Errors), and the
// first value of the wrong JSON type is returned as an error of the form
// "json: cannot unmarshal number into Result field id of type string".
Expected<void> decodeResult(std::string_view payload, Result& out);

// Reads a task message into `out` by the same rules as decodeResult (the
// record is named "Image" in mismatch errors).
Expected<void> decodeImage(std::string_view payload, Image& out);

// The Redis list the tasks go onto: "queue:" followed by `imageQueue`.
std::string queueKey(std::string_view imageQueue);

// A failure result for the task `id`: Success false, `message` as its only
// error.
Result makeFailureResult(std::string id, std::string message);

}  // namespace zavi::backend
