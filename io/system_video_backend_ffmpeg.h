#pragma once

// The system video back end on FFmpeg: libavformat reads the container (by content; ".insv" and ".360"
// files are retried as MP4), libavcodec decodes, libswscale scales and converts every frame from its own
// size and format. Stream identities are "lavf-stream-index:" and the container's stream index; every
// stream keeps its own time base. The contract itself is declared in video_io.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvestra::io {

// Camera facts of a video file, from the container's and the streams' metadata keys and from XMP.
struct VideoFileMetadata {
  std::optional<std::string> camera_make;                // present only when non-empty
  std::optional<std::string> camera_model;               // present only when non-empty
  std::optional<double> focal_length_mm;                 // present only when finite and > 0
  std::optional<double> focal_length_35mm_equivalent;    // present only when finite and > 0
};

// "lavf-stream-index:" and the container's stream index.
std::string ffmpegStreamId(int streamIndex);

// "AVERROR=" and the code, then a blank and FFmpeg's text for it when it has one.
std::string describeAverror(int code);

// A number written as a decimal ("4.5") or as a rational ("45/10"), the whole text and nothing else;
// the result must be finite.
std::optional<double> parseStrictMetadataNumber(std::string_view text);

// The camera fields of an XMP packet: tiff:Make, tiff:Model, exif:FocalLength and
// exif:FocalLengthIn35mmFilm, as attributes or as elements.
VideoFileMetadata parseXmpCameraMetadata(std::string_view xmp);

}  // namespace halvestra::io
