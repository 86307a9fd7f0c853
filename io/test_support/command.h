#pragma once

// Shell commands for tests: the command line tools that make and inspect test files.

#include <string>

namespace halvestra::io::test_support {

struct CommandResult {
  int status = -1;     // exit status, -1 when the command could not run
  std::string output;  // standard output and standard error
};

// Runs the command through the shell, standard error joined to standard output.
CommandResult runCommand(const std::string& command);
// The text as one single-quoted shell word.
std::string shellQuote(const std::string& text);

}  // namespace halvestra::io::test_support
