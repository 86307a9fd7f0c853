#include "algorithms/keypoints_detector/vulkan_sift_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/kernels/sift_descriptor_bodies.h"
#include "algorithms/keypoints_detector/sift_execution_policy.h"
#include "algorithms/keypoints_detector/sift_kernel_contract.h"
#include "algorithms/keypoints_detector/sift_reference_stages.h"
#include "algorithms/keypoints_detector/sift_scale_space_plan.h"
#include "algorithms/keypoints_detector/sift_stable_emission.h"
#include "algorithms/keypoints_detector/spatial_keypoint_selection.h"
#include "algorithms/keypoints_detector/vulkan_kernels/sift_vulkan_kernels.h"
#include "base/core/rassert.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_vulkan_context.h"
#include "base/gpu/libgpu/vulkan/device.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/vulkan/kernel_source.h"
#include "base/gpu/libgpu/work_size.h"

namespace halvestra::algorithms {

namespace {

namespace contract = keypoints_detector::kernel_contract;
namespace kernels = keypoints_detector::kernels;
namespace sift_kernels = avk2::kernels::sift;
using contract::Input;
using contract::StableCompactParameters;

template <class T>
using DeviceArray = gpu::shared_device_buffer_typed<T>;

constexpr int kGaussianLevels = contract::kBaselineGaussianLevelsPerOctave;
constexpr int kDogLevels = contract::kBaselineDogLevelsPerOctave;
constexpr int kRefinedFields = contract::kRefinedKeypointFieldCount;
constexpr int kCandidateFields = contract::kPackedCandidateFieldCount;
constexpr int kDescriptorJobFields = 7;
constexpr std::uint64_t kMaxGroups = gpu::kMaxGroupCountPerAxis;

// Push-constant records, field for field the kernels' blocks (the dispatch base follows at byte 112).
struct PrepareGrayParameters {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t source_pitch_bytes;
  std::uint32_t pixel_count;
};
struct DownsampleParameters {
  std::uint32_t source_width;
  std::uint32_t source_height;
  std::uint32_t source_pitch_bytes;
  std::uint32_t output_count;
};
struct BlurParameters {
  std::int32_t radius;
  std::int32_t width;
  std::int32_t height;
  std::int32_t source_pitch_bytes;
  std::int32_t destination_pitch_bytes;
  std::int32_t pixel_count;
};
struct DogParameters {
  std::uint32_t pixel_count;
};
struct ExtremaParameters {
  float threshold;
  std::int32_t width;
  std::int32_t height;
  std::int32_t pitch_bytes;
  std::int32_t pixel_count;
};
struct RowCountParameters {
  std::int32_t width;
  std::int32_t height;
  std::int32_t pixel_count;
};
struct RefineParameters {
  std::int32_t width;
  std::int32_t height;
  std::int32_t candidate_count;
  std::int32_t flag_level;
  float octave_scale;
  float sigma_base;
  float edge_ratio;
  float contrast_threshold;
};
struct FourIntegers {
  std::int32_t a;
  std::int32_t b;
  std::int32_t c;
  std::int32_t d;
};
struct DescriptorParameters {
  std::int32_t job_count;
  std::int32_t width;
  std::int32_t height;
  std::int32_t root_sift;
  std::int32_t histogram_schedule;
};

enum class SelectionMode { CudaBins, TopResponse, None };

SelectionMode selectionModeFromEnvironment() {
  const char* value = std::getenv("HALVESTRA_VK_KEYPOINT_SELECTION");
  if (value == nullptr || std::strcmp(value, "cuda_bins") == 0) {
    return SelectionMode::CudaBins;
  }
  if (std::strcmp(value, "top_response") == 0) {
    return SelectionMode::TopResponse;
  }
  if (std::strcmp(value, "none") == 0) {
    return SelectionMode::None;
  }
  // An unknown mode would silently drop the keypoint budget that callers rely on.
  throw std::runtime_error(std::string("HALVESTRA_VK_KEYPOINT_SELECTION='") + value +
                           "' is not a keypoint selection mode (cuda_bins, top_response or none)");
}

// Range of a plane of floats; non-finite scale and response values stay out of their ranges.
struct StageRanges {
  std::size_t count = 0;
  float x_min = std::numeric_limits<float>::infinity();
  float x_max = -std::numeric_limits<float>::infinity();
  float y_min = std::numeric_limits<float>::infinity();
  float y_max = -std::numeric_limits<float>::infinity();
  float scale_min = std::numeric_limits<float>::infinity();
  float scale_max = -std::numeric_limits<float>::infinity();
  float response_min = std::numeric_limits<float>::infinity();
  float response_max = -std::numeric_limits<float>::infinity();

  void add(float x, float y, float scale, float response, bool with_scale) {
    ++count;
    x_min = std::min(x_min, x);
    x_max = std::max(x_max, x);
    y_min = std::min(y_min, y);
    y_max = std::max(y_max, y);
    if (with_scale && std::isfinite(scale)) {
      scale_min = std::min(scale_min, scale);
      scale_max = std::max(scale_max, scale);
    }
    if (with_scale && std::isfinite(response)) {
      response_min = std::min(response_min, response);
      response_max = std::max(response_max, response);
    }
  }
};

void appendStageLine(const std::string& path, int width, int height, int octave, int flag_level, const char* stage,
                     const StageRanges& r) {
  {
    std::ifstream probe(path);
    if (!probe) {
      std::ofstream header(path, std::ios::app);
      if (!header) {
        return;
      }
      header << "image_width,image_height,octave,flag_level,stage,count,x_min,x_max,y_min,y_max,scale_min,scale_max,"
                "response_min,response_max\n";
    }
  }
  std::ofstream out(path, std::ios::app);
  if (!out) {
    return;
  }
  const auto value = [](float v) { return std::isfinite(v) ? v : std::numeric_limits<float>::quiet_NaN(); };
  out << width << ',' << height << ',' << octave << ',' << flag_level << ',' << stage << ',' << r.count << ','
      << value(r.x_min) << ',' << value(r.x_max) << ',' << value(r.y_min) << ',' << value(r.y_max) << ','
      << value(r.scale_min) << ',' << value(r.scale_max) << ',' << value(r.response_min) << ','
      << value(r.response_max) << '\n';
}

// Exclusive prefix of per-row counts, each count checked against what is left of the total.
std::vector<std::int32_t> exclusiveRowPrefix(const std::vector<std::int32_t>& counts, std::int64_t total) {
  std::vector<std::int32_t> prefix_array(counts.size());
  std::int64_t prefix = 0;
  for (std::size_t row = 0; row < counts.size(); ++row) {
    const std::int64_t row_count = counts[row];
    RASSERT(row_count >= 0 && row_count <= total - prefix, 0x2f6b0e91c4a8d357ULL, "row", row, "row_count", row_count,
            "total", total, "prefix", prefix);
    prefix_array[row] = static_cast<std::int32_t>(prefix);
    prefix += row_count;
  }
  RASSERT(prefix == total, 0x8d41c7a2e05b36f9ULL, "prefix", prefix, "total", total);
  return prefix_array;
}

SiftPlane planeOf(const DeviceArray<float>& buffer, std::int32_t width, std::int32_t height) {
  SiftPlane plane;
  plane.width = width;
  plane.height = height;
  plane.values = buffer.readVector(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  return plane;
}

}  // namespace

struct VulkanSiftPipeline::Impl {
  SiftKeypointsDetectorConfig config;
  SiftExecutionPolicy policy;
  bool initialized = false;
  bool preallocated = false;
  std::shared_ptr<gpu::Context> context;
  std::size_t max_width = 0;
  std::size_t max_height = 0;
  std::uint64_t max_storage_buffer_range = 0;
  DeviceArray<std::uint8_t> input_gray;
  DeviceArray<float> float_gray;
  // Small stand-ins for the bindings that a compaction mode does not read.
  DeviceArray<float> placeholder_records;
  DeviceArray<float> placeholder_compact;
  SiftEmissionPlan stable_plan;
  DeviceArray<std::int32_t> stable_tile_counts;
  DeviceArray<std::int32_t> stable_tile_offsets;
  std::vector<std::int32_t> host_stable_counts;
  std::vector<std::int32_t> host_stable_offsets;
  SiftReferenceInspection* inspection = nullptr;
  // The kernels, compiled on first use per engine.
  avk2::KernelSource blur_horizontal{sift_kernels::program_040_gaussian_blur_horizontal};
  avk2::KernelSource blur_vertical{sift_kernels::program_050_gaussian_blur_vertical};
  avk2::KernelSource tile_counts{sift_kernels::program_085_stable_compact_tile_counts};
  avk2::KernelSource stable_scatter{sift_kernels::program_095_stable_compact_scatter};
  avk2::KernelSource prepare_gray{sift_kernels::program_010_prepare_gray_f32};
  avk2::KernelSource downsample{sift_kernels::program_030_downsample_octave_base};
  avk2::KernelSource build_dog{sift_kernels::program_060_build_dog};
  avk2::KernelSource extrema{sift_kernels::program_070_detect_extrema_flags};
  avk2::KernelSource count_candidates{sift_kernels::program_080_count_candidates_rows};
  avk2::KernelSource scatter_candidates{sift_kernels::program_090_scatter_candidates_rows};
  avk2::KernelSource refine{sift_kernels::program_100_refine_keypoints};
  avk2::KernelSource count_refined{sift_kernels::program_110_count_refined_rows};
  avk2::KernelSource scatter_refined{sift_kernels::program_120_scatter_refined_keypoints};
  avk2::KernelSource gradients{sift_kernels::program_130_compute_gradients};
  avk2::KernelSource orientations{sift_kernels::program_140_assign_orientations};
  avk2::KernelSource score_jobs{sift_kernels::program_150_score_and_bin_oriented_jobs};
  avk2::KernelSource descriptors_atomic{sift_kernels::program_180_build_descriptors_rootsift};
  avk2::KernelSource descriptors_fixed{sift_kernels::program_180_build_descriptors_fixed};

  void ensureContext();
  void preallocate(std::size_t max_w, std::size_t max_h);
  SiftDetectionResult run(const base::image::Image& image, const SiftDetectionRegion& region);
  void stableScatter(const DeviceArray<std::uint32_t>& flags, const DeviceArray<float>& refined,
                     DeviceArray<std::int32_t>& candidates, DeviceArray<float>& compact,
                     const StableCompactParameters& params, std::int64_t expected);
  void blur(const DeviceArray<float>& source, DeviceArray<float>& scratch, DeviceArray<float>& destination,
            float sigma, std::int32_t width, std::int32_t height);

  // Checks every argument's bound range (from the view to the end of its allocation) against the
  // device's limit, then launches.
  template <class... Arguments>
  void launch(avk2::KernelSource& kernel, const char* what, const avk2::PushConstant& push, const gpu::WorkSize& ws,
              const Arguments&... arguments) {
    (checkRange(arguments, what), ...);
    kernel.exec(push, ws, arguments...);
  }
  void checkRange(const gpu::shared_device_buffer& buffer, const char* what) const {
    const std::uint64_t bound = buffer.size() + buffer.guardSuffixBytes();
    if (bound > max_storage_buffer_range) {
      std::ostringstream message;
      message << "VulkanSiftPipeline: " << what << " binds " << bound
              << " bytes in one storage buffer, above the device's maxStorageBufferRange of "
              << max_storage_buffer_range << " bytes";
      throw std::runtime_error(message.str());
    }
  }
};

void VulkanSiftPipeline::Impl::ensureContext() {
  if (initialized) {
    context->activate();
    return;
  }
  gpu::SharedVulkanContext* shared = gpu::acquireSharedVulkanContext();
  std::shared_ptr<gpu::Context> chosen = shared != nullptr ? shared->context : nullptr;
  RASSERT(chosen != nullptr, 0x4e7a0c95b1f36d28ULL, "VulkanSiftPipeline: shared Vulkan context is null");
  context = std::move(chosen);
  context->activate();
  max_storage_buffer_range = context->vk()->device().max_storage_buffer_range;
  initialized = true;
}

void VulkanSiftPipeline::Impl::preallocate(std::size_t max_w, std::size_t max_h) {
  ensureContext();
  std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
  context->activate();
  RASSERT(max_w > 0U && max_h > 0U && max_w <= kMaximumKernelIndex / 2U && max_h <= kMaximumKernelIndex / 2U &&
              max_w <= std::numeric_limits<std::size_t>::max() / max_h,
          0x93c05f1e7ab2d468ULL, "max_w", max_w, "max_h", max_h);
  const std::size_t max_pixels = max_w * max_h;
  RASSERT(max_pixels <= kMaximumKernelIndex / 4U && config.max_keypoints > 0 && config.keypoints_per_megapixel > 0,
          0x1d6e84b2f90a57c3ULL, "max_pixels", max_pixels, "max_keypoints", config.max_keypoints,
          "keypoints_per_megapixel", config.keypoints_per_megapixel);
  preallocated = false;
  policy = resolveSiftExecutionPolicy(config.execution_profile, config.diagnostic_emission);
  stable_plan = planSiftStableEmission(policy.emission, max_w, max_h);
  std::printf("%s\n", siftExecutionPolicyLogLine("vulkan", policy, true).c_str());
  max_width = max_w;
  max_height = max_h;
  stable_tile_counts = DeviceArray<std::int32_t>();
  stable_tile_offsets = DeviceArray<std::int32_t>();
  host_stable_counts.assign(stable_plan.maximumTiles, 0);
  host_stable_offsets.assign(stable_plan.maximumTiles, 0);
  if (stable_plan.maximumTiles != 0U) {
    stable_tile_counts.resize(stable_plan.maximumTiles);
    stable_tile_offsets.resize(stable_plan.maximumTiles);
    std::printf("%s\n", siftEmissionPlanLogLine("vulkan", stable_plan, policy.histogram).c_str());
  }
  std::fflush(stdout);
  input_gray.resize(max_pixels);
  float_gray.resize(max_pixels);
  placeholder_records.resize(kRefinedFields);
  placeholder_compact.resize(kRefinedFields);
  preallocated = true;
}

void VulkanSiftPipeline::Impl::blur(const DeviceArray<float>& source, DeviceArray<float>& scratch,
                                    DeviceArray<float>& destination, float sigma, std::int32_t width,
                                    std::int32_t height) {
  const std::vector<float> weights = siftGaussianWeights(sigma);
  DeviceArray<float> weight_buffer(weights.size());
  weight_buffer.write(weights.data(), weights.size());
  const std::int32_t pixels = width * height;
  const BlurParameters params{static_cast<std::int32_t>(weights.size() / 2U), width, height, width * 4, width * 4,
                              pixels};
  const gpu::WorkSize ws = gpu::WorkSize1DTo2D(256, static_cast<std::uint64_t>(pixels), kMaxGroups);
  launch(blur_horizontal, "040_gaussian_blur_horizontal", avk2::PushConstant(params), ws, source, scratch, weight_buffer);
  launch(blur_vertical, "050_gaussian_blur_vertical", avk2::PushConstant(params), ws, scratch, destination, weight_buffer);
}

void VulkanSiftPipeline::Impl::stableScatter(const DeviceArray<std::uint32_t>& flags, const DeviceArray<float>& refined,
                                             DeviceArray<std::int32_t>& candidates, DeviceArray<float>& compact,
                                             const StableCompactParameters& params, std::int64_t expected) {
  RASSERT((params.input == Input::Flags || params.input == Input::Refined) && params.count > 0 && params.width > 0 &&
              params.height > 0 && static_cast<std::size_t>(params.count) <= stable_plan.maximumInputSlots,
          0x6b2f91d0e43a7c58ULL, "count", params.count, "width", params.width, "height", params.height,
          "maximum_input_slots", stable_plan.maximumInputSlots);
  const std::size_t tiles = siftCompactTiles(static_cast<std::size_t>(params.count));
  const auto count = static_cast<std::size_t>(params.count);
  const bool flag_input_fits =
      params.input != Input::Flags ||
      (count <= static_cast<std::size_t>(params.width) * static_cast<std::size_t>(params.height) &&
       flags.number() >= count && candidates.number() >= static_cast<std::size_t>(expected) * kCandidateFields);
  const bool record_input_fits =
      params.input != Input::Refined || (refined.number() >= count * kRefinedFields &&
                                         compact.number() >= static_cast<std::size_t>(expected) * kRefinedFields);
  RASSERT(tiles<=host_stable_counts.size() && tiles<=host_stable_offsets.size() && tiles<=stable_tile_counts.number() && tiles<=stable_tile_offsets.number() && expected>=0 && expected<=params.count && flag_input_fits && record_input_fits,
          0xc8a3e15f7026b94dULL, "tiles", tiles, "expected", expected, "count", params.count);
  const gpu::WorkSize ws = gpu::WorkSize1DTo2D(kSiftStableTileSlots, count, kMaxGroups);
  launch(tile_counts, "085_stable_compact_tile_counts", avk2::PushConstant(params), ws, flags, refined,
         stable_tile_counts);
  stable_tile_counts.read(host_stable_counts.data(), tiles);
  buildSiftStableTileOffsets(std::span<const std::int32_t>(host_stable_counts.data(), tiles),
                             std::span<std::int32_t>(host_stable_offsets.data(), tiles), count, expected);
  stable_tile_offsets.write(host_stable_offsets.data(), tiles);
  launch(stable_scatter, "095_stable_compact_scatter", avk2::PushConstant(params), ws, flags, refined, stable_tile_offsets,
         candidates, compact);
}

SiftDetectionResult VulkanSiftPipeline::Impl::run(const base::image::Image& image, const SiftDetectionRegion& region) {
  ensureContext();
  std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
  context->activate();
  RASSERT(initialized, 0x0a5fd2c8e16b7349ULL, "VulkanSiftPipeline not initialized");
  RASSERT(preallocated, 0x7c19e4a03bd5f826ULL, "VulkanSiftPipeline not preallocated");
  RASSERT(image.width() <= max_width && image.height() <= max_height && image.width() <= static_cast<std::size_t>( std::numeric_limits<int>::max()) && image.height() <= static_cast<std::size_t>( std::numeric_limits<int>::max()),
          0x35e8b0c4a91f6d27ULL, "width", image.width(), "height", image.height(), "max_width", max_width,
          "max_height", max_height);
  RASSERT(image.format() == base::image::PixelFormat::Gray8, 0xe4d170b83c5a2f96ULL,
          static_cast<std::uint32_t>(image.format()));

  const char* dump_env = std::getenv("HALVESTRA_VK_STAGE_DUMP_CSV");
  const std::string dump_path = dump_env != nullptr ? dump_env : "";
  const char* gradient_parity_env = std::getenv("HALVESTRA_VK_SIFT_GRADIENT_GSS_PARITY");
  RASSERT(gradient_parity_env == nullptr || std::strcmp(gradient_parity_env, "0") == 0 || std::strcmp(gradient_parity_env, "1") == 0,
          0x58f3a20d6e1c94b7ULL, "HALVESTRA_VK_SIFT_GRADIENT_GSS_PARITY", gradient_parity_env);
  const bool gradient_parity = gradient_parity_env != nullptr && std::strcmp(gradient_parity_env, "1") == 0;
  std::printf("[vulkan-sift] gradient_gss_policy=%s source=%s\n",
              gradient_parity ? "cuda_parity_fl_plus_1" : "compatibility_fl",
              gradient_parity_env != nullptr ? "environment" : "default");
  std::fflush(stdout);
  const SelectionMode selection_mode = selectionModeFromEnvironment();
  RASSERT(!region.priority_membership || selection_mode == SelectionMode::CudaBins, 0x9e6c3b1a07f4d582ULL,
          "a people mask needs the cuda_bins keypoint selection");

  const auto width = static_cast<std::int32_t>(image.width());
  const auto height = static_cast<std::int32_t>(image.height());
  RASSERT(width > 0 && height > 0, 0xb0d94f27a5e3c618ULL, "Input image must have positive dimensions", width,
              height);
  RASSERT(static_cast<std::size_t>(width) <= max_width && static_cast<std::size_t>(height) <= max_height,
              0x2c7e50f8d1a39b46ULL, "Input image exceeds preallocated workspace", width, height);

  SiftReferenceInspection* const inspect = inspection;
  const bool keep_planes = inspect != nullptr && inspect->keep_planes;
  if (inspect != nullptr) {
    *inspect = SiftReferenceInspection{};
    inspect->keep_planes = keep_planes;
  }


  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  input_gray.resize(pixels);
  float_gray.resize(pixels);
  input_gray.write(image.data(), pixels);
  launch(prepare_gray, "010_prepare_gray_f32",
         avk2::PushConstant(PrepareGrayParameters{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                                  static_cast<std::uint32_t>(width),
                                                  static_cast<std::uint32_t>(pixels)}),
         gpu::WorkSize1DTo2D(256, pixels, kMaxGroups), input_gray, float_gray);
  DeviceArray<float> base(pixels);
  float_gray.copyTo(base, pixels);
  if (keep_planes) {
    inspect->input = planeOf(float_gray, width, height);
  }

  std::int32_t halvings = 0;
  for (std::int32_t side = std::min(width, height); side >= 32; side /= 2) {
    ++halvings;
  }
  const std::int32_t octave_count = std::max(1, halvings - 1);
  const float k = siftScaleStep();
  const float sigma_base = kSiftBaseSigma * k;

  std::vector<SiftKeypoint> keypoints;
  std::vector<SiftDescriptor> descriptors;

  std::int32_t w = width;
  std::int32_t h = height;
  for (std::int32_t octave = 0; octave < octave_count; ++octave) {
    const float s = std::pow(2.0F, static_cast<float>(octave));
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const gpu::WorkSize plane_ws = gpu::WorkSize1DTo2D(256, n, kMaxGroups);
    std::vector<DeviceArray<float>> gaussian(kGaussianLevels);
    std::vector<DeviceArray<float>> dog(kDogLevels);
    for (auto& level : gaussian) {
      level.resize(n);
    }
    for (auto& level : dog) {
      level.resize(n);
    }
    DeviceArray<float> scratch(n);
    if (octave == 0) {
      blur(base, scratch, gaussian[0], siftOctaveBaseBlurSigma(base::gpu::GpuExecutionApi::Vulkan), w, h);
    } else {
      base.copyTo(gaussian[0], n);
    }
    for (int l = 0; l + 1 < kGaussianLevels; ++l) {
      blur(gaussian[static_cast<std::size_t>(l)], scratch, gaussian[static_cast<std::size_t>(l + 1)],
           siftLevelBlurSigma(base::gpu::GpuExecutionApi::Vulkan, l), w, h);
    }
    for (int l = 0; l < kDogLevels; ++l) {
      launch(build_dog, "060_build_dog", avk2::PushConstant(DogParameters{static_cast<std::uint32_t>(n)}), plane_ws,
             gaussian[static_cast<std::size_t>(l)], gaussian[static_cast<std::size_t>(l + 1)],
             dog[static_cast<std::size_t>(l)]);
    }
    if (inspect != nullptr) {
      SiftReferenceOctave record;
      record.octave = octave;
      record.width = w;
      record.height = h;
      if (keep_planes) {
        for (const auto& level : gaussian) {
          record.gaussian.push_back(planeOf(level, w, h));
        }
        for (const auto& level : dog) {
          record.dog.push_back(planeOf(level, w, h));
        }
      }
      inspect->octaves.push_back(std::move(record));
    }

    for (std::int32_t j = 0; j < contract::kBaselineFlagLevelsPerOctave; ++j) {
      SiftReferenceLevel level_record;
      level_record.octave = octave;
      level_record.flag_level = j;
      level_record.width = w;
      level_record.height = h;
      // Appends the level's record to the inspection however the level ends.
      struct LevelRecorder {
        SiftReferenceInspection* inspection;
        SiftReferenceLevel& record;
        ~LevelRecorder() {
          if (inspection != nullptr) {
            inspection->levels.push_back(std::move(record));
          }
        }
      } recorder{inspect, level_record};

      DeviceArray<std::uint32_t> flags(n);
      launch(extrema, "070_detect_extrema_flags",
             avk2::PushConstant(ExtremaParameters{config.peak_threshold, w, h, w * 4, static_cast<std::int32_t>(n)}),
             plane_ws, dog[static_cast<std::size_t>(j)], dog[static_cast<std::size_t>(j + 1)],
             dog[static_cast<std::size_t>(j + 2)], flags);
      if (keep_planes) {
        const std::vector<std::uint32_t> words = flags.readVector();
        level_record.flags.assign(words.begin(), words.end());
      }
      DeviceArray<std::int32_t> row_counts(static_cast<std::size_t>(h));
      DeviceArray<std::int32_t> total(1);
      row_counts.fill(0);
      total.fill(0);
      launch(count_candidates, "080_count_candidates_rows",
             avk2::PushConstant(RowCountParameters{w, h, static_cast<std::int32_t>(n)}), plane_ws, flags, row_counts,
             total);
      std::int32_t total_candidates_080 = 0;
      total.read(&total_candidates_080, 1);
      RASSERT(total_candidates_080 >= 0 && total_candidates_080 <= std::numeric_limits<int>::max() / kRefinedFields,
              0x47b1e9c02d6a5f83ULL, total_candidates_080);
      if (total_candidates_080 == 0) {
        continue;
      }
      const std::int64_t candidate_total = total_candidates_080;
      const std::vector<std::int32_t> prefix = exclusiveRowPrefix(row_counts.readVector(), candidate_total);
      row_counts.write(prefix.data(), prefix.size());
      const auto t = static_cast<std::size_t>(candidate_total);
      DeviceArray<std::int32_t> candidates(t * kCandidateFields);
      if (policy.emission == SiftEmissionOrder::StableSourceRaster) {
        stableScatter(flags, placeholder_records, candidates, placeholder_compact,
                      StableCompactParameters{static_cast<std::int32_t>(n), w, h, Input::Flags}, candidate_total);
      } else {
        launch(scatter_candidates, "090_scatter_candidates_rows",
               avk2::PushConstant(RowCountParameters{w, h, static_cast<std::int32_t>(n)}), plane_ws, flags,
               row_counts, candidates);
      }
      if (inspect != nullptr) {
        const std::vector<std::int32_t> words = candidates.readVector();
        level_record.candidates.resize(t);
        std::memcpy(level_record.candidates.data(), words.data(), words.size() * sizeof(std::int32_t));
      }
      if (!dump_path.empty()) {
        const std::vector<std::int32_t> words = candidates.readVector();
        StageRanges ranges;
        for (std::size_t c = 0; c < t; ++c) {
          const float cx = static_cast<float>(words[c * kCandidateFields]);
          const float cy = static_cast<float>(words[c * kCandidateFields + 1]);
          if (cx >= 0.0F && cy >= 0.0F) {
            ranges.add(cx * s, cy * s, 0.0F, 0.0F, false);
          }
        }
        appendStageLine(dump_path, width, height, octave, j, "090_candidates_image_space", ranges);
      }

      DeviceArray<float> refined(t * kRefinedFields);
      launch(refine, "100_refine_keypoints",
             avk2::PushConstant(RefineParameters{w, h, total_candidates_080, j, s, sigma_base, config.edge_threshold,
                                                 config.peak_threshold}),
             gpu::WorkSize1DTo2D(128, t, kMaxGroups), gaussian[0], gaussian[1], gaussian[2], gaussian[3], gaussian[4],
             gaussian[5], candidates, refined);
      if (inspect != nullptr || !dump_path.empty()) {
        const std::vector<float> words = refined.readVector();
        if (inspect != nullptr) {
          level_record.refined.resize(t);
          std::memcpy(level_record.refined.data(), words.data(), words.size() * sizeof(float));
        }
        if (!dump_path.empty()) {
          StageRanges ranges;
          for (std::size_t r = 0; r < t; ++r) {
            const float* rec = words.data() + r * kRefinedFields;
            if (rec[5] >= 0.5F) {
              ranges.add(rec[0], rec[1], rec[2], rec[4], true);
            }
          }
          appendStageLine(dump_path, width, height, octave, j, "100_refined_image_space", ranges);
        }
      }

      DeviceArray<std::int32_t> refined_rows(static_cast<std::size_t>(height));
      refined_rows.fill(0);
      total.fill(0);
      const gpu::WorkSize record_ws = gpu::WorkSize1DTo2D(256, t, kMaxGroups);
      launch(count_refined, "110_count_refined_rows",
             avk2::PushConstant(FourIntegers{total_candidates_080, height, 0, 0}), record_ws, refined, refined_rows,
             total);
      std::int32_t total_refined_110 = 0;
      total.read(&total_refined_110, 1);
      RASSERT(total_refined_110 >= 0 && total_refined_110 <= total_candidates_080, 0xd3906ae15c2b7f48ULL,
              total_refined_110, total_candidates_080);
      if (total_refined_110 == 0) {
        continue;
      }
      const std::vector<std::int32_t> refined_prefix = exclusiveRowPrefix(refined_rows.readVector(), total_refined_110);
      refined_rows.write(refined_prefix.data(), refined_prefix.size());
      const auto r_count = static_cast<std::size_t>(total_refined_110);
      DeviceArray<float> compact(r_count * kRefinedFields);
      if (policy.emission == SiftEmissionOrder::StableSourceRaster) {
        stableScatter(flags, refined, candidates, compact,
                      StableCompactParameters{total_candidates_080, w, height, Input::Refined}, total_refined_110);
      } else {
        launch(scatter_refined, "120_scatter_refined_keypoints",
               avk2::PushConstant(FourIntegers{total_candidates_080, height, 0, 0}), record_ws, refined, refined_rows,
               compact);
      }
      const std::vector<float> compact_words = compact.readVector();
      std::vector<keypoints_detector::RefinedRecord> compact_records(r_count);
      std::memcpy(compact_records.data(), compact_words.data(), compact_words.size() * sizeof(float));
      if (inspect != nullptr) {
        level_record.compact = compact_records;
      }
      if (!dump_path.empty()) {
        StageRanges ranges;
        for (const auto& rec : compact_records) {
          ranges.add(rec.x, rec.y, rec.sigma, rec.response, true);
        }
        appendStageLine(dump_path, width, height, octave, j, "120_refined_compact_image_space", ranges);
      }

      const std::int32_t gradient_gss_level = j + (gradient_parity ? 1 : 0);
      RASSERT(gradient_gss_level >= 0 && gradient_gss_level < kGaussianLevels, 0x61fa0c83e92d4b57ULL,
              gradient_gss_level);
      DeviceArray<float> magnitude(n);
      DeviceArray<float> angle(n);
      launch(gradients, "130_compute_gradients", avk2::PushConstant(FourIntegers{w, h, 0, 0}), plane_ws,
             gaussian[static_cast<std::size_t>(gradient_gss_level)], magnitude, angle);
      level_record.gradient_level = gradient_gss_level;
      if (keep_planes) {
        level_record.gradient_magnitude = planeOf(magnitude, w, h);
        level_record.gradient_angle = planeOf(angle, w, h);
      }

      std::vector<float> orientation_input;
      orientation_input.reserve(r_count * 4U);
      for (const auto& rec : compact_records) {
        orientation_input.insert(orientation_input.end(), {rec.x / s, rec.y / s, rec.sigma / s, rec.response});
      }
      DeviceArray<float> orientation_rows(orientation_input.size());
      orientation_rows.write(orientation_input.data(), orientation_input.size());
      DeviceArray<std::uint32_t> orientation_counts(r_count);
      DeviceArray<float> orientation_values(4U * r_count);
      launch(orientations, "140_assign_orientations",
             avk2::PushConstant(FourIntegers{w, h, total_refined_110, 0}), gpu::WorkSize1DTo2D(1, r_count, kMaxGroups),
             orientation_rows, magnitude, angle, orientation_counts, orientation_values);
      if (inspect != nullptr) {
        level_record.orientation_input = orientation_input;
        level_record.orientation_counts = orientation_counts.readVector();
        level_record.orientation_values = orientation_values.readVector();
      }

      const std::size_t slots = 4U * r_count;
      DeviceArray<float> job_x(slots);
      DeviceArray<float> job_y(slots);
      DeviceArray<float> job_sigma(slots);
      DeviceArray<float> job_angle(slots);
      DeviceArray<float> job_response(slots);
      DeviceArray<std::uint32_t> job_bin(slots);
      DeviceArray<std::uint32_t> key_high(slots);
      DeviceArray<std::uint32_t> key_low(slots);
      for (DeviceArray<float>* array : {&job_x, &job_y, &job_sigma, &job_angle, &job_response}) {
        array->fill(0.0F);
      }
      for (DeviceArray<std::uint32_t>* array : {&job_bin, &key_high, &key_low}) {
        array->fill(0U);
      }
      launch(score_jobs, "150_score_and_bin_oriented_jobs", avk2::PushConstant(FourIntegers{total_refined_110, w, h, 0}),
             gpu::WorkSize1DTo2D(128, slots, kMaxGroups), orientation_rows, orientation_counts, orientation_values,
             job_x, job_y, job_sigma, job_angle, job_response, job_bin, key_high, key_low);
      const std::vector<float> xs = job_x.readVector();
      const std::vector<float> ys = job_y.readVector();
      const std::vector<float> sigmas = job_sigma.readVector();
      const std::vector<float> angles = job_angle.readVector();
      const std::vector<float> responses = job_response.readVector();
      const std::vector<std::uint32_t> bins = job_bin.readVector();
      const std::vector<std::uint32_t> highs = key_high.readVector();
      const std::vector<std::uint32_t> lows = key_low.readVector();

      std::vector<float> job_words;
      std::vector<float> job_degrees;
      StageRanges job_ranges;
      for (std::size_t q = 0; q < slots; ++q) {
        if (inspect != nullptr) {
          level_record.jobs.push_back(kernels::OrientedJob{
              xs[q], ys[q], sigmas[q], angles[q], responses[q], bins[q],
              (static_cast<std::uint64_t>(highs[q]) << 32) | static_cast<std::uint64_t>(lows[q])});
        }
        if (highs[q] == 0U && lows[q] == 0U) {
          continue;
        }
        const float degrees = angles[q] * 57.29578F;
        job_degrees.push_back(degrees);
        job_words.insert(job_words.end(), {xs[q], ys[q], sigmas[q], degrees, responses[q], 0.0F, 1.0F});
        job_ranges.add(xs[q] * s, ys[q] * s, sigmas[q] * s, responses[q], true);
        if (inspect != nullptr) {
          level_record.descriptor_jobs.push_back(
              SiftDescriptorJob{xs[q], ys[q], sigmas[q], degrees * 3.1415927F / 180.0F, responses[q]});
        }
      }
      if (!dump_path.empty()) {
        appendStageLine(dump_path, width, height, octave, j, "150_oriented_jobs_image_space", job_ranges);
      }
      const std::size_t job_count = job_degrees.size();
      if (job_count == 0U) {
        continue;
      }

      // Descriptors, in launches whose job and descriptor bindings fit the device's storage range.
      const std::size_t descriptor_bytes = kSiftDescriptorDimension * sizeof(float);
      const std::size_t chunk_limit = std::max<std::size_t>(
          1U, static_cast<std::size_t>(max_storage_buffer_range / 2U) / descriptor_bytes);
      std::vector<float> descriptor_values(job_count * kSiftDescriptorDimension);
      avk2::KernelSource& descriptor_kernel =
          policy.histogram == SiftHistogramSchedule::Repeatable ? descriptors_fixed : descriptors_atomic;
      for (std::size_t first = 0; first < job_count; first += chunk_limit) {
        const std::size_t chunk = std::min(chunk_limit, job_count - first);
        DeviceArray<float> chunk_jobs(chunk * kDescriptorJobFields);
        chunk_jobs.write(job_words.data() + first * kDescriptorJobFields, chunk * kDescriptorJobFields);
        DeviceArray<float> chunk_descriptors(chunk * kSiftDescriptorDimension);
        const std::uint64_t groups_x = std::min<std::uint64_t>(chunk, kMaxGroups);
        const std::uint64_t groups_y = (chunk + groups_x - 1U) / groups_x;
        launch(descriptor_kernel, "180_build_descriptors",
               avk2::PushConstant(DescriptorParameters{static_cast<std::int32_t>(chunk), w, h, 1,
                                                       static_cast<std::int32_t>(policy.histogram)}),
               gpu::WorkSize(128, 1, 128U * groups_x, groups_y), magnitude, angle, chunk_jobs, chunk_descriptors);
        chunk_descriptors.read(descriptor_values.data() + first * kSiftDescriptorDimension,
                               chunk * kSiftDescriptorDimension);
      }
      if (inspect != nullptr) {
        level_record.descriptors = descriptor_values;
      }

      for (std::size_t job = 0; job < job_count; ++job) {
        const float* words = job_words.data() + job * kDescriptorJobFields;
        SiftKeypoint keypoint;
        keypoint.x = words[0] * s;
        keypoint.y = words[1] * s;
        keypoint.scale = words[2] * s;
        keypoint.orientation = job_degrees[job];
        keypoint.response = words[4];
        keypoint.octave = octave;
        if (!region.allows(keypoint.x, keypoint.y)) {
          continue;
        }
        keypoints.push_back(keypoint);
        descriptors.push_back(sift_reference::packDescriptor(descriptor_values.data() + job * kSiftDescriptorDimension,
                                                             SiftHalfRounding::TowardZeroTies));
      }
    }

    if (octave + 1 < octave_count) {
      const std::int32_t next_w = w / 2;
      const std::int32_t next_h = h / 2;
      const std::size_t next_n = static_cast<std::size_t>(next_w) * static_cast<std::size_t>(next_h);
      base.resize(next_n);
      launch(downsample, "030_downsample_octave_base",
             avk2::PushConstant(DownsampleParameters{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                                     static_cast<std::uint32_t>(w) * 4U,
                                                     static_cast<std::uint32_t>(next_n)}),
             gpu::WorkSize1DTo2D(256, next_n, kMaxGroups), gaussian[3], base);
      w = next_w;
      h = next_h;
    }
  }

  // The tile's keypoint budget.
  SiftDetectionResult result;
  if (selection_mode != SelectionMode::None) {
    const std::size_t count = keypoints.size();
    RASSERT(count == descriptors.size(), 0xa17f5e3c9b0d2846ULL, "keypoint/descriptor count mismatch", count,
            descriptors.size());
    const double density = static_cast<double>(height) * static_cast<double>(width) / 1000000.0 *
                           static_cast<double>(config.keypoints_per_megapixel);
    const std::int64_t budget =
        std::max<std::int64_t>(1, std::min<std::int64_t>(config.max_keypoints, std::llround(density)));
    if (inspect != nullptr) {
      inspect->selection_rows = count;
      inspect->budget = budget;
    }
    if (static_cast<std::uint64_t>(budget) < count) {
      std::vector<std::uint64_t> selected;
      if (selection_mode == SelectionMode::CudaBins) {
        std::vector<std::uint8_t> membership;
        if (region.priority_membership != nullptr) {
          membership.resize(count);
          for (std::size_t row = 0; row < count; ++row) {
            membership[row] = region.prioritizes(keypoints[row].x, keypoints[row].y) ? 1U : 0U;
          }
        }
        selected = selectKeypointsByBinPlan(keypoints, width, height, static_cast<std::uint64_t>(budget), membership);
        if (region.priority_membership != nullptr) {
          const std::size_t members = static_cast<std::size_t>(std::count(membership.begin(), membership.end(), 1U));
          const auto members_selected = static_cast<std::int32_t>(
              std::count_if(selected.begin(), selected.end(), [&](std::uint64_t row) { return membership[row] == 1U; }));
          const auto others_selected = static_cast<std::int32_t>(selected.size()) - members_selected;
          std::printf(
              "stage=sift_people_first_quota backend=vulkan width=%d height=%d offset_x=%zu offset_y=%zu budget=%d "
              "person_candidates=%zu person_selected=%d background_candidates=%zu background_selected=%d "
              "remaining_after_person=%d policy=person_then_background_same_spatial_selector seed=2391\n",
              width, height, static_cast<std::size_t>(region.offset_x), static_cast<std::size_t>(region.offset_y),
              static_cast<int>(budget), members, members_selected, count - members, others_selected,
              static_cast<int>(budget) - members_selected);
          std::fflush(stdout);
        }
      } else {
        std::vector<std::uint64_t> order(count);
        std::iota(order.begin(), order.end(), std::uint64_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
          return std::fabs(keypoints[a].response) > std::fabs(keypoints[b].response);
        });
        order.resize(static_cast<std::size_t>(budget));
        std::sort(order.begin(), order.end());
        selected = std::move(order);
      }
      if (inspect != nullptr) {
        inspect->selected = selected;
      }
      for (const std::uint64_t row : selected) {
        result.first.push_back(keypoints[row]);
        result.second.push_back(descriptors[row]);
      }
      keypoints.clear();
      descriptors.clear();
    }
  }
  if (!keypoints.empty()) {
    result.first = std::move(keypoints);
    result.second = std::move(descriptors);
  }
  for (const SiftKeypoint& keypoint : result.first) {
    const float signed_response = keypoint.response;
    RASSERT(std::isfinite(signed_response) && signed_response != 0.0F, 0x3e82d0b5f61a97c4ULL, signed_response);
  }
  return result;
}

VulkanSiftPipeline::VulkanSiftPipeline() : impl_(std::make_unique<Impl>()) {}

VulkanSiftPipeline::~VulkanSiftPipeline() {
  if (impl_->initialized) {
    // Buffers are released on the pipeline's own context.
    std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
    impl_->context->activate();
    impl_.reset();
  }
}

void VulkanSiftPipeline::configure(const SiftKeypointsDetectorConfig& config) {
  impl_->config = config;
  impl_->ensureContext();
}

void VulkanSiftPipeline::preallocate(std::size_t max_width, std::size_t max_height) {
  impl_->preallocate(max_width, max_height);
}

SiftDetectionResult VulkanSiftPipeline::run(const base::image::Image& image, const SiftDetectionRegion& region) {
  return impl_->run(image, region);
}

void VulkanSiftPipeline::setInspection(SiftReferenceInspection* inspection) { impl_->inspection = inspection; }

}  // namespace halvestra::algorithms
