#include "io/exif_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/fresh_process.h"
#include "base/testing/temp_dir.h"
#include "io/image_io.h"
#include "io/test_support/exif_test_blocks.h"

namespace halvestra::io {
namespace {

using base::image::Image;
using base::image::PixelFormat;
using halvestra::testing::ChildChecks;
using halvestra::testing::ScopedTempDir;
using halvestra::testing::writeFileBytes;
using test_support::asciiEntry;
using test_support::rationalEntry;
using test_support::shortEntry;
using test_support::signedRationalEntry;
using test_support::TestExifEntry;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kMake = 0x010F;
constexpr std::uint16_t kModel = 0x0110;
constexpr std::uint16_t kOrientation = 0x0112;
constexpr std::uint16_t kXResolution = 0x011A;
constexpr std::uint16_t kFNumber = 0x829D;
constexpr std::uint16_t kSubjectDistance = 0x9206;
constexpr std::uint16_t kFocalLength = 0x920A;
constexpr std::uint16_t kFocalPlaneXResolution = 0xA20E;
constexpr std::uint16_t kFocalPlaneResolutionUnit = 0xA210;
constexpr std::uint16_t kDigitalZoomRatio = 0xA404;
constexpr std::uint16_t kFocalLengthIn35mmFilm = 0xA405;
constexpr std::uint16_t kLensMake = 0xA433;
constexpr std::uint16_t kLensModel = 0xA434;

const std::filesystem::path kDataDir = HALVESTRA_TEST_DATA_DIR;

void writeJpegWithExif(const std::filesystem::path& path, const std::vector<TestExifEntry>& ifd0,
                       const std::vector<TestExifEntry>& exif) {
  const Bytes plain = encodeJpegImageBytes(Image(8, 8, PixelFormat::Rgb8), 90);
  const Bytes jpeg = test_support::insertApp1(plain, test_support::buildExifPayload(ifd0, exif));
  writeFileBytes(path, jpeg);
}

ExifMetadata readBlock(const std::vector<TestExifEntry>& ifd0, const std::vector<TestExifEntry>& exif) {
  ScopedTempDir dir;
  writeJpegWithExif(dir / "block.jpg", ifd0, exif);
  const std::optional<ExifMetadata> metadata = readExifMetadata((dir / "block.jpg").string(), false);
  if (!metadata) {
    ADD_FAILURE() << "no EXIF record";
    return {};
  }
  return *metadata;
}

TEST(ExifReaderTest, NumbersAreNormalisedPerTag) {
  struct Case {
    std::string name;
    std::vector<TestExifEntry> exif;
    std::function<std::optional<double>(const ExifMetadata&)> field;
    std::optional<double> expected;
  };
  const auto resolution = [](const ExifMetadata& m) { return m.focal_plane_resolution_per_mm; };
  const auto focal = [](const ExifMetadata& m) { return m.focal_length_mm; };
  const auto focal35 = [](const ExifMetadata& m) { return m.focal_length_35mm; };
  const auto aperture = [](const ExifMetadata& m) { return m.aperture_f_number; };
  const std::vector<Case> cases = {
      {"inch", {rationalEntry(kFocalPlaneXResolution, 4000, 1), shortEntry(kFocalPlaneResolutionUnit, 2)}, resolution,
       4000.0 / 25.4},
      {"centimetre", {rationalEntry(kFocalPlaneXResolution, 4000, 1), shortEntry(kFocalPlaneResolutionUnit, 3)},
       resolution, 400.0},
      {"millimetre", {rationalEntry(kFocalPlaneXResolution, 4000, 1), shortEntry(kFocalPlaneResolutionUnit, 4)},
       resolution, 4000.0},
      {"micrometre", {rationalEntry(kFocalPlaneXResolution, 4, 1), shortEntry(kFocalPlaneResolutionUnit, 5)},
       resolution, 4000.0},
      {"no unit", {rationalEntry(kFocalPlaneXResolution, 4000, 1), shortEntry(kFocalPlaneResolutionUnit, 1)},
       resolution, std::nullopt},
      {"unit missing", {rationalEntry(kFocalPlaneXResolution, 4000, 1)}, resolution, std::nullopt},
      {"zero resolution", {rationalEntry(kFocalPlaneXResolution, 0, 1), shortEntry(kFocalPlaneResolutionUnit, 4)},
       resolution, std::nullopt},
      {"35 mm zero", {shortEntry(kFocalLengthIn35mmFilm, 0)}, focal35, std::nullopt},
      {"35 mm", {shortEntry(kFocalLengthIn35mmFilm, 24)}, focal35, 24.0},
      {"focal 0/0", {rationalEntry(kFocalLength, 0, 0)}, focal, std::nullopt},
      {"focal 0/1", {rationalEntry(kFocalLength, 0, 1)}, focal, 0.0},
      {"focal as SHORT", {shortEntry(kFocalLength, 35)}, focal, std::nullopt},
      {"signed FNumber", {signedRationalEntry(kFNumber, -28, 10)}, aperture, -2.8},
      {"zoom", {rationalEntry(kDigitalZoomRatio, 3, 2)}, [](const ExifMetadata& m) { return m.digital_zoom; }, 1.5},
      {"distance", {rationalEntry(kSubjectDistance, 5, 2)}, [](const ExifMetadata& m) { return m.focus_distance_m; },
       2.5},
  };
  for (const Case& c : cases) {
    const ExifMetadata metadata = readBlock({}, c.exif);
    const std::optional<double> value = c.field(metadata);
    ASSERT_EQ(value.has_value(), c.expected.has_value()) << c.name;
    if (value) {
      EXPECT_DOUBLE_EQ(*value, *c.expected) << c.name;
    }
  }
}

TEST(ExifReaderTest, TextsAreTrimmedAndCut) {
  const ExifMetadata metadata = readBlock(
      {asciiEntry(kMake, std::string("  Canon\r\n\0", 10)), asciiEntry(kModel, std::string("\nModel \t\0", 9)),
       shortEntry(kOrientation, 6)},
      {asciiEntry(kLensMake, std::string("Lens\0Maker", 10)), asciiEntry(kLensModel, std::string(5000, 'L'))});
  EXPECT_EQ(metadata.make, "Canon");
  EXPECT_EQ(metadata.model, "\nModel");
  EXPECT_EQ(metadata.lens_make, "Lens");
  EXPECT_EQ(metadata.lens_model, std::string(4096, 'L'));
  EXPECT_EQ(metadata.orientation, "6");
  EXPECT_EQ(metadata.backend, ExifMetadataBackend::Libexif);
}

TEST(ExifReaderTest, BlockWithoutTheTagsGivesAnEmptyRecord) {
  const ExifMetadata metadata = readBlock({rationalEntry(kXResolution, 72, 1)}, {});
  EXPECT_FALSE(metadata.focal_length_mm || metadata.focal_plane_resolution_per_mm || metadata.focal_length_35mm ||
               metadata.digital_zoom || metadata.focus_distance_m || metadata.aperture_f_number ||
               metadata.orientation);
  EXPECT_TRUE(metadata.make.empty() && metadata.model.empty() && metadata.lens_make.empty() &&
              metadata.lens_model.empty());
}

TEST(ExifReaderTest, ReadsCameraPhotosAndWrittenJpegs) {
  const auto photo = kDataDir / "multiview" / "fountain-p11" / "images" / "0000.jpg";
  ASSERT_TRUE(std::filesystem::exists(photo)) << photo;
  const std::optional<ExifMetadata> camera = readExifMetadata(photo.string(), false);
  ASSERT_TRUE(camera);
  EXPECT_EQ(camera->make, "Canon");
  EXPECT_EQ(camera->model, "EOS D60");
  ASSERT_TRUE(camera->focal_length_mm);
  EXPECT_DOUBLE_EQ(*camera->focal_length_mm, 20.4);
  EXPECT_EQ(camera->focal_length_35mm, 32.0);

  ScopedTempDir dir;
  JpegCameraMetadata written;
  written.camera_make = "XY";
  written.camera_model = "Model 7";
  written.focal_length_mm = 4.5;
  written.focal_length_35mm_equivalent = 24.0;
  writeImage(dir / "w.jpg", Image(16, 16, PixelFormat::Rgb8), {90, written});
  const std::optional<ExifMetadata> back = readExifMetadata((dir / "w.jpg").string(), false);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->make, "XY");
  EXPECT_EQ(back->model, "Model 7");
  EXPECT_EQ(back->focal_length_mm, 4.5);
  EXPECT_EQ(back->focal_length_35mm, 24.0);
}

TEST(ExifReaderTest, SummaryLineListsThePresentValues) {
  ScopedTempDir dir;
  writeJpegWithExif(dir / "cam.jpg", {asciiEntry(kMake, std::string("XY\0", 3))},
                    {rationalEntry(kFocalLength, 9, 2), shortEntry(kFocalLengthIn35mmFilm, 24),
                     signedRationalEntry(kFNumber, -28, 10)});
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(readExifMetadata((dir / "cam.jpg").string(), true));
  EXPECT_TRUE(readExifMetadata((dir / "cam.jpg").string(), false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[exif-reader] cam.jpg backend=libexif make=XY model= lens_make= lens_model= fl=4.5mm fl35=24mm "
            "aperture_f=-2.8\n");
}

// The missing-metadata line is once per process, so the check runs in a fresh child process.
TEST(ExifReaderTest, FirstFileWithoutExifIsLoggedOncePerProcess) {
  HALVESTRA_EXPECT_IN_FRESH_PROCESS([](ChildChecks& checks) {
    const ScopedTempDir dir;
    const std::string first = (dir / "we\"ird\\name.jpg").string();
    writeImage(dir / "plain.jpg", Image(4, 4, PixelFormat::Rgb8), {});
    ::testing::internal::CaptureStderr();
    const bool firstEmpty = !readExifMetadata(first, false);
    const bool secondEmpty = !readExifMetadata((dir / "plain.jpg").string(), false);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    std::string quoted = "\"";
    for (const char c : first) {
      if (c == '"' || c == '\\') {
        quoted += '\\';
      }
      quoted += c;
    }
    quoted += '"';
    const std::string expected =
        "[exif-reader] stage=metadata_read status=native_no_metadata backend=libexif "
        "reason=metadata_absent_unsupported_invalid_or_unreadable external_processes=disabled "
        "first_occurrence=1 path=" +
        quoted + "\n";
    checks.expect(firstEmpty && secondEmpty, "no metadata in either file");
    checks.expect(logged == expected, "logged: " + logged);
  });
}

TEST(ExifReaderTest, BackendNames) {
  EXPECT_TRUE(isNativeExifReaderAvailable());
  EXPECT_EQ(exifBackendName(ExifMetadataBackend::Libexif), "libexif");
  EXPECT_EQ(exifBackendName(static_cast<ExifMetadataBackend>(3)), "invalid");
}

}  // namespace
}  // namespace halvestra::io
