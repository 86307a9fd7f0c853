#include "project/project_format/colmap_text_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

class ColmapTextReaderTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const std::filesystem::path path = dir_ / name;
    testing::writeText(path, text);
    return path;
  }

  template <class Reader>
  std::string errorOf(const std::string& name, const std::string& text, Reader reader) {
    const std::filesystem::path path = write(name, text);
    const std::string message = thrownText<std::runtime_error>([&] { reader(path); });
    const std::string prefix = "COLMAP model '" + path.string() + "': ";
    EXPECT_EQ(message.substr(0, prefix.size()), prefix);
    return message.substr(std::min(prefix.size(), message.size()));
  }
  std::string cameraError(const std::string& text) { return errorOf("cameras.txt", text, readColmapCamerasText); }
  std::string imageError(const std::string& text) { return errorOf("images.txt", text, readColmapImagesText); }
  std::string pointError(const std::string& text) { return errorOf("points3D.txt", text, readColmapPoints3DText); }

  std::vector<ColmapCamera> cameras(const std::string& text) { return readColmapCamerasText(write("cameras.txt", text)); }
  std::vector<ColmapImage> images(const std::string& text) { return readColmapImagesText(write("images.txt", text)); }
  std::vector<ColmapPoint3D> points(const std::string& text) {
    return readColmapPoints3DText(write("points3D.txt", text));
  }

  ScopedTempDir dir_;
};

TEST(ColmapTextTokensTest, TrimsOnlyBlanksAndLineEnds) {
  EXPECT_EQ(trimColmapWhitespace(" \t a b\r\n"), "a b");
  EXPECT_EQ(trimColmapWhitespace("\va\f"), "\va\f");
  EXPECT_EQ(trimColmapWhitespace(" \r\n\t"), "");
}

TEST(ColmapTextTokensTest, ParsesPoint3DIdTokens) {
  EXPECT_EQ(parseColmapPoint3DIdToken("-1", "p"), kColmapInvalidPoint3DId);
  EXPECT_EQ(parseColmapPoint3DIdToken("0", "p"), 0U);
  EXPECT_EQ(parseColmapPoint3DIdToken("007", "p"), 7U);
  EXPECT_EQ(parseColmapPoint3DIdToken("18446744073709551614", "p"), 18446744073709551614ULL);
  for (const char* token : {"-2", "+3", "18446744073709551615", "18446744073709551616", "", "1x", "-01", " 1"}) {
    EXPECT_EQ(thrownText<std::runtime_error>([&] { parseColmapPoint3DIdToken(token, "p"); }),
              std::string("COLMAP model 'p': invalid point3D id token '") + token + "'");
  }
}

TEST_F(ColmapTextReaderTest, ReadsCameraRowsBetweenCommentsAndBlankLines) {
  EXPECT_TRUE(cameras("# only\n\n   # comments\n\t\n").empty());
  const auto read = cameras("# c\n1 PINHOLE 640 480 500 500 320 240\r\n\n   2\tSIMPLE_PINHOLE 10 20 5 5.5 1e1");
  ASSERT_EQ(read.size(), 2U);
  EXPECT_EQ(read[0], (ColmapCamera{1, "PINHOLE", 640, 480, {500.0, 500.0, 320.0, 240.0}}));
  EXPECT_EQ(read[1], (ColmapCamera{2, "SIMPLE_PINHOLE", 10, 20, {5.0, 5.5, 10.0}}));
}

TEST_F(ColmapTextReaderTest, RefusesMalformedCameraRows) {
  struct Case {
    const char* row;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"1 PINHOLE 640 480 500 500 320 240 # note", "too many camera parameters for camera 1"},
      {"1 PINHOLE 640 480 500 500 320", "invalid camera parameters for camera 1"},
      {"1 PINHOLE 640 480 500 500 320 nan", "invalid camera parameters for camera 1"},
      {"1 PINHOLE 640 480 500 500 320 inf", "invalid camera parameters for camera 1"},
      {"1 PINHOLE 640 480 500 500 320 1e999", "invalid camera parameters for camera 1"},
      {"1 pinhole 640 480 500 500 320 240", "unsupported camera model pinhole"},
      {"x PINHOLE 640 480 500 500 320 240", "invalid cameras.txt row: x PINHOLE 640 480 500 500 320 240"},
      {"1 PINHOLE -1 480 500 500 320 240", "invalid cameras.txt row: 1 PINHOLE -1 480 500 500 320 240"},
      {"1 PINHOLE +640 480 500 500 320 240", "invalid cameras.txt row: 1 PINHOLE +640 480 500 500 320 240"},
      {"4294967296 PINHOLE 640 480 1 1 1 1", "invalid cameras.txt row: 4294967296 PINHOLE 640 480 1 1 1 1"},
      {"-1 PINHOLE 640 480 1 1 1 1", "invalid cameras.txt row: -1 PINHOLE 640 480 1 1 1 1"},
      {"1 PINHOLE 640", "invalid cameras.txt row: 1 PINHOLE 640"},
      // A byte-order mark is not skipped: the first line is neither blank nor a comment.
      {"\xEF\xBB\xBF# comment", "invalid cameras.txt row: \xEF\xBB\xBF# comment"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cameraError(std::string(c.row) + "\n"), c.detail) << c.row;
  }
}

TEST_F(ColmapTextReaderTest, ReadsImagesWithTheirPointsRows) {
  const auto read = images(
      "# header\n"
      "1 1 0 0 0 0.5 0.25 0.125 3 dir/a.jpg\r\n"
      "10.5 20.5 -1 11 12 3\r\n"
      "\n"
      "# between blocks\n"
      "2 0.5 0.5 0.5 0.5 1 2 3 4   b.jpg  \n"
      "\n"
      "3 1 0 0 0 0 0 0 4 c.jpg\n"
      "  1e-3 -2 007  ");
  ASSERT_EQ(read.size(), 3U);
  EXPECT_EQ(read[0], (ColmapImage{1,
                                  {1.0, 0.0, 0.0, 0.0},
                                  {0.5, 0.25, 0.125},
                                  3,
                                  "dir/a.jpg",
                                  {{10.5, 20.5, kColmapInvalidPoint3DId}, {11.0, 12.0, 3}}}));
  EXPECT_EQ(read[1].name, "b.jpg");
  EXPECT_TRUE(read[1].points2D.empty());
  EXPECT_EQ(read[2].points2D, (std::vector<ColmapPoint2D>{{1e-3, -2.0, 7}}));
}

TEST_F(ColmapTextReaderTest, RefusesMalformedImageBlocks) {
  const std::string meta = "7 1 0 0 0 0 0 0 1 a.jpg\n";
  struct Case {
    std::string text;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {meta + "# comment\n", "comment encountered where points2D row was required"},
      {meta, "missing points2D row for image 7"},
      {"7 1 0 0 0 0 0 0 1 a b.jpg\n\n", "image 7 has an empty or whitespace-containing text name"},
      {"7 1 0 0 0 0 0 0 1 a\vb.jpg\n\n", "image 7 has an empty or whitespace-containing text name"},
      {"7 1 0 0 0 0 0 0 1\n\n", "image 7 has an empty or whitespace-containing text name"},
      {"7 1 0 0 0 0 0 0 x a.jpg\n\n", "invalid images.txt metadata row: 7 1 0 0 0 0 0 0 x a.jpg"},
      {"7 1 0 0 0 0 0 0 -1 a.jpg\n\n", "invalid images.txt metadata row: 7 1 0 0 0 0 0 0 -1 a.jpg"},
      {"7 1 0 0 nan 0 0 0 1 a.jpg\n\n", "invalid images.txt metadata row: 7 1 0 0 nan 0 0 0 1 a.jpg"},
      {meta + "10.5 20.5 -2\n", "invalid point3D id token '-2'"},
      {meta + "10.5 20.5 +3\n", "invalid point3D id token '+3'"},
      {meta + "10.5 20.5 18446744073709551615\n", "invalid point3D id token '18446744073709551615'"},
      {meta + "10.5 20.5\n", "invalid points2D row for image 7"},
      {meta + "10.5 20.5 1 4\n", "invalid points2D row for image 7"},
      {meta + "inf 20.5 1\n", "invalid points2D row for image 7"},
      {meta + "1 x 1\n", "invalid points2D row for image 7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(imageError(c.text), c.detail) << c.text;
  }
}

TEST_F(ColmapTextReaderTest, ReadsPointRowsWithTheirTracks) {
  const auto read = points("# h\n5 1 2 3 255 0 0 0.5 1 0 2 4\n6 0 0 0 0 0 0 -0.5\n");
  ASSERT_EQ(read.size(), 2U);
  EXPECT_EQ(read[0], (ColmapPoint3D{5, {1.0, 2.0, 3.0}, {255, 0, 0}, 0.5, {{1, 0}, {2, 4}}}));
  EXPECT_EQ(read[1].error, -0.5);  // the validation refuses it, not the reader
  EXPECT_TRUE(read[1].track.empty());
}

TEST_F(ColmapTextReaderTest, RefusesMalformedPointRows) {
  struct Case {
    const char* row;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"5 1 2 3 256 0 0 0.5", "invalid points3D.txt row: 5 1 2 3 256 0 0 0.5"},
      {"5 1 2 3 -1 0 0 0.5", "invalid points3D.txt row: 5 1 2 3 -1 0 0 0.5"},
      {"-1 1 2 3 1 0 0 0.5", "invalid points3D.txt row: -1 1 2 3 1 0 0 0.5"},
      {"5 1 2 nan 1 0 0 0.5", "invalid points3D.txt row: 5 1 2 nan 1 0 0 0.5"},
      {"5 1 2 3 1 0 0", "invalid points3D.txt row: 5 1 2 3 1 0 0"},
      {"5 1 2 3 255 0 0 0.5 1", "incomplete track pair for point 5"},
      {"5 1 2 3 255 0 0 0.5 1 -1", "incomplete track pair for point 5"},
      {"5 1 2 3 255 0 0 0.5 1 0 x", "invalid track token for point 5"},
      {"5 1 2 3 255 0 0 0.5 1 0 -2 0", "invalid track token for point 5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pointError(std::string(c.row) + "\n"), c.detail) << c.row;
  }
}

TEST_F(ColmapTextReaderTest, AReadErrorIsNotTheEndOfTheFile) {
  const std::filesystem::path path = write("cameras.txt", "1 PINHOLE 640 480 500 500 320 240\n");
  const fs::native::ScopedFault fault(fs::native::Call::Read, 1, EIO);
  EXPECT_EQ(thrownText<std::runtime_error>([&] { readColmapCamerasText(path); }),
            "COLMAP model '" + path.string() + "': failed while reading text file");
}

TEST_F(ColmapTextReaderTest, RefusesAFifoWithoutBlocking) {
  ASSERT_EQ(::mkfifo((dir_ / "images.txt").c_str(), 0600), 0);
  EXPECT_EQ(thrownText<std::runtime_error>([&] { readColmapImagesText(dir_ / "images.txt"); }),
            "COLMAP model '" + (dir_ / "images.txt").string() + "': cannot open images.txt");
}

}  // namespace
}  // namespace halvestra::format
