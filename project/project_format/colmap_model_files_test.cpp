#include "project/project_format/colmap_model_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/command.h"
#include "base/testing/failure_text.h"
#include "base/testing/temp_dir.h"
#include "project/project_format/colmap_test_models.h"
#include "project/project_format/staged_model_directory.h"
#include "project/project_fs/native_file_io.h"

namespace halvestra::format {
namespace {

using halvestra::testing::readFileBytes;
using halvestra::testing::ScopedTempDir;
using halvestra::testing::thrownText;
using halvestra::testing::writeFileBytes;
using testing::BinaryBytes;
using testing::readText;
using testing::smallColmapModel;
using testing::writeText;

std::string modelError(const std::filesystem::path& path, const std::string& detail) {
  return "COLMAP model '" + path.string() + "': " + detail;
}

std::vector<std::string> entriesOf(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

ColmapModel withFormat(ColmapModel model, ColmapStorageFormat format) {
  model.storageFormat = format;
  return model;
}

void writeEmptyBinaryTrio(const std::filesystem::path& directory) {
  for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"}) {
    writeFileBytes(directory / name, BinaryBytes{}.add(std::uint64_t{0}).bytes);
  }
}

TEST(ColmapModelDirectoryTest, PicksTheCompleteTrio) {
  const ScopedTempDir dir;
  writeEmptyBinaryTrio(dir.path());
  const ColmapModel empty = readColmapModel(dir.path());
  EXPECT_EQ(empty, withFormat(ColmapModel{}, ColmapStorageFormat::Binary));

  // The binary trio wins; the text files are not even opened.
  writeText(dir / "cameras.txt", "");
  writeText(dir / "images.txt", "");
  writeText(dir / "points3D.txt", "not a point row\n");
  EXPECT_EQ(readColmapModel(dir.path()).storageFormat, ColmapStorageFormat::Binary);

  for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"}) {
    std::filesystem::remove(dir / name);
  }
  writeText(dir / "points3D.txt", "# none\n");
  EXPECT_EQ(readColmapModel(dir.path()), withFormat(ColmapModel{}, ColmapStorageFormat::Text));
}

TEST(ColmapModelDirectoryTest, RefusesIncompleteOrMissingTrios) {
  const ScopedTempDir dir;
  EXPECT_EQ(thrownText<std::runtime_error>([&] { readColmapModel(dir.path()); }),
            modelError(dir.path(), "no complete standard sparse-model trio found"));
  EXPECT_EQ(thrownText<std::runtime_error>([&] { readColmapModel(dir / "missing"); }),
            modelError(dir / "missing", "no complete standard sparse-model trio found"));

  writeEmptyBinaryTrio(dir.path());
  writeText(dir / "cameras.txt", "");
  EXPECT_EQ(thrownText<std::runtime_error>([&] { readColmapModel(dir.path()); }),
            modelError(dir.path(), "incomplete cameras/images/points3D file trio"));

  // A directory, or a FIFO, under a member's name counts as absent.
  std::filesystem::remove(dir / "cameras.txt");
  std::filesystem::remove(dir / "images.bin");
  std::filesystem::create_directory(dir / "images.bin");
  EXPECT_EQ(thrownText<std::runtime_error>([&] { readColmapModel(dir.path()); }),
            modelError(dir.path(), "incomplete cameras/images/points3D file trio"));
  std::filesystem::remove(dir / "images.bin");
  ASSERT_EQ(::mkfifo((dir / "images.bin").c_str(), 0600), 0);
  EXPECT_EQ(thrownText<std::runtime_error>([&] { readColmapModel(dir.path()); }),
            modelError(dir.path(), "incomplete cameras/images/points3D file trio"));
}

TEST(ColmapModelDirectoryTest, AFailingStatusQueryIsAFileSystemError) {
  const ScopedTempDir dir;
  std::filesystem::create_symlink("cameras.bin", dir / "cameras.bin");  // a loop
  try {
    readColmapModel(dir.path());
    ADD_FAILURE() << "no error";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.path1(), dir / "cameras.bin");
    EXPECT_EQ(error.code().value(), ELOOP);
    EXPECT_NE(std::string(error.what()).find("status"), std::string::npos);
  }
}

TEST(ColmapModelDirectoryTest, ValidatesWithTheDirectoryNamed) {
  const ScopedTempDir dir;
  ColmapModel model = smallColmapModel();
  publishColmapModel(dir / "m", model, ColmapStorageFormat::Text);
  writeText(dir / "m" / "cameras.txt", "1 PINHOLE 0 480 1 1 1 1\n2 OPENCV 1 1 0 0 0 0 0 0 0 0\n");
  EXPECT_EQ(thrownText<std::runtime_error>([&] { readColmapModel(dir / "m"); }),
            modelError(dir / "m", "invalid or duplicate camera record 1"));
}

TEST(ColmapModelPublicationTest, RoundTripsBothForms) {
  const ScopedTempDir dir;
  const ColmapModel model = smallColmapModel();
  for (const ColmapStorageFormat format : {ColmapStorageFormat::Binary, ColmapStorageFormat::Text}) {
    const std::filesystem::path destination =
        dir / (format == ColmapStorageFormat::Binary ? "out/bin/0" : "out/txt/0");
    publishColmapModel(destination, model, format);
    EXPECT_EQ(readColmapModel(destination), withFormat(model, format));
    EXPECT_EQ(entriesOf(destination.parent_path()), std::vector<std::string>{"0"});
  }
  EXPECT_EQ(entriesOf(dir / "out/bin/0"), (std::vector<std::string>{"cameras.bin", "images.bin", "points3D.bin"}));
  EXPECT_EQ(entriesOf(dir / "out/txt/0"), (std::vector<std::string>{"cameras.txt", "images.txt", "points3D.txt"}));
}

TEST(ColmapModelPublicationTest, WritesTheTextLayout) {
  const ScopedTempDir dir;
  ColmapModel model;
  model.cameras = {{3, "SIMPLE_PINHOLE", 4, 2, {0.1, 2.0, 1e17}}};
  model.images = {{9, {1.0, 0.0, 0.0, 0.0}, {1e16, 1e-20, -0.5}, 3, "x.jpg", {{0.5, 1.5, 4}, {2.0, 3.0, kColmapInvalidPoint3DId}}},
                  {10, {1.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 3, "y.jpg", {}}};
  model.points3D = {{4, {1.0, 2.0, 3.0}, {0, 128, 255}, 0.25, {{9, 0}}}};
  publishColmapModel(dir / "t", model, ColmapStorageFormat::Text);
  EXPECT_EQ(readText(dir / "t/cameras.txt"),
            "# Camera list with one line of data per camera:\n"
            "#   CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n"
            "# Number of cameras: 1\n"
            "3 SIMPLE_PINHOLE 4 2 0.10000000000000001 2 1e+17\n");
  EXPECT_EQ(readText(dir / "t/images.txt"),
            "# Image list with two lines of data per image:\n"
            "#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n"
            "#   POINTS2D[] as (X, Y, POINT3D_ID)\n"
            "# Number of images: 2\n"
            "9 1 0 0 0 10000000000000000 9.9999999999999995e-21 -0.5 3 x.jpg\n"
            "0.5 1.5 4 2 3 -1\n"
            "10 1 0 0 0 0 0 0 3 y.jpg\n"
            "\n");
  EXPECT_EQ(readText(dir / "t/points3D.txt"),
            "# 3D point list with one line of data per point:\n"
            "#   POINT3D_ID, X, Y, Z, R, G, B, ERROR, TRACK[]\n"
            "# Number of points: 1\n"
            "4 1 2 3 0 128 255 0.25 9 0\n");

  publishColmapModel(dir / "b", model, ColmapStorageFormat::Binary);
  const std::vector<std::uint8_t> images = readFileBytes(dir / "b/images.bin");
  // Image 9's second observation, the last 8 bytes before image 10: no point.
  const std::size_t noPoint = 8 + (4 + 56 + 4 + 6 + 8 + 24) + 16;
  ASSERT_GE(images.size(), noPoint + 8);
  EXPECT_EQ(std::vector<std::uint8_t>(images.begin() + noPoint, images.begin() + noPoint + 8),
            std::vector<std::uint8_t>(8, 0xFF));
}

TEST(ColmapModelPublicationTest, WritesAnEmptyModel) {
  const ScopedTempDir dir;
  publishColmapModel(dir / "b", ColmapModel{}, ColmapStorageFormat::Binary);
  for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"}) {
    EXPECT_EQ(readFileBytes(dir / "b" / name), std::vector<std::uint8_t>(8, 0)) << name;
  }
  publishColmapModel(dir / "t", ColmapModel{}, ColmapStorageFormat::Text);
  EXPECT_EQ(readText(dir / "t/points3D.txt"),
            "# 3D point list with one line of data per point:\n"
            "#   POINT3D_ID, X, Y, Z, R, G, B, ERROR, TRACK[]\n"
            "# Number of points: 0\n");
}

TEST(ColmapModelPublicationTest, RefusesBadDestinationsBeforeCreatingAnything) {
  const ScopedTempDir dir;
  std::filesystem::create_directory(dir / "empty");
  writeText(dir / "file", "x");
  std::filesystem::create_symlink(dir / "empty", dir / "link");
  const ColmapModel model = smallColmapModel();
  struct Case {
    std::filesystem::path destination;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"", "destination must name a new directory"},
      {dir / "new/model/", "destination must name a new directory"},
      {"/", "destination must name a new directory"},
      {dir / "empty", "destination already exists"},
      {dir / "file", "destination already exists"},
      {dir / "link", "destination already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination.string());
    EXPECT_EQ(thrownText<std::runtime_error>([&] { publishColmapModel(c.destination, model, ColmapStorageFormat::Binary); }),
              modelError(c.destination, c.detail));
  }
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"empty", "file", "link"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "empty"));

  ColmapModel invalid = model;
  invalid.cameras[0].params.pop_back();  // PINHOLE with three parameters
  EXPECT_EQ(thrownText<std::runtime_error>(
                [&] { publishColmapModel(dir / "parent/model", invalid, ColmapStorageFormat::Binary); }),
            modelError(dir / "parent/model", "invalid or duplicate camera record 1"));
  EXPECT_EQ(thrownText<std::runtime_error>([&] {
              publishColmapModel(dir / "parent/model", model, static_cast<ColmapStorageFormat>(2));
            }),
            modelError(dir / "parent/model", "invalid COLMAP storage format"));
  EXPECT_FALSE(std::filesystem::exists(dir / "parent"));

  std::filesystem::create_symlink("loop", dir / "loop");
  try {
    publishColmapModel(dir / "loop", model, ColmapStorageFormat::Binary);
    ADD_FAILURE() << "no error";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.code().value(), ELOOP);
    EXPECT_NE(std::string(error.what()).find("exists"), std::string::npos);
  }
}

TEST(ColmapModelPublicationTest, TakesTheFirstFreeStagingName) {
  const ScopedTempDir dir;
  for (int i = 0; i < 5; ++i) {
    std::filesystem::create_directory(dir / ("D.partial." + std::to_string(i)));
  }
  // A failing close makes the writer name its staging directory.
  {
    const fs::native::ScopedFault fault(fs::native::Call::Close, 1, EIO);
    EXPECT_EQ(thrownText<std::runtime_error>(
                  [&] { publishColmapModel(dir / "D", smallColmapModel(), ColmapStorageFormat::Binary); }),
              modelError(dir / "D.partial.5", "failed while closing output files"));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    expected.push_back("D.partial." + std::to_string(i));
  }
  EXPECT_EQ(entriesOf(dir.path()), expected);

  for (int i = 5; i < 1000; ++i) {
    std::filesystem::create_directory(dir / ("D.partial." + std::to_string(i)));
  }
  EXPECT_EQ(thrownText<std::runtime_error>(
                [&] { publishColmapModel(dir / "D", smallColmapModel(), ColmapStorageFormat::Binary); }),
            modelError(dir / "D", "could not reserve staging directory"));
  EXPECT_FALSE(std::filesystem::exists(dir / "D"));
}

TEST(ColmapModelPublicationTest, StagesARelativeDestinationInTheCurrentDirectory) {
  const ScopedTempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::filesystem::path here = std::filesystem::current_path();
  std::string text;
  {
    const fs::native::ScopedFault fault(fs::native::Call::Fsync, 1, EIO);
    text = thrownText<std::runtime_error>(
        [&] { publishColmapModel("export1", smallColmapModel(), ColmapStorageFormat::Binary); });
  }
  publishColmapModel("export1", smallColmapModel(), ColmapStorageFormat::Text);
  std::filesystem::current_path(previous);
  EXPECT_EQ(text, modelError(here / "export1.partial.0", "failed while closing output files"));
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"export1"});
}

TEST(ColmapModelPublicationTest, TextFormRefusesWhitespaceInNamesAndLeavesNothing) {
  const ScopedTempDir dir;
  ColmapModel model = smallColmapModel();
  model.images[1].name = "left cam.jpg";
  publishColmapModel(dir / "bin", model, ColmapStorageFormat::Binary);
  EXPECT_EQ(readColmapModel(dir / "bin").images[1].name, "left cam.jpg");
  EXPECT_EQ(thrownText<std::runtime_error>([&] { publishColmapModel(dir / "txt", model, ColmapStorageFormat::Text); }),
            modelError(dir / "txt.partial.0",
                       "COLMAP text image names cannot contain whitespace; use binary output"));
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"bin"});
}

// A failure anywhere in writing, flushing or closing is reported and leaves neither the destination nor
// a staging directory; nothing that failed to reach the disk is published.
TEST(ColmapModelPublicationTest, EveryWriteAndCloseFailureIsReported) {
  struct Case {
    const char* name;
    ColmapStorageFormat format;
    fs::native::Call call;
    int nth;
    std::string detail;  // empty: a file-system error
  };
  const std::vector<Case> cases = {
      {"create", ColmapStorageFormat::Binary, fs::native::Call::Open, 2, "cannot create binary model files"},
      {"create", ColmapStorageFormat::Text, fs::native::Call::Open, 3, "cannot create text model files"},
      {"full disk at the last flush", ColmapStorageFormat::Binary, fs::native::Call::Write, 1,
       "failed while closing output files"},
      {"full disk at the last flush", ColmapStorageFormat::Text, fs::native::Call::Write, 3,
       "failed while closing output files"},
      {"fsync of a file", ColmapStorageFormat::Text, fs::native::Call::Fsync, 2, "failed while closing output files"},
      {"close", ColmapStorageFormat::Binary, fs::native::Call::Close, 3, "failed while closing output files"},
      {"fsync of the staging directory", ColmapStorageFormat::Binary, fs::native::Call::Fsync, 4, ""},
      {"rename", ColmapStorageFormat::Binary, fs::native::Call::RenameNoReplace, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTempDir dir;
    std::string text;
    {
      const fs::native::ScopedFault fault(c.call, c.nth, c.call == fs::native::Call::Write ? ENOSPC : EIO);
      try {
        publishColmapModel(dir / "m", smallColmapModel(), c.format);
        ADD_FAILURE() << "no error";
      } catch (const std::filesystem::filesystem_error& error) {
        text = "filesystem: " + std::string(error.what());
      } catch (const std::runtime_error& error) {
        text = error.what();
      }
      EXPECT_EQ(fault.failures(), 1);
    }
    if (c.detail.empty()) {
      EXPECT_EQ(text.rfind("filesystem: ", 0), 0U) << text;
    } else {
      EXPECT_EQ(text, modelError(dir / "m.partial.0", c.detail));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(ColmapModelPublicationTest, ABinaryFieldThatCannotBeWrittenStopsTheWriter) {
  const ScopedTempDir dir;
  ColmapModel model = smallColmapModel();
  model.images[0].points2D.resize(4000);  // more than one buffer of images.bin
  model.points3D[0].track = {{2, 1}};
  model.images[0].points2D[0].point3DId = kColmapInvalidPoint3DId;
  const fs::native::ScopedFault fault(fs::native::Call::Write, 1, ENOSPC);
  EXPECT_EQ(thrownText<std::runtime_error>([&] { publishColmapModel(dir / "m", model, ColmapStorageFormat::Binary); }),
            "failed to write COLMAP binary payload");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ColmapModelPublicationTest, NeverReplacesADestinationThatAppearsMeanwhile) {
  const ScopedTempDir dir;
  {
    StagedModelDirectory staged(dir / "m", throwColmapModelError);
    writeColmapModelBinary(staged.path(), smallColmapModel());
    std::filesystem::create_directory(dir / "m");  // an empty directory: plain rename would replace it
    try {
      staged.publish();
      ADD_FAILURE() << "no error";
    } catch (const std::filesystem::filesystem_error& error) {
      EXPECT_EQ(error.path1(), dir / "m.partial.0");
      EXPECT_EQ(error.path2(), dir / "m");
      EXPECT_EQ(error.code().value(), EEXIST);
    }
  }
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"m"});
  EXPECT_TRUE(std::filesystem::is_empty(dir / "m"));
}

// The real model that COLMAP's mapper made of the fountain photos, in both of COLMAP's own forms.
class ColmapFountainModelTest : public ::testing::Test {
 protected:
  static std::filesystem::path fixture(const char* form) {
    return std::filesystem::path(HALVESTRA_COLMAP_FIXTURE_DIR) / form;
  }

  // The lines of a text file that carry data.
  static std::vector<std::string> dataLines(const std::filesystem::path& path) {
    std::istringstream text(readText(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
      if (line.empty() || line.front() != '#') {
        lines.push_back(line);
      }
    }
    return lines;
  }
};

// COLMAP keeps its records in hash maps, so its two forms of one model list them in different orders.
ColmapModel sortedById(ColmapModel model) {
  std::sort(model.cameras.begin(), model.cameras.end(),
            [](const ColmapCamera& a, const ColmapCamera& b) { return a.cameraId < b.cameraId; });
  std::sort(model.images.begin(), model.images.end(),
            [](const ColmapImage& a, const ColmapImage& b) { return a.imageId < b.imageId; });
  std::sort(model.points3D.begin(), model.points3D.end(),
            [](const ColmapPoint3D& a, const ColmapPoint3D& b) { return a.point3DId < b.point3DId; });
  return model;
}

TEST_F(ColmapFountainModelTest, BothFormsReadIntoEqualRecords) {
  const ColmapModel binary = readColmapModel(fixture("bin"));
  const ColmapModel text = readColmapModel(fixture("txt"));
  EXPECT_EQ(binary.storageFormat, ColmapStorageFormat::Binary);
  EXPECT_EQ(text.storageFormat, ColmapStorageFormat::Text);
  EXPECT_TRUE(sortedById(withFormat(text, ColmapStorageFormat::Binary)) == sortedById(binary));
  ASSERT_EQ(binary.cameras.size(), 1U);
  EXPECT_EQ(binary.cameras[0].modelName, "PINHOLE");
  EXPECT_EQ(binary.images.size(), 11U);
  EXPECT_EQ(binary.points3D.size(), 3360U);
  std::size_t trackElements = 0;
  for (const ColmapPoint3D& point : binary.points3D) {
    trackElements += point.track.size();
  }
  EXPECT_EQ(trackElements, 15074U);
}

TEST_F(ColmapFountainModelTest, OurWritingReproducesColmapsFiles) {
  const ScopedTempDir dir;
  publishColmapModel(dir / "bin", readColmapModel(fixture("bin")), ColmapStorageFormat::Binary);
  publishColmapModel(dir / "txt", readColmapModel(fixture("txt")), ColmapStorageFormat::Text);
  for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"}) {
    EXPECT_EQ(readFileBytes(dir / "bin" / name), readFileBytes(fixture("bin") / name)) << name;
  }
  // The text forms differ only in their comment lines.
  for (const char* name : {"cameras.txt", "images.txt", "points3D.txt"}) {
    EXPECT_TRUE(dataLines(dir / "txt" / name) == dataLines(fixture("txt") / name)) << name;
  }
}

// COLMAP's own converter on our files: binary to text and back gives the records we wrote (the models
// hold unit quaternions: COLMAP normalises the others as it reads). COLMAP lists records in the order
// of its hash maps, so records are compared sorted by id (for the fountain
// model its cameras.bin and images.bin come back byte for byte; its points come back reordered, as they
// do when COLMAP converts its own files).
class ColmapConverterSlowTest : public ColmapFountainModelTest {};

TEST_F(ColmapConverterSlowTest, RoundTripsOurBinaryFiles) {
  using halvestra::testing::runCommand;
  using halvestra::testing::shellQuote;
  if (runCommand("command -v colmap").status != 0) {
    GTEST_SKIP() << "colmap is not installed";
  }
  const ScopedTempDir dir;
  const std::vector<std::pair<std::string, ColmapModel>> models = {{"fountain", readColmapModel(fixture("bin"))},
                                                                   {"small", smallColmapModel()}};
  for (const auto& [name, model] : models) {
    SCOPED_TRACE(name);
    const std::filesystem::path ours = dir / (name + "-ours");
    const std::filesystem::path text = dir / (name + "-text");
    const std::filesystem::path back = dir / (name + "-back");
    publishColmapModel(ours, model, ColmapStorageFormat::Binary);
    std::filesystem::create_directory(text);
    std::filesystem::create_directory(back);
    const auto convert = [](const std::filesystem::path& from, const std::filesystem::path& to, const char* type) {
      return runCommand("colmap model_converter --input_path " + shellQuote(from.string()) + " --output_path " +
                        shellQuote(to.string()) + " --output_type " + type + " >/dev/null 2>&1")
          .status;
    };
    ASSERT_EQ(convert(ours, text, "TXT"), 0);
    ASSERT_EQ(convert(text, back, "BIN"), 0);
    const ColmapModel expected = sortedById(withFormat(model, ColmapStorageFormat::Binary));
    EXPECT_TRUE(sortedById(withFormat(readColmapModel(text), ColmapStorageFormat::Binary)) == expected);
    EXPECT_TRUE(sortedById(readColmapModel(back)) == expected);
    if (name == "fountain") {
      for (const char* file : {"cameras.bin", "images.bin"}) {
        EXPECT_EQ(readFileBytes(back / file), readFileBytes(ours / file)) << file;
      }
    }
  }
}

}  // namespace
}  // namespace halvestra::format
