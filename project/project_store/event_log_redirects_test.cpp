#include "project/project_store/event_log_redirects.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using halvestra::store::eventLogDirectory;
using halvestra::store::registerReadOnlyLogRedirect;
using halvestra::store::unregisterReadOnlyLogRedirect;

TEST(EventLogRedirectsTest, LastRedirectIsInForce) {
  const fs::path directory = "/projects/alpha/files";
  const fs::path first = "/diagnostics/open_1";
  const fs::path second = "/diagnostics/open_2";
  EXPECT_EQ(eventLogDirectory(directory), directory);

  registerReadOnlyLogRedirect(directory, first);
  registerReadOnlyLogRedirect(directory, second);
  registerReadOnlyLogRedirect(directory, "/diagnostics/./open_1");  // already listed
  EXPECT_EQ(eventLogDirectory(directory), second);

  unregisterReadOnlyLogRedirect(directory, second);
  EXPECT_EQ(eventLogDirectory(directory), first);
  unregisterReadOnlyLogRedirect(directory, first);
  EXPECT_EQ(eventLogDirectory(directory), directory);
  // Nothing left to remove.
  unregisterReadOnlyLogRedirect(directory, first);
  EXPECT_EQ(eventLogDirectory(directory), directory);
}

TEST(EventLogRedirectsTest, KeysAreNormalized) {
  const fs::path redirect = "/diagnostics/open_3";
  registerReadOnlyLogRedirect("/projects/beta/sub/../files", redirect);
  EXPECT_EQ(eventLogDirectory("/projects/beta/files"), redirect);
  EXPECT_EQ(eventLogDirectory("/projects/beta/./files"), redirect);
  // A directory without a redirect comes back exactly as given, not normalized.
  EXPECT_EQ(eventLogDirectory("/projects/gamma/../gamma"), fs::path("/projects/gamma/../gamma"));
  unregisterReadOnlyLogRedirect("/projects/beta/files", "/diagnostics/x/../open_3");
  EXPECT_EQ(eventLogDirectory("/projects/beta/files"), fs::path("/projects/beta/files"));

  // A relative directory is made absolute against the working directory.
  registerReadOnlyLogRedirect("relative_files", redirect);
  EXPECT_EQ(eventLogDirectory(fs::current_path() / "relative_files"), redirect);
  unregisterReadOnlyLogRedirect(fs::current_path() / "relative_files", redirect);
  EXPECT_EQ(halvestra::store::normalizedLogKey("relative_files"), fs::current_path() / "relative_files");
}

TEST(EventLogRedirectsTest, EmptyPathsChangeNothing) {
  const fs::path directory = "/projects/delta/files";
  registerReadOnlyLogRedirect(directory, "");
  registerReadOnlyLogRedirect("", "/diagnostics/open_4");
  EXPECT_EQ(eventLogDirectory(directory), directory);
  EXPECT_EQ(eventLogDirectory(""), fs::path());

  registerReadOnlyLogRedirect(directory, "/diagnostics/open_5");
  unregisterReadOnlyLogRedirect(directory, "");
  unregisterReadOnlyLogRedirect("", "/diagnostics/open_5");
  EXPECT_EQ(eventLogDirectory(directory), fs::path("/diagnostics/open_5"));
  unregisterReadOnlyLogRedirect(directory, "/diagnostics/open_5");
}

}  // namespace
