// libFuzzer target: probing and decoding a video held in memory (an anonymous memory file opened
// through its /proc path). A probe that succeeds is followed by a decode of the first few frames of
// every stream at a reduced size.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "io/video_io.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The back end sets FFmpeg's log level on first use; the decoders' complaints about damaged input
  // are only noise here.
  (void)halvestra::io::detail::systemVideoBackendAvailable();
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvestra::io;
  const int fd = ::memfd_create("halvestra_fuzz_video", MFD_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
    const std::filesystem::path path = "/proc/self/fd/" + std::to_string(fd);
    try {
      const VideoInfo info = probeSystemVideo(path);
      for (std::size_t stream = 0; stream < info.video_streams.size() && stream < 4U; ++stream) {
        try {
          int frames = 0;
          (void)decodeSystemVideoFrames(
              path, static_cast<std::int32_t>(stream), 4, halvestra::base::image::PixelFormat::Gray8, 0.0,
              [&frames](DecodedVideoFrame&&) { return ++frames < 3; }, {});
        } catch (const std::exception&) {
        }
      }
    } catch (const std::exception&) {
    }
  }
  ::close(fd);
  return 0;
}
