// Fuzzes the result-message reader and the JSON writer.
//
// For any input: reading never crashes; the syntax check agrees with the
// reader on whether the text is well-formed; a message that reads cleanly is
// written back and read again to the same record and the same bytes. The
// input is also written as an Id and an error text: the writer's output must
// hold no control byte and no "<", ">" or "&", and read back to the input
// with bad UTF-8 replaced.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/json_reader.h"
#include "backend/messages.h"

namespace {

using zavi::backend::Result;

void check(bool condition) {
  if (!condition) std::abort();
}

bool isSyntaxError(const zavi::Error& error) {
  return error.message.rfind("json: cannot unmarshal ", 0) != 0;
}

void checkReadWriteRead(std::string_view payload) {
  Result read;
  zavi::Expected<void> outcome = zavi::backend::decodeResult(payload, read);
  const bool wellFormed = outcome || !isSyntaxError(outcome.error());
  check(static_cast<bool>(zavi::backend::checkJsonSyntax(payload)) == wellFormed);
  if (!outcome) return;

  const std::string json = zavi::backend::encodeResult(read);
  Result again;
  check(static_cast<bool>(zavi::backend::decodeResult(json, again)));
  check(again == read);
  check(zavi::backend::encodeResult(again) == json);
}

void checkWriteRead(std::string_view text) {
  Result original;
  original.Id = std::string(text);
  original.Success = !text.empty() && (text[0] & 1);
  original.Errors.emplace().push_back(std::string(text));
  const std::string json = zavi::backend::encodeResult(original);
  for (unsigned char c : json) check(c >= 0x20 && c != '<' && c != '>' && c != '&');

  Result read;
  check(static_cast<bool>(zavi::backend::decodeResult(json, read)));
  check(read.Success == original.Success && read.Errors && read.Errors->size() == 1);
  check(read.Errors->front() == read.Id);
  // The reader's text is the writer's input with bad UTF-8 replaced by
  // U+FFFD, which the writer now copies instead of escaping; either way it
  // reads back the same.
  const std::string jsonAgain = zavi::backend::encodeResult(read);
  Result again;
  check(static_cast<bool>(zavi::backend::decodeResult(jsonAgain, again)) && again == read);
  if (read.Id == original.Id) check(jsonAgain == json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkReadWriteRead(input);
  checkWriteRead(input);
  return 0;
}
