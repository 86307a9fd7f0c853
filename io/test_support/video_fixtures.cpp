#include "io/test_support/video_fixtures.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "base/testing/command.h"

namespace halvestra::io::test_support {

using halvestra::testing::CommandResult;
using halvestra::testing::runCommand;
using halvestra::testing::shellQuote;

namespace {

constexpr const char* kXmpUuid = "\xBE\x7A\xCF\xCB\x97\xA9\x42\xE8\x9C\x71\x99\x94\x91\xE3\xAF\xAC";

std::vector<char> readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::filesystem::path& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write test file " + path.string());
  }
}

}  // namespace

std::filesystem::path VideoFixtures::ffmpeg(const std::string& arguments, const std::string& name) {
  const std::filesystem::path path = directory_ / name;
  if (std::filesystem::exists(path)) {
    return path;
  }
  const CommandResult result = runCommand("ffmpeg -hide_banner -nostdin -loglevel error -y " + arguments + " " +
                                          shellQuote(path.string()) + " 2>&1");
  if (result.status != 0) {
    throw std::runtime_error("ffmpeg failed to make " + name + ": " + result.output);
  }
  return path;
}

std::filesystem::path VideoFixtures::twoStreams() {
  return ffmpeg(
      "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=4 "
      "-f lavfi -i testsrc=size=320x240:rate=30:duration=4 -f lavfi -i testsrc2=size=320x240:rate=30:duration=4 "
      "-map 0:a -map 1:v -map 2:v -c:a aac -b:a 16k -c:v libx264 -preset superfast -bf 2 -g 30 -pix_fmt yuv420p",
      "two_streams.mp4");
}

std::filesystem::path VideoFixtures::unequalStreams() {
  return ffmpeg(
      "-f lavfi -i testsrc=size=160x120:rate=30:duration=2 -f lavfi -i testsrc2=size=96x64:rate=30:duration=1 "
      "-map 0:v -map 1:v -c:v libx264 -preset superfast -bf 2 -pix_fmt yuv420p",
      "unequal.mp4");
}

std::filesystem::path VideoFixtures::hevc() {
  return ffmpeg(
      "-f lavfi -i testsrc=size=160x120:rate=30:duration=1 -c:v libx265 -x265-params log-level=error "
      "-pix_fmt yuv420p -tag:v hvc1",
      "hevc.mp4");
}

std::filesystem::path VideoFixtures::mjpeg() {
  return ffmpeg("-f lavfi -i testsrc=size=160x120:rate=30:duration=1 -c:v mjpeg -q:v 3", "mjpeg.mp4");
}

std::filesystem::path VideoFixtures::rawH264() {
  return ffmpeg(
      "-f lavfi -i testsrc=size=160x120:rate=30:duration=1 -c:v libx264 -preset superfast -bf 2 -pix_fmt yuv420p "
      "-f h264",
      "raw.h264");
}

std::filesystem::path VideoFixtures::containerCameraKeys() {
  return ffmpeg(
      "-f lavfi -i testsrc=size=96x64:rate=30:duration=0.2 -c:v libx264 -preset superfast -pix_fmt yuv420p "
      "-movflags use_metadata_tags -metadata com.apple.quicktime.make=Acme "
      "-metadata 'com.apple.quicktime.model=Cam 1' "
      "-metadata com.apple.quicktime.camera.focal_length.35mm_equivalent=26 "
      "-metadata focal_length=4.5mm",
      "container_keys.mp4");
}

std::filesystem::path VideoFixtures::streamCameraKeys() {
  return ffmpeg(
      "-f lavfi -i testsrc=size=96x64:rate=30:duration=0.2 -f lavfi -i testsrc2=size=96x64:rate=30:duration=0.2 "
      "-map 0:v -map 1:v -c:v libx264 -preset superfast -pix_fmt yuv420p "
      "-metadata:s:v:0 'title=  Front\tCam ' -metadata:s:v:1 make=StreamMake -metadata:s:v:1 model=SM-1 "
      "-metadata:s:v:1 focal_length=45/10",
      "stream_keys.mkv");
}

std::filesystem::path VideoFixtures::xmpCamera(const std::string& xmpPacket) {
  const std::filesystem::path plain = ffmpeg(
      "-f lavfi -i testsrc=size=96x64:rate=30:duration=0.2 -c:v libx264 -preset superfast -pix_fmt yuv420p",
      "plain.mp4");
  // A top-level XMP "uuid" box after the movie box.
  std::vector<char> bytes = readAll(plain);
  const std::size_t boxSize = 8U + 16U + xmpPacket.size();
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<char>((boxSize >> shift) & 0xFFU));
  }
  bytes.insert(bytes.end(), {'u', 'u', 'i', 'd'});
  bytes.insert(bytes.end(), kXmpUuid, kXmpUuid + 16);
  bytes.insert(bytes.end(), xmpPacket.begin(), xmpPacket.end());
  const std::filesystem::path path = directory_ / "xmp.mp4";
  writeAll(path, bytes);
  return path;
}

std::filesystem::path VideoFixtures::shrinkingFrames() {
  const std::filesystem::path large = ffmpeg(
      "-f lavfi -i testsrc=size=640x480:rate=30:duration=1 -c:v libx264 -preset superfast -pix_fmt yuv420p "
      "-f mpegts",
      "large.ts");
  const std::filesystem::path small = ffmpeg(
      "-f lavfi -i testsrc=size=320x240:rate=30:duration=1 -c:v libx264 -preset superfast -pix_fmt yuv420p "
      "-output_ts_offset 1 -f mpegts",
      "small.ts");
  std::vector<char> bytes = readAll(large);
  const std::vector<char> tail = readAll(small);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  const std::filesystem::path path = directory_ / "shrinking.ts";
  writeAll(path, bytes);
  return path;
}

std::filesystem::path VideoFixtures::copyAs(const std::filesystem::path& source, const std::string& name) {
  const std::filesystem::path path = directory_ / name;
  std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
  return path;
}

std::filesystem::path VideoFixtures::truncatedCopy(const std::filesystem::path& source, const std::string& name) {
  std::vector<char> bytes = readAll(source);
  bytes.resize(bytes.size() / 2U);
  const std::filesystem::path path = directory_ / name;
  writeAll(path, bytes);
  return path;
}

}  // namespace halvestra::io::test_support
