#include "io/video_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/core/rassert.h"
#include "base/testing/failure_text.h"
#include "base/testing/temp_dir.h"
#include "io/test_support/video_fixtures.h"

namespace halvestra::io {
namespace {

using base::image::PixelFormat;
using base::rassert::RuntimeAssertError;
using halvestra::testing::assertCondition;
using halvestra::testing::ScopedTempDir;
using test_support::VideoFixtures;
using ::testing::HasSubstr;
using ::testing::StartsWith;

double seconds(const DecodedVideoFrame& frame) {
  return static_cast<double>(frame.pts) * frame.time_base_numerator / frame.time_base_denominator;
}

struct Collected {
  std::vector<std::int64_t> pts;
  std::vector<double> times;
  std::vector<std::uint64_t> frameNumbers;
  std::vector<DecodedVideoFrame> frames;
};

VideoFrameCallback collectInto(Collected& collected, bool keepFrames = false) {
  return [&collected, keepFrames](DecodedVideoFrame&& frame) {
    collected.pts.push_back(frame.pts);
    collected.times.push_back(seconds(frame));
    collected.frameNumbers.push_back(frame.source_frame_number);
    if (keepFrames) {
      collected.frames.push_back(std::move(frame));
    }
  };
}

class VideoIoTest : public ::testing::Test {
 protected:
  ScopedTempDir dir_;
  VideoFixtures videos_{dir_.path()};
};

TEST_F(VideoIoTest, TwoStreamVideoProbesWithItsStreamFacts) {
  const VideoInfo info = probeVideo(videos_.twoStreams());
  EXPECT_EQ(info.backend, "system_ffmpeg");
  EXPECT_NEAR(info.duration_seconds, 4.0, 0.05);
  EXPECT_EQ(info.file_size_bytes, std::filesystem::file_size(videos_.twoStreams()));
  ASSERT_EQ(info.video_streams.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    const VideoStreamInfo& stream = info.video_streams[i];
    EXPECT_EQ(stream.stream_index, static_cast<int>(i));
    // The audio stream is container stream 0.
    EXPECT_EQ(stream.backend_stream_id, "lavf-stream-index:" + std::to_string(i + 1));
    EXPECT_EQ(stream.codec, "h264");
    EXPECT_EQ(stream.width, 320U);
    EXPECT_EQ(stream.height, 240U);
    EXPECT_DOUBLE_EQ(stream.frames_per_second, 30.0);
    EXPECT_EQ(stream.frame_count, 120);
    EXPECT_GT(stream.time_base_numerator, 0);
    EXPECT_GT(stream.time_base_denominator, 0);
    EXPECT_FALSE(stream.camera_make || stream.camera_model || stream.focal_length_mm ||
                 stream.focal_length_35mm_equivalent);
  }
}

TEST_F(VideoIoTest, UnequalStreamsKeepTheirOwnLengths) {
  const VideoInfo info = probeVideo(videos_.unequalStreams());
  ASSERT_EQ(info.video_streams.size(), 2U);
  EXPECT_EQ(info.video_streams[0].frame_count, 60);
  EXPECT_EQ(info.video_streams[1].frame_count, 30);
  EXPECT_EQ(info.video_streams[1].width, 96U);
  for (std::int32_t stream = 0; stream < 2; ++stream) {
    Collected collected;
    const VideoDecodeStats stats =
        decodeVideoFramesForPlayback(videos_.unequalStreams(), stream, 0.0, 1, collectInto(collected), {});
    EXPECT_EQ(stats.decoded_frames, stream == 0 ? 60U : 30U);
    EXPECT_EQ(stats.emitted_frames, stats.decoded_frames);
  }
}

TEST_F(VideoIoTest, PlaybackDeliversEveryFrameIncludingTheReorderedTail) {
  for (std::int32_t stream = 0; stream < 2; ++stream) {
    Collected collected;
    const VideoDecodeStats stats =
        decodeVideoFramesForPlayback(videos_.twoStreams(), stream, 0.0, 3, collectInto(collected, true), {});
    ASSERT_EQ(collected.pts.size(), 120U);
    EXPECT_EQ(stats.decoded_frames, 120U);
    EXPECT_EQ(stats.emitted_frames, 120U);
    EXPECT_EQ(stats.backend, "system_ffmpeg");
    EXPECT_EQ(stats.backend_stream_id, "lavf-stream-index:" + std::to_string(stream + 1));
    for (std::size_t k = 0; k < 120; ++k) {
      EXPECT_EQ(collected.frameNumbers[k], k + 1);
      EXPECT_NEAR(collected.times[k], static_cast<double>(k) / 30.0, 1e-9);
      // 320 x 240 at side divisor 3: ceil(320 / 3) x ceil(240 / 3), Rgb8.
      EXPECT_EQ(collected.frames[k].image.width(), 107U);
      EXPECT_EQ(collected.frames[k].image.height(), 80U);
      EXPECT_EQ(collected.frames[k].image.format(), PixelFormat::Rgb8);
      EXPECT_EQ(collected.frames[k].stream_index, stream);
    }
  }
}

TEST_F(VideoIoTest, PlaybackFromALaterStartSeeksAndNumbersNothing) {
  Collected collected;
  decodeVideoFramesForPlayback(videos_.twoStreams(), 0, 2.0, 7, collectInto(collected, true), {});
  ASSERT_FALSE(collected.pts.empty());
  EXPECT_LE(collected.times.front(), 2.0 + 1e-9);
  EXPECT_NEAR(collected.times.back(), 119.0 / 30.0, 1e-9);
  EXPECT_LT(collected.pts.size(), 120U);
  for (std::size_t k = 0; k < collected.frames.size(); ++k) {
    EXPECT_EQ(collected.frameNumbers[k], 0U);
    EXPECT_EQ(collected.frames[k].image.width(), 46U);  // ceil(320 / 7)
    EXPECT_EQ(collected.frames[k].image.height(), 35U);  // ceil(240 / 7)
  }
}

TEST_F(VideoIoTest, RateDecodeFollowsTheHalfIntervalRule) {
  Collected collected;
  const VideoDecodeStats stats = decodeVideoFramesAtRate(videos_.twoStreams(), 1, 1.0, 2, PixelFormat::Gray8,
                                                         collectInto(collected, true), {});
  // Each target of the grid 0, 1, 2, 3 s is served by the first frame at most half an interval before it.
  const std::vector<double> expected = {0.0, 0.5, 1.5, 2.5, 3.5};
  ASSERT_EQ(collected.times.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(collected.times[i], expected[i], 1e-9);
    EXPECT_EQ(collected.frames[i].image.format(), PixelFormat::Gray8);
    EXPECT_EQ(collected.frames[i].image.width(), 160U);
  }
  EXPECT_EQ(collected.frameNumbers, (std::vector<std::uint64_t>{1, 16, 46, 76, 106}));
  EXPECT_EQ(stats.decoded_frames, 120U);
  EXPECT_EQ(stats.emitted_frames, 5U);

  // A rate above the stream's emits every frame once.
  Collected all;
  decodeVideoFramesAtRate(videos_.twoStreams(), 0, 100.0, 4, PixelFormat::Rgb8, collectInto(all), {});
  ASSERT_EQ(all.pts.size(), 120U);
  EXPECT_TRUE(std::is_sorted(all.pts.begin(), all.pts.end()));
  EXPECT_EQ(std::adjacent_find(all.pts.begin(), all.pts.end()), all.pts.end());
}

TEST_F(VideoIoTest, PtsDecodeReturnsExactlyTheRequestedFramesUpToTheLast) {
  Collected playback;
  decodeVideoFramesAtRate(videos_.twoStreams(), 0, 1000.0, 1, PixelFormat::Rgb8, collectInto(playback, true), {});
  ASSERT_EQ(playback.pts.size(), 120U);
  const std::vector<std::int64_t> wanted = {playback.pts[0], playback.pts[37], playback.pts[38], playback.pts[119]};
  Collected picked;
  const VideoDecodeStats stats =
      decodeVideoFramesAtPts(videos_.twoStreams(), 0, wanted, PixelFormat::Rgb8, collectInto(picked, true), {});
  EXPECT_EQ(picked.pts, wanted);
  EXPECT_EQ(stats.emitted_frames, 4U);
  EXPECT_EQ(stats.decoded_frames, 120U);
  const std::size_t indexes[] = {0, 37, 38, 119};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(picked.frames[i].image.width(), 320U);
    EXPECT_EQ(picked.frames[i].image.bytes(), playback.frames[indexes[i]].image.bytes()) << i;
  }
}

// A raw H.264 stream carries no timestamps: its frames get those of its frame rate, so the preflight,
// every decode entry point and a later start behave as for a stream in a container.
TEST_F(VideoIoTest, RawElementaryStreamFramesGetTheTimesOfTheirFrameRate) {
  const std::filesystem::path raw = videos_.rawH264();
  const VideoInfo info = probeVideo(raw);
  ASSERT_EQ(info.video_streams.size(), 1U);
  EXPECT_EQ(info.video_streams[0].codec, "h264");
  EXPECT_DOUBLE_EQ(info.video_streams[0].frames_per_second, 30.0);
  const VideoCapabilityReport report = validateVideoStreams(raw, info);
  EXPECT_TRUE(report.all_streams_decodable) << report.detail;

  Collected all;
  const VideoDecodeStats stats =
      decodeVideoFramesForPlayback(raw, 0, 0.0, 1, collectInto(all, true), {});
  ASSERT_EQ(all.pts.size(), 30U);
  EXPECT_EQ(stats.decoded_frames, 30U);
  for (std::size_t k = 0; k < all.times.size(); ++k) {
    EXPECT_NEAR(all.times[k], static_cast<double>(k) / 30.0, 1e-9);
    EXPECT_EQ(all.frameNumbers[k], k + 1);
  }

  Collected sampled;
  decodeVideoFramesAtRate(raw, 0, 10.0, 2, PixelFormat::Gray8, collectInto(sampled), {});
  EXPECT_EQ(sampled.pts.size(), 11U);  // targets 0, 0.1 ... 1.0 s; 29/30 s serves 1.0 s

  Collected picked;
  const std::vector<std::int64_t> wanted = {all.pts[5], all.pts[29]};
  decodeVideoFramesAtPts(raw, 0, wanted, PixelFormat::Rgb8, collectInto(picked, true), {});
  EXPECT_EQ(picked.pts, wanted);
  ASSERT_EQ(picked.frames.size(), 2U);
  EXPECT_EQ(picked.frames[1].image.bytes(), all.frames[29].image.bytes());

  // No seeking in a stream without times: the decode reads from the start and passes over the frames
  // before the start time.
  Collected later;
  decodeVideoFramesForPlayback(raw, 0, 0.5, 1, collectInto(later, true), {});
  ASSERT_EQ(later.pts.size(), 15U);
  EXPECT_NEAR(later.times.front(), 0.5, 1e-9);
  EXPECT_EQ(later.frameNumbers.front(), 0U);
  EXPECT_EQ(later.frames.front().image.bytes(), all.frames[15].image.bytes());
}

TEST_F(VideoIoTest, PtsDecodeRefusesBadListsAndMissingTimes) {
  const auto path = videos_.twoStreams();
  Collected playback;
  decodeVideoFramesAtRate(path, 0, 1000.0, 8, PixelFormat::Gray8, collectInto(playback), {});
  const std::string precondition =
      "!ordered_pts.empty() && std::is_sorted(ordered_pts.cbegin(), ordered_pts.cend()) && "
      "std::adjacent_find(ordered_pts.cbegin(), ordered_pts.cend()) == ordered_pts.cend() && "
      "static_cast<bool>(callback) && (output_format == base::image::PixelFormat::Gray8 || output_format == "
      "base::image::PixelFormat::Rgb8)";
  Collected ignored;
  const std::vector<std::vector<std::int64_t>> badLists = {{}, {playback.pts[3], playback.pts[3]}, {playback.pts[4], playback.pts[3]}};
  for (const auto& list : badLists) {
    EXPECT_EQ(assertCondition([&] { decodeVideoFramesAtPts(path, 0, list, PixelFormat::Gray8, collectInto(ignored), {}); }),
              precondition);
  }
  EXPECT_EQ(assertCondition([&] {
              decodeVideoFramesAtPts(path, 0, {playback.pts[0]}, PixelFormat::Rgba8, collectInto(ignored), {});
            }),
            precondition);
  EXPECT_EQ(assertCondition([&] {
              decodeVideoFramesAtPts(path, 0, {playback.pts[2] + 1}, PixelFormat::Gray8, collectInto(ignored), {});
            }),
            "frame.pts == ordered_pts.at(requestedIndex)");
  const std::vector<std::int64_t> beyond = {playback.pts[5], playback.pts.back() + 1000};
  EXPECT_EQ(assertCondition([&] { decodeVideoFramesAtPts(path, 0, beyond, PixelFormat::Gray8, collectInto(ignored), {}); }),
            "requestedIndex == ordered_pts.size()");
  // A cancelled call does not complain about the frames it did not reach.
  Collected cancelled;
  const VideoDecodeStats stats = decodeVideoFramesAtPts(path, 0, beyond, PixelFormat::Gray8, collectInto(cancelled),
                                                        [&cancelled] { return !cancelled.pts.empty(); });
  EXPECT_EQ(stats.emitted_frames, 1U);
}

TEST_F(VideoIoTest, CancellationEndsTheDecodeQuietly) {
  Collected collected;
  const VideoDecodeStats stats = decodeVideoFramesForPlayback(videos_.twoStreams(), 0, 0.0, 4, collectInto(collected),
                                                              [&collected] { return collected.pts.size() >= 3U; });
  EXPECT_EQ(stats.emitted_frames, 3U);
  EXPECT_EQ(collected.pts.size(), 3U);
}

TEST_F(VideoIoTest, DecodePreconditionsAreAssertions) {
  const auto path = videos_.twoStreams();
  Collected ignored;
  EXPECT_EQ(assertCondition([&] { decodeVideoFramesForPlayback(path, 2, 0.0, 1, collectInto(ignored), {}); }),
            "static_cast<std::size_t>(stream_index) < info.video_streams.size()");
  EXPECT_EQ(assertCondition([&] { decodeVideoFramesForPlayback(path, 0, -1.0, 1, collectInto(ignored), {}); }),
            "std::isfinite(start_seconds) && start_seconds >= 0.0 && side_divisor > 0U && static_cast<bool>(callback)");
  EXPECT_THAT(assertCondition([&] { decodeVideoFramesAtRate(path, 0, 0.0, 1, PixelFormat::Gray8, collectInto(ignored), {}); }),
              StartsWith("std::isfinite(frames_per_second) && frames_per_second > 0.0"));
  EXPECT_THAT(assertCondition([&] {
                decodeSystemVideoFrames(path, -1, 1, PixelFormat::Gray8, 0.0, [](DecodedVideoFrame&&) { return true; }, {});
              }),
              StartsWith("stream_index >= 0 && side_divisor > 0U"));
  EXPECT_EQ(assertCondition([] { probeVideo(""); }), "!path.empty()");
}

TEST_F(VideoIoTest, CameraFilesAndOtherCodecsOpen) {
  const auto original = videos_.twoStreams();
  for (const char* name : {"camera.insv", "camera.INSV", "camera.360", "camera.Insv"}) {
    const VideoInfo info = probeVideo(videos_.copyAs(original, name));
    EXPECT_EQ(info.video_streams.size(), 2U) << name;
  }
  const VideoInfo hevc = probeVideo(videos_.hevc());
  ASSERT_EQ(hevc.video_streams.size(), 1U);
  EXPECT_EQ(hevc.video_streams[0].codec, "hevc");
  const VideoInfo mjpeg = probeVideo(videos_.mjpeg());
  ASSERT_EQ(mjpeg.video_streams.size(), 1U);
  EXPECT_EQ(mjpeg.video_streams[0].codec, "mjpeg");
  for (const auto& [path, info] : {std::pair{videos_.hevc(), hevc}, std::pair{videos_.mjpeg(), mjpeg}}) {
    const VideoCapabilityReport report = validateVideoStreams(path, info);
    EXPECT_TRUE(report.all_streams_decodable) << path << report.detail;
    Collected collected;
    decodeVideoFramesForPlayback(path, 0, 0.0, 1, collectInto(collected), {});
    EXPECT_EQ(collected.pts.size(), 30U) << path;
  }
}

TEST_F(VideoIoTest, ValidationReportsEveryStreamOrTheFirstFailure) {
  const VideoInfo info = probeVideo(videos_.twoStreams());
  const VideoCapabilityReport good = validateVideoStreams(videos_.twoStreams(), info);
  EXPECT_TRUE(good.all_streams_decodable);
  EXPECT_EQ(good.validated_streams, 2U);
  EXPECT_EQ(good.failure, VideoDecodeFailureKind::None);
  EXPECT_EQ(good.failed_stream_index, -1);
  EXPECT_EQ(good.backend, "system_ffmpeg");

  // The truncated copy has lost its index: the container cannot be opened.
  const auto truncated = videos_.truncatedCopy(videos_.twoStreams(), "truncated.mp4");
  try {
    probeVideo(truncated);
    ADD_FAILURE() << "truncated video probed";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), StartsWith("FFmpeg could not open the container: AVERROR="));
    EXPECT_EQ(classifyVideoDecodeFailure(error.what()), VideoDecodeFailureKind::DecodeFailed);
  }
  const VideoCapabilityReport bad = validateVideoStreams(truncated, info);
  EXPECT_FALSE(bad.all_streams_decodable);
  EXPECT_EQ(bad.validated_streams, 0U);
  EXPECT_EQ(bad.failure, VideoDecodeFailureKind::DecodeFailed);
  EXPECT_EQ(bad.failed_stream_index, 0);
  EXPECT_EQ(bad.failed_codec, "h264");
  EXPECT_THAT(bad.detail, StartsWith("FFmpeg could not open the container"));
  EXPECT_EQ(bad.guidance, describeVideoDecoderRemedy("h264"));

  // A list without video streams is not a decodable video.
  VideoInfo none = info;
  none.video_streams.clear();
  const VideoCapabilityReport empty = validateVideoStreams(videos_.twoStreams(), none);
  EXPECT_FALSE(empty.all_streams_decodable);
  EXPECT_EQ(empty.failure, VideoDecodeFailureKind::DecodeFailed);
}

TEST(VideoIoTextTest, FailuresAreClassifiedByPhrase) {
  const std::vector<std::pair<std::string, VideoDecodeFailureKind>> cases = {
      {"No system video backend was built.", VideoDecodeFailureKind::BackendUnavailable},
      {"NO SYSTEM VIDEO BACKEND here", VideoDecodeFailureKind::BackendUnavailable},
      {"Missing Plug-in for this format", VideoDecodeFailureKind::DecoderUnavailable},
      {"missing a plugin", VideoDecodeFailureKind::DecoderUnavailable},
      {"no decoder available for codec hevc or the FFmpeg decoder rejected its profile/dimensions: AVERROR=-1",
       VideoDecodeFailureKind::DecoderUnavailable},
      {"Decoder Unavailable", VideoDecodeFailureKind::DecoderUnavailable},
      {"Class not registered", VideoDecodeFailureKind::DecoderUnavailable},
      {"FFmpeg decode failed for codec h264: AVERROR=-5", VideoDecodeFailureKind::DecodeFailed},
      {"", VideoDecodeFailureKind::DecodeFailed},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(classifyVideoDecodeFailure(text), kind) << text;
  }
}

TEST(VideoIoTextTest, RemedyIsChosenByCodec) {
  const std::string hevc = describeVideoDecoderRemedy("hevc");
  const std::string general = describeVideoDecoderRemedy("h264");
  EXPECT_NE(hevc, general);
  EXPECT_THAT(hevc, HasSubstr("HEVC"));
  EXPECT_THAT(general, HasSubstr("H.264"));
  for (const char* codec : {"HEVC", "x-Hevc-main10", "h.265", "H265"}) {
    EXPECT_EQ(describeVideoDecoderRemedy(codec), hevc) << codec;
  }
  for (const char* codec : {"h264", "mjpeg", ""}) {
    EXPECT_EQ(describeVideoDecoderRemedy(codec), general) << codec;
  }
}

TEST(VideoIoTextTest, StreamNamesAreCleanedAndMadeUnique) {
  EXPECT_EQ(makeUniqueVideoStreamNames({"", " ", "Main", "main", "MAIN"}),
            (std::vector<std::string>{"stream0", "stream1", "Main", "main (2)", "MAIN (3)"}));
  EXPECT_EQ(makeUniqueVideoStreamNames({"..", ".", "a\t\n b", "  x\x01y\x7F ", "caf\xC3\xA9"}),
            (std::vector<std::string>{"stream0", "stream1", "a b", "xy", "caf\xC3\xA9"}));
  EXPECT_EQ(makeUniqueVideoStreamNames({"cam", "cam (2)", "CAM"}),
            (std::vector<std::string>{"cam", "cam (2)", "CAM (3)"}));
  EXPECT_EQ(makeUniqueVideoStreamNames({"stream1", ""}), (std::vector<std::string>{"stream1", "stream1 (2)"}));
  EXPECT_TRUE(makeUniqueVideoStreamNames({}).empty());
}

TEST(VideoIoTextTest, BackendIsAvailableUnderItsName) {
  EXPECT_TRUE(systemVideoBackendAvailable());
  EXPECT_EQ(systemVideoBackendName(), "system_ffmpeg");
}

}  // namespace
}  // namespace halvestra::io
