// Fuzzes the request-head parser and the chunked decoder. The first byte
// picks how the rest is split into deliveries; the parser must reach the
// same verdict however the bytes arrive, and every view it returns must lie
// inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/request_parser.h"

namespace {

using namespace zavi::http;

bool inside(std::string_view part, std::string_view all) {
  return part.empty() || (part.data() >= all.data() && part.data() + part.size() <= all.data() + all.size());
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = data[0] % 17 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  RequestParserOptions options{4096};
  RequestHeadParser whole(options);
  RequestHead wholeHead;
  ParseStatus wholeStatus = whole.parse(input, wholeHead);

  RequestHeadParser pieces(options);
  RequestHead head;
  ParseStatus status = ParseStatus::NeedMore;
  for (std::size_t have = std::min(step, input.size());; have = std::min(have + step, input.size())) {
    status = pieces.parse(input.substr(0, have), head);
    if (status != ParseStatus::NeedMore || have == input.size()) break;
  }
  check(status == wholeStatus);
  check(pieces.error() == whole.error());
  if (status != ParseStatus::Complete) return 0;
  check(head.length == wholeHead.length && head.length <= input.size());
  check(inside(head.method, input) && inside(head.target, input) && inside(head.path, input) &&
        inside(head.rawQuery, input));
  for (const FieldView& field : head.fields) check(inside(field.name, input) && inside(field.value, input));

  // Whatever follows the head goes to the chunked decoder, delivered in
  // the same steps.
  std::string_view body = input.substr(head.length);
  ChunkedDecoder decoder;
  std::size_t pos = 0;
  std::size_t available = std::min(step, body.size());
  while (true) {
    auto result = decoder.decode(body.substr(pos, available - pos), step * 3);
    check(result.consumed <= available - pos);
    check(result.data.size() <= step * 3);
    pos += result.consumed;
    if (result.status == ChunkedDecoder::Status::End || result.status == ChunkedDecoder::Status::Invalid) break;
    if (result.status == ChunkedDecoder::Status::NeedMore) {
      if (available == body.size()) break;
      available = std::min(available + step, body.size());
    }
  }
  return 0;
}
