#include "io/system_video_backend_ffmpeg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "io/test_support/video_fixtures.h"
#include "io/video_io.h"

namespace halvestra::io {
namespace {

using base::image::PixelFormat;
using halvestra::testing::ScopedTempDir;
using test_support::VideoFixtures;

class FfmpegVideoBackendTest : public ::testing::Test {
 protected:
  ScopedTempDir dir_;
  VideoFixtures videos_{dir_.path()};
};

TEST_F(FfmpegVideoBackendTest, CameraFactsComeFromTheContainerKeys) {
  const VideoInfo info = probeVideo(videos_.containerCameraKeys());
  ASSERT_EQ(info.video_streams.size(), 1U);
  const VideoStreamInfo& stream = info.video_streams[0];
  EXPECT_EQ(stream.camera_make, "Acme");
  EXPECT_EQ(stream.camera_model, "Cam 1");
  EXPECT_EQ(stream.focal_length_35mm_equivalent, 26.0);
  // "4.5mm" is not a number.
  EXPECT_FALSE(stream.focal_length_mm);
}

TEST_F(FfmpegVideoBackendTest, CameraFactsAndNamesComeFromTheStreamKeys) {
  const VideoInfo info = probeVideo(videos_.streamCameraKeys());
  ASSERT_EQ(info.video_streams.size(), 2U);
  for (const VideoStreamInfo& stream : info.video_streams) {
    // Read once per file and copied into every stream.
    EXPECT_EQ(stream.camera_make, "StreamMake");
    EXPECT_EQ(stream.camera_model, "SM-1");
    EXPECT_EQ(stream.focal_length_mm, 4.5);
    EXPECT_FALSE(stream.focal_length_35mm_equivalent);
  }
  EXPECT_EQ(info.video_streams[0].name, "  Front\tCam ");
  EXPECT_EQ(info.video_streams[1].name, "");
  EXPECT_EQ(makeUniqueVideoStreamNames({info.video_streams[0].name, info.video_streams[1].name}),
            (std::vector<std::string>{"Front Cam", "stream1"}));
}

TEST_F(FfmpegVideoBackendTest, CameraFactsComeFromXmp) {
  const std::string xmp =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description rdf:about=\"\" "
      "tiff:Make=\"Xmp &amp; Co\" exif:FocalLength=\"45/10\"><tiff:Model>XM-1</tiff:Model>"
      "<exif:FocalLengthIn35mmFilm>24</exif:FocalLengthIn35mmFilm></rdf:Description></rdf:RDF></x:xmpmeta>";
  const VideoInfo info = probeVideo(videos_.xmpCamera(xmp));
  ASSERT_EQ(info.video_streams.size(), 1U);
  const VideoStreamInfo& stream = info.video_streams[0];
  EXPECT_EQ(stream.camera_make, "Xmp & Co");
  EXPECT_EQ(stream.camera_model, "XM-1");
  EXPECT_EQ(stream.focal_length_mm, 4.5);
  EXPECT_EQ(stream.focal_length_35mm_equivalent, 24.0);
}

TEST(FfmpegVideoMetadataTest, XmpPropertiesAreReadAsAttributesOrElements) {
  const VideoFileMetadata attributes = parseXmpCameraMetadata(
      "<rdf:Description\n tiff:Make = 'A&lt;B&#x263A;' tiff:Model=\"\" exif:FocalLength=\"4.5mm\" "
      "exif:FocalLengthIn35mmFilm=\"0\"/>");
  EXPECT_EQ(attributes.camera_make, "A<B\xE2\x98\xBA");
  EXPECT_FALSE(attributes.camera_model);
  EXPECT_FALSE(attributes.focal_length_mm);
  EXPECT_FALSE(attributes.focal_length_35mm_equivalent);
  // A longer property name that starts with the same text is not the property.
  const VideoFileMetadata prefixed = parseXmpCameraMetadata("<d tiff:MakerNote=\"x\" xtiff:Make=\"y\"/>");
  EXPECT_FALSE(prefixed.camera_make);
  const VideoFileMetadata elements =
      parseXmpCameraMetadata("<tiff:Make>E</tiff:Make><exif:FocalLength>28</exif:FocalLength>");
  EXPECT_EQ(elements.camera_make, "E");
  EXPECT_EQ(elements.focal_length_mm, 28.0);
  EXPECT_FALSE(parseXmpCameraMetadata("").camera_make);
}

TEST(FfmpegVideoMetadataTest, NumbersAreParsedStrictly) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"4.5", 4.5},     {"26", 26.0},      {"45/10", 4.5},   {"-3", -3.0},       {"1e1", 10.0},
      {"", std::nullopt}, {" 4.5", std::nullopt}, {"4.5 ", std::nullopt}, {"4.5mm", std::nullopt},
      {"+4", std::nullopt}, {"45/0", std::nullopt}, {"4.5/10", std::nullopt}, {"/10", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {"1e999", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parseStrictMetadataNumber(text), expected) << '"' << text << '"';
  }
}

TEST(FfmpegVideoMetadataTest, ErrorTextsNameTheCode) {
  EXPECT_EQ(ffmpegStreamId(3), "lavf-stream-index:3");
  EXPECT_THAT(describeAverror(-2), ::testing::StartsWith("AVERROR=-2 "));
  EXPECT_THAT(describeAverror(-2), ::testing::HasSubstr("No such file or directory"));
}

TEST_F(FfmpegVideoBackendTest, FramesAreConvertedFromTheirOwnSize) {
  // The probe reports the first size; later frames are smaller and must be scaled from their own raster.
  const auto path = videos_.shrinkingFrames();
  const VideoInfo info = probeVideo(path);
  ASSERT_EQ(info.video_streams.size(), 1U);
  EXPECT_EQ(info.video_streams[0].width, 640U);
  std::vector<DecodedVideoFrame> frames;
  decodeSystemVideoFrames(path, 0, 2, PixelFormat::Rgb8, 0.0,
                          [&frames](DecodedVideoFrame&& frame) {
                            frames.push_back(std::move(frame));
                            return true;
                          },
                          {});
  ASSERT_EQ(frames.size(), 60U);
  for (const DecodedVideoFrame& frame : frames) {
    ASSERT_EQ(frame.image.width(), 320U);
    ASSERT_EQ(frame.image.height(), 240U);
  }
  // The small frames fill the whole target, exactly as when their own file is decoded at full size.
  std::vector<DecodedVideoFrame> reference;
  decodeSystemVideoFrames(dir_ / "small.ts", 0, 1, PixelFormat::Rgb8, 0.0,
                          [&reference](DecodedVideoFrame&& frame) {
                            reference.push_back(std::move(frame));
                            return true;
                          },
                          {});
  ASSERT_EQ(reference.size(), 30U);
  EXPECT_EQ(frames.back().image.bytes(), reference.back().image.bytes());
}

TEST_F(FfmpegVideoBackendTest, FullRangeOutputForLimitedRangeVideo) {
  // White beside black, stored as limited-range H.264, comes out near 255 and 0.
  const auto path = videos_.ffmpeg(
      "-f lavfi -i color=c=white:size=64x64:rate=30:duration=0.1 -f lavfi -i color=c=black:size=64x64:rate=30:duration=0.1 "
      "-filter_complex hstack -c:v libx264 -preset superfast -pix_fmt yuv420p -color_range tv",
      "bars.mp4");
  std::vector<DecodedVideoFrame> frames;
  decodeSystemVideoFrames(path, 0, 1, PixelFormat::Gray8, 0.0,
                          [&frames](DecodedVideoFrame&& frame) {
                            frames.push_back(std::move(frame));
                            return false;
                          },
                          {});
  ASSERT_EQ(frames.size(), 1U);
  const auto& image = frames[0].image;
  ASSERT_EQ(image.width(), 128U);
  EXPECT_GE(image.data()[32 * 128 + 16], 250);
  EXPECT_LE(image.data()[32 * 128 + 112], 5);
}

}  // namespace
}  // namespace halvestra::io
