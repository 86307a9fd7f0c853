#include "project/project_format/colmap_binary_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/testing/failure_text.h"
#include "base/testing/temp_dir.h"
#include "project/project_format/colmap_test_models.h"

namespace halvestra::format {
namespace {

using halvestra::testing::ScopedTempDir;
using halvestra::testing::thrownText;
using halvestra::testing::writeFileBytes;
using testing::BinaryBytes;

class ColmapBinaryReaderTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const BinaryBytes& bytes) {
    const std::filesystem::path path = dir_ / name;
    writeFileBytes(path, bytes.bytes);
    return path;
  }

  // The error text of reading `bytes` as the named file, without the path prefix.
  std::string cameraError(const BinaryBytes& bytes) { return errorOf("cameras.bin", bytes, readColmapCamerasBinary); }
  std::string imageError(const BinaryBytes& bytes) { return errorOf("images.bin", bytes, readColmapImagesBinary); }
  std::string pointError(const BinaryBytes& bytes) {
    return errorOf("points3D.bin", bytes, readColmapPoints3DBinary);
  }

  template <class Reader>
  std::string errorOf(const std::string& name, const BinaryBytes& bytes, Reader reader) {
    const std::filesystem::path path = write(name, bytes);
    const std::string text = thrownText<std::runtime_error>([&] { reader(path); });
    const std::string prefix = "COLMAP model '" + path.string() + "': ";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    return text.substr(std::min(prefix.size(), text.size()));
  }

  static BinaryBytes image(std::uint32_t id, const std::string& name) {
    BinaryBytes bytes;
    bytes.add(id).add(1.0).add(0.0).add(0.0).add(0.0).add(0.5).add(0.25).add(0.125).add(std::uint32_t{1}).addName(name);
    return bytes;
  }

  ScopedTempDir dir_;
};

TEST_F(ColmapBinaryReaderTest, ReadsCountsAndTheEnd) {
  EXPECT_EQ(cameraError({}), "truncated binary field camera count");
  EXPECT_TRUE(readColmapCamerasBinary(write("cameras.bin", BinaryBytes{}.add(std::uint64_t{0}))).empty());
  EXPECT_TRUE(readColmapImagesBinary(write("images.bin", BinaryBytes{}.add(std::uint64_t{0}))).empty());
  EXPECT_TRUE(readColmapPoints3DBinary(write("points3D.bin", BinaryBytes{}.add(std::uint64_t{0}))).empty());
  EXPECT_EQ(cameraError(BinaryBytes{}.add(std::uint64_t{0}).add(std::uint8_t{0})), "unexpected trailing binary data");
  EXPECT_EQ(pointError(BinaryBytes{}.add(std::uint64_t{0}).addZeros(51)), "unexpected trailing binary data");
}

TEST_F(ColmapBinaryReaderTest, BoundsEveryCountByTheBytesLeftBeforeReserving) {
  EXPECT_EQ(cameraError(BinaryBytes{}.add(std::uint64_t{2}).addZeros(95)),
            "camera count exceeds the remaining binary payload capacity");
  // 96 zero bytes are two SIMPLE_PINHOLE cameras of id 0.
  EXPECT_EQ(readColmapCamerasBinary(write("cameras.bin", BinaryBytes{}.add(std::uint64_t{2}).addZeros(96))).size(), 2U);
  // 2^40 cameras: a reservation of that many records would throw length_error or bad_alloc, so this
  // text also shows that nothing was reserved before the check.
  EXPECT_EQ(cameraError(BinaryBytes{}.add(std::uint64_t{1} << 40U).addZeros(1000)),
            "camera count exceeds the remaining binary payload capacity");
  EXPECT_EQ(cameraError(BinaryBytes{}.add(std::numeric_limits<std::uint64_t>::max())),
            "camera count exceeds the remaining binary payload capacity");
  EXPECT_EQ(imageError(BinaryBytes{}.add(std::uint64_t{1}).addZeros(72)),
            "image count exceeds the remaining binary payload capacity");
  EXPECT_EQ(pointError(BinaryBytes{}.add(std::uint64_t{1}).addZeros(50)),
            "point3D count exceeds the remaining binary payload capacity");

  BinaryBytes observations = BinaryBytes{}.add(std::uint64_t{1});
  const BinaryBytes imageA = image(1, "a");
  observations.bytes.insert(observations.bytes.end(), imageA.bytes.begin(), imageA.bytes.end());
  observations.add(std::uint64_t{3}).addZeros(71);
  EXPECT_EQ(imageError(observations), "points2D count exceeds the remaining binary payload capacity");

  BinaryBytes track = BinaryBytes{}.add(std::uint64_t{1}).add(std::uint64_t{5}).addZeros(35).add(std::uint64_t{1} << 62U);
  track.addZeros(100);
  EXPECT_EQ(pointError(track), "track count exceeds the remaining binary payload capacity");
}

TEST_F(ColmapBinaryReaderTest, ReadsCamerasOfEveryParameterCount) {
  BinaryBytes bytes = BinaryBytes{}.add(std::uint64_t{2});
  bytes.add(std::uint32_t{7}).add(std::int32_t{0}).add(std::uint64_t{640}).add(std::uint64_t{480});
  bytes.add(500.0).add(320.0).add(240.0);
  bytes.add(std::uint32_t{8}).add(std::int32_t{11}).add(std::uint64_t{1}).add(std::uint64_t{2});
  for (int i = 0; i < 16; ++i) {
    bytes.add(static_cast<double>(i) - 0.5);
  }
  EXPECT_EQ(bytes.bytes.size(), 8U + 48U + 152U);
  const auto cameras = readColmapCamerasBinary(write("cameras.bin", bytes));
  ASSERT_EQ(cameras.size(), 2U);
  EXPECT_EQ(cameras[0], (ColmapCamera{7, "SIMPLE_PINHOLE", 640, 480, {500.0, 320.0, 240.0}}));
  EXPECT_EQ(cameras[1].modelName, "RAD_TAN_THIN_PRISM_FISHEYE");
  ASSERT_EQ(cameras[1].params.size(), 16U);
  EXPECT_EQ(cameras[1].params[15], 14.5);
}

TEST_F(ColmapBinaryReaderTest, RefusesUnknownModelIdsBeforeReadingTheWidth) {
  for (const std::int32_t id : {16, -3}) {
    BinaryBytes bytes = BinaryBytes{}.add(std::uint64_t{1}).add(std::uint32_t{1}).add(id).addZeros(40);
    EXPECT_EQ(cameraError(bytes), "unsupported binary camera model id " + std::to_string(id));
  }
  // FULL_OPENCV takes 12 parameters; the file ends after 11.
  BinaryBytes bytes = BinaryBytes{}.add(std::uint64_t{1}).add(std::uint32_t{1}).add(std::int32_t{6});
  bytes.add(std::uint64_t{4}).add(std::uint64_t{4}).addZeros(11 * 8);
  EXPECT_EQ(cameraError(bytes), "truncated binary field camera parameter");
}

TEST_F(ColmapBinaryReaderTest, ReadsImagesWithTheirObservations) {
  BinaryBytes bytes = BinaryBytes{}.add(std::uint64_t{2});
  const BinaryBytes first = image(3, "dir/a b.jpg");
  bytes.bytes.insert(bytes.bytes.end(), first.bytes.begin(), first.bytes.end());
  bytes.add(std::uint64_t{2}).add(1.5).add(2.5).add(std::numeric_limits<std::uint64_t>::max());
  bytes.add(3.5).add(4.5).add(std::uint64_t{9});
  const BinaryBytes second = image(4, "");
  bytes.bytes.insert(bytes.bytes.end(), second.bytes.begin(), second.bytes.end());
  bytes.add(std::uint64_t{0});

  const auto images = readColmapImagesBinary(write("images.bin", bytes));
  ASSERT_EQ(images.size(), 2U);
  EXPECT_EQ(images[0], (ColmapImage{3,
                                    {1.0, 0.0, 0.0, 0.0},
                                    {0.5, 0.25, 0.125},
                                    1,
                                    "dir/a b.jpg",
                                    {{1.5, 2.5, kColmapInvalidPoint3DId}, {3.5, 4.5, 9}}}));
  EXPECT_EQ(images[1].name, "");  // the validation refuses it, not the reader
  EXPECT_TRUE(images[1].points2D.empty());
}

TEST_F(ColmapBinaryReaderTest, BoundsImageNames) {
  BinaryBytes unterminated = BinaryBytes{}.add(std::uint64_t{1}).add(std::uint32_t{1}).addZeros(60);
  unterminated.bytes.insert(unterminated.bytes.end(), 20, 'n');
  EXPECT_EQ(imageError(unterminated), "truncated binary image name");

  const auto withName = [&](std::size_t length) {
    BinaryBytes bytes = BinaryBytes{}.add(std::uint64_t{1}).add(std::uint32_t{1}).addZeros(60);
    bytes.bytes.insert(bytes.bytes.end(), length, 'n');
    bytes.add(std::uint8_t{0}).add(std::uint64_t{0});
    return bytes;
  };
  EXPECT_EQ(imageError(withName(kColmapMaxBinaryNameBytes)), "binary image name exceeds 1 MiB");
  const auto images = readColmapImagesBinary(write("images.bin", withName(kColmapMaxBinaryNameBytes - 1)));
  ASSERT_EQ(images.size(), 1U);
  EXPECT_EQ(images[0].name.size(), kColmapMaxBinaryNameBytes - 1);
}

TEST_F(ColmapBinaryReaderTest, NamesTheFieldThatRanShort) {
  // The first image's long name leaves three bytes for the second image's id.
  BinaryBytes bytes = BinaryBytes{}.add(std::uint64_t{2});
  const BinaryBytes first = image(1, std::string(100, 'a'));
  bytes.bytes.insert(bytes.bytes.end(), first.bytes.begin(), first.bytes.end());
  bytes.add(std::uint64_t{0}).addZeros(3);
  EXPECT_EQ(imageError(bytes), "truncated binary field image id");

  // Reading a u32 with three bytes left.
  const std::filesystem::path path = write("short.bin", BinaryBytes{}.addZeros(3));
  auto file = fs::RegularFileReader::open(path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(thrownText<std::runtime_error>([&] { readColmapBinaryField<std::uint32_t>(*file, path, "a label"); }),
            "COLMAP model '" + path.string() + "': truncated binary field a label");
}

TEST_F(ColmapBinaryReaderTest, ReadsPointsAsStored) {
  BinaryBytes bytes = BinaryBytes{}.add(std::uint64_t{2});
  bytes.add(std::numeric_limits<std::uint64_t>::max()).add(1.0).add(-2.0).add(3.0);
  bytes.add(std::uint8_t{0}).add(std::uint8_t{255}).add(std::uint8_t{7}).add(-0.5).add(std::uint64_t{0});
  bytes.add(std::uint64_t{12}).add(0.0).add(0.0).add(0.0);
  bytes.add(std::uint8_t{1}).add(std::uint8_t{2}).add(std::uint8_t{3}).add(0.25).add(std::uint64_t{2});
  bytes.add(std::uint32_t{4}).add(std::uint32_t{5}).add(std::uint32_t{6}).add(std::uint32_t{0xFFFFFFFFU});
  const auto points = readColmapPoints3DBinary(write("points3D.bin", bytes));
  ASSERT_EQ(points.size(), 2U);
  EXPECT_EQ(points[0],
            (ColmapPoint3D{std::numeric_limits<std::uint64_t>::max(), {1.0, -2.0, 3.0}, {0, 255, 7}, -0.5, {}}));
  EXPECT_EQ(points[1], (ColmapPoint3D{12, {0.0, 0.0, 0.0}, {1, 2, 3}, 0.25, {{4, 5}, {6, 0xFFFFFFFFU}}}));

  bytes.bytes.resize(bytes.bytes.size() - 1);
  EXPECT_EQ(pointError(bytes), "track count exceeds the remaining binary payload capacity");
}

TEST_F(ColmapBinaryReaderTest, RefusesAnythingButARegularFileWithoutBlocking) {
  ASSERT_EQ(::mkfifo((dir_ / "cameras.bin").c_str(), 0600), 0);
  const std::filesystem::path path = dir_ / "cameras.bin";
  EXPECT_EQ(thrownText<std::runtime_error>([&] { readColmapCamerasBinary(path); }),
            "COLMAP model '" + path.string() + "': cannot open cameras.bin");
  EXPECT_EQ(thrownText<std::runtime_error>([&] { readColmapImagesBinary(dir_ / "missing"); }),
            "COLMAP model '" + (dir_ / "missing").string() + "': cannot open images.bin");
  EXPECT_EQ(thrownText<std::runtime_error>([&] { readColmapPoints3DBinary(dir_.path()); }),
            "COLMAP model '" + dir_.path().string() + "': cannot open points3D.bin");
}

}  // namespace
}  // namespace halvestra::format
