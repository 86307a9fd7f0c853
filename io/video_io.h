#pragma once

// The program's view of video files: the shared video types, the contract of the system video back
// end, and the entry points built on it (probe, three decode shapes, stream validation, failure
// classification, remedy texts and unique stream names). Timestamps are integers in each stream's own
// time base. Nothing here keeps state between calls; callbacks run on the calling thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/image/image.h"

namespace halvestra::io {

struct DecodedVideoFrame {
  std::int32_t stream_index = 0;            // ordinal of the stream, as passed to the decode call
  std::uint64_t source_frame_number = 0;    // 1-based decode ordinal when the pass started at 0, else 0
  std::int64_t pts = 0;                     // presentation time in time-base units
  std::int32_t time_base_numerator = 0;     // seconds per pts unit = numerator / denominator
  std::int32_t time_base_denominator = 0;   //
  base::image::Image image;                 // scaled by the side divisor, in the requested format
};

struct VideoStreamInfo {
  std::int32_t stream_index = 0;                              // ordinal among the video streams, from 0
  std::string backend_stream_id;                              // back end's identity, unique within the file
  std::string name;                                           // stream name stored in the container (UTF-8)
  std::string codec;                                          // "h264", "hevc", "mjpeg" or the back end's text
  std::uint32_t width = 0;                                    // frame width in pixels
  std::uint32_t height = 0;                                   // frame height in pixels
  std::int32_t time_base_numerator = 0;                       // time base of the decoded frames
  std::int32_t time_base_denominator = 0;                     //
  double frames_per_second = 0.0;                             // nominal rate; 0 when none is stated
  std::int64_t frame_count = 0;                               // round(fps x duration) when both > 0, else 0
  std::optional<std::string> camera_make;                     // from the file's metadata, when non-empty
  std::optional<std::string> camera_model;                    // from the file's metadata, when non-empty
  std::optional<double> focal_length_mm;                      // when finite and > 0
  std::optional<double> focal_length_35mm_equivalent;         // when finite and > 0
};

struct VideoInfo {
  double duration_seconds = 0.0;                // presentation duration; 0 when none is stated
  std::uint64_t file_size_bytes = 0;            // 0 when it cannot be read
  std::string backend;                          // back end that probed the file
  std::vector<VideoStreamInfo> video_streams;   // element i has stream_index i
};

struct VideoDecodeStats {
  std::string backend;              // back-end name
  std::string backend_stream_id;    // the decoded stream's identity
  std::uint64_t decoded_frames = 0; // frames decoded and converted
  std::uint64_t emitted_frames = 0; // frames handed to the callback
  double elapsed_seconds = 0.0;     // wall-clock seconds of the call
  double callback_seconds = 0.0;    // wall-clock seconds inside the callback
};

enum class VideoDecodeFailureKind : std::int32_t {
  None = 0,
  BackendUnavailable = 1,
  DecoderUnavailable = 2,
  DecodeFailed = 3,
};

struct VideoCapabilityReport {
  bool all_streams_decodable = false;                          // every stream produced a frame
  std::string backend;                                         // back-end name used for the check
  std::uint64_t validated_streams = 0;                         // streams that produced a frame
  VideoDecodeFailureKind failure = VideoDecodeFailureKind::None;  // kind of the first failure
  std::int32_t failed_stream_index = -1;                       // stream_index of the failing stream
  std::string failed_codec;                                    // codec of the failing stream
  std::string detail;                                          // failure text
  std::string guidance;                                        // remedy text for the user
};

// The video encoder of the recording. Created by a factory, used from one thread; destroying a writer
// that was not finalized abandons its output unfinished.
class VideoWriter {
 public:
  virtual ~VideoWriter() = default;
  // frame_index must equal the number of frames appended so far; rgba holds width x height x 4 bytes,
  // rows top to bottom, red, green, blue, alpha (alpha ignored).
  virtual void appendFrame(std::uint64_t frame_index, std::span<const std::uint8_t> rgba) = 0;
  // Completes the file; the writer is closed afterwards.
  virtual void finalize() = 0;
  // Names the encoder.
  virtual std::string description() const = 0;
};

using VideoFrameCallback = std::function<void(DecodedVideoFrame&&)>;
// Returns true to continue.
using VideoFrameConsumer = std::function<bool(DecodedVideoFrame&&)>;
// Returns true to stop; may be empty.
using VideoCancelCheck = std::function<bool()>;

// ---- The system video back end (implemented per platform) ----

namespace detail {
// True when the platform decoding stack can be used on the calling thread; never throws.
bool systemVideoBackendAvailable();
// The back end's name when available, else "unavailable".
std::string systemVideoBackendName();
}  // namespace detail

// Every field of VideoInfo; a file without a video stream is a failure.
VideoInfo probeSystemVideo(const std::filesystem::path& path);
// Decodes one stream in presentation order from start_seconds (seeking when > 0) and hands every frame,
// ceil(width / side_divisor) x ceil(height / side_divisor) in output_format (Gray8 or Rgb8), to consumer.
// Failures throw std::runtime_error naming the codec.
VideoDecodeStats decodeSystemVideoFrames(const std::filesystem::path& path, std::int32_t stream_index,
                                         std::uint64_t side_divisor, base::image::PixelFormat output_format,
                                         double start_seconds, const VideoFrameConsumer& consumer,
                                         const VideoCancelCheck& cancel);

// ---- Entry points ----

VideoInfo probeVideo(const std::filesystem::path& path);
// Full-size frames at exactly the given, strictly increasing presentation times.
VideoDecodeStats decodeVideoFramesAtPts(const std::filesystem::path& path, std::int32_t stream_index,
                                        const std::vector<std::int64_t>& ordered_pts,
                                        base::image::PixelFormat output_format, const VideoFrameCallback& callback,
                                        const VideoCancelCheck& cancel);
// Frames sampled on the grid 0, 1/fps, 2/fps ... seconds, scaled by the side divisor.
VideoDecodeStats decodeVideoFramesAtRate(const std::filesystem::path& path, std::int32_t stream_index,
                                         double frames_per_second, std::uint64_t side_divisor,
                                         base::image::PixelFormat output_format, const VideoFrameCallback& callback,
                                         const VideoCancelCheck& cancel);
// Every frame from start_seconds, Rgb8, scaled by the side divisor.
VideoDecodeStats decodeVideoFramesForPlayback(const std::filesystem::path& path, std::int32_t stream_index,
                                              double start_seconds, std::uint64_t side_divisor,
                                              const VideoFrameCallback& callback, const VideoCancelCheck& cancel);
// A trial decode of every stream, turned into a report with the user guidance.
VideoCapabilityReport validateVideoStreams(const std::filesystem::path& path, const VideoInfo& info);
VideoDecodeFailureKind classifyVideoDecodeFailure(std::string_view message);
std::string describeVideoDecoderRemedy(const std::string& codec);
bool systemVideoBackendAvailable();
std::string systemVideoBackendName();
// Cleaned, non-empty display names, unique regardless of ASCII case, in the same order.
std::vector<std::string> makeUniqueVideoStreamNames(const std::vector<std::string>& names);

}  // namespace halvestra::io
