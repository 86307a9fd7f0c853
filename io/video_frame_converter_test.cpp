#include "io/video_frame_converter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/testing/fresh_process.h"
#include "base/testing/guarded_buffer.h"
#include "base/testing/temp_dir.h"
#include "io/test_support/video_fixtures.h"
#include "io/video_io.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace halvestra::io {
namespace {

using base::image::Image;
using base::image::PixelFormat;
using halvestra::testing::ChildChecks;
using halvestra::testing::GuardedBuffer;
using halvestra::testing::ScopedTempDir;

// A decoded-looking frame of one flat colour: luma y, chroma 128 (grey).
ffmpeg::FrameHandle flatFrame(int width, int height, AVPixelFormat format, std::uint8_t y) {
  ffmpeg::FrameHandle frame(av_frame_alloc());
  frame->width = width;
  frame->height = height;
  frame->format = format;
  if (av_frame_get_buffer(frame.get(), 0) < 0) {
    throw std::runtime_error("av_frame_get_buffer failed");
  }
  for (int row = 0; row < height; ++row) {
    std::memset(frame->data[0] + static_cast<std::ptrdiff_t>(row) * frame->linesize[0], y,
                static_cast<std::size_t>(width));
  }
  for (int plane = 1; plane < 3; ++plane) {
    for (int row = 0; row < (height + 1) / 2; ++row) {
      std::memset(frame->data[plane] + static_cast<std::ptrdiff_t>(row) * frame->linesize[plane], 128,
                  static_cast<std::size_t>((width + 1) / 2));
    }
  }
  frame->color_range = format == AV_PIX_FMT_YUVJ420P ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  return frame;
}

struct ConversionCase {
  int sourceWidth;
  int sourceHeight;
  AVPixelFormat sourceFormat;
  std::uint32_t targetWidth;
  std::uint32_t targetHeight;
};

// Widths whose rows are no whole number of vectors: the portrait phone video (1080 = 67 x 16 + 8), a
// width of 14 mod 16, the 2 x 2 motion JPEG and the reduced sizes of side divisors 3 and 7.
const ConversionCase kCases[] = {
    {1080, 1920, AV_PIX_FMT_YUV420P, 1080, 1920}, {1918, 1080, AV_PIX_FMT_YUV420P, 1918, 1080},
    {2, 2, AV_PIX_FMT_YUVJ420P, 2, 2},           {2, 2, AV_PIX_FMT_YUVJ420P, 1, 1},
    {1918, 1080, AV_PIX_FMT_YUV420P, 640, 360},  {1918, 1080, AV_PIX_FMT_YUV420P, 275, 155},
    {1080, 1920, AV_PIX_FMT_YUV420P, 155, 275},  {6, 4, AV_PIX_FMT_YUV420P, 6, 4},
};

TEST(VideoFrameConverterTest, NothingIsWrittenPastTheLastPixel) {
  HALVESTRA_EXPECT_IN_FRESH_PROCESS([](ChildChecks& checks) {
    av_log_set_level(AV_LOG_ERROR);  // the full-range formats' deprecation notice
    for (const ConversionCase& c : kCases) {
      for (const PixelFormat format : {PixelFormat::Gray8, PixelFormat::Rgb8}) {
        const std::string name = std::to_string(c.sourceWidth) + "x" + std::to_string(c.sourceHeight) + " to " +
                                 std::to_string(c.targetWidth) + "x" + std::to_string(c.targetHeight) +
                                 (format == PixelFormat::Gray8 ? " Gray8" : " Rgb8");
        // Limited-range white (235) and full-range white (255) are both white.
        const std::uint8_t white = c.sourceFormat == AV_PIX_FMT_YUVJ420P ? 255 : 235;
        const ffmpeg::FrameHandle frame = flatFrame(c.sourceWidth, c.sourceHeight, c.sourceFormat, white);
        VideoFrameConverter converter(c.targetWidth, c.targetHeight, format, "test");
        const std::size_t rowBytes = c.targetWidth * base::image::bytesPerPixel(format);
        // Tightly packed rows ending at the guard page, as the Image the decoder hands out.
        const GuardedBuffer packed(rowBytes * c.targetHeight);
        converter.convertInto(*frame, packed.data(), rowBytes);
        bool allWhite = true;
        for (std::size_t i = 0; i < packed.size(); ++i) {
          allWhite = allWhite && packed.data()[i] >= 250;  // the area filter may round down a little
        }
        checks.expect(allWhite, name + ": every byte is white");
        const Image image = converter.convert(*frame);
        checks.expect(image.width() == c.targetWidth && image.height() == c.targetHeight &&
                          std::memcmp(image.data(), packed.data(), packed.size()) == 0,
                      name + ": convert gives the same raster");
      }
    }
  });
}

TEST(VideoFrameConverterTest, RowsLandAtTheGivenStride) {
  const ffmpeg::FrameHandle frame = flatFrame(18, 6, AV_PIX_FMT_YUV420P, 235);
  VideoFrameConverter converter(18, 6, PixelFormat::Gray8, "test");
  std::vector<std::uint8_t> rows(6 * 40, 7);
  converter.convertInto(*frame, rows.data(), 40);
  for (std::size_t y = 0; y < 6; ++y) {
    for (std::size_t x = 0; x < 40; ++x) {
      ASSERT_EQ(rows[y * 40 + x], x < 18 ? 255 : 7) << "x " << x << " y " << y;
    }
  }
}

TEST(VideoFrameConverterTest, AFrameWithoutRasterFailsNamingTheCodec) {
  ffmpeg::FrameHandle frame(av_frame_alloc());
  VideoFrameConverter converter(4, 4, PixelFormat::Rgb8, "h264");
  try {
    (void)converter.convert(*frame);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "FFmpeg decoder reported a stream error for codec h264: frame without raster");
  }
}

// Whole videos of those sizes through the decoder. This suite also runs with every heap block ending at
// an inaccessible page (see io/CMakeLists.txt), where a stray store past any raster faults.
struct VideoCase {
  const char* name;
  const char* arguments;  // ffmpeg arguments that make the video
  std::uint32_t width;
  std::uint32_t height;
};

const VideoCase kVideos[] = {
    {"portrait.mp4", "-f lavfi -i testsrc=size=1080x1920:rate=30:duration=0.07 -c:v libx264 -preset ultrafast "
                     "-pix_fmt yuv420p",
     1080, 1920},
    {"wide.mp4", "-f lavfi -i testsrc=size=1918x1080:rate=30:duration=0.07 -c:v libx264 -preset ultrafast "
                 "-pix_fmt yuv420p",
     1918, 1080},
    {"tiny.mp4", "-f lavfi -i color=white:size=2x2:rate=30:duration=0.1 -c:v mjpeg -pix_fmt yuvj420p", 2, 2},
};

TEST(VideoFrameConverterGuardPageTest, PortraitWideAndTinyVideosDecode) {
  ScopedTempDir dir;
  test_support::VideoFixtures fixtures(dir.path());
  for (const VideoCase& video : kVideos) {
    const std::filesystem::path path = fixtures.ffmpeg(video.arguments, video.name);
    for (const PixelFormat format : {PixelFormat::Gray8, PixelFormat::Rgb8}) {
      for (const std::uint64_t divisor : {1U, 7U}) {
        std::uint64_t frames = 0;
        decodeVideoFramesAtRate(
            path, 0, 30.0, divisor, format,
            [&](DecodedVideoFrame&& frame) {
              ++frames;
              EXPECT_EQ(frame.image.width(), (video.width + divisor - 1U) / divisor) << video.name;
              EXPECT_EQ(frame.image.height(), (video.height + divisor - 1U) / divisor) << video.name;
            },
            {});
        EXPECT_GE(frames, 2U) << video.name << " divisor " << divisor;
      }
    }
  }
}

}  // namespace
}  // namespace halvestra::io
