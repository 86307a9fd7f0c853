#include "algorithms/keypoints_matching/streamed_feature_detection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>

#include "algorithms/keypoints_detector/keypoint_semantics.h"
#include "algorithms/keypoints_detector/robust_keypoint_color.h"
#include "algorithms/keypoints_detector/sift_execution_policy.h"
#include "algorithms/keypoints_detector/sift_keypoints_detector.h"
#include "base/core/rassert.h"
#include "base/parallel/streamed_worker_pipeline.h"

namespace halvestra::algorithms {

namespace {

using base::image::PixelFormat;

// Bytes of one detector output row: a keypoint record and its descriptor.
constexpr std::uint64_t kDetectorOutputRowBytes = sizeof(SiftKeypoint) + sizeof(SiftDescriptor);
static_assert(kDetectorOutputRowBytes == 292);

struct LoadedImage {
  std::size_t index = 0;
  FeatureDetectionInput input;
};

struct FinishedImage {
  std::size_t index = 0;
  DetectedImageFeatures features;
  SiftDetectionStats stats;
  std::size_t masked_keypoints = 0;
  bool pre_budget_roi = false;
  bool people_first_budget = false;
  std::optional<base::image::Image> original_rgb;
};

// A GPU worker's own device binding and detector; both end with the worker thread.
struct DetectionWorker {
  std::unique_ptr<GpuWorkerDeviceScope> scope;
  std::unique_ptr<SiftKeypointsDetector> detector;

  FinishedImage operator()(std::uint64_t index, LoadedImage&& loaded) {
    FeatureDetectionInput& input = loaded.input;
    const bool people = input.priority_membership_mask != nullptr;
    const base::image::Image* budget_mask =
        (input.restrict_detection_budget_to_mask || people) ? input.ignored_mask.get() : nullptr;
    SiftDetectionResult detected = detector->detect(input.gray, budget_mask, input.priority_membership_mask.get());
    RASSERT(detected.first.size() == detected.second.size(), 0x0be75d2f94c1a368ULL, detected.first.size(),
            detected.second.size());
    FinishedImage finished;
    finished.index = static_cast<std::size_t>(index);
    finished.pre_budget_roi = input.restrict_detection_budget_to_mask;
    finished.people_first_budget = people;
    finished.stats = detector->lastDetectionStats();
    finished.original_rgb = std::move(input.original_rgb);
    finished.features.keypoints = std::move(detected.first);
    finished.features.descriptors = std::move(detected.second);
    if (input.ignored_mask) {
      finished.masked_keypoints = filterSiftFeaturesByIgnoredMask(finished.features.keypoints,
                                                                  finished.features.descriptors, *input.ignored_mask);
    }
    if (people) {
      finished.features.semantic_flags =
          classifyPersonKeypointCenters(finished.features.keypoints, *input.priority_membership_mask);
    }
    input = FeatureDetectionInput{};
    return finished;
  }
};

}  // namespace

StreamedFeatureDetectionResult detectFeaturesFromSource(const std::vector<std::pair<std::int32_t, std::int32_t>>& sizes,
                                                        const FeatureDetectionSource& source,
                                                        const FeatureDetectionSink& sink,
                                                        const FeatureMatchingPipelineConfig& config,
                                                        const DetectionLog& log, std::uint64_t io_threads_hint,
                                                        std::uint64_t max_in_flight) {
  const auto started = std::chrono::steady_clock::now();
  RASSERT(!sizes.empty() && source && sink && config.deterministic_seed == 2391U && !config.gpu_workers.devices.empty() && config.ignored_pixel_masks.empty() && config.priority_pixel_masks.empty() && (config.matching_image_sizes.empty() || config.matching_image_sizes.size()==sizes.size()) && (config.detector_row_limit_by_image.empty() || config.detector_row_limit_by_image.size()==sizes.size()),
          0x7c3e9a01d5b28f64ULL, sizes.size(), config.deterministic_seed, config.gpu_workers.devices.size());
  const SiftExecutionPolicy policy =
      resolveSiftExecutionPolicy(config.detector.execution_profile, config.detector.diagnostic_emission);
  const std::vector<base::parallel::IndexedWorkerSpec> specs = buildGpuWorkerSpecs(config.gpu_workers);

  const std::size_t image_count = sizes.size();
  std::vector<std::uint64_t> pixels(image_count);
  std::size_t max_width = 0;
  std::size_t max_height = 0;
  std::uint64_t max_pixels = 0;
  for (std::size_t i = 0; i < image_count; ++i) {
    const auto [width, height] = sizes[i];
    RASSERT(width > 0 && height > 0, 0x95d0b7e3a2f41c68ULL, i, width, height);
    pixels[i] = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    max_width = std::max(max_width, static_cast<std::size_t>(width));
    max_height = std::max(max_height, static_cast<std::size_t>(height));
    max_pixels = std::max(max_pixels, pixels[i]);
  }
  const std::vector<std::uint64_t> owners =
      base::parallel::planIndexedWorkerOwners(pixels, specs.size(), buildGpuWorkerWeights(config.gpu_workers));

  StreamedFeatureDetectionResult result;
  result.keypoint_counts.assign(image_count, 0);
  const auto frameOf = [&](std::size_t i) {
    return config.matching_image_sizes.empty() ? sizes[i] : config.matching_image_sizes[i];
  };
  std::uint64_t max_original_pixels = 0;
  if (config.retain_original_rgb) {
    for (std::size_t i = 0; i < image_count; ++i) {
      const auto [width, height] = frameOf(i);
      max_original_pixels = std::max<std::uint64_t>(
          max_original_pixels, static_cast<std::uint64_t>(std::max(width, 0)) * static_cast<std::uint64_t>(std::max(height, 0)));
    }
  }
  if (log) {
    const std::uint64_t rgb_workers =
        config.retain_original_rgb ? std::min({io_threads_hint, max_in_flight, static_cast<std::uint64_t>(image_count)})
                                   : (config.robust_keypoint_color_provider ? 1U : 0U);
    std::ostringstream line;
    line << "stage=streamed_detection start images=" << image_count << " seed=2391 detector_profile=" << policy.profile
         << " detector_emission=" << static_cast<std::int32_t>(policy.emission)
         << " detector_histogram=" << static_cast<std::int32_t>(policy.histogram)
         << " io_threads_hint=" << io_threads_hint << " max_in_flight=" << max_in_flight
         << " gpu_workers=" << specs.size() << " workers_per_device=" << config.gpu_workers.gpu_workers_per_device
         << " max_processing_width=" << max_width << " max_processing_height=" << max_height
         << " workspace_width=" << std::min(max_width, kSiftImageTileSize)
         << " workspace_height=" << std::min(max_height, kSiftImageTileSize)
         << " max_gray_mask_bytes_per_item=" << 3U * max_pixels
         << " max_original_rgb_bytes_per_item=" << 3U * max_original_pixels
         << " detector_output_keypoint_cap=" << config.detector.max_keypoints
         << " per_image_persisted_row_caps=" << (config.detector_row_limit_by_image.empty() ? "disabled" : "enabled")
         << " detector_output_row_bytes=" << kDetectorOutputRowBytes
         << " robust_rgb_io_effective_workers=" << rgb_workers
         << " robust_rgb_retention=" << (config.retain_original_rgb ? "admission_window" : "legacy_provider")
         << " coordinate_callback=ordered_sink payload_retention=admission_window";
    log(line.str());
  }

  base::parallel::StreamedWorkerPipelineOptions options;
  options.io_threads = io_threads_hint;
  options.maximum_in_flight = max_in_flight;
  options.stop_token = config.gpu_workers.stop;
  options.progress = [&](std::uint64_t delivered, std::uint64_t total) {
    if (config.gpu_workers.progress) {
      config.gpu_workers.progress(GpuWorkerProgressStage::Detection, static_cast<std::size_t>(delivered),
                                  static_cast<std::size_t>(total));
    }
  };

  const auto load = [&](std::uint64_t item) {
    const auto index = static_cast<std::size_t>(item);
    FeatureDetectionInput input = source(index);
    const auto [width, height] = sizes[index];
    RASSERT(input.gray.format() == base::image::PixelFormat::Gray8 && input.gray.width() == static_cast<std::size_t>(width) && input.gray.height() == static_cast<std::size_t>(height),
            0x3f81d6c2e0a97b54ULL, index, input.gray.width(), input.gray.height(), width, height);
    if (config.retain_original_rgb) {
      const auto original = frameOf(index);
      RASSERT(!config.robust_keypoint_color_provider && input.original_rgb && input.original_rgb->format()==base::image::PixelFormat::Rgb8 && input.original_rgb->width()==static_cast<std::size_t>(original.first) && input.original_rgb->height()==static_cast<std::size_t>(original.second),
              0xa6e2047db39c1f85ULL, index);
    }
    RASSERT(!input.restrict_detection_budget_to_mask || input.ignored_mask, 0x14c9b7f0e5a2d836ULL, index);
    if (input.ignored_mask) {
      RASSERT(input.ignored_mask->format() == base::image::PixelFormat::Gray8 && input.ignored_mask->width() == input.gray.width() && input.ignored_mask->height() == input.gray.height(),
              0xe9057a3c1bd46f28ULL, index);
    }
    if (input.priority_membership_mask) {
      RASSERT(input.priority_membership_mask->format()==base::image::PixelFormat::Gray8 && input.priority_membership_mask->width()==input.gray.width() && input.priority_membership_mask->height()==input.gray.height(),
              0x5d2b8e6f07c1a394ULL, index);
    }
    return LoadedImage{index, std::move(input)};
  };

  const auto make_worker = [&](std::uint64_t worker) {
    const GpuWorkerDevice& device = config.gpu_workers.devices.at(specs.at(worker).device_group_index);
    DetectionWorker made;
    made.scope = std::make_unique<GpuWorkerDeviceScope>(device);
    made.detector = std::make_unique<SiftKeypointsDetector>(config.detector, device.gpu_api);
    made.detector->preallocate(max_width, max_height);
    return made;
  };

  const auto deliver = [&](std::uint64_t item, FinishedImage&& finished) {
    const auto index = static_cast<std::size_t>(item);
    DetectedImageFeatures& features = finished.features;
    if (config.detected_keypoints_hook) {
      config.detected_keypoints_hook(index, features.keypoints);
    }
    if (config.priority_row_flags != 0U || config.require_person_classified_keypoints) {
      if (features.semantic_flags.empty() && config.keypoint_semantic_flags_provider) {
        features.semantic_flags = config.keypoint_semantic_flags_provider(index, features.keypoints);
      }
      validateKeypointPriorityFlags(features.semantic_flags, features.keypoints.size(), config.priority_row_flags);
      if (config.require_person_classified_keypoints) {
        validateKeypointPriorityFlags(features.semantic_flags, features.keypoints.size(),
                                      base::kKeypointPersonClassified);
        for (const std::uint32_t value : features.semantic_flags) {
          validateClassifiedKeypointFlags(value);
        }
      }
    }
    const auto frame = frameOf(index);
    if (!config.detector_row_limit_by_image.empty()) {
      const std::int32_t limit = config.detector_row_limit_by_image[index];
      const std::size_t before = features.keypoints.size();
      features = retainSpatialDetectorRows(std::move(features), frame.first, frame.second, limit,
                                           config.priority_row_flags);
      if (log) {
        std::ostringstream line;
        line << "stage=streamed_detection_retained_rows image=" << index << " before=" << before
             << " after=" << features.keypoints.size() << " limit=" << limit << " policy=spatial_stage_order";
        log(line.str());
      }
    }
    std::vector<std::array<float, 3>> colors;
    bool have_colors = false;
    if (config.retain_original_rgb) {
      const base::image::Image& original = *finished.original_rgb;
      colors = computeRobustKeypointColors(original.view<std::uint8_t, 3>(), features.keypoints);
      have_colors = true;
    } else if (config.robust_keypoint_color_provider) {
      colors = config.robust_keypoint_color_provider(index, features.keypoints);
      have_colors = true;
    }
    if (have_colors) {
      RASSERT(colors.size() == features.keypoints.size(), 0x2e7c04b9d5a1f638ULL, colors.size(),
              features.keypoints.size());
      for (std::size_t k = 0; k < features.keypoints.size(); ++k) {
        SiftKeypoint& kp = features.keypoints[k];
        RASSERT(std::isfinite(kp.response) && kp.response != 0.0F, 0x8a53f1e6c02d9b47ULL, index, k, kp.response);
        kp.robustR = colors[k][0];
        kp.robustG = colors[k][1];
        kp.robustB = colors[k][2];
      }
    }
    result.keypoint_counts[index] = features.keypoints.size();
    if (log) {
      std::ostringstream line;
      line << "stage=streamed_detection image=" << index << " worker=" << owners[index]
           << " processing_width=" << sizes[index].first << " processing_height=" << sizes[index].second
           << " keypoints=" << features.keypoints.size() << " masked_keypoints=" << finished.masked_keypoints
           << " pre_budget_roi=" << (finished.pre_budget_roi ? 1 : 0)
           << " people_first_budget=" << (finished.people_first_budget ? 1 : 0)
           << " priority_row_flags=" << config.priority_row_flags
           << " roi_budget_policy=full_raster_quota_no_background_fallback"
           << " tile_detected=" << finished.stats.tile_keypoints_detected
           << " overlap_rejected=" << finished.stats.overlap_keypoints_rejected
           << " merged_before_limit=" << finished.stats.merged_keypoints_before_limit
           << " post_merge_rejected=" << finished.stats.post_merge_keypoints_rejected;
      log(line.str());
    }
    sink(index, std::move(features));
    finished.original_rgb.reset();
  };

  base::parallel::StreamedWorkerPipelineTelemetry telemetry = base::parallel::runStreamedWorkerPipeline(
      image_count, specs, owners, options, load, make_worker, deliver,
      [&](const LoadedImage& loaded) { return loaded.input.source_bytes; }, base::parallel::UnmeasuredStreamedPayload{},
      base::parallel::UnmeasuredStreamedPayload{});

  result.workers = std::move(telemetry.workers);
  result.io_threads = telemetry.io_threads;
  result.maximum_in_flight = telemetry.maximum_in_flight;
  result.io_source_bytes = telemetry.loaded_bytes;
  result.accounted_payload_peak_bytes = telemetry.payload_peak_bytes;
  result.io_wall_active_seconds = telemetry.io_wall_active_seconds;
  result.io_pop_wait_seconds = telemetry.io_pop_wait_seconds;
  result.io_push_wait_seconds = telemetry.io_push_wait_seconds;
  result.sink_active_seconds = telemetry.sink_active_seconds;
  result.sink_pop_wait_seconds = telemetry.sink_pop_wait_seconds;
  result.sink_push_wait_seconds = telemetry.sink_push_wait_seconds;
  for (std::size_t index = 0; index < image_count; ++index) {
    std::uint64_t& work = result.workers.at(owners[index]).completed_work_units;
    RASSERT(pixels.at(index) <= std::numeric_limits<std::uint64_t>::max() - work, 0xb41f6e09a3c27d58ULL, index);
    work += pixels.at(index);
  }
  result.elapsed_ms = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
                          .count() /
                      1000000;
  if (log) {
    for (const std::string& line :
         gpuStageTelemetryLogLines("detection", makeGpuStageTelemetry("detection", config.gpu_workers, result.workers))) {
      log(line);
    }
    const double io_mb_s = result.io_wall_active_seconds > 0.0
                               ? static_cast<double>(result.io_source_bytes) / 1000000.0 / result.io_wall_active_seconds
                               : 0.0;
    std::ostringstream line;
    line << "stage=streamed_detection done elapsed_ms=" << result.elapsed_ms << " io_threads=" << result.io_threads
         << " io_source_bytes=" << result.io_source_bytes << " io_wall_active_seconds=" << result.io_wall_active_seconds
         << " io_mb_s=" << io_mb_s << " io_pop_wait_seconds=" << result.io_pop_wait_seconds
         << " io_push_wait_seconds=" << result.io_push_wait_seconds
         << " sink_active_seconds=" << result.sink_active_seconds
         << " sink_pop_wait_seconds=" << result.sink_pop_wait_seconds
         << " sink_push_wait_seconds=" << result.sink_push_wait_seconds
         << " maximum_in_flight=" << result.maximum_in_flight;
    log(line.str());
  }
  return result;
}

}  // namespace halvestra::algorithms
