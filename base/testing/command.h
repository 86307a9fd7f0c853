#pragma once

// Shell commands for tests: the command line tools that make and inspect test files, and reruns of
// the test binary itself.
//
//   const CommandResult result = runCommand("exiftool -s " + shellQuote(path.string()) + " 2>&1");

#include <string>

namespace halvestra::testing {

struct CommandResult {
  int status = -1;     // exit status; -1 when the command could not run or did not exit normally
  std::string output;  // what it wrote on standard output
};

// Runs the command line through /bin/sh and collects its standard output. Standard error stays the
// test's own unless the command line redirects it ("2>&1").
CommandResult runCommand(const std::string& command);

// The text as one single-quoted shell word.
std::string shellQuote(const std::string& text);

}  // namespace halvestra::testing
