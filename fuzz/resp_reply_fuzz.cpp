// Feeds arbitrary server bytes to the reply reader, split at a point chosen by
// the first input byte, and checks that it neither crashes nor grows without
// bound; replies and errors are both fine outcomes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/resp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t split = data[0] % size;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  split = split > bytes.size() ? bytes.size() : split;

  zavi::backend::ReplyReaderOptions options;
  options.maxBulkLength = 1 << 16;
  options.maxReplyBytes = 1 << 17;
  options.maxElements = 1 << 12;
  zavi::backend::ReplyReader reader(options);
  zavi::backend::ReplyReader lines(options);
  reader.feed(bytes.substr(0, split));
  lines.feed(bytes);
  for (int round = 0; round < 2; ++round) {
    for (;;) {
      auto reply = reader.next();
      if (!reply || !reply->has_value()) break;
      (void)zavi::backend::formatReplyLiteral(**reply);
    }
    reader.feed(bytes.substr(split));
  }
  for (;;) {
    auto line = lines.nextLine();
    if (!line || !line->has_value()) break;
  }
  return 0;
}
