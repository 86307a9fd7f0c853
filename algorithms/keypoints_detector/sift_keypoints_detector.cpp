#include "algorithms/keypoints_detector/sift_keypoints_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "algorithms/keypoints_detector/cuda_sift_pipeline.h"
#include "algorithms/keypoints_detector/spatial_keypoint_selection.h"
#include "algorithms/keypoints_detector/vulkan_sift_pipeline.h"
#include "base/core/rassert.h"
#include "base/image/image.h"

namespace halvestra::algorithms {

namespace {

constexpr float kOwnershipMargin = static_cast<float>(kSiftImageTileOverlap / 2U);

// Forwards the back-end operations one to one to a pipeline.
template <class Pipeline>
class SiftDetectorBackendAdapter final : public SiftDetectorBackend {
 public:
  void configure(const SiftKeypointsDetectorConfig& config) override { pipeline_.configure(config); }
  void preallocate(std::size_t max_width, std::size_t max_height) override {
    pipeline_.preallocate(max_width, max_height);
  }
  SiftDetectionResult detect(const base::image::Image& image, SiftDetectionRegion region) override {
    return pipeline_.run(image, region);
  }

 private:
  Pipeline pipeline_;
};

}  // namespace

std::unique_ptr<SiftDetectorBackend> createBackend(base::gpu::GpuExecutionApi api) {
  if (api == base::gpu::GpuExecutionApi::Vulkan) {
    return std::make_unique<SiftDetectorBackendAdapter<VulkanSiftPipeline>>();
  }
  if (api == base::gpu::GpuExecutionApi::Cuda) {
    return std::make_unique<SiftDetectorBackendAdapter<CudaSiftPipeline>>();
  }
  RASSERT(false, 0x7a0e63c2d9f514b8ULL, "SiftKeypointsDetector received an invalid GPU API",
          static_cast<std::int32_t>(api));
}

std::vector<SiftImageTileSpan> planTileAxis(std::size_t image_extent) {
  RASSERT(image_extent > 0U && kSiftImageTileOverlap < kSiftImageTileSize, 0x2d85b1f07ea64c93ULL, image_extent);
  if (image_extent <= kSiftImageTileSize) {
    return {SiftImageTileSpan{0, image_extent}};
  }
  const std::size_t step = kSiftImageTileSize - kSiftImageTileOverlap;
  const std::size_t tile_count = (image_extent - kSiftImageTileOverlap + step - 1U) / step;
  RASSERT(tile_count >= 2U && tile_count - 1U <= (std::numeric_limits<std::size_t>::max() - image_extent) / kSiftImageTileOverlap,
          0x93f1c6a05b2d7e48ULL, image_extent, tile_count);
  const std::size_t total = image_extent + (tile_count - 1U) * kSiftImageTileOverlap;
  const std::size_t base_extent = total / tile_count;
  const std::size_t remainder = total % tile_count;
  std::vector<SiftImageTileSpan> spans;
  spans.reserve(tile_count);
  std::size_t offset = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const std::size_t extent = base_extent + (tile < remainder ? 1U : 0U);
    RASSERT(extent > kSiftImageTileOverlap && extent <= kSiftImageTileSize && extent <= image_extent && offset <= image_extent - extent,
            0x5c27e9d4a08f31b6ULL, image_extent, tile, offset, extent);
    spans.push_back(SiftImageTileSpan{offset, extent});
    offset += extent - kSiftImageTileOverlap;
  }
  RASSERT(spans.size() == tile_count && !spans.empty(), 0x0e4b7d93c16a52f8ULL, spans.size(), tile_count);
  RASSERT(spans.back().offset + spans.back().extent == image_extent, 0xb6d02a5f8e3c1479ULL,
          spans.back().offset, spans.back().extent, image_extent);
  return spans;
}

void copyImageTile(const base::image::Image& image, const SiftImageTileSpan& horizontal,
                   const SiftImageTileSpan& vertical, base::image::Image& tile) {
  RASSERT(horizontal.extent > 0U && vertical.extent > 0U && horizontal.extent <= image.width() && vertical.extent <= image.height() && horizontal.offset <= image.width() - horizontal.extent && vertical.offset <= image.height() - vertical.extent,
          0x4f91a7c3e2b8065dULL, horizontal.offset, horizontal.extent, vertical.offset, vertical.extent, image.width(),
          image.height());
  tile = base::image::Image(horizontal.extent, vertical.extent, image.format());
  const std::size_t pixel_bytes = base::image::bytesPerPixel(image.format());
  const std::size_t row_bytes = horizontal.extent * pixel_bytes;
  for (std::size_t row = 0; row < vertical.extent; ++row) {
    std::memcpy(tile.data() + row * row_bytes,
                image.data() + ((vertical.offset + row) * image.width() + horizontal.offset) * pixel_bytes, row_bytes);
  }
}

bool siftImageTileOwnsLocalCoordinate(const SiftImageTilePlan& plan, std::size_t tile_column, std::size_t tile_row,
                                      float local_x, float local_y) {
  RASSERT(tile_column < plan.horizontal.size() && tile_row < plan.vertical.size() && std::isfinite(local_x) && std::isfinite(local_y),
          0x81d6f4b20c9e7a35ULL, tile_column, tile_row, local_x, local_y);
  const SiftImageTileSpan& horizontal = plan.horizontal[tile_column];
  const SiftImageTileSpan& vertical = plan.vertical[tile_row];
  RASSERT(local_x >= 0.0F && local_y >= 0.0F && local_x < static_cast<float>(horizontal.extent) && local_y < static_cast<float>(vertical.extent),
          0xe5a3097b6d2f184cULL, local_x, local_y, horizontal.extent, vertical.extent);
  const float lower_x = tile_column == 0U ? 0.0F : kOwnershipMargin;
  const float lower_y = tile_row == 0U ? 0.0F : kOwnershipMargin;
  const float upper_x = tile_column + 1U == plan.horizontal.size() ? static_cast<float>(horizontal.extent)
                                                                   : static_cast<float>(horizontal.extent) - kOwnershipMargin;
  const float upper_y = tile_row + 1U == plan.vertical.size() ? static_cast<float>(vertical.extent)
                                                              : static_cast<float>(vertical.extent) - kOwnershipMargin;
  return lower_x <= local_x && local_x < upper_x && lower_y <= local_y && local_y < upper_y;
}

struct SiftKeypointsDetector::Impl {
  SiftKeypointsDetectorConfig config;
  base::gpu::GpuExecutionApi api = base::gpu::GpuExecutionApi::Vulkan;
  std::unique_ptr<SiftDetectorBackend> backend;
  std::size_t requested_max_width = 0;
  std::size_t requested_max_height = 0;
  bool preallocated = false;
  SiftDetectionStats last_detection_stats;
};

SiftKeypointsDetector::SiftKeypointsDetector(const SiftKeypointsDetectorConfig& config, base::gpu::GpuExecutionApi api)
    : SiftKeypointsDetector(config, api, createBackend(api)) {}

SiftKeypointsDetector::SiftKeypointsDetector(const SiftKeypointsDetectorConfig& config, base::gpu::GpuExecutionApi api,
                                             std::unique_ptr<SiftDetectorBackend> backend)
    : impl_(std::make_unique<Impl>()) {
  RASSERT(backend != nullptr, 0x36c9f0a8e4d1b725ULL, "SiftKeypointsDetector needs a back end");
  impl_->config = config;
  impl_->api = api;
  impl_->backend = std::move(backend);
  impl_->backend->configure(impl_->config);
}

SiftKeypointsDetector::~SiftKeypointsDetector() = default;

void SiftKeypointsDetector::preallocate(std::size_t max_width, std::size_t max_height) {
  RASSERT(max_width > 0U && max_height > 0U, 0xa4f28d0c57b3e916ULL, max_width, max_height);
  impl_->requested_max_width = max_width;
  impl_->requested_max_height = max_height;
  impl_->backend->preallocate(std::min(max_width, kSiftImageTileSize), std::min(max_height, kSiftImageTileSize));
  impl_->preallocated = true;
}

const SiftDetectionStats& SiftKeypointsDetector::lastDetectionStats() const { return impl_->last_detection_stats; }

SiftDetectionResult SiftKeypointsDetector::detect(const base::image::Image& image,
                                                  const base::image::Image* ignored_mask,
                                                  const base::image::Image* priority_membership_mask) {
  RASSERT(impl_->preallocated && image.width() > 0U && image.height() > 0U && image.width() <= impl_->requested_max_width && image.height() <= impl_->requested_max_height,
          0x1f7c4e92a8b5d063ULL, image.width(), image.height(), impl_->requested_max_width,
          impl_->requested_max_height);
  RASSERT(!priority_membership_mask || (priority_membership_mask->format() == base::image::PixelFormat::Gray8 && priority_membership_mask->width() == image.width() && priority_membership_mask->height() == image.height()),
          0x6b3ad8e15f20c947ULL, image.width(), image.height());
  SiftImageTilePlan plan;
  plan.horizontal = planTileAxis(image.width());
  plan.vertical = planTileAxis(image.height());
  RASSERT(!plan.horizontal.empty() && !plan.vertical.empty() && plan.horizontal.size() <= std::numeric_limits<std::size_t>::max() / plan.vertical.size(),
          0xc0e94b7a3d61f258ULL, plan.horizontal.size(), plan.vertical.size());

  SiftDetectionStats& stats = impl_->last_detection_stats;
  stats = SiftDetectionStats{};
  stats.tile_count = plan.horizontal.size() * plan.vertical.size();

  if (stats.tile_count == 1U) {
    SiftDetectionResult detected =
        impl_->backend->detect(image, SiftDetectionRegion{ignored_mask, 0, 0, priority_membership_mask});
    RASSERT(detected.first.size() == detected.second.size(), 0x8e21c5f9b0d47a36ULL, detected.first.size(),
            detected.second.size());
    stats.tile_keypoints_detected = detected.first.size();
    stats.merged_keypoints_before_limit = detected.first.size();
    return detected;
  }

  const auto effective_limit =
      static_cast<std::size_t>(effectiveKeypointLimit(impl_->config, image.width(), image.height()));
  std::size_t maximum_merged_keypoints = 0;
  for (const SiftImageTileSpan& vertical : plan.vertical) {
    for (const SiftImageTileSpan& horizontal : plan.horizontal) {
      const auto tile_limit =
          static_cast<std::size_t>(effectiveKeypointLimit(impl_->config, horizontal.extent, vertical.extent));
      RASSERT(tile_limit <= std::numeric_limits<std::size_t>::max() - maximum_merged_keypoints, 0x27f8a0d3c6e1b954ULL,
              tile_limit, maximum_merged_keypoints);
      maximum_merged_keypoints += tile_limit;
    }
  }
  SiftDetectionResult merged;
  merged.first.reserve(std::min(effective_limit, maximum_merged_keypoints));
  merged.second.reserve(std::min(effective_limit, maximum_merged_keypoints));

  base::image::Image tile;
  for (std::size_t row = 0; row < plan.vertical.size(); ++row) {
    for (std::size_t column = 0; column < plan.horizontal.size(); ++column) {
      const SiftImageTileSpan& horizontal = plan.horizontal[column];
      const SiftImageTileSpan& vertical = plan.vertical[row];
      copyImageTile(image, horizontal, vertical, tile);
      SiftDetectionResult detected = impl_->backend->detect(
          tile, SiftDetectionRegion{ignored_mask, horizontal.offset, vertical.offset, priority_membership_mask});
      const auto tile_limit =
          static_cast<std::size_t>(effectiveKeypointLimit(impl_->config, horizontal.extent, vertical.extent));
      RASSERT(detected.first.size() == detected.second.size() && detected.first.size() <= tile_limit && impl_->last_detection_stats.tile_keypoints_detected <= maximum_merged_keypoints && detected.first.size() <= maximum_merged_keypoints - impl_->last_detection_stats .tile_keypoints_detected,
              0x5da6e3f1097c2b48ULL, detected.first.size(), detected.second.size(), tile_limit,
              stats.tile_keypoints_detected, maximum_merged_keypoints);
      stats.tile_keypoints_detected += detected.first.size();
      for (std::size_t i = 0; i < detected.first.size(); ++i) {
        SiftKeypoint keypoint = detected.first[i];
        if (!siftImageTileOwnsLocalCoordinate(plan, column, row, keypoint.x, keypoint.y)) {
          ++stats.overlap_keypoints_rejected;
          continue;
        }
        keypoint.x = static_cast<float>(horizontal.offset) + keypoint.x;
        keypoint.y = static_cast<float>(vertical.offset) + keypoint.y;
        RASSERT(keypoint.x >= 0.0F && keypoint.y >= 0.0F && keypoint.x < static_cast<float>(image.width()) && keypoint.y < static_cast<float>(image.height()),
                0xf3b80c6a2e95d174ULL, keypoint.x, keypoint.y, image.width(), image.height());
        merged.first.push_back(keypoint);
        merged.second.push_back(detected.second[i]);
      }
    }
  }
  RASSERT(merged.first.size() == merged.second.size() && merged.first.size() <= maximum_merged_keypoints && impl_->last_detection_stats.overlap_keypoints_rejected <= impl_->last_detection_stats.tile_keypoints_detected && merged.first.size() == impl_->last_detection_stats.tile_keypoints_detected - impl_->last_detection_stats.overlap_keypoints_rejected && image.width() <= static_cast<std::size_t>( std::numeric_limits<int>::max()) && image.height() <= static_cast<std::size_t>( std::numeric_limits<int>::max()),
          0x49e0d2b7c83f6a15ULL, merged.first.size(), merged.second.size(), maximum_merged_keypoints,
          stats.overlap_keypoints_rejected, stats.tile_keypoints_detected);
  stats.merged_keypoints_before_limit = merged.first.size();

  if (effective_limit > 0U && merged.first.size() > effective_limit) {
    RASSERT(effective_limit <= static_cast<std::size_t>( std::numeric_limits<int>::max()), 0x0c5f1e8a4d37b926ULL,
            effective_limit);
    std::vector<std::uint8_t> flags;
    if (priority_membership_mask != nullptr) {
      const SiftDetectionRegion people{nullptr, 0, 0, priority_membership_mask};
      flags.reserve(merged.first.size());
      for (const SiftKeypoint& keypoint : merged.first) {
        flags.push_back(people.prioritizes(keypoint.x, keypoint.y) ? 1U : 0U);
      }
    }
    const std::vector<std::uint64_t> selected = selectSpatiallyBalancedKeypointIndices(
        merged.first, static_cast<std::int32_t>(image.width()), static_cast<std::int32_t>(image.height()),
        static_cast<std::int32_t>(effective_limit), flags);
    RASSERT(selected.size() <= merged.first.size() && selected.size() <= effective_limit, 0xd7a42c19e06f853bULL,
            selected.size(), merged.first.size(), effective_limit);
    stats.post_merge_keypoints_rejected = merged.first.size() - selected.size();
    SiftDetectionResult limited;
    limited.first.reserve(selected.size());
    limited.second.reserve(selected.size());
    for (const std::uint64_t selected_index : selected) {
      RASSERT(selected_index < merged.first.size() && selected_index < merged.second.size(), 0x6e3b95d2f0a1c847ULL,
              selected_index, merged.first.size());
      limited.first.push_back(merged.first[selected_index]);
      limited.second.push_back(merged.second[selected_index]);
    }
    return limited;
  }
  return merged;
}

}  // namespace halvestra::algorithms
