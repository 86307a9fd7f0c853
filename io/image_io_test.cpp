#include "io/image_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/core/rassert.h"
#include "base/testing/command.h"
#include "base/testing/failure_text.h"
#include "base/testing/fresh_process.h"
#include "base/testing/temp_dir.h"
#include "io/image_io_internal.h"
#include "io/test_support/exif_test_blocks.h"

namespace halvestra::io {
namespace {

using base::image::Image;
using base::image::PixelFormat;
using base::rassert::RuntimeAssertError;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;
using halvestra::testing::assertCondition;
using halvestra::testing::assertMessage;
using halvestra::testing::runCommand;
using halvestra::testing::ScopedTempDir;
using halvestra::testing::shellQuote;
using halvestra::testing::writeFileBytes;

const std::filesystem::path kDataDir = HALVESTRA_TEST_DATA_DIR;

std::filesystem::path samplePhoto() {
  const auto path = kDataDir / "multiview" / "fountain-p11" / "images" / "0000.jpg";
  if (!std::filesystem::exists(path)) {
    throw std::runtime_error("shared test photo is missing: " + path.string());
  }
  return path;
}

Image gradient(std::size_t width, std::size_t height, PixelFormat format) {
  Image image(width, height, format);
  const std::size_t channels = base::image::channelCount(format);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < channels; ++c) {
        image.data()[(y * width + x) * channels + c] = static_cast<std::uint8_t>((x * 3 + y * 5 + c * 60) % 256);
      }
    }
  }
  return image;
}

// No wrap-around edges, so JPEG's chroma subsampling stays close.
Image smoothGradient(std::size_t width, std::size_t height) {
  Image image(width, height, PixelFormat::Rgb8);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = image.data() + (y * width + x) * 3U;
      pixel[0] = static_cast<std::uint8_t>(x * 255U / width);
      pixel[1] = static_cast<std::uint8_t>(y * 255U / height);
      pixel[2] = static_cast<std::uint8_t>(100U + (x + y) / 2U);
    }
  }
  return image;
}

Bytes fileBytes(const std::filesystem::path& path) { return detail::readFileBytes(path); }

// The message part of the RuntimeAssertError that call raises (fails the test when it raises none).
int maxAbsDifference(const Image& a, const Image& b) {
  EXPECT_EQ(a.byteSize(), b.byteSize());
  int worst = 0;
  for (std::size_t i = 0; i < std::min(a.byteSize(), b.byteSize()); ++i) {
    worst = std::max(worst, std::abs(int(a.data()[i]) - int(b.data()[i])));
  }
  return worst;
}

// A PNG with exactly the given IHDR, raw packed rows and optional palette and tRNS chunk.
void writeRawPng(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, int bitDepth,
                 int colorType, const std::vector<Bytes>& rows, const std::vector<png_color>& palette = {},
                 const Bytes& transparency = {}) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, bitDepth, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) {
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  if (!transparency.empty()) {
    png_set_tRNS(png, info, transparency.data(), static_cast<int>(transparency.size()), nullptr);
  }
  png_write_info(png, info);
  for (const Bytes& row : rows) {
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

TEST(ImageIoExtensionTest, ReadsJpegFilesWhateverTheLetterCaseOfTheirExtension) {
  ScopedTempDir dir;
  const Bytes photo = fileBytes(samplePhoto());
  const Image reference = readImage(samplePhoto(), {PixelFormat::Rgb8});
  EXPECT_EQ(reference.width(), 1536U);
  EXPECT_EQ(reference.height(), 1024U);
  for (const char* name : {"photo.JPG", "photo.Jpeg", "photo.jpeg"}) {
    writeFileBytes(dir / name, photo);
    const Image image = readImage(dir / name, {PixelFormat::Rgb8});
    EXPECT_EQ(image.format(), PixelFormat::Rgb8) << name;
    EXPECT_EQ(image.bytes(), reference.bytes()) << name;
  }
  const Image gray = readImage(dir / "photo.JPG", {PixelFormat::Gray8});
  EXPECT_EQ(gray.format(), PixelFormat::Gray8);
  EXPECT_EQ(gray.byteSize(), 1536U * 1024U);
}

TEST(ImageIoExtensionTest, OtherExtensionsAndMissingFilesFailWithTheirPath) {
  ScopedTempDir dir;
  const Bytes photo = fileBytes(samplePhoto());
  for (const char* name : {"photo.jpe", "photo.jfif", "photo.tif", "photo"}) {
    writeFileBytes(dir / name, photo);
    EXPECT_EQ(assertMessage([&] { readImage(dir / name, {}); }),
              "unsupported image file extension:  " + (dir / name).string());
  }
  // Existence is checked before the extension.
  EXPECT_EQ(assertMessage([&] { readImage(dir / "missing.tif", {}); }),
            "image file does not exist:  " + (dir / "missing.tif").string());
  EXPECT_EQ(assertMessage([&] { readImageFileBytes(dir / "missing.jpg"); }),
            "image file does not exist:  " + (dir / "missing.jpg").string());
  EXPECT_EQ(assertMessage([&] { writeImage(dir / "photo.bmp", gradient(4, 4, PixelFormat::Rgb8), {}); }),
            "unsupported image file extension:  " + (dir / "photo.bmp").string());
  EXPECT_EQ(assertMessage([&] { decodeImageFileBytes("mask.tif", photo, {}); }),
            "unsupported memory image extension:  mask.tif");
  EXPECT_EQ(assertMessage([&] { writeImage(dir / "no-such-dir" / "a.png", gradient(4, 4, PixelFormat::Rgb8), {}); }),
            "failed to open image file:  " + (dir / "no-such-dir" / "a.png").string());
}

TEST(ImageIoExtensionTest, ExtensionIsTheLowerCasedStandardExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/photo.JPG", ".jpg"}, {"a/b.c.PnG", ".png"}, {"a/noext", ""}, {"a/.", ""},
      {"a/..", ""},            {"a/.hidden", ""},     {"x.JpEg", ".jpeg"}};
  for (const auto& [path, extension] : cases) {
    EXPECT_EQ(detail::imageFileExtension(path), extension) << path;
  }
}

TEST(ImageIoExtensionTest, ContentIsNeverSniffed) {
  ScopedTempDir dir;
  detail::writePng(dir / "real.png", gradient(8, 8, PixelFormat::Rgb8));
  writeFileBytes(dir / "fake.jpg", fileBytes(dir / "real.png"));
  EXPECT_THAT(assertMessage([&] { readImage(dir / "fake.jpg", {}); }), HasSubstr("Not a JPEG file"));
}

TEST(ImageIoReadModesTest, GpuAndPreparedFlagsFollowTheirRules) {
  ScopedTempDir dir;
  const Image source = gradient(67, 45, PixelFormat::Rgb8);
  writeImage(dir / "a.jpg", source, {});
  writeImage(dir / "a.png", source, {});
  const Image plainGray = detail::readJpeg(dir / "a.jpg", PixelFormat::Gray8);
  const Image plainRgb = detail::readJpeg(dir / "a.jpg", PixelFormat::Rgb8);

  // The GPU flag is ignored for other formats and decodes the same luma plane (on the CPU in builds
  // without nvJPEG).
  EXPECT_EQ(readImage(dir / "a.jpg", {PixelFormat::Rgb8, true, false}).bytes(), plainRgb.bytes());
  EXPECT_EQ(readImage(dir / "a.jpg", {PixelFormat::Gray8, true, false}).bytes(), plainGray.bytes());

  const Image prepared = readImage(dir / "a.jpg", {PixelFormat::Gray8, false, true});
  const Bytes roundTrip = detail::encodeJpegBytes(plainGray, 100, 1, {});
  EXPECT_EQ(prepared.bytes(), detail::readJpegBytes(roundTrip, PixelFormat::Gray8).bytes());
  EXPECT_EQ(prepared.width(), 67U);
  EXPECT_EQ(prepared.height(), 45U);

  EXPECT_EQ(assertMessage([&] { readImage(dir / "a.jpg", {PixelFormat::Rgb8, true, true}); }),
            "nvJPEG and prepared JPEG Gray8 modes are mutually exclusive");
  EXPECT_EQ(assertMessage([&] { readImage(dir / "a.jpg", {PixelFormat::Rgb8, false, true}); }),
            "prepared JPEG mode only supports Gray8 output");
  // PNG files ignore both flags; memory decoding refuses them.
  EXPECT_EQ(readImage(dir / "a.png", {PixelFormat::Rgb8, true, true}).bytes(), source.bytes());
  const Bytes png = fileBytes(dir / "a.png");
  for (const ImageReadOptions& options :
       {ImageReadOptions{PixelFormat::Gray8, true, false}, ImageReadOptions{PixelFormat::Gray8, false, true}}) {
    EXPECT_EQ(assertMessage([&] { decodeImageFileBytes(dir / "a.png", png, options); }),
              "memory image decoding does not support GPU/prepared JPEG modes");
  }
}

TEST(ImageIoReadModesTest, RestartIntervalIsWrittenOnlyWhenAsked) {
  const Image gray = gradient(32, 32, PixelFormat::Gray8);
  const auto hasRestartSegment = [](const Bytes& jpeg) {
    for (const test_support::JpegSegment& segment : test_support::jpegHeaderSegments(jpeg)) {
      if (segment.marker == 0xDD) {
        return segment.payload == Bytes{0x00, 0x01};
      }
    }
    return false;
  };
  EXPECT_TRUE(hasRestartSegment(detail::encodeJpegBytes(gray, 100, 1, {})));
  EXPECT_FALSE(hasRestartSegment(encodeJpegImageBytes(gray, 100)));
}

TEST(ImageIoRoundTripTest, PngKeepsEveryPixelAndBothReadersAgreeOnMatchingFormats) {
  ScopedTempDir dir;
  for (const PixelFormat format : {PixelFormat::Gray8, PixelFormat::Rgb8, PixelFormat::Rgba8}) {
    const Image source = gradient(31, 17, format);
    const auto path = dir / "round.png";
    writeImage(path, source, {});
    const Image classic = readImage(path, {format});
    EXPECT_EQ(classic.bytes(), source.bytes());
    EXPECT_EQ(classic.width(), 31U);
    EXPECT_EQ(classic.height(), 17U);
    EXPECT_EQ(decodeImageFileBytes(path, fileBytes(path), {format}).bytes(), source.bytes());
  }
}

TEST(ImageIoRoundTripTest, JpegRoundTripStaysCloseAndGrayIsTheLuma) {
  ScopedTempDir dir;
  const Image source = smoothGradient(64, 48);
  writeImage(dir / "a.jpg", source, {ImageWriteOptions{100, std::nullopt}});
  const Image rgb = readImage(dir / "a.jpg", {PixelFormat::Rgb8});
  EXPECT_LE(maxAbsDifference(rgb, source), 8);
  const Image gray = readImage(dir / "a.jpg", {PixelFormat::Gray8});
  Image luma(64, 48, PixelFormat::Gray8);
  for (std::size_t i = 0; i < 64U * 48U; ++i) {
    const std::uint8_t* p = source.data() + i * 3U;
    luma.data()[i] = static_cast<std::uint8_t>(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2] + 0.5);
  }
  EXPECT_LE(maxAbsDifference(gray, luma), 6);
  // A grey JPEG read as RGB gives three equal channels.
  writeImage(dir / "g.jpg", luma, {});
  const Image expanded = readImage(dir / "g.jpg", {PixelFormat::Rgb8});
  for (std::size_t i = 0; i < 64U * 48U; ++i) {
    ASSERT_EQ(expanded.data()[i * 3], expanded.data()[i * 3 + 1]);
    ASSERT_EQ(expanded.data()[i * 3], expanded.data()[i * 3 + 2]);
  }
  // Memory and file decoding agree.
  EXPECT_EQ(decodeJpegBytes(fileBytes(dir / "a.jpg"), PixelFormat::Rgb8).bytes(), rgb.bytes());
  EXPECT_EQ(decodeImageFileBytes("x.JPEG", fileBytes(dir / "a.jpg"), {PixelFormat::Gray8}).bytes(), gray.bytes());
}

TEST(ImageIoFormatTest, UnsupportedPixelFormatsAreRejectedPerOperation) {
  ScopedTempDir dir;
  writeImage(dir / "a.jpg", gradient(8, 8, PixelFormat::Rgb8), {});
  writeImage(dir / "a.png", gradient(8, 8, PixelFormat::Rgb8), {});
  const Bytes jpeg = fileBytes(dir / "a.jpg");
  const Bytes png = fileBytes(dir / "a.png");
  const Image rgba = gradient(8, 8, PixelFormat::Rgba8);
  const Image floats(8, 8, PixelFormat::Gray32f);
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { readImage(dir / "a.jpg", {PixelFormat::Rgba8}); }, "JPEG reader supports RGB8 or Gray8 output"},
      {[&] { decodeJpegBytes(jpeg, PixelFormat::Gray32f); }, "JPEG memory reader supports RGB8 or Gray8 output"},
      {[&] { readImage(dir / "a.png", {PixelFormat::Gray32f}); }, "PNG reader supports RGB8, RGBA8, or Gray8 output"},
      {[&] { decodeImageFileBytes("a.png", png, {PixelFormat::Gray16}); },
       "PNG memory reader supports RGB8, RGBA8, or Gray8 output"},
      {[&] { writeImage(dir / "b.jpg", rgba, {}); }, "JPEG writer supports RGB8 or Gray8 input"},
      {[&] { encodeJpegImageBytes(rgba, 90); }, "JPEG memory writer supports RGB8 or Gray8 input"},
      {[&] { writeImage(dir / "b.png", floats, {}); }, "PNG writer supports RGB8, RGBA8, or Gray8 input"},
      {[&] { writeImage(dir / "b.png", Image(0, 3, PixelFormat::Rgb8), {}); }, "cannot write empty image"},
      {[&] { decodeJpegBytes({}, PixelFormat::Rgb8); }, "JPEG memory buffer is empty"},
      {[&] { decodeImageFileBytes("a.png", {}, {PixelFormat::Rgb8}); }, "PNG memory buffer is empty"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(assertMessage(cases[i].first), cases[i].second) << "case " << i;
  }
}

TEST(ImageIoQualityTest, JpegQualityIsCheckedWhereJpegIsWritten) {
  ScopedTempDir dir;
  const Image image = gradient(8, 8, PixelFormat::Rgb8);
  for (const int quality : {0, 101}) {
    EXPECT_EQ(assertCondition([&] { writeImage(dir / "a.jpg", image, {quality, std::nullopt}); }),
              "options.jpeg_quality >= 1 && options.jpeg_quality <= 100");
    // PNG ignores quality and camera metadata.
    JpegCameraMetadata metadata;
    metadata.camera_make = "XY";
    EXPECT_NO_THROW(writeImage(dir / "a.png", image, {quality, metadata}));
  }
  EXPECT_EQ(assertCondition([&] { encodeJpegImageBytes(image, 0); }), "quality >= 1 && quality <= 100");
  for (const int quality : {0, 101, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    try {
      encodeJpegBytesWithOptions(image, {quality, std::nullopt});
      ADD_FAILURE() << "quality " << quality << " accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Invalid JPEG quality");
    }
  }
  EXPECT_FALSE(encodeJpegBytesWithOptions(image, {1, std::nullopt}).empty());
  EXPECT_FALSE(encodeJpegBytesWithOptions(image, {100, std::nullopt}).empty());
}

JpegCameraMetadata sampleMetadata() {
  JpegCameraMetadata metadata;
  metadata.camera_make = "XY";
  metadata.focal_length_mm = 4.5;
  metadata.focal_length_35mm_equivalent = 24.0;
  return metadata;
}

TEST(ImageIoExifTest, WrittenJpegsCarryTheExifBlockRightAfterApp0) {
  ScopedTempDir dir;
  const Image image = gradient(40, 30, PixelFormat::Rgb8);
  writeImage(dir / "cam.jpg", image, {90, sampleMetadata()});
  const Bytes fromFile = fileBytes(dir / "cam.jpg");
  const Bytes fromMemory = encodeJpegBytesWithOptions(image, {90, sampleMetadata()});
  EXPECT_EQ(fromFile, fromMemory);
  const std::vector<test_support::JpegSegment> segments = test_support::jpegHeaderSegments(fromFile);
  ASSERT_GE(segments.size(), 3U);
  EXPECT_EQ(segments[0].marker, 0xE0);
  EXPECT_EQ(segments[1].marker, 0xE1);
  EXPECT_EQ(segments[2].marker, 0xDB);  // quantisation tables follow
  EXPECT_EQ(segments[1].payload, makeExifPayload(sampleMetadata()));
  EXPECT_EQ(segments[1].payload.size(), 82U);
  EXPECT_EQ(readImage(dir / "cam.jpg", {PixelFormat::Rgb8}).width(), 40U);
}

TEST(ImageIoExifTest, ExiftoolReadsTheWrittenCameraValues) {
  ScopedTempDir dir;
  writeImage(dir / "cam.jpg", gradient(40, 30, PixelFormat::Rgb8), {90, sampleMetadata()});
  const std::string output = runCommand("exiftool -s -s -s -n -Make -FocalLength -FocalLengthIn35mmFormat " +
                                        shellQuote((dir / "cam.jpg").string()) + " 2>&1")
                                 .output;
  EXPECT_EQ(output, "XY\n4.5\n24\n");
  // The block is minimal on purpose: exiftool's validation may only miss tags, never find a fault.
  const std::string validation =
      runCommand("exiftool -validate -warning -a -s -s -s " + shellQuote((dir / "cam.jpg").string()) + " 2>&1").output;
  std::istringstream lines(validation);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_THAT(line, ::testing::EndsWith("Warnings"));
  while (std::getline(lines, line)) {
    EXPECT_THAT(line, ::testing::StartsWith("Missing required JPEG"));
  }
}

TEST(ImageIoExifTest, JpegsWithoutAdmittedMetadataHaveNoApp1) {
  ScopedTempDir dir;
  JpegCameraMetadata nothing;
  nothing.camera_make = "";
  nothing.focal_length_mm = -1.0;
  nothing.focal_length_35mm_equivalent = std::numeric_limits<double>::quiet_NaN();
  writeImage(dir / "plain.jpg", gradient(16, 16, PixelFormat::Gray8), {90, nothing});
  for (const Bytes& jpeg : {fileBytes(dir / "plain.jpg"), encodeJpegBytesWithOptions(gradient(16, 16, PixelFormat::Gray8), {90, nothing})}) {
    for (const test_support::JpegSegment& segment : test_support::jpegHeaderSegments(jpeg)) {
      EXPECT_NE(segment.marker, 0xE1);
    }
  }
}

TEST(ImageIoPngTest, ClassicReaderExpandsReducesAndConverts) {
  ScopedTempDir dir;
  // Colour to grey with the library's default weights (red 6968, green 23434, blue 2366 of 32768).
  writeRawPng(dir / "rgb.png", 3, 1, 8, PNG_COLOR_TYPE_RGB, {{255, 0, 0, 0, 255, 0, 0, 0, 255}});
  EXPECT_EQ(readImage(dir / "rgb.png", {PixelFormat::Gray8}).bytes(), (Bytes{54, 182, 18}));

  // Palette with transparency read as RGBA gets the tRNS alpha; as RGB the alpha is dropped, not composed.
  writeRawPng(dir / "palette.png", 2, 1, 8, PNG_COLOR_TYPE_PALETTE, {{0, 1}}, {{10, 20, 30}, {40, 50, 60}}, {0, 200});
  EXPECT_EQ(readImage(dir / "palette.png", {PixelFormat::Rgba8}).bytes(), (Bytes{10, 20, 30, 0, 40, 50, 60, 200}));
  EXPECT_EQ(readImage(dir / "palette.png", {PixelFormat::Rgb8}).bytes(), (Bytes{10, 20, 30, 40, 50, 60}));

  // 16-bit samples keep their high byte.
  writeRawPng(dir / "deep.png", 2, 1, 16, PNG_COLOR_TYPE_GRAY, {{0x12, 0xFF, 0xAB, 0x01}});
  EXPECT_EQ(readImage(dir / "deep.png", {PixelFormat::Gray8}).bytes(), (Bytes{0x12, 0xAB}));

  // 1-bit grey becomes 0 and 255; grey to RGBA is expanded with opaque alpha.
  writeRawPng(dir / "bits.png", 8, 1, 1, PNG_COLOR_TYPE_GRAY, {{0b10100000}});
  EXPECT_EQ(readImage(dir / "bits.png", {PixelFormat::Gray8}).bytes(), (Bytes{255, 0, 255, 0, 0, 0, 0, 0}));
  const Image rgba = readImage(dir / "bits.png", {PixelFormat::Rgba8});
  EXPECT_EQ(Bytes(rgba.bytes().begin(), rgba.bytes().begin() + 8), (Bytes{255, 255, 255, 255, 0, 0, 0, 255}));

  // Grey with alpha read as grey drops the alpha.
  writeRawPng(dir / "ga.png", 2, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, {{77, 0, 99, 255}});
  EXPECT_EQ(readImage(dir / "ga.png", {PixelFormat::Gray8}).bytes(), (Bytes{77, 99}));
}

// Damaged files of both codecs fail through the library's error path without leaking or touching
// memory they do not own (the sanitizer build runs the same cases).
TEST(ImageIoDamagedFileTest, CorruptAndTruncatedJpegsFailCleanly) {
  ScopedTempDir dir;
  const Bytes jpeg = encodeJpegImageBytes(gradient(64, 48, PixelFormat::Rgb8), 90);
  Bytes badFrame = jpeg;
  // The SOF0 segment's height field set to zero.
  for (std::size_t i = 2; i + 8 < badFrame.size(); ++i) {
    if (badFrame[i] == 0xFF && badFrame[i + 1] == 0xC0) {
      badFrame[i + 5] = 0;
      badFrame[i + 6] = 0;
      break;
    }
  }
  Bytes garbage = {0xFF, 0xD8};
  garbage.insert(garbage.end(), 300, 0x5A);
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"soi only", Bytes(jpeg.begin(), jpeg.begin() + 2)},
      {"cut in header", Bytes(jpeg.begin(), jpeg.begin() + 100)},
      {"zero height", badFrame},
      {"garbage", garbage},
  };
  for (const auto& [name, bytes] : cases) {
    writeFileBytes(dir / "bad.jpg", bytes);
    EXPECT_THAT(assertMessage([&] { readImage(dir / "bad.jpg", {PixelFormat::Rgb8}); }), ::testing::Not(::testing::IsEmpty()))
        << name;
    if (!bytes.empty()) {
      EXPECT_THAT(assertMessage([&] { decodeJpegBytes(bytes, PixelFormat::Gray8); }), ::testing::Not(::testing::IsEmpty()))
          << name;
    }
  }
}

// The JPEG's SOF0 size replaced by width x height.
Bytes withJpegSize(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8U);
      jpeg[i + 6] = static_cast<std::uint8_t>(height & 0xFFU);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8U);
      jpeg[i + 8] = static_cast<std::uint8_t>(width & 0xFFU);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no SOF0 segment";
  return jpeg;
}

// A photo cut short is a failure, not an image with grey rows: cut inside the entropy-coded data, and
// cut just before the end-of-image marker, from a file and from memory, in every read mode.
TEST(ImageIoDamagedFileTest, TruncatedJpegsFailWithTheTruncationText) {
  ScopedTempDir dir;
  const std::string fileEnds = "JPEG data is truncated: Premature end of JPEG file";
  const std::string scanEnds = "JPEG data is truncated: Corrupt JPEG data: premature end of data segment";
  const Bytes jpeg = encodeJpegImageBytes(gradient(64, 48, PixelFormat::Rgb8), 90);
  const Bytes photo = fileBytes(samplePhoto());
  struct Case {
    std::string name;
    Bytes bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"cut in the scan", Bytes(jpeg.begin(), jpeg.end() - 200), fileEnds},
      {"no end marker", Bytes(jpeg.begin(), jpeg.end() - 2), fileEnds},
      {"photo cut in half", Bytes(photo.begin(), photo.begin() + photo.size() / 2), fileEnds},
      // A whole file whose frame declares more rows than its scan holds.
      {"taller than its scan", withJpegSize(jpeg, 64, 480), scanEnds},
  };
  for (const auto& [name, bytes, truncated] : cases) {
    writeFileBytes(dir / "cut.jpg", bytes);
    for (const PixelFormat format : {PixelFormat::Gray8, PixelFormat::Rgb8}) {
      EXPECT_EQ(assertMessage([&] { readImage(dir / "cut.jpg", {format}); }), truncated) << name;
      EXPECT_EQ(assertMessage([&] { decodeJpegBytes(bytes, format); }), truncated) << name;
      EXPECT_EQ(assertMessage([&] { decodeImageFileBytes("cut.jpg", bytes, {format}); }), truncated) << name;
    }
    EXPECT_EQ(assertMessage([&] { readImage(dir / "cut.jpg", {PixelFormat::Gray8, false, true}); }), truncated)
        << name;
    EXPECT_EQ(assertMessage([&] { readImage(dir / "cut.jpg", {PixelFormat::Gray8, true, false}); }), truncated)
        << name;
  }
  // Bytes after the end marker are not a truncation.
  Bytes trailing = jpeg;
  trailing.insert(trailing.end(), {0x00, 0x11, 0x22});
  EXPECT_EQ(decodeJpegBytes(trailing, PixelFormat::Rgb8).width(), 64U);
}

TEST(ImageIoDamagedFileTest, CorruptAndTruncatedPngsFailCleanly) {
  ScopedTempDir dir;
  detail::writePng(dir / "good.png", gradient(64, 48, PixelFormat::Rgb8));
  const Bytes png = fileBytes(dir / "good.png");
  Bytes flipped = png;
  flipped[png.size() - 30] ^= 0xFF;  // inside IDAT: CRC and inflate errors
  Bytes badSignature = png;
  badSignature[1] = 'Q';
  const std::vector<std::pair<Bytes, std::string>> classic = {
      {Bytes(png.begin(), png.begin() + 5), "failed to read PNG signature"},
      {badSignature, "invalid PNG signature"},
      {Bytes(png.begin(), png.begin() + 20), "PNG read failed"},
      {Bytes(png.begin(), png.begin() + 40), "PNG read failed"},
      {Bytes(png.begin(), png.end() - 40), "PNG read failed"},
      {flipped, "PNG read failed"},
  };
  for (std::size_t i = 0; i < classic.size(); ++i) {
    writeFileBytes(dir / "bad.png", classic[i].first);
    for (const PixelFormat format : {PixelFormat::Gray8, PixelFormat::Rgba8}) {
      EXPECT_EQ(assertMessage([&] { readImage(dir / "bad.png", {format}); }), classic[i].second) << "case " << i;
    }
    // The simplified reader fails with the library's own text.
    EXPECT_THAT(assertMessage([&] { decodeImageFileBytes("bad.png", classic[i].first, {PixelFormat::Rgb8}); }),
                ::testing::Not(::testing::IsEmpty()))
        << "case " << i;
  }
}

// The PNG's IHDR size replaced by width x height, with the chunk's CRC made right again.
Bytes withPngSize(Bytes png, std::uint32_t width, std::uint32_t height) {
  const auto put = [&png](std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4U; ++i) {
      png[at + i] = static_cast<std::uint8_t>(value >> (24U - 8U * i));
    }
  };
  // Signature (8), IHDR length (4), "IHDR" (4), width, height, five one-byte fields, then the CRC.
  put(16, width);
  put(20, height);
  put(29, static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17)));
  return png;
}

struct OversizedHeader {
  std::string name;
  std::filesystem::path file;  // the bytes, written under this name
  Bytes bytes;
  std::string text;
};

// Headers that declare huge rasters in a few hundred bytes fail before the raster is allocated: with
// the size a file of that length cannot hold, or with the pixel limit, whatever the file size.
TEST(ImageIoSizeLimitTest, OversizedHeadersFailWithTheirTextsInBoundedMemory) {
  const Bytes jpeg = encodeJpegImageBytes(gradient(16, 16, PixelFormat::Rgb8), 90);
  ScopedTempDir dir;
  detail::writePng(dir / "small.png", gradient(16, 16, PixelFormat::Gray8));
  const Bytes png = fileBytes(dir / "small.png");
  const std::string jpegSize = std::to_string(jpeg.size());
  const std::string pngSize = std::to_string(png.size());
  const std::vector<OversizedHeader> cases = {
      {"jpeg 30000", "a.jpg", withJpegSize(jpeg, 30000, 30000),
       "JPEG image of 30000 x 30000 pixels exceeds the limit of 268435456 pixels"},
      {"jpeg 65000", "a.jpg", withJpegSize(jpeg, 65000, 65000),
       "JPEG image of 65000 x 65000 pixels exceeds the limit of 268435456 pixels"},
      {"jpeg 16000", "a.jpg", withJpegSize(jpeg, 16000, 16000),
       "JPEG header declares 16000 x 16000 pixels, more than " + jpegSize + " bytes can hold"},
      {"jpeg wide", "a.jpg", withJpegSize(jpeg, 65000, 4000),
       "JPEG header declares 65000 x 4000 pixels, more than " + jpegSize + " bytes can hold"},
      {"png 30000", "a.png", withPngSize(png, 30000, 30000),
       "PNG image of 30000 x 30000 pixels exceeds the limit of 268435456 pixels"},
      {"png 16000", "a.png", withPngSize(png, 16000, 16000),
       "PNG header declares 16000 x 16000 pixels, more than " + pngSize + " bytes can hold"},
      {"png tall", "a.png", withPngSize(png, 8, 1000000),
       "PNG header declares 8 x 1000000 pixels, more than " + pngSize + " bytes can hold"},
  };
  HALVESTRA_EXPECT_IN_FRESH_PROCESS([&](halvestra::testing::ChildChecks& checks) {
    for (const OversizedHeader& header : cases) {
      writeFileBytes(dir / header.file, header.bytes);  // the pairs share a file name
      for (const PixelFormat format : {PixelFormat::Gray8, PixelFormat::Rgb8}) {
        const std::string fromFile = assertMessage([&] { readImage(dir / header.file, {format}); });
        checks.expect(fromFile == header.text, header.name + " from the file: " + fromFile);
        const std::string fromMemory =
            assertMessage([&] { decodeImageFileBytes(header.file, header.bytes, {format}); });
        checks.expect(fromMemory == header.text, header.name + " from memory: " + fromMemory);
      }
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    checks.expect(usage.ru_maxrss < 512 * 1024, "peak resident memory " + std::to_string(usage.ru_maxrss) + " KiB");
  });
}

// The floors sit far below what encoders reach: flat rasters, the best case of both codecs, still read.
TEST(ImageIoSizeLimitTest, FlatLargeImagesStillDecode) {
  ScopedTempDir dir;
  const Image flat(4096, 4096, PixelFormat::Gray8);
  writeImage(dir / "flat.png", flat, {});
  writeImage(dir / "flat.jpg", flat, {});
  for (const char* name : {"flat.png", "flat.jpg"}) {
    const Image read = readImage(dir / name, {PixelFormat::Gray8});
    EXPECT_EQ(read.width(), 4096U) << name;
    EXPECT_EQ(read.height(), 4096U) << name;
    const Image decoded = decodeImageFileBytes(name, fileBytes(dir / name), {PixelFormat::Gray8});
    EXPECT_EQ(decoded.height(), 4096U) << name;
  }
}

TEST(ImageIoFileBytesTest, WholeFilesAreReadAndEmptyFilesGiveNoBytes) {
  ScopedTempDir dir;
  writeFileBytes(dir / "empty.png", {});
  EXPECT_TRUE(readImageFileBytes(dir / "empty.png").empty());
  const Bytes photo = readImageFileBytes(samplePhoto());
  EXPECT_EQ(photo.size(), std::filesystem::file_size(samplePhoto()));
  EXPECT_EQ(decodeImageFileBytes(samplePhoto(), photo, {PixelFormat::Rgb8}).bytes(),
            readImage(samplePhoto(), {PixelFormat::Rgb8}).bytes());
}

TEST(ImageIoNvjpegTest, StatusNamesCoverTheLibraryCodes) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "NVJPEG_STATUS_SUCCESS"},
      {1, "NVJPEG_STATUS_NOT_INITIALIZED"},
      {2, "NVJPEG_STATUS_INVALID_PARAMETER"},
      {3, "NVJPEG_STATUS_BAD_JPEG"},
      {4, "NVJPEG_STATUS_JPEG_NOT_SUPPORTED"},
      {5, "NVJPEG_STATUS_ALLOCATOR_FAILURE"},
      {6, "NVJPEG_STATUS_EXECUTION_FAILED"},
      {7, "NVJPEG_STATUS_ARCH_MISMATCH"},
      {8, "NVJPEG_STATUS_INTERNAL_ERROR"},
      {9, "NVJPEG_STATUS_IMPLEMENTATION_NOT_SUPPORTED"},
      {10, "NVJPEG_STATUS_UNKNOWN"},
      {-1, "NVJPEG_STATUS_UNKNOWN"},
  };
  for (const auto& [status, name] : cases) {
    EXPECT_EQ(detail::nvjpegStatusName(status), name);
  }
}

}  // namespace
}  // namespace halvestra::io
