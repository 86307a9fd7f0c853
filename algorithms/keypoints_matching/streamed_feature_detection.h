#pragma once

// Detection over an ordered image set: I/O threads pull each image's pixels and masks from the
// caller's source, the GPU worker that owns the image (a plan over the image sizes and the devices'
// weights) detects it with its own detector, filters it by its ignored mask and classifies it against
// its people mask, and the calling thread hands the features to the sink strictly in image order,
// after the optional hook, flag checks, row cap and colours. At most max_in_flight images are between
// issue and delivery, so at most that many decoded images are alive.
//
//   StreamedFeatureDetectionResult result = detectFeaturesFromSource(
//       sizes, [&](std::size_t i) { return load(i); }, [&](std::size_t i, DetectedImageFeatures f) { store(i, f); },
//       config, [](const std::string& line) { std::cout << line << '\n'; }, 5, 8);

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/keypoints_detector/sift_features.h"
#include "algorithms/keypoints_matching/feature_matching_pipeline.h"
#include "base/image/image.h"
#include "base/parallel/indexed_worker_pipeline.h"

namespace halvestra::algorithms {

struct FeatureDetectionInput {
  // The Gray8 image to detect on, exactly the announced size.
  base::image::Image gray;
  // Gray8, 0 usable, 255 ignored; same size as gray; may be null.
  std::shared_ptr<base::image::Image> ignored_mask;
  // Bytes the source read for this image.
  std::uint64_t source_bytes = 0;
  // The full-colour Rgb8 image, required when retain_original_rgb is set.
  std::optional<base::image::Image> original_rgb;
  // Spend the keypoint budget only on usable pixels; needs ignored_mask.
  bool restrict_detection_budget_to_mask = false;
  // Gray8 people mask, 255 person, 0 not; same size as gray; may be null.
  std::shared_ptr<base::image::Image> priority_membership_mask;
};

struct StreamedFeatureDetectionResult {
  // Wall time of the call in whole milliseconds.
  std::int64_t elapsed_ms = 0;
  // Keypoints handed to the sink per image.
  std::vector<std::uint64_t> keypoint_counts;
  // Per worker: items, work units (pixels of the images it owned), active and wait seconds.
  std::vector<base::parallel::IndexedWorkerTelemetry> workers;
  // I/O threads started.
  std::uint64_t io_threads = 0;
  // Admission window used.
  std::uint64_t maximum_in_flight = 0;
  // Sum of the inputs' source bytes.
  std::uint64_t io_source_bytes = 0;
  // Peak of accounted payload bytes (payloads are unmeasured here: 0).
  std::uint64_t accounted_payload_peak_bytes = 0;
  // Wall time with at least one I/O thread inside the source.
  double io_wall_active_seconds = 0.0;
  // Time I/O threads waited for an image index.
  double io_pop_wait_seconds = 0.0;
  // Time I/O threads waited for room in a worker's queue.
  double io_push_wait_seconds = 0.0;
  // Time spent delivering.
  double sink_active_seconds = 0.0;
  // Time the delivering thread waited for a finished image.
  double sink_pop_wait_seconds = 0.0;
  // Time workers waited for room in the finished queue.
  double sink_push_wait_seconds = 0.0;
};

using FeatureDetectionSource = std::function<FeatureDetectionInput(std::size_t)>;
using FeatureDetectionSink = std::function<void(std::size_t, DetectedImageFeatures)>;
using DetectionLog = std::function<void(const std::string&)>;

// Blocks until every image has been delivered; throws the first failure of any thread, or
// CooperativeCancellationError on a stop request. The log gets the start line, one line per image
// (and one per row-capped image), the GPU worker summaries and the done line.
StreamedFeatureDetectionResult detectFeaturesFromSource(const std::vector<std::pair<std::int32_t, std::int32_t>>& sizes,
                                                        const FeatureDetectionSource& source,
                                                        const FeatureDetectionSink& sink,
                                                        const FeatureMatchingPipelineConfig& config,
                                                        const DetectionLog& log, std::uint64_t io_threads_hint,
                                                        std::uint64_t max_in_flight);

}  // namespace halvestra::algorithms
