// The Accept rule of the upload route. It is deliberately simpler than full
// content negotiation: the order of the list decides between the two types
// the route can produce, which is what a client naming both means in
// practice, and q-values only count to rule a type out.
#include "upload/answer_format.h"

#include <string_view>

#include "ascii.h"

namespace zavi::upload {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kHtml = "text/html";

// True when the parameters after a media range say q=0 (not acceptable).
bool refusedByQuality(std::string_view parameters) {
  while (!parameters.empty()) {
    std::size_t semicolon = parameters.find(';');
    std::string_view parameter = trimOws(parameters.substr(0, semicolon));
    if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
      std::string_view value = parameter.substr(2);
      return !value.empty() && value.find_first_not_of("0.") == std::string_view::npos;
    }
    if (semicolon == std::string_view::npos) break;
    parameters.remove_prefix(semicolon + 1);
  }
  return false;
}

}  // namespace

AnswerFormat chooseAnswerFormat(const http::Headers& headers) {
  for (std::string_view value : headers.values("Accept")) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view element = value.substr(0, comma);
      value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
      std::size_t semicolon = element.find(';');
      std::string_view range = trimOws(element.substr(0, semicolon));
      if (semicolon != std::string_view::npos && refusedByQuality(element.substr(semicolon + 1))) continue;
      if (equalsIgnoreCase(range, kHtml)) return AnswerFormat::Page;
      if (equalsIgnoreCase(range, kJson)) return AnswerFormat::Json;
    }
  }
  return AnswerFormat::Page;
}

}  // namespace zavi::upload
