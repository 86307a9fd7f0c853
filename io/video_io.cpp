#include "io/video_io.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "base/core/rassert.h"
#include "base/time/elapsed_seconds.h"

namespace halvestra::io {

namespace {

using Clock = std::chrono::steady_clock;

using base::time::secondsSince;

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

bool isNameWhitespace(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

std::string cleanStreamName(const std::string& name) {
  std::string cleaned;
  bool pendingSpace = false;
  for (const char byte : name) {
    const auto c = static_cast<unsigned char>(byte);
    if (isNameWhitespace(c)) {
      pendingSpace = !cleaned.empty();
      continue;
    }
    if (c < 32U || c == 127U) {
      continue;
    }
    if (pendingSpace) {
      cleaned += ' ';
      pendingSpace = false;
    }
    cleaned += byte;
  }
  if (cleaned == "." || cleaned == "..") {
    cleaned.clear();
  }
  return cleaned;
}

// Runs the caller's callback and adds the time spent in it.
void timedCallback(const VideoFrameCallback& callback, DecodedVideoFrame&& frame, VideoDecodeStats& stats) {
  const Clock::time_point start = Clock::now();
  callback(std::move(frame));
  stats.callback_seconds += secondsSince(start);
}

}  // namespace

bool systemVideoBackendAvailable() { return detail::systemVideoBackendAvailable(); }

std::string systemVideoBackendName() { return detail::systemVideoBackendName(); }

VideoInfo probeVideo(const std::filesystem::path& path) {
  RASSERT(!path.empty(), 0xd714e83a08768e6bULL);
  RASSERT(detail::systemVideoBackendAvailable(), 0x8747147694441fcbULL);
  VideoInfo info = probeSystemVideo(path);
  RASSERT(!info.video_streams.empty(), 0xb9119189682f4befULL);
  std::vector<std::string> backendStreamIds;
  for (std::size_t ordinal = 0; ordinal < info.video_streams.size(); ++ordinal) {
    const VideoStreamInfo& stream = info.video_streams[ordinal];
    const bool focalValid =
        !stream.focal_length_mm || (std::isfinite(*stream.focal_length_mm) && *stream.focal_length_mm > 0.0);
    const bool focal35Valid = !stream.focal_length_35mm_equivalent ||
                              (std::isfinite(*stream.focal_length_35mm_equivalent) &&
                               *stream.focal_length_35mm_equivalent > 0.0);
    RASSERT(stream.stream_index == static_cast<int>(ordinal) && !stream.backend_stream_id.empty() && stream.width > 0U && stream.height > 0U && stream.time_base_numerator > 0 && stream.time_base_denominator > 0 && focalValid && focal35Valid,
            0x0e733861eb822759ULL, stream.backend_stream_id);
    RASSERT(std::find(backendStreamIds.begin(), backendStreamIds.end(), stream.backend_stream_id) == backendStreamIds.end(),
            0xe376acdac51bfe19ULL, stream.backend_stream_id);
    backendStreamIds.push_back(stream.backend_stream_id);
  }
  return info;
}

VideoDecodeStats decodeVideoFramesAtPts(const std::filesystem::path& path, std::int32_t stream_index,
                                        const std::vector<std::int64_t>& ordered_pts,
                                        base::image::PixelFormat output_format, const VideoFrameCallback& callback,
                                        const VideoCancelCheck& cancel) {
  const Clock::time_point start = Clock::now();
  RASSERT(!ordered_pts.empty() && std::is_sorted(ordered_pts.cbegin(), ordered_pts.cend()) && std::adjacent_find(ordered_pts.cbegin(), ordered_pts.cend()) == ordered_pts.cend() && static_cast<bool>(callback) && (output_format == base::image::PixelFormat::Gray8 || output_format == base::image::PixelFormat::Rgb8),
          0x71687b6115e43a93ULL);
  std::size_t requestedIndex = 0;
  double callbackSeconds = 0.0;
  VideoDecodeStats stats = decodeSystemVideoFrames(
      path, stream_index, 1, output_format, 0.0,
      [&](DecodedVideoFrame&& frame) {
        if (requestedIndex >= ordered_pts.size()) {
          return false;
        }
        if (frame.pts < ordered_pts[requestedIndex]) {
          return true;
        }
        RASSERT(frame.pts == ordered_pts.at(requestedIndex), 0xc2ca32a6cd3d92a6ULL, frame.pts);
        const Clock::time_point callbackStart = Clock::now();
        callback(std::move(frame));
        callbackSeconds += secondsSince(callbackStart);
        ++requestedIndex;
        return requestedIndex < ordered_pts.size();
      },
      cancel);
  if (!(cancel && cancel())) {
    RASSERT(requestedIndex == ordered_pts.size(), 0x59fe186c948f4a04ULL, requestedIndex, ordered_pts.size());
  }
  stats.emitted_frames = requestedIndex;
  stats.callback_seconds += callbackSeconds;
  stats.elapsed_seconds = secondsSince(start);
  return stats;
}

VideoDecodeStats decodeVideoFramesAtRate(const std::filesystem::path& path, std::int32_t stream_index,
                                         double frames_per_second, std::uint64_t side_divisor,
                                         base::image::PixelFormat output_format, const VideoFrameCallback& callback,
                                         const VideoCancelCheck& cancel) {
  const Clock::time_point start = Clock::now();
  RASSERT(std::isfinite(frames_per_second) && frames_per_second > 0.0 && side_divisor > 0U && static_cast<bool>(callback) && (output_format == base::image::PixelFormat::Gray8 || output_format == base::image::PixelFormat::Rgb8),
          0x302eeb4313431089ULL);
  const double interval = 1.0 / frames_per_second;
  double nextTarget = 0.0;
  std::int64_t lastEmittedPts = std::numeric_limits<std::int64_t>::min();
  std::uint64_t emitted = 0;
  VideoDecodeStats callbackStats;
  VideoDecodeStats stats = decodeSystemVideoFrames(
      path, stream_index, side_divisor, output_format, 0.0,
      [&](DecodedVideoFrame&& frame) {
        RASSERT(frame.time_base_numerator > 0 && frame.time_base_denominator > 0, 0xc4ab8a10074a907cULL);
        const double t = static_cast<double>(frame.pts) * frame.time_base_numerator / frame.time_base_denominator;
        const double threshold = t + 0.5 / frames_per_second;
        if (nextTarget > threshold || frame.pts == lastEmittedPts) {
          return true;
        }
        lastEmittedPts = frame.pts;
        timedCallback(callback, std::move(frame), callbackStats);
        ++emitted;
        do {
          nextTarget += interval;
        } while (nextTarget <= threshold);
        return !(cancel && cancel());
      },
      cancel);
  stats.emitted_frames = emitted;
  stats.callback_seconds += callbackStats.callback_seconds;
  stats.elapsed_seconds = secondsSince(start);
  return stats;
}

VideoDecodeStats decodeVideoFramesForPlayback(const std::filesystem::path& path, std::int32_t stream_index,
                                              double start_seconds, std::uint64_t side_divisor,
                                              const VideoFrameCallback& callback, const VideoCancelCheck& cancel) {
  RASSERT(std::isfinite(start_seconds) && start_seconds >= 0.0 && side_divisor > 0U && static_cast<bool>(callback),
          0xd4d88226fedde23dULL);
  std::uint64_t emitted = 0;
  VideoDecodeStats callbackStats;
  VideoDecodeStats stats = decodeSystemVideoFrames(
      path, stream_index, side_divisor, base::image::PixelFormat::Rgb8, start_seconds,
      [&](DecodedVideoFrame&& frame) {
        timedCallback(callback, std::move(frame), callbackStats);
        ++emitted;
        return !(cancel && cancel());
      },
      cancel);
  stats.emitted_frames = emitted;
  stats.callback_seconds += callbackStats.callback_seconds;
  return stats;
}

VideoCapabilityReport validateVideoStreams(const std::filesystem::path& path, const VideoInfo& info) {
  VideoCapabilityReport report;
  report.backend = info.backend.empty() ? systemVideoBackendName() : info.backend;
  if (!systemVideoBackendAvailable()) {
    report.failure = VideoDecodeFailureKind::BackendUnavailable;
    report.detail = "No system video backend was built.";
    report.guidance = describeVideoDecoderRemedy("");
    return report;
  }
  // Nothing to decode is not a decodable video.
  if (info.video_streams.empty()) {
    report.failure = VideoDecodeFailureKind::DecodeFailed;
    report.detail = "video has no video streams";
    report.guidance = describeVideoDecoderRemedy("");
    return report;
  }
  for (const VideoStreamInfo& stream : info.video_streams) {
    try {
      bool sawFrame = false;
      const VideoDecodeStats stats = decodeSystemVideoFrames(
          path, stream.stream_index, 1, base::image::PixelFormat::Rgb8, 0.0,
          [&](DecodedVideoFrame&& frame) {
            sawFrame = frame.image.byteSize() > 0U;
            return false;
          },
          {});
      RASSERT(stats.backend_stream_id == stream.backend_stream_id, 0x80217d9d21b5e5a0ULL);
      if (!sawFrame) {
        throw std::runtime_error("system decoder reached end of stream without an RGB frame");
      }
      ++report.validated_streams;
    } catch (const std::exception& error) {
      report.failure = classifyVideoDecodeFailure(error.what());
      report.failed_stream_index = stream.stream_index;
      report.failed_codec = stream.codec;
      report.detail = error.what();
      report.guidance = describeVideoDecoderRemedy(stream.codec);
      return report;
    } catch (...) {
      report.failure = VideoDecodeFailureKind::DecodeFailed;
      report.failed_stream_index = stream.stream_index;
      report.failed_codec = stream.codec;
      report.detail = "unknown system decoder failure";
      report.guidance = describeVideoDecoderRemedy(stream.codec);
      return report;
    }
  }
  report.all_streams_decodable = report.validated_streams == info.video_streams.size();
  return report;
}

VideoDecodeFailureKind classifyVideoDecodeFailure(std::string_view message) {
  try {
    const std::string lower = asciiLower(message);
    const auto contains = [&lower](std::string_view phrase) { return lower.find(phrase) != std::string::npos; };
    if (contains("no system video backend") || contains("system video backend was built")) {
      return VideoDecodeFailureKind::BackendUnavailable;
    }
    for (const std::string_view phrase : {"missing plug-in", "missing a plug-in", "missing plugin", "missing a plugin",
                                          "no decoder", "decoder unavailable", "class not registered"}) {
      if (contains(phrase)) {
        return VideoDecodeFailureKind::DecoderUnavailable;
      }
    }
    return VideoDecodeFailureKind::DecodeFailed;
  } catch (...) {
    return VideoDecodeFailureKind::DecodeFailed;
  }
}

std::string describeVideoDecoderRemedy(const std::string& codec) {
  const std::string lower = asciiLower(codec.empty() ? std::string("unknown") : codec);
  if (lower.find("hevc") != std::string::npos || lower.find("h.265") != std::string::npos ||
      lower.find("h265") != std::string::npos) {
    return "Install or update the system's FFmpeg libraries with HEVC decoding (libavcodec), then restart "
           "Halvestra. If they are already installed, this stream profile or raster may exceed the decoder or "
           "GPU capacity.";
  }
  return "Install current FFmpeg media libraries (libavcodec, libavformat, libswscale) and GPU drivers, then "
         "restart Halvestra. H.264 support is normally supplied by the system's FFmpeg libraries.";
}

std::vector<std::string> makeUniqueVideoStreamNames(const std::vector<std::string>& names) {
  std::vector<std::string> result;
  std::vector<std::string> taken;
  result.reserve(names.size());
  for (std::size_t ordinal = 0; ordinal < names.size(); ++ordinal) {
    std::string base = cleanStreamName(names[ordinal]);
    if (base.empty()) {
      base = "stream" + std::to_string(ordinal);
    }
    std::string candidate = base;
    for (std::uint64_t suffix = 2; std::find(taken.begin(), taken.end(), asciiLower(candidate)) != taken.end();
         ++suffix) {
      candidate = base + " (" + std::to_string(suffix) + ")";
    }
    taken.push_back(asciiLower(candidate));
    result.push_back(std::move(candidate));
  }
  return result;
}

}  // namespace halvestra::io
