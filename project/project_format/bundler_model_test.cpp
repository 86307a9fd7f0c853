#include "project/project_format/bundler_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/failure_text.h"
#include "base/testing/temp_dir.h"
#include "project/project_format/colmap_test_models.h"
#include "project/project_fs/native_file_io.h"

namespace halvestra::format {
namespace {

using halvestra::testing::ScopedTempDir;
using halvestra::testing::thrownText;
using testing::readText;
using testing::writeText;

std::string bundlerError(const std::filesystem::path& path, const std::string& detail) {
  return "Bundler model '" + path.string() + "': " + detail;
}

// Two posed cameras (a rotation about z and the identity) and an unposed one; three points.
BundlerModel smallBundlerModel() {
  const double c = std::cos(0.3);
  const double s = std::sin(0.3);
  BundlerModel model;
  model.imageNames = {"a.jpg", "dir/b.jpg", "c.png"};
  model.cameras = {
      {1200.5, -0.1, 0.01, {c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0}, {0.1, 0.2, 0.3}},
      {900.0, 0.0, 0.0, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}, {-1.0, 2.0, 1e-20}},
      {0.0, 0.0, 0.0, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}},
  };
  model.points = {
      {{1.0, 2.0, 3.0}, {255, 0, 17}, {{0, 4, 10.5, -20.25}, {1, 4, 0.1, 0.2}}},
      {{-0.5, 0.0, 7.0}, {0, 0, 0}, {}},
      {{0.0, 0.0, 1.0}, {1, 2, 3}, {{1, 5, 1.0, 2.0}}},
  };
  return model;
}

class BundlerModelTest : public ::testing::Test {
 protected:
  // A directory holding the bundle text as "bundle.out" and the list.
  std::filesystem::path model(const std::string& bundle, const std::string& list) {
    const std::filesystem::path directory = dir_ / ("m" + std::to_string(next_++));
    std::filesystem::create_directory(directory);
    writeText(directory / "bundle.out", bundle);
    writeText(directory / "list.txt", list);
    return directory;
  }

  std::string readError(const std::filesystem::path& directory) {
    return thrownText<std::runtime_error>([&] { readBundlerModel(directory); });
  }

  ScopedTempDir dir_;
  int next_ = 0;
};

constexpr const char* kOneCamera =
    "# Bundle file v0.3\n1 1\n500 0 0\n1 0 0\n0 1 0\n0 0 1\n0 0 0\n1 2 3\n4 5 6\n1 0 7 1.5 2.5\n";

TEST(BundlerRotationTest, AcceptsRotationsWithinTheTolerance) {
  const std::array<double, 9> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_TRUE(isRigidRotation(identity));
  const auto scaled = [&](double factor) {
    std::array<double, 9> r = identity;
    for (double& value : r) {
      value *= factor;
    }
    return r;
  };
  EXPECT_TRUE(isRigidRotation(scaled(1.0003)));
  EXPECT_FALSE(isRigidRotation(scaled(1.0004)));
  EXPECT_FALSE(isRigidRotation({1, 0, 0, 0, 1, 0, 0, 0, -1}));  // a reflection
  EXPECT_FALSE(isRigidRotation({0, 1, 0, 1, 0, 0, 0, 0, 1}));   // rows swapped: determinant -1
  EXPECT_FALSE(isRigidRotation({1, 0.01, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_FALSE(isRigidRotation({std::nan(""), 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_TRUE(isRigidRotation({0, -1, 0, 1, 0, 0, 0, 0, 1}));
}

TEST(BundlerTrimTest, TrimsOnlyBlanksAndLineEnds) {
  EXPECT_EQ(trimBundlerWhitespace(" \t# Bundle file v0.3\r\n"), "# Bundle file v0.3");
  EXPECT_EQ(trimBundlerWhitespace("\fa\v"), "\fa\v");
}

TEST_F(BundlerModelTest, WritesAndReadsBackEqual) {
  const BundlerModel original = smallBundlerModel();
  writeBundlerModel(dir_ / "out/model", original);
  EXPECT_EQ(readBundlerModel(dir_ / "out/model"), original);
  EXPECT_EQ(readText(dir_ / "out/model/list.txt"), "a.jpg\ndir/b.jpg\nc.png\n");
  const std::string bundle = readText(dir_ / "out/model/bundle.out");
  EXPECT_EQ(bundle.substr(0, bundle.find("\n0 0 0\n")),
            "# Bundle file v0.3\n3 3\n1200.5 -0.10000000000000001 0.01\n"
            "0.95533648912560598 -0.29552020666133955 0\n0.29552020666133955 0.95533648912560598 0\n0 0 1\n"
            "0.10000000000000001 0.20000000000000001 0.29999999999999999\n900 0 0\n1 0 0\n0 1 0\n0 0 1\n"
            "-1 2 9.9999999999999995e-21");
  EXPECT_NE(bundle.find("\n1 2 3\n255 0 17\n2 0 4 10.5 -20.25 1 4 0.10000000000000001 0.20000000000000001\n"
                        "-0.5 0 7\n0 0 0\n0\n"),
            std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "out"), {}), 1);  // no staging left
}

TEST_F(BundlerModelTest, WritesAnEmptyModel) {
  writeBundlerModel(dir_ / "empty", BundlerModel{});
  EXPECT_EQ(readText(dir_ / "empty/bundle.out"), "# Bundle file v0.3\n0 0\n");
  EXPECT_EQ(readText(dir_ / "empty/list.txt"), "");
  EXPECT_EQ(readBundlerModel(dir_ / "empty"), BundlerModel{});
}

TEST_F(BundlerModelTest, FindsTheBundleFile) {
  const std::filesystem::path both = model(kOneCamera, "a.jpg\n");
  writeText(both / "cameras.out", kOneCamera);
  EXPECT_EQ(readError(both), bundlerError(both, "both cameras.out and bundle.out are present"));

  const std::filesystem::path directoryNamedBundle = dir_ / "d";
  std::filesystem::create_directories(directoryNamedBundle / "bundle.out");
  EXPECT_EQ(readError(directoryNamedBundle), bundlerError(directoryNamedBundle, "neither cameras.out nor bundle.out is present"));

  const std::filesystem::path camerasOnly = dir_ / "c";
  std::filesystem::create_directory(camerasOnly);
  writeText(camerasOnly / "cameras.out", kOneCamera);
  writeText(camerasOnly / "list.txt", "a.jpg 0 1520.5\n");
  EXPECT_EQ(findBundlerFile(camerasOnly), camerasOnly / "cameras.out");
  const BundlerModel read = readBundlerModel(camerasOnly);
  EXPECT_EQ(read.imageNames, std::vector<std::string>{"a.jpg"});
  ASSERT_EQ(read.points.size(), 1U);
  EXPECT_EQ(read.points[0].views, (std::vector<BundlerView>{{0, 7, 1.5, 2.5}}));

  std::filesystem::remove(camerasOnly / "list.txt");
  EXPECT_EQ(readError(camerasOnly), bundlerError(camerasOnly / "list.txt", "cannot open companion list.txt"));
  ASSERT_EQ(::mkfifo((camerasOnly / "list.txt").c_str(), 0600), 0);
  EXPECT_EQ(readError(camerasOnly), bundlerError(camerasOnly / "list.txt", "cannot open companion list.txt"));
}

TEST_F(BundlerModelTest, RefusesMalformedBundleFiles) {
  struct Case {
    const char* name;
    std::string bundle;
    std::string detail;
  };
  const std::string header = "# Bundle file v0.3\n";
  const std::string camera = "500 0 0\n1 0 0\n0 1 0\n0 0 1\n0 0 0\n";
  const std::vector<Case> cases = {
      {"version 0.2", "# Bundle file v0.2\n0 0\n", "expected '# Bundle file v0.3' header"},
      {"blank line first", "\n" + header + "0 0\n", "expected '# Bundle file v0.3' header"},
      {"empty file", "", "expected '# Bundle file v0.3' header"},
      {"camera count 2^32", header + "4294967296 0\n" + std::string(200, ' '), "invalid or unsupported camera/point count"},
      {"negative count", header + "-1 0\n", "invalid or unsupported camera/point count"},
      {"signed count", header + "+1 0\n", "invalid or unsupported camera/point count"},
      {"no point count", header + "1\n", "invalid or unsupported camera/point count"},
      {"seven cameras in 100 bytes", header + "7 0\n" + std::string(100 - header.size() - 4, ' '),
       "camera/point count exceeds the bundle payload capacity"},
      {"too many points", header + "0 100\n", "camera/point count exceeds the bundle payload capacity"},
      {"short calibration", header + "2 0\n" + camera + "500 0", "truncated camera calibration at index 1"},
      {"bad calibration token", header + "1 0\n500 x 0\n", "truncated camera calibration at index 0"},
      {"short rotation", header + "1 0\n500 0 0\n1 0 0 0 1 0 0 0\n" + std::string(20, ' '), "truncated camera rotation"},
      {"short translation", header + "1 0\n500 0 0\n1 0 0\n0 1 0\n0 0 1\n0 0\n" + std::string(20, ' '),
       "truncated camera translation"},
      {"colour 256 in the fourth point",
       header + "1 4\n" + camera + "0 0 0\n0 0 0\n0\n0 0 1\n0 0 0\n0\n0 0 2\n0 0 0\n0\n0 0 3\n0 256 0\n0\n",
       "invalid point record at index 3"},
      {"negative colour", header + "1 1\n" + camera + "0 0 0\n-1 0 0\n0\n", "invalid point record at index 0"},
      {"view count over the size", header + "1 1\n" + camera + "0 0 0\n0 0 0\n1000\n",
       "invalid point record at index 0"},
      {"negative view count", header + "1 1\n" + camera + "0 0 0\n0 0 0\n-1\n", "invalid point record at index 0"},
      {"camera index 2^32", header + "1 1\n" + camera + "0 0 0\n0 0 0\n1 4294967296 0 1 1\n",
       "invalid point view record"},
      {"negative key index", header + "1 1\n" + camera + "0 0 0\n0 0 0\n1 0 -1 1 1\n", "invalid point view record"},
      {"missing view y", header + "1 1\n" + camera + "0 0 0\n0 0 0\n1 0 0 1\n", "invalid point view record"},
      {"trailing number", std::string(kOneCamera) + "5\n", "unexpected trailing bundle data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path directory = model(c.bundle, "a.jpg\nb.jpg\n");
    EXPECT_EQ(readError(directory), bundlerError(directory / "bundle.out", c.detail));
  }
}

TEST_F(BundlerModelTest, AcceptsLooseWhiteSpace) {
  const std::filesystem::path directory =
      model("  # Bundle file v0.3 \r\n1 1 500 0 0 1 0 0 0 1 0 0 0 1\r\n0 0 0\t1 2 3 4 5 6 1 0 7 1.5 2.5\r\n\r\n\n",
            "# images\n\n  a.jpg extra columns\r\n");
  const BundlerModel read = readBundlerModel(directory);
  EXPECT_EQ(read.imageNames, std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(read.cameras[0].focal, 500.0);
  EXPECT_EQ(read.points[0].color, (std::array<std::uint8_t, 3>{4, 5, 6}));
}

TEST_F(BundlerModelTest, ChecksTheListAgainstTheCameras) {
  struct Case {
    const char* name;
    std::string list;
    std::string detail;
    bool namesList;  // the error names list.txt rather than the directory
  };
  const std::vector<Case> cases = {
      {"a form feed row", "\f\n", "invalid list.txt row", true},
      {"one more row than cameras", "a.jpg\nb.jpg\n", "camera count does not match list.txt image count", false},
      {"no rows", "# only a comment\n", "camera count does not match list.txt image count", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path directory = model(kOneCamera, c.list);
    EXPECT_EQ(readError(directory), bundlerError(c.namesList ? directory / "list.txt" : directory, c.detail));
  }
}

TEST(BundlerValidationTest, ReportsTheFirstViolation) {
  struct Case {
    const char* name;
    std::function<void(BundlerModel&)> change;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"fewer names", [](BundlerModel& m) { m.imageNames.pop_back(); },
       "camera count does not match list.txt image count"},
      {"duplicate name", [](BundlerModel& m) { m.imageNames[2] = "a.jpg"; },
       "list.txt image names must be non-empty, unique, and whitespace-free"},
      {"empty name", [](BundlerModel& m) { m.imageNames[1].clear(); },
       "list.txt image names must be non-empty, unique, and whitespace-free"},
      {"name with a blank", [](BundlerModel& m) { m.imageNames[1] = "b c.jpg"; },
       "list.txt image names must be non-empty, unique, and whitespace-free"},
      {"name with a vertical tab", [](BundlerModel& m) { m.imageNames[1] = "b\v.jpg"; },
       "list.txt image names must be non-empty, unique, and whitespace-free"},
      {"negative focal", [](BundlerModel& m) { m.cameras[0].focal = -1.0; },
       "camera 0 has invalid calibration or pose values"},
      {"NaN translation", [](BundlerModel& m) { m.cameras[2].translation[1] = std::nan(""); },
       "camera 2 has invalid calibration or pose values"},
      {"infinite k2", [](BundlerModel& m) { m.cameras[1].k2 = std::numeric_limits<double>::infinity(); },
       "camera 1 has invalid calibration or pose values"},
      {"rotation scaled by 1.0004",
       [](BundlerModel& m) {
         for (double& value : m.cameras[1].rotation) {
           value *= 1.0004;
         }
       },
       "camera 1 has a non-rigid rotation matrix"},
      {"reflection", [](BundlerModel& m) { m.cameras[0].rotation[8] = -1.0; }, "camera 0 has a non-rigid rotation matrix"},
      {"non-finite point", [](BundlerModel& m) { m.points[1].position[2] = std::nan(""); },
       "point has non-finite coordinates"},
      {"view on a missing camera", [](BundlerModel& m) { m.points[1].views = {{3, 0, 1.0, 1.0}}; },
       "point view has an invalid or duplicate camera reference"},
      {"view on the unposed camera", [](BundlerModel& m) { m.points[1].views = {{2, 0, 1.0, 1.0}}; },
       "point view has an invalid or duplicate camera reference"},
      {"NaN view", [](BundlerModel& m) { m.points[1].views = {{0, 9, std::nan(""), 1.0}}; },
       "point view has an invalid or duplicate camera reference"},
      {"one camera twice in a point", [](BundlerModel& m) { m.points[1].views = {{0, 8, 1.0, 1.0}, {0, 9, 1.0, 1.0}}; },
       "point view has an invalid or duplicate camera reference"},
      {"one (camera, key) in two points", [](BundlerModel& m) { m.points[1].views = {{1, 4, 1.0, 1.0}}; },
       "point view has an invalid or duplicate camera reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundlerModel model = smallBundlerModel();
    c.change(model);
    EXPECT_EQ(thrownText<std::runtime_error>([&] { validateBundlerModel(model, "/dest"); }), bundlerError("/dest", c.detail));
  }

  BundlerModel unposed = smallBundlerModel();
  unposed.cameras[2].rotation = {5, 5, 5, 5, 5, 5, 5, 5, 5};  // a focal of 0 skips the rotation test
  EXPECT_NO_THROW(validateBundlerModel(unposed, "/dest"));
  BundlerModel nearlyRigid = smallBundlerModel();
  for (double& value : nearlyRigid.cameras[1].rotation) {
    value *= 1.0003;
  }
  EXPECT_NO_THROW(validateBundlerModel(nearlyRigid, "/dest"));
}

TEST_F(BundlerModelTest, ReadingValidatesWithTheDirectoryNamed) {
  const std::filesystem::path directory = model(
      "# Bundle file v0.3\n1 0\n500 0 0\n1.0004 0 0\n0 1.0004 0\n0 0 1.0004\n0 0 0\n", "a.jpg\n");
  EXPECT_EQ(readError(directory), bundlerError(directory, "camera 0 has a non-rigid rotation matrix"));
}

TEST_F(BundlerModelTest, WritingRefusesBadModelsAndDestinations) {
  BundlerModel invalid = smallBundlerModel();
  invalid.imageNames.pop_back();
  EXPECT_EQ(thrownText<std::runtime_error>([&] { writeBundlerModel(dir_ / "new/m", invalid); }),
            bundlerError(dir_ / "new/m", "camera count does not match list.txt image count"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new"));

  std::filesystem::create_directory(dir_ / "existing");
  EXPECT_EQ(thrownText<std::runtime_error>([&] { writeBundlerModel(dir_ / "existing", smallBundlerModel()); }),
            bundlerError(dir_ / "existing", "destination already exists"));
  EXPECT_EQ(thrownText<std::runtime_error>([&] { writeBundlerModel(dir_ / "out/", smallBundlerModel()); }),
            bundlerError(dir_ / "out/", "destination must name a new directory"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "existing"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(BundlerModelTest, WriteAndCloseFailuresLeaveNothing) {
  struct Case {
    const char* name;
    fs::native::Call call;
    int nth;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"create", fs::native::Call::Open, 2, "cannot create output files"},
      {"full disk at the last flush", fs::native::Call::Write, 1, "failed while closing output files"},
      {"fsync", fs::native::Call::Fsync, 2, "failed while closing output files"},
      {"close", fs::native::Call::Close, 1, "failed while closing output files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTempDir dir;
    const fs::native::ScopedFault fault(c.call, c.nth, c.call == fs::native::Call::Write ? ENOSPC : EIO);
    EXPECT_EQ(thrownText<std::runtime_error>([&] { writeBundlerModel(dir / "m", smallBundlerModel()); }),
              bundlerError(dir / "m.partial.0", c.detail));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace halvestra::format
