#include "gui/interchange/export_destination.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"

namespace halvestra::gui {
namespace {

using halvestra::testing::ScopedTempDir;
using halvestra::testing::writeFileBytes;

constexpr const char* kRefused =
    "Export cannot replace project-owned files or source media; choose an external destination";
constexpr const char* kNoProject = "Export requires an open project and a destination";

// A project on disk: the project file, its files directory, a working session, two photos and a video.
class ExportDestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "project/files/assets");
    std::filesystem::create_directories(dir_ / "session");
    std::filesystem::create_directories(dir_ / "photos");
    for (const char* file : {"project/p.hvx", "photos/a.jpg", "photos/b.jpg", "clip.mp4"}) {
      writeFileBytes(dir_ / file, std::vector<std::uint8_t>{1, 2, 3});
    }
    locations_.projectOpen = true;
    locations_.projectFile = dir_ / "project/p.hvx";
    locations_.filesDirectory = dir_ / "project/files";
    locations_.workingSessionDirectory = dir_ / "session";
    locations_.mediaOriginalPaths = {(dir_ / "photos/a.jpg").string(), "", (dir_ / "photos/b.jpg").string(),
                                     (dir_ / "clip.mp4").string()};
  }

  // "admitted", or the error text.
  std::string verdict(const std::filesystem::path& destination) const {
    try {
      admitExternalExportDestination(locations_, destination);
      return "admitted";
    } catch (const std::runtime_error& error) {
      return error.what();
    }
  }

  ScopedTempDir dir_;
  ExportProtectedLocations locations_;
};

TEST_F(ExportDestinationTest, NeedsAnOpenProjectAndADestination) {
  EXPECT_EQ(verdict(""), kNoProject);
  locations_.projectOpen = false;
  EXPECT_EQ(verdict(dir_ / "elsewhere/out"), kNoProject);
}

TEST_F(ExportDestinationTest, RefusesTheProtectedLocations) {
  const std::string root = dir_.path().string();
  struct Case {
    std::filesystem::path destination;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {dir_ / "project/files", kRefused},
      {dir_ / "project/files/", kRefused},
      {dir_ / "project/files/assets/new.ply", kRefused},
      {dir_ / "project/files/missing/deeper/out", kRefused},
      {root + "/project/./files//x", kRefused},
      {root + "/photos/../project/files/x", kRefused},
      {dir_ / "session/out", kRefused},
      {dir_ / "project/p.hvx", kRefused},
      {dir_ / "photos/a.jpg", kRefused},
      {root + "/photos/../photos/b.jpg", kRefused},
      {dir_ / "clip.mp4", kRefused},
      // Beside the protected things, or above them, is fine.
      {dir_ / "photos/new.jpg", "admitted"},
      {dir_ / "photos", "admitted"},
      {dir_ / "project", "admitted"},
      {dir_ / "project/p.hvx.bak", "admitted"},
      {dir_ / "project/files-export", "admitted"},
      {dir_ / "Project/Files/x", "admitted"},  // case matters
      {dir_ / "elsewhere/model", "admitted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(c.destination), c.expected) << c.destination;
  }
}

TEST_F(ExportDestinationTest, ARelativeDestinationIsTakenFromTheCurrentDirectory) {
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_ / "project");
  const std::string inside = verdict("files/x");
  const std::string outside = verdict("../out");
  std::filesystem::current_path(previous);
  EXPECT_EQ(inside, kRefused);
  EXPECT_EQ(outside, "admitted");
}

TEST_F(ExportDestinationTest, SeesThroughLinks) {
  std::filesystem::create_directory_symlink(dir_ / "project/files", dir_ / "files-link");
  std::filesystem::create_directory_symlink(dir_ / "project", dir_ / "project-link");
  std::filesystem::create_symlink(dir_ / "photos/a.jpg", dir_ / "a-link.jpg");
  std::filesystem::create_hard_link(dir_ / "project/p.hvx", dir_ / "hard.hvx");
  std::filesystem::create_hard_link(dir_ / "photos/b.jpg", dir_ / "b-hard.jpg");
  EXPECT_EQ(verdict(dir_ / "files-link"), kRefused);
  EXPECT_EQ(verdict(dir_ / "files-link/new/out"), kRefused);
  EXPECT_EQ(verdict(dir_ / "project-link/files/x"), kRefused);
  EXPECT_EQ(verdict(dir_ / "a-link.jpg"), kRefused);
  EXPECT_EQ(verdict(dir_ / "hard.hvx"), kRefused);
  EXPECT_EQ(verdict(dir_ / "b-hard.jpg"), kRefused);
  EXPECT_EQ(verdict(dir_ / "project-link/p.hvx.new"), "admitted");

  // A protected directory given through a link protects its target.
  locations_.filesDirectory = dir_ / "files-link";
  EXPECT_EQ(verdict(dir_ / "project/files/assets/x"), kRefused);
}

TEST_F(ExportDestinationTest, WithoutAWorkingSessionItsDirectoryIsFree) {
  locations_.workingSessionDirectory.clear();
  EXPECT_EQ(verdict(dir_ / "session/out"), "admitted");
}

TEST_F(ExportDestinationTest, AnUnresolvablePathIsAFileSystemError) {
  std::filesystem::create_symlink("loop", dir_ / "loop");
  try {
    admitExternalExportDestination(locations_, dir_ / "loop/x");
    ADD_FAILURE() << "no error";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("weakly_canonical"), std::string::npos) << error.what();
  }
}

TEST(PathWithinTest, ComparesWholeElements) {
  EXPECT_TRUE(isPathWithinOrEqual("/a/b", "/a/b"));
  EXPECT_TRUE(isPathWithinOrEqual("/a/b/c", "/a/b"));
  EXPECT_TRUE(isPathWithinOrEqual("/a/b/c", "/a/b/"));
  EXPECT_TRUE(isPathWithinOrEqual("/a/b/", "/a/b"));
  EXPECT_TRUE(isPathWithinOrEqual("/a//b/c", "/a/b"));
  EXPECT_FALSE(isPathWithinOrEqual("/a/bc", "/a/b"));
  EXPECT_FALSE(isPathWithinOrEqual("/a", "/a/b"));
  EXPECT_FALSE(isPathWithinOrEqual("/A/b", "/a/b"));
  EXPECT_FALSE(isPathWithinOrEqual("a/b", "/a/b"));
}

}  // namespace
}  // namespace halvestra::gui
