#pragma once

// Recorded videos: top-down RGBA frames encoded with libx264 into an MP4 file created exclusively at
// the given path, progressive, square pixels, frame k at k / fps seconds, at the average bitrate of
// averageBitrate.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>

#include "io/video_io.h"

namespace halvestra::io {

struct VideoEncodeSettings {
  std::uint32_t width = 1920;  // frame width in pixels, 2 to 8192, even
  std::uint32_t height = 1080; // frame height in pixels, 2 to 8192, even
  std::uint32_t fps = 30;      // frames per second, 1 to 120

  // Throws std::invalid_argument unless every range holds.
  void validate() const;
  // Validates, then width x height x 4: the byte size of one RGBA frame.
  std::uint64_t frameByteCount() const;
};

// min(width x height x fps / 4, 100,000,000) bit/s, and at least 1,000 bit/s: the encoder counts whole
// kbit/s and does not open at 0.
std::uint64_t averageBitrate(const VideoEncodeSettings& settings);

// Throws when a construction step fails (then nothing is left open and no file is left behind); an
// existing destination of any kind is refused before anything is created.
std::unique_ptr<VideoWriter> createH264Mp4Writer(const std::filesystem::path& path, const VideoEncodeSettings& settings,
                                                 std::stop_token stop);

}  // namespace halvestra::io
