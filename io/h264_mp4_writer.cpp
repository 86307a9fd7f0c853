#include "io/h264_mp4_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "io/ffmpeg_handles.h"

namespace halvestra::io {

namespace {

constexpr std::uint64_t kMaximumBitrate = 100000000;
// libx264 takes its rate in whole kbit/s (FFmpeg divides bit/s by 1000), and a rate of 0 kbit/s does not
// open; so small frames at low rates (2 x 2 at 1 fps asks for 1 bit/s) get 1 kbit/s.
constexpr std::uint64_t kMinimumBitrate = 1000;
constexpr int kOutputBufferBytes = 1 << 16;
// Spare pixels after every staged input row: more than libswscale's widest vector read past a row.
constexpr int kStagingSparePixels = 64;

// A failed step: the step text, the FFmpeg code and the closing sentence.
[[noreturn]] void throwStepFailure(const char* step, int code) {
  char message[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, message, sizeof(message));
  throw std::runtime_error(std::string(step) + " failed (FFmpeg AVERROR=" + std::to_string(code) + " " + message +
                           "). Verify the FFmpeg media libraries and libx264 H.264 encoder support.");
}

void check(int result, const char* step) {
  if (result < 0) {
    throwStepFailure(step, result);
  }
}

template <class T>
T* checkNotNull(T* pointer, const char* step, int code = AVERROR(ENOMEM)) {
  if (pointer == nullptr) {
    throwStepFailure(step, code);
  }
  return pointer;
}

struct FormatContextFreer {
  void operator()(AVFormatContext* context) const noexcept { avformat_free_context(context); }
};
struct IoContextFreer {
  void operator()(AVIOContext* context) const noexcept {
    av_freep(&context->buffer);
    avio_context_free(&context);
  }
};

// The output file, created exclusively; the muxer writes through these callbacks.
struct OutputFile {
  int fd = -1;
  ~OutputFile() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

int writeOutput(void* opaque, std::uint8_t* buffer, int size) {
  const int fd = static_cast<OutputFile*>(opaque)->fd;
  int written = 0;
  while (written < size) {
    const ssize_t result = ::write(fd, buffer + written, static_cast<std::size_t>(size - written));
    if (result < 0) {
      if (errno == EINTR) {
        continue;
      }
      return AVERROR(errno);
    }
    written += static_cast<int>(result);
  }
  return size;
}

std::int64_t seekOutput(void* opaque, std::int64_t offset, int whence) {
  const int fd = static_cast<OutputFile*>(opaque)->fd;
  if ((whence & AVSEEK_SIZE) != 0) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? static_cast<std::int64_t>(status.st_size) : AVERROR(errno);
  }
  const off_t result = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return result >= 0 ? static_cast<std::int64_t>(result) : AVERROR(errno);
}

class Writer final : public VideoWriter {
 public:
  Writer(const std::filesystem::path& path, const VideoEncodeSettings& settings, std::stop_token stop)
      : settings_(settings), stop_(std::move(stop)), path_(path) {
    settings_.validate();
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (error && error != std::errc::no_such_file_or_directory) {
      throw std::filesystem::filesystem_error("exists", path, error);
    }
    if (std::filesystem::exists(status)) {
      throw std::runtime_error("Recording destination already exists");
    }
    output_.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (output_.fd < 0) {
      throwStepFailure("H.264 MP4 writer", AVERROR(errno));
    }
    try {
      open();
    } catch (...) {
      release();
      std::filesystem::remove(path_, error);
      throw;
    }
  }

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Without finalize the file is left as it is, unfinished.
  ~Writer() override { release(); }

  void appendFrame(std::uint64_t frame_index, std::span<const std::uint8_t> rgba) override {
    if (stop_.stop_requested()) {
      throw std::runtime_error("Video encoding canceled");
    }
    if (closed_ || frame_index != frames_ || rgba.size() != settings_.frameByteCount() ||
        rgba.size() > 4294967295ULL || frame_index > 922337203684ULL) {
      throw std::invalid_argument("Invalid recording frame index/size");
    }
    check(av_frame_make_writable(frame_.get()), "Frame buffer lock");
    // libswscale reads whole vectors, past the end of short rows; the caller's rows are copied into the
    // staging frame, whose rows have spare pixels, the last one included.
    const std::size_t rowBytes = static_cast<std::size_t>(settings_.width) * 4U;
    for (std::size_t y = 0; y < settings_.height; ++y) {
      std::memcpy(staging_->data[0] + y * static_cast<std::size_t>(staging_->linesize[0]), rgba.data() + y * rowBytes,
                  rowBytes);
    }
    const int rows = sws_scale(converter_.get(), staging_->data, staging_->linesize, 0,
                               static_cast<int>(settings_.height), frame_->data, frame_->linesize);
    if (rows != static_cast<int>(settings_.height)) {
      throwStepFailure("RGB32 input", AVERROR(EINVAL));
    }
    frame_->pts = static_cast<std::int64_t>(frame_index);
    encode(frame_.get());
    ++frames_;
  }

  void finalize() override {
    if (stop_.stop_requested()) {
      throw std::runtime_error("Video encoding canceled");
    }
    if (closed_ || frames_ == 0U) {
      throw std::runtime_error("Cannot finalize empty/closed video");
    }
    encode(nullptr);
    check(av_write_trailer(muxer_.get()), "MP4 finalization");
    avio_flush(io_.get());
    check(io_->error, "MP4 finalization");
    if (::fsync(output_.fd) != 0 || ::close(output_.fd) != 0) {
      output_.fd = -1;
      throwStepFailure("MP4 finalization", AVERROR(errno));
    }
    output_.fd = -1;
    closed_ = true;
    release();
  }

  std::string description() const override { return "FFmpeg libx264 H.264 in MP4"; }

 private:
  void open() {
    const AVCodec* codec = checkNotNull(avcodec_find_encoder_by_name("libx264"), "H.264 output",
                                        AVERROR_ENCODER_NOT_FOUND);
    AVFormatContext* muxer = nullptr;
    check(avformat_alloc_output_context2(&muxer, nullptr, "mp4", nullptr), "H.264 MP4 writer");
    muxer_.reset(muxer);
    auto* buffer = static_cast<std::uint8_t*>(checkNotNull(av_malloc(kOutputBufferBytes), "H.264 MP4 writer"));
    io_.reset(avio_alloc_context(buffer, kOutputBufferBytes, 1, &output_, nullptr, writeOutput, seekOutput));
    if (!io_) {
      av_free(buffer);
      throwStepFailure("H.264 MP4 writer", AVERROR(ENOMEM));
    }
    muxer_->pb = io_.get();
    muxer_->flags |= AVFMT_FLAG_CUSTOM_IO;

    encoder_.reset(checkNotNull(avcodec_alloc_context3(codec), "Output type"));
    const auto width = static_cast<int>(settings_.width);
    const auto height = static_cast<int>(settings_.height);
    const auto fps = static_cast<int>(settings_.fps);
    encoder_->width = width;
    encoder_->height = height;
    encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder_->time_base = AVRational{1, fps};
    encoder_->framerate = AVRational{fps, 1};
    encoder_->sample_aspect_ratio = AVRational{1, 1};
    encoder_->field_order = AV_FIELD_PROGRESSIVE;
    encoder_->gop_size = 2 * fps;
    encoder_->bit_rate = static_cast<std::int64_t>(averageBitrate(settings_));
    if ((muxer_->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
      encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    check(avcodec_open2(encoder_.get(), codec, nullptr), "System RGB to H.264 conversion");

    stream_ = checkNotNull(avformat_new_stream(muxer_.get(), nullptr), "Add H.264 stream");
    check(avcodec_parameters_from_context(stream_->codecpar, encoder_.get()), "Add H.264 stream");
    stream_->time_base = encoder_->time_base;
    stream_->avg_frame_rate = encoder_->framerate;
    stream_->sample_aspect_ratio = AVRational{1, 1};

    converter_.reset(checkNotNull(sws_getContext(width, height, AV_PIX_FMT_RGBA, width, height, AV_PIX_FMT_YUV420P,
                                                 SWS_BICUBIC, nullptr, nullptr, nullptr),
                                  "RGB32 input", AVERROR(EINVAL)));
    staging_.reset(checkNotNull(av_frame_alloc(), "Frame buffer"));
    staging_->format = AV_PIX_FMT_RGBA;
    staging_->width = width + kStagingSparePixels;
    staging_->height = height;
    check(av_frame_get_buffer(staging_.get(), 0), "Frame buffer");
    frame_.reset(checkNotNull(av_frame_alloc(), "Frame buffer"));
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = width;
    frame_->height = height;
    frame_->sample_aspect_ratio = AVRational{1, 1};
    check(av_frame_get_buffer(frame_.get(), 0), "Frame buffer");
    packet_.reset(checkNotNull(av_packet_alloc(), "Frame sample"));

    check(avformat_write_header(muxer_.get(), nullptr), "Begin H.264 recording");
  }

  // Sends one frame (null: end of stream) and writes every packet the encoder has ready.
  void encode(AVFrame* frame) {
    check(avcodec_send_frame(encoder_.get(), frame), "H.264 frame encode");
    while (true) {
      const int result = avcodec_receive_packet(encoder_.get(), packet_.get());
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
        return;
      }
      check(result, "H.264 frame encode");
      av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      check(av_interleaved_write_frame(muxer_.get(), packet_.get()), "H.264 frame encode");
    }
  }

  void release() noexcept {
    packet_.reset();
    frame_.reset();
    staging_.reset();
    converter_.reset();
    encoder_.reset();
    muxer_.reset();
    io_.reset();
    if (output_.fd >= 0) {
      ::close(output_.fd);
      output_.fd = -1;
    }
  }

  VideoEncodeSettings settings_;
  std::stop_token stop_;
  std::filesystem::path path_;
  OutputFile output_;
  std::unique_ptr<AVIOContext, IoContextFreer> io_;
  std::unique_ptr<AVFormatContext, FormatContextFreer> muxer_;
  ffmpeg::CodecContextHandle encoder_;
  AVStream* stream_ = nullptr;  // owned by the muxer
  ffmpeg::ScalerHandle converter_;
  ffmpeg::FrameHandle staging_;  // the caller's RGBA rows, with spare pixels after each
  ffmpeg::FrameHandle frame_;
  ffmpeg::PacketHandle packet_;
  std::uint64_t frames_ = 0;
  bool closed_ = false;
};

}  // namespace

std::uint64_t averageBitrate(const VideoEncodeSettings& settings) {
  const std::uint64_t requested = static_cast<std::uint64_t>(settings.width) * settings.height * settings.fps / 4U;
  return std::clamp(requested, kMinimumBitrate, kMaximumBitrate);
}

void VideoEncodeSettings::validate() const {
  const auto dimensionValid = [](std::uint32_t value) { return value >= 2U && value <= 8192U && value % 2U == 0U; };
  if (!dimensionValid(width) || !dimensionValid(height) || fps < 1U || fps > 120U) {
    throw std::invalid_argument("Video requires even dimensions 2..8192 and FPS 1..120");
  }
}

std::uint64_t VideoEncodeSettings::frameByteCount() const {
  validate();
  return static_cast<std::uint64_t>(width) * height * 4U;
}

std::unique_ptr<VideoWriter> createH264Mp4Writer(const std::filesystem::path& path, const VideoEncodeSettings& settings,
                                                 std::stop_token stop) {
  return std::make_unique<Writer>(path, settings, std::move(stop));
}

}  // namespace halvestra::io
