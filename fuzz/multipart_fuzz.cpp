// Fuzzes the form reader with boundary "zz" and tiny budgets (so spooling,
// the value allowance and the header limit are all reached), and checks that
// the outcome does not depend on how the body is cut into reads: one byte at
// a time, a size taken from the input, and all at once must give the same
// form or the same error.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../tests/upload/memory_body.h"
#include "upload/multipart.h"

namespace {

using zavi::upload::Form;
using zavi::upload::FormOptions;

const std::string& spoolFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/zavi-multipart-fuzz-XXXXXX";
    return std::string(::mkdtemp(pattern));
  }();
  return folder;
}

std::string describe(const zavi::Expected<Form>& form) {
  if (!form) return "error: " + form.error().message;
  std::string out = "form";
  for (const auto& value : form->values) out += "|v:" + value.name + "=" + value.value;
  for (const auto& file : form->files) {
    std::string content = file.body.inMemory;
    if (file.body.isSpooled()) {
      std::ifstream in(file.body.spoolPath, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      content = ss.str();
    }
    if (content.size() != file.body.size) std::abort();
    out += "|f:" + file.name + ":" + file.fileName + "=" + content;
  }
  return out;
}

std::string readWith(const std::string& body, std::size_t chunk) {
  FormOptions options;
  options.memoryBudget = 16;
  options.valueAllowance = 16;
  options.partHeaderLimit = 256;
  options.readSize = 8;
  options.temporaryFolder = spoolFolder();
  zavi::test::MemoryBody reader(body, chunk);
  std::vector<std::string> temporaryFiles;
  auto form = zavi::test::drive(zavi::upload::readForm(reader, "zz", temporaryFiles, options));
  std::string text = describe(form);
  for (const auto& path : temporaryFiles) std::filesystem::remove(path);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = 1 + data[0] % 32;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string whole = readWith(body, 1 << 20);
  if (readWith(body, 1) != whole) std::abort();
  if (readWith(body, chunk) != whole) std::abort();
  return 0;
}
