#include "project/project_store/path_containment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/temp_dir.h"

namespace halvestra::store {
namespace {

namespace fs = std::filesystem;

TEST(PathContainmentTest, ResolvedPathsAreCompared) {
  const halvestra::testing::ScopedTempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "sub" / "deep");
  fs::create_directories(dir / "root2");
  fs::create_directories(dir / "outside" / "session");
  fs::create_symlink(dir / "outside" / "session", root / "link_out");
  fs::create_symlink(root / "sub", dir / "link_in");

  const struct {
    fs::path candidate;
    fs::path directory;
    bool inside;
    bool strictlyInside;
    const char* why;
  } cases[] = {
      {root / "sub", root, true, true, "a child"},
      {root / "sub" / "deep", root, true, true, "a grandchild"},
      {root / "missing" / "x", root, true, true, "a path that does not exist yet"},
      {root, root, true, false, "the directory itself"},
      {root.string() + "/", root, true, false, "the directory with a trailing slash"},
      {root, root.string() + "/", true, false, "against the directory with a trailing slash"},
      {root / "sub" / ".." / "sub", root, true, true, "a child through '..'"},
      {root / "sub" / ".." / ".." / "root2", root, false, false, "leaving through '..'"},
      {dir / "root2", root, false, false, "a sibling whose name begins alike"},
      {root / "link_out", root, false, false, "a link inside that leads out"},
      {dir / "link_in", root, true, true, "a link outside that leads in"},
      {dir.path(), root, false, false, "the parent"},
      {fs::path(), root, false, false, "an empty candidate"},
      {root / "sub", fs::path(), false, false, "an empty directory"},
  };
  for (const auto& c : cases) {
    std::error_code error = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(isPathInside(c.candidate, c.directory, false, error), c.inside) << c.why;
    EXPECT_FALSE(error) << c.why;
    EXPECT_EQ(isPathStrictlyInside(c.candidate, c.directory, error), c.strictlyInside) << c.why;
  }

  // A path that cannot be resolved (a loop of links) is outside, with the reason left in the error.
  fs::create_symlink(root / "loop", root / "loop");
  std::error_code error;
  EXPECT_FALSE(isPathInside(root / "loop" / "x", root, false, error));
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace halvestra::store
