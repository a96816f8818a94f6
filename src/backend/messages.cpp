// The task and result messages: fixed key order on the way out, the lenient
// field matching of the JSON reader on the way in.
#include "backend/messages.h"

#include "backend/json_reader.h"
#include "backend/json_writer.h"

namespace zavi::backend {
namespace {

// Room for the keys and punctuation, so that writing a message takes one
// allocation unless its strings need many escapes.
constexpr std::size_t kResultOverhead = 48;
constexpr std::size_t kImageOverhead = 32;

}  // namespace

std::string encodeImage(const Image& image) {
  std::string out;
  out.reserve(kImageOverhead + image.Id.size() + image.MimeType.size());
  out.append("{\"id\":");
  appendJsonString(out, image.Id);
  out.append(",\"mime_type\":");
  appendJsonString(out, image.MimeType);
  out.push_back('}');
  return out;
}

std::string encodeResult(const Result& result) {
  std::size_t size = kResultOverhead + result.Id.size();
  if (result.Errors) {
    for (const std::string& error : *result.Errors) size += error.size() + 3;
  }
  std::string out;
  out.reserve(size);
  out.append("{\"id\":");
  appendJsonString(out, result.Id);
  out.append(result.Success ? ",\"success\":true,\"errors\":" : ",\"success\":false,\"errors\":");
  if (!result.Errors) {
    out.append("null");
  } else {
    out.push_back('[');
    bool first = true;
    for (const std::string& error : *result.Errors) {
      if (!first) out.push_back(',');
      first = false;
      appendJsonString(out, error);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

Expected<void> decodeResult(std::string_view payload, Result& out) {
  // Read into a scratch record so that a syntax error stores nothing and a
  // field the message leaves out keeps its value in `out`.
  Result read;
  const JsonField fields[] = {
      {"id", &read.Id},
      {"success", &read.Success},
      {"errors", &read.Errors},
  };
  JsonReadOutcome outcome = readJsonRecord(payload, "Result", fields);
  if (outcome.syntaxError) return Unexpected(std::move(*outcome.syntaxError));
  if (outcome.assigned & 1u) out.Id = std::move(read.Id);
  if (outcome.assigned & 2u) out.Success = read.Success;
  if (outcome.assigned & 4u) out.Errors = std::move(read.Errors);
  if (outcome.typeMismatch) return Unexpected(std::move(*outcome.typeMismatch));
  return {};
}

Expected<void> decodeImage(std::string_view payload, Image& out) {
  Image read;
  const JsonField fields[] = {
      {"id", &read.Id},
      {"mime_type", &read.MimeType},
  };
  JsonReadOutcome outcome = readJsonRecord(payload, "Image", fields);
  if (outcome.syntaxError) return Unexpected(std::move(*outcome.syntaxError));
  if (outcome.assigned & 1u) out.Id = std::move(read.Id);
  if (outcome.assigned & 2u) out.MimeType = std::move(read.MimeType);
  if (outcome.typeMismatch) return Unexpected(std::move(*outcome.typeMismatch));
  return {};
}

std::string queueKey(std::string_view imageQueue) {
  std::string key = "queue:";
  key += imageQueue;
  return key;
}

Result makeFailureResult(std::string id, std::string message) {
  Result result;
  result.Id = std::move(id);
  result.Success = false;
  result.Errors.emplace().push_back(std::move(message));
  return result;
}

}  // namespace zavi::backend
