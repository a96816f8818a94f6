// The command line of both programs: everything is configured from the
// environment, so the only arguments are --help and --version. Anything
// else is refused before the program does anything, so that a mistyped
// option never starts a server silently.
#pragma once

#include <optional>
#include <string_view>

namespace zavi {

struct ProgramDescription {
  std::string_view name;  // "zavi"
  std::string_view help;  // printed after the usage line by --help
};

// Looks at the arguments. No argument: returns nothing and the program goes
// on. "--help" (or "-h"): prints "usage: NAME [--help | --version]" and
// `help` to standard output and returns 0. "--version": prints "NAME
// VERSION" (buildVersion()) and returns 0. Anything else: one line on
// standard error, e.g. `zavi: unknown argument "--port"; usage: zavi [--help
// | --version]`, and returns 2. A returned status is the program's exit
// status.
std::optional<int> readProgramArguments(int argc, const char* const* argv, const ProgramDescription& program);

}  // namespace zavi
