#pragma once

// How alignment exchange files (COLMAP, Bundler, Agisoft camera XML) name the project's images: an
// import ties every name of the file to exactly one catalog image, an export names every image by the
// shortest common number of trailing source-path elements that keeps all names apart. Names are
// compared as exact bytes after normalisation (backslashes to "/", leading "./" removed, runs of "/"
// collapsed); nothing is case-folded.
//
//   const auto indexes = matchExchangedImageNames(model.imageNames, images, "Bundler", false);
//   const auto names = uniqueSourcePathSuffixNames(alignedImages);

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvestra::gui {

// What the name rules read of one catalog image (all UTF-8).
struct ExchangeImageRecord {
  std::string displayName;
  std::string originalPath;         // the file it was imported from; a video frame's is its video's
  std::string projectRelativePath;
  bool videoFrame = false;          // the image's kind is "video-frame"
};

// Backslashes to "/", leading "./" removed while at least two characters remain, runs of "/"
// collapsed to one. Nothing else changes.
std::string normalizeExchangedImageName(std::string_view name);

// The normalised name's part after its last "/", or all of it.
std::string lastExchangedNameElement(std::string_view name);

// The normalised name without the extension of its last element: from the element's last "." that is
// not its first character (an element "." or ".." has none); a part of the element from its first ":"
// on is set aside first, and a leading drive prefix ("C:") is not part of the element.
std::string removeExchangedNameExtension(std::string_view normalizedName);

// The catalog image index (a position in `images`) of every name, in order. A name resolves by its
// full normalised text against each image's display name, original path (not for video frames) and
// project-relative path; then, holding a "/", as a path suffix on element boundaries; else by base
// name; then, with `allowExtensionlessNames`, against the candidates without their extensions.
// Throws std::runtime_error: `formatLabel` + " image '" + name + "' does not match current project
// media" when nothing matches, or + " image name '" + name + "' is ambiguous in current project media"
// when several images match or an earlier name already took the image.
std::vector<std::uint64_t> matchExchangedImageNames(std::span<const std::string> names,
                                                    std::span<const ExchangeImageRecord> images,
                                                    std::string_view formatLabel, bool allowExtensionlessNames);

// The value as a 32-bit float; std::runtime_error(label + " exceeds finite Alignment float range") when
// it is not finite or beyond the largest finite float.
float toFiniteAlignmentFloat(double value, std::string_view label);

// One name per image, in order: the last k elements of each image's source path (its original path,
// unless it is a video frame; else its project-relative path; else its display name) joined by "/",
// with the smallest k, the same for all, that makes every name unique. Throws std::runtime_error
// "aligned project images do not have unique source path suffixes" when two images share a whole path.
std::vector<std::string> uniqueSourcePathSuffixNames(std::span<const ExchangeImageRecord> images);

}  // namespace halvestra::gui
