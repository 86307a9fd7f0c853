#include "io/video_frame_spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/failure_text.h"
#include "base/testing/private_tmpfs.h"
#include "base/testing/temp_dir.h"
#include "io/test_support/video_fixtures.h"

namespace halvestra::io {
namespace {

using halvestra::testing::PrivateTmpfsRun;
using halvestra::testing::readFileBytes;
using halvestra::testing::runOnPrivateTmpfs;
using halvestra::testing::ScopedTempDir;
using halvestra::testing::thrownText;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kEnd = VideoFrameSpool::kEnd;
const VideoEncodeSettings kSettings{32, 16, 2};

VideoFrameSpool::Camera cameraOf(float base) {
  VideoFrameSpool::Camera camera;
  for (std::size_t i = 0; i < camera.values.size(); ++i) {
    camera.values[i] = base + static_cast<float>(i);
  }
  return camera;
}

Bytes rgbaFrame(std::uint64_t k) {
  Bytes rgba(kSettings.frameByteCount());
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = static_cast<std::uint8_t>(20 * k);
    rgba[i + 1] = 100;
    rgba[i + 2] = 220;
    rgba[i + 3] = 7;
  }
  return rgba;
}

// One journal record as the spool lays it out.
Bytes record(float base, std::uint64_t offset, std::uint64_t size, std::uint64_t next, std::int32_t scene) {
  Bytes bytes(72, 0);
  const VideoFrameSpool::Camera camera = cameraOf(base);
  std::memcpy(bytes.data(), camera.values.data(), 36);
  std::memcpy(bytes.data() + 40, &offset, 8);
  std::memcpy(bytes.data() + 48, &size, 8);
  std::memcpy(bytes.data() + 56, &next, 8);
  std::memcpy(bytes.data() + 64, &scene, 4);
  return bytes;
}

void writeFile(const std::filesystem::path& path, const std::vector<Bytes>& parts) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const Bytes& part : parts) {
    out.write(reinterpret_cast<const char*>(part.data()), static_cast<std::streamsize>(part.size()));
  }
}

TEST(VideoFrameSpoolTest, SamplesFormOneChainPerScene) {
  ScopedTempDir dir;
  auto spool = VideoFrameSpool::open(dir.path(), kSettings, VideoStagingMode::CreateNew);
  const std::int32_t scenes[] = {0, 1, 0, 0, 1};
  for (std::uint64_t n = 0; n < 5; ++n) {
    spool->appendSample(n, cameraOf(static_cast<float>(n * 10)), scenes[n]);
  }
  EXPECT_EQ(spool->sampleCount(), 5U);
  EXPECT_EQ(spool->next(0), 2U);
  EXPECT_EQ(spool->next(2), 3U);
  EXPECT_EQ(spool->next(3), kEnd);
  EXPECT_EQ(spool->next(1), 4U);
  EXPECT_EQ(spool->next(4), kEnd);
  EXPECT_EQ(spool->scene(4), 1);
  EXPECT_EQ(spool->camera(3).values, cameraOf(30.0F).values);
  const std::vector<VideoFrameSpool::SceneGroup> groups = spool->sceneGroups();
  ASSERT_EQ(groups.size(), 2U);
  EXPECT_EQ(groups[0].scene, 0);
  EXPECT_EQ(groups[0].first, 0U);
  EXPECT_EQ(groups[0].count, 3U);
  EXPECT_EQ(groups[1].scene, 1);
  EXPECT_EQ(groups[1].first, 1U);
  EXPECT_EQ(groups[1].count, 2U);
  spool->flush();
  // Record 0 on disk: camera, zero offset and size until its frame is stored, next = 2, scene 0.
  const Bytes journal = readFileBytes(dir / "camera-index.private");
  ASSERT_EQ(journal.size(), 5U * 72U);
  const Bytes first(journal.begin(), journal.begin() + 72);
  EXPECT_EQ(first, record(0.0F, 0, 0, 2, 0));
  const Bytes last(journal.begin() + 4 * 72, journal.end());
  EXPECT_EQ(last, record(40.0F, 0, 0, kEnd, 1));
}

TEST(VideoFrameSpoolTest, SamplesMustArriveInOrderAndFinite) {
  ScopedTempDir dir;
  auto spool = VideoFrameSpool::open(dir.path(), kSettings, VideoStagingMode::CreateNew);
  for (std::uint64_t n = 0; n < 4; ++n) {
    spool->appendSample(n, cameraOf(1.0F), 0);
  }
  VideoFrameSpool::Camera nan = cameraOf(1.0F);
  nan.values[4] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(thrownText<std::invalid_argument>([&] { spool->appendSample(5, cameraOf(1.0F), 0); }),
            "Invalid recording camera sample/order");
  EXPECT_EQ(thrownText<std::invalid_argument>([&] { spool->appendSample(4, nan, 0); }),
            "Invalid recording camera sample/order");
  EXPECT_EQ(spool->sampleCount(), 4U);
  EXPECT_EQ(thrownText<std::out_of_range>([&] { spool->camera(4); }), "Recording frame index is outside the journal");
}

TEST(VideoFrameSpoolTest, FramesAreStoredOnceAndReadBackOpaque) {
  ScopedTempDir dir;
  auto spool = VideoFrameSpool::open(dir.path(), kSettings, VideoStagingMode::CreateNew);
  for (std::uint64_t n = 0; n < 4; ++n) {
    spool->appendSample(n, cameraOf(0.0F), static_cast<std::int32_t>(n % 2));
  }
  // Scene by scene: 0, 2, then 1 and 3 stays unwritten.
  for (const std::uint64_t n : {0U, 2U, 1U}) {
    spool->writeFrame(n, rgbaFrame(n));
  }
  EXPECT_EQ(spool->writtenFrameCount(), 3U);
  spool->flush();
  EXPECT_EQ(spool->stagedJpegBytes(), std::filesystem::file_size(dir / "frames.private.jpeg"));
  EXPECT_EQ(thrownText<std::invalid_argument>([&] { spool->writeFrame(2, rgbaFrame(2)); }),
            "Duplicate/wrong-size recording frame");
  Bytes shortFrame = rgbaFrame(3);
  shortFrame.pop_back();
  EXPECT_EQ(thrownText<std::invalid_argument>([&] { spool->writeFrame(3, shortFrame); }),
            "Duplicate/wrong-size recording frame");
  EXPECT_EQ(thrownText<std::runtime_error>([&] { spool->readFrameRgba(3); }), "Missing/corrupt recording frame index");
  EXPECT_EQ(thrownText<std::out_of_range>([&] { spool->writeFrame(9, rgbaFrame(0)); }),
            "Recording frame index is outside the journal");
  for (const std::uint64_t n : {0U, 1U, 2U}) {
    const Bytes rgba = spool->readFrameRgba(n);
    ASSERT_EQ(rgba.size(), kSettings.frameByteCount());
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      ASSERT_NEAR(rgba[i], 20 * n, 3);
      ASSERT_NEAR(rgba[i + 1], 100, 3);
      ASSERT_NEAR(rgba[i + 2], 220, 3);
      ASSERT_EQ(rgba[i + 3], 255);
    }
  }
  // The second stored frame lies right behind the first.
  const Bytes journal = readFileBytes(dir / "camera-index.private");
  std::uint64_t offset0 = 0;
  std::uint64_t size0 = 0;
  std::uint64_t offset2 = 0;
  std::memcpy(&offset0, journal.data() + 40, 8);
  std::memcpy(&size0, journal.data() + 48, 8);
  std::memcpy(&offset2, journal.data() + 2 * 72 + 40, 8);
  EXPECT_EQ(offset0, 0U);
  EXPECT_EQ(offset2, size0);
}

TEST(VideoFrameSpoolTest, ReopenedSpoolRebuildsItsChainsReadOnly) {
  ScopedTempDir dir;
  {
    auto spool = VideoFrameSpool::open(dir.path(), kSettings, VideoStagingMode::CreateNew);
    const std::int32_t scenes[] = {0, 1, 0, 0, 1};
    for (std::uint64_t n = 0; n < 5; ++n) {
      spool->appendSample(n, cameraOf(0.0F), scenes[n]);
    }
    spool->writeFrame(1, rgbaFrame(1));
    spool->writeFrame(3, rgbaFrame(3));
  }
  auto spool = VideoFrameSpool::open(dir.path(), kSettings, VideoStagingMode::ReadOnly);
  EXPECT_EQ(spool->sampleCount(), 5U);
  EXPECT_EQ(spool->writtenFrameCount(), 2U);
  const std::vector<VideoFrameSpool::SceneGroup> groups = spool->sceneGroups();
  ASSERT_EQ(groups.size(), 2U);
  EXPECT_EQ(groups[0].count, 3U);
  EXPECT_EQ(groups[1].first, 1U);
  EXPECT_NEAR(spool->readFrameRgba(3)[0], 60, 3);
  EXPECT_EQ(thrownText<std::logic_error>([&] { spool->writeFrame(0, rgbaFrame(0)); }),
            "Recording staging is read-only");
  EXPECT_EQ(thrownText<std::invalid_argument>([&] { spool->appendSample(5, cameraOf(0.0F), 0); }),
            "Invalid recording camera sample/order");
}

TEST(VideoFrameSpoolTest, DamagedJournalsAreRefused) {
  struct Case {
    std::string name;
    std::vector<Bytes> journal;
    std::string message;
  };
  Bytes odd(73, 0);
  Bytes infinite = record(0.0F, 0, 0, kEnd, 0);
  const float inf = std::numeric_limits<float>::infinity();
  std::memcpy(infinite.data() + 8, &inf, 4);
  const std::vector<Case> cases = {
      {"73 bytes", {odd}, "Corrupt recording staging extent"},
      {"chain not linked", {record(0, 0, 0, kEnd, 0), record(0, 0, 0, kEnd, 0)}, "Corrupt recording scene chain"},
      {"link to another scene without terminator",
       {record(0, 0, 0, 1, 0), record(0, 0, 0, kEnd, 1)},
       "Recording scene chain has no terminator"},
      {"backward link", {record(0, 0, 0, kEnd, 0), record(0, 0, 0, 0, 1)}, "Corrupt recording scene link"},
      {"link beyond the journal", {record(0, 0, 0, 5, 0)}, "Corrupt recording scene link"},
      {"frame beyond the frames file", {record(0, 0, 10, kEnd, 0)}, "Corrupt recording staging index"},
      {"infinite camera", {infinite}, "Corrupt recording staging index"},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    writeFile(dir / "camera-index.private", c.journal);
    writeFile(dir / "frames.private.jpeg", {});
    EXPECT_EQ(thrownText<std::runtime_error>(
                  [&] { VideoFrameSpool::open(dir.path(), kSettings, VideoStagingMode::ReadOnly); }),
              c.message)
        << c.name;
  }
}

// A staged frame that was cut short or whose header lies fails its read with the decoder's text; the
// lying header is refused before its raster is allocated.
TEST(VideoFrameSpoolTest, DamagedStagedFramesFailTheirRead) {
  Bytes jpeg;
  {
    ScopedTempDir dir;
    auto spool = VideoFrameSpool::open(dir.path(), kSettings, VideoStagingMode::CreateNew);
    spool->appendSample(0, cameraOf(0.0F), 0);
    spool->writeFrame(0, rgbaFrame(0));
    spool->flush();
    jpeg = readFileBytes(dir / "frames.private.jpeg");
  }
  ASSERT_GT(jpeg.size(), 200U);
  Bytes huge = jpeg;
  for (std::size_t i = 2; i + 8 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {  // SOF0: 16000 x 16000
      huge[i + 5] = huge[i + 7] = 16000 >> 8;
      huge[i + 6] = huge[i + 8] = 16000 & 0xFF;
      break;
    }
  }
  const Bytes cut(jpeg.begin(), jpeg.end() - 100);
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {cut, "JPEG data is truncated: Premature end of JPEG file"},
      {huge, "JPEG header declares 16000 x 16000 pixels, more than " + std::to_string(huge.size()) +
                 " bytes can hold"},
  };
  for (const auto& [frame, text] : cases) {
    ScopedTempDir dir;
    writeFile(dir / "camera-index.private", {record(0, 0, frame.size(), kEnd, 0)});
    writeFile(dir / "frames.private.jpeg", {frame});
    auto spool = VideoFrameSpool::open(dir.path(), kSettings, VideoStagingMode::ReadOnly);
    EXPECT_EQ(halvestra::testing::assertMessage([&] { spool->readFrameRgba(0); }), text);
  }
}

TEST(VideoFrameSpoolTest, OpenRefusesExistingFilesMissingDirectoriesAndUnknownModes) {
  ScopedTempDir dir;
  std::filesystem::create_directory(dir / "camera-index.private");
  EXPECT_EQ(thrownText<std::runtime_error>(
                [&] { VideoFrameSpool::open(dir.path(), kSettings, VideoStagingMode::CreateNew); }),
            "Video spool files already exist");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "camera-index.private"));
  EXPECT_FALSE(std::filesystem::exists(dir / "frames.private.jpeg"));
  EXPECT_EQ(thrownText<std::invalid_argument>([&] {
              VideoFrameSpool::open(dir / "missing", kSettings, VideoStagingMode::CreateNew);
            }),
            "Video spool requires an existing private directory");
  writeFile(dir / "plain", {});
  EXPECT_EQ(thrownText<std::invalid_argument>(
                [&] { VideoFrameSpool::open(dir / "plain", kSettings, VideoStagingMode::CreateNew); }),
            "Video spool requires an existing private directory");
  EXPECT_EQ(thrownText<std::invalid_argument>([&] {
              VideoFrameSpool::open(dir.path(), kSettings, static_cast<VideoStagingMode>(2));
            }),
            "Unknown video staging mode");
  EXPECT_THROW(VideoFrameSpool::open(dir.path(), VideoEncodeSettings{31, 16, 2}, VideoStagingMode::CreateNew),
               std::invalid_argument);
  EXPECT_THROW(VideoFrameSpool::open(dir / "other", kSettings, VideoStagingMode::ReadOnly), std::invalid_argument);
}

// A tmpfs of a few megabytes, mounted for a forked child alone (in a user and mount namespace of its
// own, so this runs without root too), which runs the spool probe on it.
TEST(VideoFrameSpoolTest, SmallTemporaryFileSystemStopsTheRecording) {
  ScopedTempDir dir;
  const PrivateTmpfsRun run = runOnPrivateTmpfs(dir.path(), "8m", [&](int report) {
    ::dup2(report, STDOUT_FILENO);
    ::execl(HALVESTRA_VIDEO_SPOOL_PROBE, HALVESTRA_VIDEO_SPOOL_PROBE, dir.path().c_str(), nullptr);
    return 127;
  });
  if (!run.ran) {
    GTEST_SKIP() << run.reason;
  }
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.report, "spool-probe: Recording stopped: less than 1 GiB free temporary disk space\n");
  // Nothing was created in the real directory below the mount.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace halvestra::io
