// --help, --version and the refusal of anything else.
#include "command_line.h"

#include <unistd.h>

#include <string>

#include "file_descriptor.h"
#include "version.h"

namespace zavi {

// Decides from the arguments alone whether the program goes on or ends with a status. Only a sole
// argument can be accepted; whatever falls through both checks is refused with status 2. Failed
// writes are ignored, so they do not change the status.
std::optional<int> readProgramArguments(int argc, const char* const* argv, const ProgramDescription& program) {
  if (argc <= 1) return std::nullopt;
  std::string usage = "usage: ";
  usage.append(program.name).append(" [--help | --version]");
  std::string_view argument = argv[1];
  if (argc == 2 && (argument == "--help" || argument == "-h")) {
    std::string text = usage;
    text.append("\n\n").append(program.help);
    if (text.back() != '\n') text.push_back('\n');
    (void)writeAll(STDOUT_FILENO, text);
    return 0;
  }
  if (argc == 2 && argument == "--version") {
    std::string text(program.name);
    text.append(" ").append(buildVersion()).append("\n");
    (void)writeAll(STDOUT_FILENO, text);
    return 0;
  }
  std::string refusal(program.name);
  // An accepted option followed by more is not the culprit, so the next argument is named: "--help
  // x" reports "x".
  if (argc > 2 && (argument == "--help" || argument == "-h" || argument == "--version")) argument = argv[2];
  refusal.append(": unknown argument \"").append(argument).append("\"; ").append(usage).append("\n");
  (void)writeAll(STDERR_FILENO, refusal);
  return 2;
}

}  // namespace zavi
