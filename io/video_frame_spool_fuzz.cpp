// libFuzzer target: reopening a recording spool from arbitrary files. The input is the journal's length
// (4 bytes, little-endian, taken modulo the input's size), the journal "camera-index.private" and then
// the frames file "frames.private.jpeg"; the spool is opened read-only for 16 x 16 frames and every
// record and frame is read.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "io/video_frame_spool.h"

namespace {

void writeFile(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvestra::io;
  if (size < 4U) {
    return 0;
  }
  static const std::filesystem::path directory = [] {
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    const std::filesystem::path made = base / ("halvestra_fuzz_spool_" + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    return made;
  }();
  const std::uint32_t declared = static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8U) |
                                 (static_cast<std::uint32_t>(data[2]) << 16U) |
                                 (static_cast<std::uint32_t>(data[3]) << 24U);
  const std::size_t rest = size - 4U;
  const std::size_t journalSize = rest == 0U ? 0U : declared % (rest + 1U);
  writeFile(directory / "camera-index.private", data + 4, journalSize);
  writeFile(directory / "frames.private.jpeg", data + 4 + journalSize, rest - journalSize);
  try {
    auto spool = VideoFrameSpool::open(directory, VideoEncodeSettings{16, 16, 2}, VideoStagingMode::ReadOnly);
    (void)spool->sceneGroups();
    for (std::uint64_t n = 0; n < std::min<std::uint64_t>(spool->sampleCount(), 64U); ++n) {
      (void)spool->camera(n);
      (void)spool->scene(n);
      (void)spool->next(n);
      try {
        (void)spool->readFrameRgba(n);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
