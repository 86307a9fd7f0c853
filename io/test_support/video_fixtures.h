#pragma once

// Small test videos made with the ffmpeg command line into a test's temporary directory, on demand.

#include <filesystem>
#include <string>

namespace halvestra::io::test_support {

class VideoFixtures {
 public:
  explicit VideoFixtures(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // Audio stream 0, then two H.264 video streams (with B-frames) of 320x240 at 30 fps, 4 s each.
  std::filesystem::path twoStreams();
  // Two H.264 video streams at 30 fps: 2 s of 160x120 and 1 s of 96x64.
  std::filesystem::path unequalStreams();
  // One second of 160x120 HEVC at 30 fps.
  std::filesystem::path hevc();
  // One second of 160x120 motion JPEG at 30 fps.
  std::filesystem::path mjpeg();
  // One second of 160x120 H.264 at 30 fps (with B-frames) as a raw elementary stream: no container, so
  // no frame carries a timestamp.
  std::filesystem::path rawH264();
  // Camera make, model and 35 mm focal length in the container's metadata keys.
  std::filesystem::path containerCameraKeys();
  // Camera make, model and focal length in the video stream's metadata keys (Matroska); names the
  // first of its two streams "  Front\tCam ".
  std::filesystem::path streamCameraKeys();
  // Camera facts only in an XMP packet.
  std::filesystem::path xmpCamera(const std::string& xmpPacket);
  // One H.264 stream whose frames shrink from 640x480 to 320x240 after one second.
  std::filesystem::path shrinkingFrames();
  // A copy of source with the given name.
  std::filesystem::path copyAs(const std::filesystem::path& source, const std::string& name);
  // The first half of source's bytes.
  std::filesystem::path truncatedCopy(const std::filesystem::path& source, const std::string& name);

  // Runs ffmpeg with the arguments and the output file name; fails the calling test when it fails.
  std::filesystem::path ffmpeg(const std::string& arguments, const std::string& name);

 private:
  std::filesystem::path directory_;
};

}  // namespace halvestra::io::test_support
