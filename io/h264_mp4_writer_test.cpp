#include "io/h264_mp4_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/command.h"
#include "base/testing/failure_text.h"
#include "base/testing/guarded_buffer.h"
#include "base/testing/temp_dir.h"
#include "io/test_support/video_fixtures.h"

namespace halvestra::io {
namespace {

using halvestra::testing::CommandResult;
using halvestra::testing::GuardedBuffer;
using halvestra::testing::runCommand;
using halvestra::testing::ScopedTempDir;
using halvestra::testing::shellQuote;
using halvestra::testing::thrownText;

// Frame k: red rising with k, green 40, blue 200 (alpha 0, which the writer ignores).
std::vector<std::uint8_t> rgbaFrame(std::uint32_t width, std::uint32_t height, std::uint64_t k) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4U);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = static_cast<std::uint8_t>(k * 4U);
    rgba[i + 1] = 40;
    rgba[i + 2] = 200;
    rgba[i + 3] = 0;
  }
  return rgba;
}

std::map<std::string, std::string> ffprobeStream(const std::filesystem::path& path) {
  const CommandResult result = runCommand(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,nb_read_frames,r_frame_rate,avg_frame_rate,sample_aspect_ratio,field_order,width,height "
      "-of default=noprint_wrappers=1 " +
      shellQuote(path.string()) + " 2>&1");
  std::map<std::string, std::string> values;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (const auto equals = line.find('='); equals != std::string::npos) {
      values[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return values;
}

TEST(H264Mp4WriterTest, SixtyFramesMakeAProgressiveSquarePixelH264Mp4) {
  ScopedTempDir dir;
  const auto path = dir / "recording.mp4";
  const VideoEncodeSettings settings{640, 360, 30};
  auto writer = createH264Mp4Writer(path, settings, {});
  EXPECT_THAT(writer->description(), ::testing::HasSubstr("H.264"));
  for (std::uint64_t k = 0; k < 60; ++k) {
    writer->appendFrame(k, rgbaFrame(640, 360, k));
  }
  writer->finalize();
  writer.reset();

  const std::map<std::string, std::string> stream = ffprobeStream(path);
  EXPECT_EQ(stream.at("codec_name"), "h264");
  EXPECT_EQ(stream.at("nb_read_frames"), "60");
  EXPECT_EQ(stream.at("r_frame_rate"), "30/1");
  EXPECT_EQ(stream.at("avg_frame_rate"), "30/1");
  EXPECT_EQ(stream.at("sample_aspect_ratio"), "1:1");
  EXPECT_EQ(stream.at("field_order"), "progressive");
  EXPECT_EQ(stream.at("width"), "640");
  EXPECT_EQ(stream.at("height"), "360");

  // Frame k starts at k / 30 s and keeps its colours (channel order red, green, blue).
  std::vector<DecodedVideoFrame> frames;
  decodeSystemVideoFrames(path, 0, 1, base::image::PixelFormat::Rgb8, 0.0,
                          [&frames](DecodedVideoFrame&& frame) {
                            frames.push_back(std::move(frame));
                            return true;
                          },
                          {});
  ASSERT_EQ(frames.size(), 60U);
  for (std::size_t k = 0; k < frames.size(); k += 10) {
    EXPECT_NEAR(double(frames[k].pts) * frames[k].time_base_numerator / frames[k].time_base_denominator,
                double(k) / 30.0, 1e-6);
    const std::uint8_t* centre = frames[k].image.data() + (180U * 640U + 320U) * 3U;
    EXPECT_NEAR(centre[0], int(k * 4), 6) << k;
    EXPECT_NEAR(centre[1], 40, 6) << k;
    EXPECT_NEAR(centre[2], 200, 6) << k;
  }
}

TEST(H264Mp4WriterTest, AverageBitrateIsAQuarterBitPerPixelFromOneKbitToTheCap) {
  EXPECT_EQ(averageBitrate({1920, 1080, 30}), 15552000U);
  EXPECT_EQ(averageBitrate({1920, 1080, 60}), 31104000U);
  EXPECT_EQ(averageBitrate({3840, 2160, 60}), 100000000U);
  EXPECT_EQ(averageBitrate({8192, 8192, 120}), 100000000U);
  EXPECT_EQ(averageBitrate({64, 64, 1}), 1024U);
  // Below 1 kbit/s the encoder would get 0 kbit/s.
  EXPECT_EQ(averageBitrate({62, 64, 1}), 1000U);
  EXPECT_EQ(averageBitrate({2, 2, 1}), 1000U);
}

// The smallest settings that validate pass: every size and rate that validate accepts must open, and
// the file must be one that a player decodes.
TEST(H264Mp4WriterTest, SmallestFramesAtTheLowestRateMakeAPlayableMp4) {
  ScopedTempDir dir;
  for (const VideoEncodeSettings& settings :
       {VideoEncodeSettings{2, 2, 1}, VideoEncodeSettings{2, 2, 120}, VideoEncodeSettings{62, 2, 1},
        VideoEncodeSettings{8, 6, 5}}) {
    const std::string name = std::to_string(settings.width) + "x" + std::to_string(settings.height) + "at" +
                             std::to_string(settings.fps) + ".mp4";
    auto writer = createH264Mp4Writer(dir / name, settings, {});
    for (std::uint64_t k = 0; k < 3; ++k) {
      writer->appendFrame(k, rgbaFrame(settings.width, settings.height, k * 20));
    }
    writer->finalize();
    writer.reset();

    const std::map<std::string, std::string> stream = ffprobeStream(dir / name);
    EXPECT_EQ(stream.count("codec_name") ? stream.at("codec_name") : "", "h264") << name;
    EXPECT_EQ(stream.count("nb_read_frames") ? stream.at("nb_read_frames") : "", "3") << name;
    EXPECT_EQ(stream.count("width") ? stream.at("width") : "", std::to_string(settings.width)) << name;
    EXPECT_EQ(stream.count("height") ? stream.at("height") : "", std::to_string(settings.height)) << name;
    // ffmpeg decodes every frame without an error.
    const CommandResult decoded =
        runCommand("ffmpeg -hide_banner -nostdin -v error -xerror -i " + shellQuote((dir / name).string()) +
                   " -f null - 2>&1");
    EXPECT_EQ(decoded.status, 0) << name << ": " << decoded.output;
    EXPECT_EQ(decoded.output, "") << name;
  }
}

// The frame span may end at the end of the caller's memory: nothing past it is read, also for rows of
// 2 pixels and widths that are no whole number of vectors.
TEST(H264Mp4WriterTest, FramesEndingAtAGuardPageAreReadWithinTheirBytes) {
  ScopedTempDir dir;
  for (const VideoEncodeSettings& settings :
       {VideoEncodeSettings{2, 2, 30}, VideoEncodeSettings{6, 4, 30}, VideoEncodeSettings{1918, 8, 30}}) {
    const std::string name = std::to_string(settings.width) + "x" + std::to_string(settings.height) + ".mp4";
    auto writer = createH264Mp4Writer(dir / name, settings, {});
    const std::vector<std::uint8_t> frame = rgbaFrame(settings.width, settings.height, 10);
    const GuardedBuffer guarded(frame.size());
    std::copy(frame.begin(), frame.end(), guarded.data());
    writer->appendFrame(0, guarded.bytes());
    writer->finalize();
    EXPECT_EQ(ffprobeStream(dir / name).at("nb_read_frames"), "1") << name;
  }
}

TEST(H264Mp4WriterTest, SettingsRangesAreValidated) {
  const std::vector<VideoEncodeSettings> rejected = {{1920, 1081, 30}, {0, 1080, 30}, {8194, 1080, 30},
                                                     {1920, 1080, 0}, {1920, 1080, 121}, {1, 2, 1}};
  for (const VideoEncodeSettings& settings : rejected) {
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { settings.validate(); }),
              "Video requires even dimensions 2..8192 and FPS 1..120")
        << settings.width << "x" << settings.height << "@" << settings.fps;
    EXPECT_THROW(settings.frameByteCount(), std::invalid_argument);
  }
  EXPECT_NO_THROW((VideoEncodeSettings{2, 2, 1}.validate()));
  EXPECT_EQ((VideoEncodeSettings{8192, 8192, 120}.frameByteCount()), 8192ULL * 8192ULL * 4ULL);
  EXPECT_EQ((VideoEncodeSettings{1920, 1080, 30}.frameByteCount()), 8294400U);
}

TEST(H264Mp4WriterTest, ExistingDestinationsAreRefusedUntouched) {
  ScopedTempDir dir;
  std::filesystem::create_directory(dir / "taken.mp4");
  { std::ofstream(dir / "file.mp4") << "keep"; }
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.mp4");
  for (const char* name : {"taken.mp4", "file.mp4", "dangling.mp4"}) {
    EXPECT_EQ(thrownText<std::runtime_error>([&] { createH264Mp4Writer(dir / name, {64, 64, 30}, {}); }),
              "Recording destination already exists")
        << name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken.mp4"));
  EXPECT_EQ(std::filesystem::file_size(dir / "file.mp4"), 4U);
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  // Invalid settings are refused before the destination is looked at or created.
  EXPECT_THROW(createH264Mp4Writer(dir / "new.mp4", {63, 64, 30}, {}), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(dir / "new.mp4"));
}

TEST(H264Mp4WriterTest, FramesMustArriveInOrderWithTheirSize) {
  ScopedTempDir dir;
  auto writer = createH264Mp4Writer(dir / "a.mp4", {64, 32, 30}, {});
  const std::vector<std::uint8_t> frame = rgbaFrame(64, 32, 0);
  const std::vector<std::uint8_t> shortFrame(frame.begin(), frame.end() - 1);
  EXPECT_EQ(thrownText<std::invalid_argument>([&] { writer->appendFrame(1, frame); }),
            "Invalid recording frame index/size");
  EXPECT_EQ(thrownText<std::invalid_argument>([&] { writer->appendFrame(0, shortFrame); }),
            "Invalid recording frame index/size");
  EXPECT_EQ(thrownText<std::runtime_error>([&] { writer->finalize(); }), "Cannot finalize empty/closed video");
  // The writer stays usable for the right frame.
  writer->appendFrame(0, frame);
  writer->appendFrame(1, frame);
  writer->finalize();
  EXPECT_EQ(thrownText<std::runtime_error>([&] { writer->finalize(); }), "Cannot finalize empty/closed video");
  EXPECT_EQ(thrownText<std::invalid_argument>([&] { writer->appendFrame(2, frame); }),
            "Invalid recording frame index/size");
  EXPECT_EQ(ffprobeStream(dir / "a.mp4").at("nb_read_frames"), "2");
}

TEST(H264Mp4WriterTest, StopRequestCancelsBeforeAnyOtherCheck) {
  ScopedTempDir dir;
  std::stop_source stop;
  auto writer = createH264Mp4Writer(dir / "a.mp4", {64, 32, 30}, stop.get_token());
  writer->appendFrame(0, rgbaFrame(64, 32, 0));
  stop.request_stop();
  EXPECT_EQ(thrownText<std::runtime_error>([&] { writer->appendFrame(7, {}); }), "Video encoding canceled");
  EXPECT_EQ(thrownText<std::runtime_error>([&] { writer->finalize(); }), "Video encoding canceled");
  // Abandoning the writer leaves the unfinished file in place.
  writer.reset();
  EXPECT_TRUE(std::filesystem::exists(dir / "a.mp4"));
}

}  // namespace
}  // namespace halvestra::io
