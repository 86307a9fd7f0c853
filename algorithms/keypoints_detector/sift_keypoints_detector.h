#pragma once

// The SIFT detector front end: one grayscale image in, keypoints with half-precision descriptors out,
// on one GPU back end chosen once by the execution API. An image of at most 3072 x 3072 pixels goes to
// the back end whole; a larger one is cut into overlapping tiles of at most 3072 x 3072 pixels with
// 256-pixel overlaps. Every keypoint in an overlap is kept by exactly one tile (the seam lies in the
// middle of the overlap), the survivors are merged in tile order, and when more remain than the
// image's density limit allows, the spatially balanced selection cuts them down, keypoints on
// people-priority pixels first. The back end never sees more than one tile, so its workspace is
// bounded by the tile size.
//
//   SiftKeypointsDetector detector(config, base::gpu::GpuExecutionApi::Vulkan);
//   detector.preallocate(max_width, max_height);
//   SiftDetectionResult features = detector.detect(gray, ignored_mask, people_mask);   // masks may be null
//
// The Vulkan back end runs on the calling thread's Vulkan context, the CUDA back end on the calling
// thread's current CUDA device; without a usable CUDA device its preallocation fails with the CUDA
// runtime's error text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "algorithms/keypoints_detector/sift_detection_region.h"
#include "algorithms/keypoints_detector/sift_features.h"
#include "base/gpu/gpu_execution_api.h"
#include "base/image/image.h"

namespace halvestra::algorithms {

// Largest tile side in pixels.
inline constexpr std::size_t kSiftImageTileSize = 3072;
// Overlap of neighbouring tiles in pixels; the ownership seam lies in its middle.
inline constexpr std::size_t kSiftImageTileOverlap = 256;

struct SiftImageTileSpan {
  // First pixel of the span.
  std::size_t offset = 0;
  // Pixels of the span.
  std::size_t extent = 0;

  friend bool operator==(const SiftImageTileSpan&, const SiftImageTileSpan&) = default;
};

struct SiftImageTilePlan {
  // One span per tile column.
  std::vector<SiftImageTileSpan> horizontal;
  // One span per tile row.
  std::vector<SiftImageTileSpan> vertical;
};

// What the front end needs of a back end: configure, size the workspace, detect one tile. detect
// returns equally many keypoints and descriptors, at most the tile's own keypoint limit, inside the
// tile, with the region's ignored pixels already dropped.
class SiftDetectorBackend {
 public:
  virtual ~SiftDetectorBackend() = default;
  virtual void configure(const SiftKeypointsDetectorConfig& config) = 0;
  virtual void preallocate(std::size_t max_width, std::size_t max_height) = 0;
  virtual SiftDetectionResult detect(const base::image::Image& image, SiftDetectionRegion region) = 0;
};

class SiftKeypointsDetector {
 public:
  SiftKeypointsDetector(const SiftKeypointsDetectorConfig& config, base::gpu::GpuExecutionApi api);
  // A detector over a given back end (a seam for tests of the tiling).
  SiftKeypointsDetector(const SiftKeypointsDetectorConfig& config, base::gpu::GpuExecutionApi api,
                        std::unique_ptr<SiftDetectorBackend> backend);
  SiftKeypointsDetector(const SiftKeypointsDetector&) = delete;
  SiftKeypointsDetector& operator=(const SiftKeypointsDetector&) = delete;
  ~SiftKeypointsDetector();

  // Sizes the back end for images of at most max_width x max_height (tiles of at most 3072 x 3072).
  void preallocate(std::size_t max_width, std::size_t max_height);
  // The keypoints and descriptors of the whole image, in whole-image coordinates. The ignored mask
  // (0 keep, 255 drop) is passed to the back end; the priority mask must be Gray8 of the image's size.
  SiftDetectionResult detect(const base::image::Image& image, const base::image::Image* ignored_mask,
                             const base::image::Image* priority_membership_mask);
  // Counters of the latest detect call.
  const SiftDetectionStats& lastDetectionStats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The back end for an execution API: the Vulkan or the CUDA SIFT pipeline; any other value fails.
std::unique_ptr<SiftDetectorBackend> createBackend(base::gpu::GpuExecutionApi api);

// The spans of one image axis: one span up to 3072 pixels, otherwise the fewest tiles of at most 3072
// pixels that overlap by 256, with equal extents (the first ones one pixel longer when needed).
std::vector<SiftImageTileSpan> planTileAxis(std::size_t image_extent);

// Copies the tile rectangle of the image into tile (reallocated to the tile's size and format).
void copyImageTile(const base::image::Image& image, const SiftImageTileSpan& horizontal,
                   const SiftImageTileSpan& vertical, base::image::Image& tile);

// Whether tile (column, row) owns a tile-local position: inner tile borders are 128 pixels (half the
// overlap) inside the tile, image borders are owned up to the edge.
bool siftImageTileOwnsLocalCoordinate(const SiftImageTilePlan& plan, std::size_t tile_column, std::size_t tile_row,
                                      float local_x, float local_y);

}  // namespace halvestra::algorithms
