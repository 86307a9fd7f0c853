#pragma once

// The temporary store of a video recording, in a private directory: "camera-index.private", a journal
// of 72-byte records (one camera sample per output frame, chained per scene), and
// "frames.private.jpeg", the rendered frames as JPEG images laid end to end in the order they were
// stored. Every record access reads or writes the journal file itself. Creating a spool, and storing
// about one second of frames, requires 1 GiB of free temporary space. Not thread-safe.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "io/h264_mp4_writer.h"

namespace halvestra::io {

enum class VideoStagingMode : std::int32_t {
  CreateNew = 0,  // create both files; read and write
  ReadOnly = 1,   // open existing files; only reads
};

class VideoFrameSpool {
 public:
  // Eye position, look-at centre and up vector; all nine must be finite.
  struct Camera {
    std::array<float, 9> values{};  // eye x, y, z, centre x, y, z, up x, y, z
  };

  struct SceneGroup {
    std::int32_t scene = 0;   // the scene
    std::uint64_t first = 0;  // index of its first sample
    std::uint64_t count = 0;  // samples in its chain
  };

  // The next value of the last sample of a scene chain.
  static constexpr std::uint64_t kEnd = 0xFFFFFFFFFFFFFFFFULL;

  static std::unique_ptr<VideoFrameSpool> open(const std::filesystem::path& directory,
                                               const VideoEncodeSettings& settings, VideoStagingMode mode);

  VideoFrameSpool(const VideoFrameSpool&) = delete;
  VideoFrameSpool& operator=(const VideoFrameSpool&) = delete;

  // Appends record n (n must equal sampleCount()).
  void appendSample(std::uint64_t n, const Camera& camera, std::int32_t scene);
  // Stores frame n (width x height x 4 RGBA bytes) as a quality-99 JPEG.
  void writeFrame(std::uint64_t n, std::span<const std::uint8_t> rgba);
  // Frame n as width x height x 4 RGBA bytes with opaque alpha.
  std::vector<std::uint8_t> readFrameRgba(std::uint64_t n);
  Camera camera(std::uint64_t n);
  std::int32_t scene(std::uint64_t n);
  std::uint64_t next(std::uint64_t n);
  // One group per scene, in ascending scene order.
  std::vector<SceneGroup> sceneGroups() const;
  std::uint64_t sampleCount() const { return sampleCount_; }
  std::uint64_t writtenFrameCount() const { return writtenFrames_; }
  std::uint64_t stagedJpegBytes() const { return framesSize_; }
  void flush();
  // Throws std::runtime_error when less than 1 GiB is available in the directory.
  void requireFreeTemporarySpace() const;

 private:
  struct SceneChain {
    std::uint64_t first = kEnd;
    std::uint64_t last = kEnd;
    std::uint64_t count = 0;
  };

  struct Record {
    Camera camera;
    std::uint64_t jpeg_offset = 0;
    std::uint64_t jpeg_size = 0;
    std::uint64_t next = kEnd;
    std::int32_t scene = 0;
  };

  VideoFrameSpool(const std::filesystem::path& directory, const VideoEncodeSettings& settings, VideoStagingMode mode);

  void createFiles();
  void openExistingFiles();
  Record readRecord(std::uint64_t n);
  void writeRecord(std::uint64_t n, const Record& record);
  std::uint64_t frameCapacity() const;

  std::map<std::int32_t, SceneChain> chains_;
  VideoEncodeSettings settings_;
  std::filesystem::path directory_;
  std::fstream journal_;
  std::fstream frames_;
  std::vector<std::uint8_t> jpeg_;
  std::uint64_t sampleCount_ = 0;
  std::uint64_t writtenFrames_ = 0;
  std::uint64_t framesSize_ = 0;
  VideoStagingMode mode_ = VideoStagingMode::CreateNew;
};

}  // namespace halvestra::io
