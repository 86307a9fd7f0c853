#pragma once

// A small file system of a test's own, for running code on a full disk: a forked child enters a user
// and mount namespace of its own (as `unshare --user --map-root-user --mount` does), so that mounting
// needs no privileges, and mounts a tmpfs over a directory; the mount is seen by that child alone.
// Where user namespaces are not allowed, a mount namespace alone is tried (that needs root).
//
//   const PrivateTmpfsRun run = runOnPrivateTmpfs(dir.path(), "256k", [&](int report) {
//     ... write into dir, then ::write(report, text) ...
//     return 0;
//   });
//   if (!run.ran) GTEST_SKIP() << run.reason;

#include <filesystem>
#include <functional>
#include <string>

namespace halvestra::testing {

struct PrivateTmpfsRun {
  bool ran = false;      // the body ran on the tmpfs
  std::string reason;    // why not, when it did not
  int exit_status = -1;  // the body's result (the child's exit status); -1 when it died of a signal
  std::string report;    // everything the body wrote to its report descriptor
};

// Runs body in a forked child with a tmpfs of the given size (a mount size option, such as "256k" or
// "8m") mounted on directory. body gets a descriptor for its report; its result is the child's exit
// status. It must not return into the test framework: the child ends with _exit after it.
PrivateTmpfsRun runOnPrivateTmpfs(const std::filesystem::path& directory, const std::string& size,
                                  const std::function<int(int report)>& body);

}  // namespace halvestra::testing
