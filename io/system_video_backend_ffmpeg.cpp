#include "io/system_video_backend_ffmpeg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/core/rassert.h"
#include "base/time/elapsed_seconds.h"
#include "io/ffmpeg_handles.h"
#include "io/video_frame_converter.h"
#include "io/video_io.h"
#include "project/project_format/xml_text.h"

namespace halvestra::io {

namespace {

using Clock = std::chrono::steady_clock;
using base::image::Image;
using base::image::PixelFormat;

constexpr const char* kBackendName = "system_ffmpeg";

struct FormatContextCloser {
  void operator()(AVFormatContext* context) const noexcept { avformat_close_input(&context); }
};
using FormatContextHandle = std::unique_ptr<AVFormatContext, FormatContextCloser>;

struct DictionaryFreer {
  AVDictionary** dictionary;
  ~DictionaryFreer() { av_dict_free(dictionary); }
};

struct NativeVideoStream {
  unsigned index = 0;
  AVStream* stream = nullptr;
};

void ensureFfmpegInitialized() {
  static std::once_flag once;
  // Decoder chatter below errors is not useful in the program's log.
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

FormatContextHandle openContainer(const std::filesystem::path& path, const AVInputFormat* format, int& result) {
  AVFormatContext* raw = nullptr;
  AVDictionary* options = nullptr;
  DictionaryFreer freeOptions{&options};
  av_dict_set(&options, "export_xmp", "1", 0);
  result = avformat_open_input(&raw, path.c_str(), format, &options);
  if (result < 0) {
    return nullptr;  // avformat_open_input has freed the context
  }
  FormatContextHandle context(raw);
  result = avformat_find_stream_info(context.get(), nullptr);
  if (result < 0) {
    return nullptr;
  }
  return context;
}

// Opens by content; 360-degree camera files that the probe does not recognise are retried as MP4.
FormatContextHandle openReader(const std::filesystem::path& path) {
  ensureFfmpegInitialized();
  int result = 0;
  FormatContextHandle context = openContainer(path, nullptr, result);
  if (!context) {
    const std::string extension = path.extension().string();
    if (extension == ".insv" || extension == ".INSV" || extension == ".360") {
      if (const AVInputFormat* mp4 = av_find_input_format("mp4"); mp4 != nullptr) {
        context = openContainer(path, mp4, result);
      }
    }
  }
  if (!context) {
    throw std::runtime_error("FFmpeg could not open the container: " + describeAverror(result));
  }
  return context;
}

std::vector<NativeVideoStream> listNativeVideoStreams(const AVFormatContext& context) {
  std::vector<NativeVideoStream> streams;
  for (unsigned i = 0; i < context.nb_streams; ++i) {
    AVStream* stream = context.streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      streams.push_back({i, stream});
    }
  }
  return streams;
}

std::string dictionaryValue(const AVDictionary* dictionary, const char* key) {
  const AVDictionaryEntry* entry = av_dict_get(dictionary, key, nullptr, 0);
  return entry != nullptr && entry->value != nullptr ? std::string(entry->value) : std::string();
}

std::string readStreamName(const AVStream& stream) { return dictionaryValue(stream.metadata, "title"); }

bool positiveFinite(const std::optional<double>& value) { return value && std::isfinite(*value) && *value > 0.0; }

// Fills the fields still absent from the first of the keys found in one dictionary.
void readMetadataKeys(const AVDictionary* dictionary, VideoFileMetadata& metadata) {
  const auto firstText = [dictionary](std::initializer_list<const char*> keys) -> std::optional<std::string> {
    for (const char* key : keys) {
      if (std::string value = dictionaryValue(dictionary, key); !value.empty()) {
        return value;
      }
    }
    return std::nullopt;
  };
  const auto firstNumber = [&firstText](std::initializer_list<const char*> keys) -> std::optional<double> {
    for (const char* key : keys) {
      if (const std::optional<std::string> text = firstText({key})) {
        if (const std::optional<double> value = parseStrictMetadataNumber(*text); positiveFinite(value)) {
          return value;
        }
      }
    }
    return std::nullopt;
  };
  if (!metadata.camera_make) {
    metadata.camera_make = firstText({"com.apple.quicktime.make", "make"});
  }
  if (!metadata.camera_model) {
    metadata.camera_model = firstText({"com.apple.quicktime.model", "model"});
  }
  if (!metadata.focal_length_mm) {
    metadata.focal_length_mm = firstNumber({"com.apple.quicktime.camera.focal_length", "focal_length", "FocalLength"});
  }
  if (!metadata.focal_length_35mm_equivalent) {
    metadata.focal_length_35mm_equivalent =
        firstNumber({"com.apple.quicktime.camera.focal_length.35mm_equivalent", "focal_length_35mm_equivalent",
                     "FocalLengthIn35mmFilm"});
  }
}

void mergeMissing(VideoFileMetadata& metadata, const VideoFileMetadata& more) {
  if (!metadata.camera_make) {
    metadata.camera_make = more.camera_make;
  }
  if (!metadata.camera_model) {
    metadata.camera_model = more.camera_model;
  }
  if (!metadata.focal_length_mm) {
    metadata.focal_length_mm = more.focal_length_mm;
  }
  if (!metadata.focal_length_35mm_equivalent) {
    metadata.focal_length_35mm_equivalent = more.focal_length_35mm_equivalent;
  }
}

// The container's keys first, then the video streams' keys, then XMP; the first value found wins.
VideoFileMetadata readVideoFileMetadata(const AVFormatContext& context, const std::vector<NativeVideoStream>& streams) {
  VideoFileMetadata metadata;
  readMetadataKeys(context.metadata, metadata);
  for (const NativeVideoStream& native : streams) {
    readMetadataKeys(native.stream->metadata, metadata);
  }
  if (const std::string xmp = dictionaryValue(context.metadata, "xmp"); !xmp.empty()) {
    mergeMissing(metadata, parseXmpCameraMetadata(xmp));
  }
  for (const NativeVideoStream& native : streams) {
    if (const std::string xmp = dictionaryValue(native.stream->metadata, "xmp"); !xmp.empty()) {
      mergeMissing(metadata, parseXmpCameraMetadata(xmp));
    }
  }
  return metadata;
}

double positiveRate(AVRational rate) {
  return rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
}

VideoInfo probeOpenContainer(const std::filesystem::path& path, const AVFormatContext& context,
                             const std::vector<NativeVideoStream>& streams) {
  VideoInfo result;
  result.backend = detail::systemVideoBackendName();
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  result.file_size_bytes = error ? 0U : static_cast<std::uint64_t>(size);
  if (context.duration != AV_NOPTS_VALUE && context.duration > 0) {
    result.duration_seconds = static_cast<double>(context.duration) / AV_TIME_BASE;
  }
  const VideoFileMetadata metadata = readVideoFileMetadata(context, streams);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const AVStream& stream = *streams[i].stream;
    VideoStreamInfo info;
    info.stream_index = static_cast<std::int32_t>(i);
    info.backend_stream_id = ffmpegStreamId(static_cast<int>(streams[i].index));
    info.name = readStreamName(stream);
    info.codec = avcodec_get_name(stream.codecpar->codec_id);
    info.width = stream.codecpar->width > 0 ? static_cast<std::uint32_t>(stream.codecpar->width) : 0U;
    info.height = stream.codecpar->height > 0 ? static_cast<std::uint32_t>(stream.codecpar->height) : 0U;
    info.time_base_numerator = stream.time_base.num;
    info.time_base_denominator = stream.time_base.den;
    info.frames_per_second = positiveRate(stream.avg_frame_rate);
    if (info.frames_per_second == 0.0) {
      info.frames_per_second = positiveRate(stream.r_frame_rate);
    }
    // The stream's own duration where the container states it, so streams of unequal length get their
    // own estimates; else the presentation duration.
    double duration = result.duration_seconds;
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0 && stream.time_base.num > 0 && stream.time_base.den > 0) {
      duration = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
    }
    if (info.frames_per_second > 0.0 && duration > 0.0) {
      info.frame_count = std::llround(info.frames_per_second * duration);
    }
    info.camera_make = metadata.camera_make;
    info.camera_model = metadata.camera_model;
    info.focal_length_mm = metadata.focal_length_mm;
    info.focal_length_35mm_equivalent = metadata.focal_length_35mm_equivalent;
    result.video_streams.push_back(std::move(info));
  }
  RASSERT(!result.video_streams.empty(), 0x25cac24f5dfc3856ULL, path.string());
  return result;
}

std::int64_t frameTimestamp(const AVFrame& frame) {
  if (frame.best_effort_timestamp != AV_NOPTS_VALUE) {
    return frame.best_effort_timestamp;
  }
  if (frame.pts != AV_NOPTS_VALUE) {
    return frame.pts;
  }
  return frame.pkt_dts;
}

// The times of frames that carry none. A stream without a start time is a raw elementary stream whose
// frames have no timestamps at all: frame k, counted from the start of the stream, lies at k frame
// durations of the stated frame rate. Such a stream cannot seek, so a decode from a later time reads
// from the start and passes over the earlier frames. In other streams a frame without a timestamp
// follows the previous frame by one frame duration.
class FrameClock {
 public:
  explicit FrameClock(const AVStream& stream) : untimed_(stream.start_time == AV_NOPTS_VALUE) {
    AVRational rate = stream.avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) {
      rate = stream.r_frame_rate;
    }
    if (rate.num > 0 && rate.den > 0 && stream.time_base.num > 0 && stream.time_base.den > 0) {
      frameTicks_ = av_rescale_q(1, av_inv_q(rate), stream.time_base);
    }
  }

  // True when the stream's frames carry no times and the decode must start at the stream's start.
  bool untimed() const { return untimed_; }
  // Ticks of one frame duration; 0 when the stream states no usable frame rate.
  std::int64_t frameTicks() const { return frameTicks_; }

  // The time of the next frame the decoder hands out.
  std::int64_t next(const AVFrame& frame) {
    std::int64_t pts = untimed_ ? AV_NOPTS_VALUE : frameTimestamp(frame);
    if (pts == AV_NOPTS_VALUE) {
      pts = previous_ == AV_NOPTS_VALUE ? 0 : previous_ + std::max<std::int64_t>(frameTicks_, 1);
    }
    previous_ = pts;
    return pts;
  }

 private:
  bool untimed_;
  std::int64_t frameTicks_ = 0;
  std::int64_t previous_ = AV_NOPTS_VALUE;
};

}  // namespace

std::string ffmpegStreamId(int streamIndex) { return "lavf-stream-index:" + std::to_string(streamIndex); }

std::string describeAverror(int code) {
  std::string text = "AVERROR=" + std::to_string(code);
  char message[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, message, sizeof(message)) == 0 && message[0] != '\0') {
    text += ' ';
    text += message;
  }
  return text;
}

std::optional<double> parseStrictMetadataNumber(std::string_view text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (text.empty()) {
    return std::nullopt;
  }
  double value = 0.0;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    std::int64_t numerator = 0;
    std::int64_t denominator = 0;
    const auto [numeratorEnd, numeratorError] = std::from_chars(begin, begin + slash, numerator);
    const auto [denominatorEnd, denominatorError] = std::from_chars(begin + slash + 1, end, denominator);
    if (numeratorError != std::errc() || numeratorEnd != begin + slash || denominatorError != std::errc() ||
        denominatorEnd != end || denominator == 0) {
      return std::nullopt;
    }
    value = static_cast<double>(numerator) / static_cast<double>(denominator);
  } else {
    const auto [valueEnd, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || valueEnd != end) {
      return std::nullopt;
    }
  }
  if (!std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

namespace {

// The value of a simple XMP property written as an attribute (name="value") or as an element
// (<name>value</name>).
std::optional<std::string> xmpProperty(std::string_view xmp, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  if (const auto start = xmp.find(open); start != std::string_view::npos) {
    const auto valueStart = start + open.size();
    const auto close = xmp.find("</" + std::string(name), valueStart);
    if (close != std::string_view::npos) {
      return format::unescapeXmlText(xmp.substr(valueStart, close - valueStart));
    }
  }
  for (std::size_t at = xmp.find(name); at != std::string_view::npos; at = xmp.find(name, at + 1)) {
    // A whole attribute name: preceded by blank space, followed by optional blanks and '='.
    if (at == 0 || (xmp[at - 1] != ' ' && xmp[at - 1] != '\t' && xmp[at - 1] != '\n' && xmp[at - 1] != '\r')) {
      continue;
    }
    std::size_t cursor = at + name.size();
    while (cursor < xmp.size() && (xmp[cursor] == ' ' || xmp[cursor] == '\t' || xmp[cursor] == '\n' || xmp[cursor] == '\r')) {
      ++cursor;
    }
    if (cursor + 1 >= xmp.size() || xmp[cursor] != '=') {
      continue;
    }
    ++cursor;
    while (cursor < xmp.size() && (xmp[cursor] == ' ' || xmp[cursor] == '\t' || xmp[cursor] == '\n' || xmp[cursor] == '\r')) {
      ++cursor;
    }
    if (cursor >= xmp.size() || (xmp[cursor] != '"' && xmp[cursor] != '\'')) {
      continue;
    }
    const auto close = xmp.find(xmp[cursor], cursor + 1);
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    return format::unescapeXmlText(xmp.substr(cursor + 1, close - cursor - 1));
  }
  return std::nullopt;
}

}  // namespace

VideoFileMetadata parseXmpCameraMetadata(std::string_view xmp) {
  VideoFileMetadata metadata;
  if (std::optional<std::string> make = xmpProperty(xmp, "tiff:Make"); make && !make->empty()) {
    metadata.camera_make = std::move(make);
  }
  if (std::optional<std::string> model = xmpProperty(xmp, "tiff:Model"); model && !model->empty()) {
    metadata.camera_model = std::move(model);
  }
  if (const std::optional<std::string> focal = xmpProperty(xmp, "exif:FocalLength")) {
    if (const std::optional<double> value = parseStrictMetadataNumber(*focal); positiveFinite(value)) {
      metadata.focal_length_mm = value;
    }
  }
  if (const std::optional<std::string> focal35 = xmpProperty(xmp, "exif:FocalLengthIn35mmFilm")) {
    if (const std::optional<double> value = parseStrictMetadataNumber(*focal35); positiveFinite(value)) {
      metadata.focal_length_35mm_equivalent = value;
    }
  }
  return metadata;
}

namespace detail {

bool systemVideoBackendAvailable() {
  try {
    ensureFfmpegInitialized();
    return av_find_input_format("mp4") != nullptr;
  } catch (...) {
    return false;
  }
}

std::string systemVideoBackendName() { return systemVideoBackendAvailable() ? kBackendName : "unavailable"; }

}  // namespace detail

VideoInfo probeSystemVideo(const std::filesystem::path& path) {
  const FormatContextHandle context = openReader(path);
  return probeOpenContainer(path, *context, listNativeVideoStreams(*context));
}

VideoDecodeStats decodeSystemVideoFrames(const std::filesystem::path& path, std::int32_t stream_index,
                                         std::uint64_t side_divisor, PixelFormat output_format, double start_seconds,
                                         const VideoFrameConsumer& consumer, const VideoCancelCheck& cancel) {
  const Clock::time_point start = Clock::now();
  RASSERT(stream_index >= 0 && side_divisor > 0U && std::isfinite(start_seconds) && start_seconds >= 0.0 && static_cast<bool>(consumer) && (output_format == base::image::PixelFormat::Gray8 || output_format == base::image::PixelFormat::Rgb8),
          0x0c8e5805848bb054ULL);
  const VideoInfo info = probeSystemVideo(path);
  RASSERT(static_cast<std::size_t>(stream_index) < info.video_streams.size(), 0x4e41cb5d8c2170c4ULL, stream_index);
  const VideoStreamInfo& probed = info.video_streams[static_cast<std::size_t>(stream_index)];
  const auto targetWidth = static_cast<std::uint32_t>((probed.width + side_divisor - 1U) / side_divisor);
  const auto targetHeight = static_cast<std::uint32_t>((probed.height + side_divisor - 1U) / side_divisor);
  const std::string& codec = probed.codec;

  const FormatContextHandle context = openReader(path);
  const std::vector<NativeVideoStream> streams = listNativeVideoStreams(*context);
  const auto selected = std::find_if(streams.begin(), streams.end(), [&](const NativeVideoStream& native) {
    return ffmpegStreamId(static_cast<int>(native.index)) == probed.backend_stream_id;
  });
  RASSERT(selected != streams.end(), 0x28a4940a407d22fcULL, probed.backend_stream_id);
  AVStream& stream = *selected->stream;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    context->streams[i]->discard = i == selected->index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }

  const AVCodec* decoder = avcodec_find_decoder(stream.codecpar->codec_id);
  const std::string noDecoder =
      "no decoder available for codec " + codec + " or the FFmpeg decoder rejected its profile/dimensions: ";
  if (decoder == nullptr) {
    throw std::runtime_error(noDecoder + describeAverror(AVERROR_DECODER_NOT_FOUND));
  }
  ffmpeg::CodecContextHandle decoding(avcodec_alloc_context3(decoder));
  RASSERT(decoding != nullptr, 0x1981156b8be68734ULL, "cannot allocate a decoder context");
  int result = avcodec_parameters_to_context(decoding.get(), stream.codecpar);
  if (result >= 0) {
    decoding->pkt_timebase = stream.time_base;
    decoding->thread_count = 0;
    result = avcodec_open2(decoding.get(), decoder, nullptr);
  }
  if (result < 0) {
    throw std::runtime_error(noDecoder + describeAverror(result));
  }

  FrameClock clock(stream);
  if (clock.untimed() && clock.frameTicks() <= 0) {
    throw std::runtime_error("FFmpeg decoder reported a stream error for codec " + codec +
                             ": the frames carry no timestamps and the stream states no frame rate");
  }
  const std::int64_t startTicks = std::llround(start_seconds / av_q2d(stream.time_base));
  if (start_seconds > 0.0 && !clock.untimed()) {
    result = av_seek_frame(context.get(), static_cast<int>(selected->index), startTicks, AVSEEK_FLAG_BACKWARD);
    RASSERT(result >= 0, 0x130e81b9cddcccf5ULL, describeAverror(result));
  }

  VideoDecodeStats stats;
  stats.backend = detail::systemVideoBackendName();
  stats.backend_stream_id = probed.backend_stream_id;

  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FrameHandle frame(av_frame_alloc());
  RASSERT(packet != nullptr && frame != nullptr, 0x71d2459017f0191aULL, "cannot allocate decoder buffers");
  VideoFrameConverter converter(targetWidth, targetHeight, output_format, codec);

  // Hands every frame the decoder has ready to the consumer; false when the decode should end.
  const auto deliverFrames = [&]() -> bool {
    while (true) {
      const int received = avcodec_receive_frame(decoding.get(), frame.get());
      if (received == AVERROR(EAGAIN)) {
        return true;
      }
      if (received == AVERROR_EOF) {
        return false;
      }
      if (received < 0) {
        throw std::runtime_error("FFmpeg decoder reported a stream error for codec " + codec + ": " +
                                 describeAverror(received));
      }
      const std::int64_t pts = clock.next(*frame);
      if (clock.untimed() && pts < startTicks) {
        av_frame_unref(frame.get());
        continue;
      }
      Image image = converter.convert(*frame);
      av_frame_unref(frame.get());
      ++stats.decoded_frames;
      DecodedVideoFrame decoded;
      decoded.stream_index = stream_index;
      decoded.source_frame_number = start_seconds == 0.0 ? stats.decoded_frames : 0U;
      decoded.pts = pts;
      decoded.time_base_numerator = stream.time_base.num;
      decoded.time_base_denominator = stream.time_base.den;
      decoded.image = std::move(image);
      if (!consumer(std::move(decoded))) {
        return false;
      }
    }
  };

  bool draining = false;
  while (true) {
    if (cancel && cancel()) {
      break;
    }
    if (draining) {
      if (!deliverFrames()) {
        break;
      }
      continue;
    }
    result = av_read_frame(context.get(), packet.get());
    if (result == AVERROR_EOF) {
      // The null packet flushes the frames the decoder still holds (reordering, frame threads).
      avcodec_send_packet(decoding.get(), nullptr);
      draining = true;
      continue;
    }
    if (result < 0) {
      throw std::runtime_error("FFmpeg decode failed for codec " + codec + ": " + describeAverror(result));
    }
    if (packet->stream_index != static_cast<int>(selected->index)) {
      av_packet_unref(packet.get());
      continue;
    }
    bool keepGoing = true;
    result = avcodec_send_packet(decoding.get(), packet.get());
    while (result == AVERROR(EAGAIN) && keepGoing) {
      keepGoing = deliverFrames();
      result = avcodec_send_packet(decoding.get(), packet.get());
    }
    av_packet_unref(packet.get());
    // A damaged packet is concealed by the decoder, as system decoders do; anything else ends the decode.
    if (result < 0 && result != AVERROR_INVALIDDATA && result != AVERROR(EAGAIN)) {
      throw std::runtime_error("FFmpeg decoder reported a stream error for codec " + codec + ": " +
                               describeAverror(result));
    }
    if (!keepGoing || !deliverFrames()) {
      break;
    }
  }
  stats.elapsed_seconds = base::time::secondsSince(start);
  return stats;
}

}  // namespace halvestra::io
