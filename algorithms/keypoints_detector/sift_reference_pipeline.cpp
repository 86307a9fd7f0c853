#include "algorithms/keypoints_detector/sift_reference_pipeline.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <utility>

#include "algorithms/keypoints_detector/sift_reference_stages.h"
#include "algorithms/keypoints_detector/sift_scale_space_plan.h"
#include "algorithms/keypoints_detector/spatial_keypoint_selection.h"
#include "base/core/rassert.h"
#include "base/gpu/keypoint_selection.h"

namespace halvestra::algorithms {

namespace {

namespace kernels = keypoints_detector::kernels;
namespace contract = keypoints_detector::kernel_contract;
using base::gpu::GpuExecutionApi;

struct OctaveState {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<SiftPlane> gaussian;
};

// The host job arrays of the CUDA order (octave pixels, batch key = octave * 256 + flag level).
struct JobArrays {
  std::vector<float> x;
  std::vector<float> y;
  std::vector<float> sigma;
  std::vector<float> angle;
  std::vector<float> response;
  std::vector<std::int32_t> batch;

  std::size_t size() const { return x.size(); }
  void push(float job_x, float job_y, float job_sigma, float job_angle, float job_response, std::int32_t key) {
    x.push_back(job_x);
    y.push_back(job_y);
    sigma.push_back(job_sigma);
    angle.push_back(job_angle);
    response.push_back(job_response);
    batch.push_back(key);
  }
  JobArrays gather(std::span<const std::uint64_t> rows) const {
    JobArrays out;
    for (const std::uint64_t row : rows) {
      out.push(x[row], y[row], sigma[row], angle[row], response[row], batch[row]);
    }
    return out;
  }
};

std::vector<std::uint8_t> membershipOf(const SiftDetectionRegion& region, std::size_t count,
                                       const std::function<std::pair<float, float>(std::size_t)>& position) {
  std::vector<std::uint8_t> membership;
  if (region.priority_membership == nullptr) {
    return membership;
  }
  membership.resize(count);
  for (std::size_t row = 0; row < count; ++row) {
    const auto [x, y] = position(row);
    membership[row] = region.prioritizes(x, y) ? 1U : 0U;
  }
  return membership;
}

void requireKeptResponse(float signed_response) {
  RASSERT(std::isfinite(signed_response) && signed_response != 0.0F, 0x9a4e1c7b35f0d268ULL, signed_response);
}

class ReferenceRun {
 public:
  ReferenceRun(const SiftReferenceVariant& variant, const SiftDetectionRegion& region,
               SiftReferenceInspection* inspection)
      : variant_(variant),
        region_(region),
        inspection_(inspection),
        flavor_(variant.api == GpuExecutionApi::Cuda ? kernels::SiftKernelFlavor::Cuda
                                                     : kernels::SiftKernelFlavor::Vulkan) {}

  SiftDetectionResult run(const base::image::Image& image) {
    SiftPlane input = sift_reference::grayToFloat(image);
    width_ = input.width;
    height_ = input.height;
    const std::int32_t octave_count =
        siftOctaveCount(variant_.api, static_cast<std::uint64_t>(width_), static_cast<std::uint64_t>(height_));
    for (std::int32_t octave = 0; octave < octave_count; ++octave) {
      buildOctave(octave, input);
      for (std::int32_t flag_level = 0; flag_level < contract::kBaselineFlagLevelsPerOctave; ++flag_level) {
        detectLevel(octave, flag_level);
      }
    }
    SiftDetectionResult result = variant_.api == GpuExecutionApi::Cuda ? finishCudaOrder() : finishVulkanOrder();
    if (inspection_ != nullptr) {
      if (inspection_->keep_planes) {
        inspection_->input = std::move(input);
      } else {
        for (SiftReferenceLevel& level : levels_) {
          level.gradient_magnitude = {};
          level.gradient_angle = {};
        }
      }
      inspection_->levels = std::move(levels_);
    }
    return result;
  }

 private:
  void buildOctave(std::int32_t octave, const SiftPlane& input) {
    OctaveState state;
    state.gaussian.reserve(contract::kBaselineGaussianLevelsPerOctave);
    if (octave == 0) {
      state.gaussian.push_back(
          sift_reference::gaussianBlur(input, siftGaussianWeights(siftOctaveBaseBlurSigma(variant_.api))));
    } else {
      state.gaussian.push_back(sift_reference::downsampleOctaveBase(octaves_.back().gaussian[3]));
    }
    for (std::int32_t level = 0; level + 1 < contract::kBaselineGaussianLevelsPerOctave; ++level) {
      state.gaussian.push_back(sift_reference::gaussianBlur(
          state.gaussian.back(), siftGaussianWeights(siftLevelBlurSigma(variant_.api, level))));
    }
    state.width = state.gaussian[0].width;
    state.height = state.gaussian[0].height;
    dog_.clear();
    for (std::int32_t layer = 0; layer < contract::kBaselineDogLevelsPerOctave; ++layer) {
      dog_.push_back(sift_reference::differenceOfGaussians(state.gaussian[static_cast<std::size_t>(layer)],
                                                           state.gaussian[static_cast<std::size_t>(layer + 1)]));
    }
    if (!octaves_.empty()) {
      // Only G3 of the previous octave seeds this one; the gradients keep what the later stages read.
      octaves_.back().gaussian.clear();
    }
    octaves_.push_back(std::move(state));
    if (inspection_ != nullptr) {
      SiftReferenceOctave record;
      record.octave = octave;
      record.width = octaves_.back().width;
      record.height = octaves_.back().height;
      if (inspection_->keep_planes) {
        record.gaussian = octaves_.back().gaussian;
        record.dog = dog_;
      }
      inspection_->octaves.push_back(std::move(record));
    }
  }

  void detectLevel(std::int32_t octave, std::int32_t flag_level) {
    const OctaveState& state = octaves_.back();
    SiftReferenceLevel level;
    level.octave = octave;
    level.flag_level = flag_level;
    level.width = state.width;
    level.height = state.height;
    level.flags = sift_reference::extremumFlags(dog_[static_cast<std::size_t>(flag_level)],
                                                dog_[static_cast<std::size_t>(flag_level + 1)],
                                                dog_[static_cast<std::size_t>(flag_level + 2)],
                                                variant_.extremum_threshold);
    level.candidates = sift_reference::compactCandidates(level.flags, state.width, state.height, variant_.emission);
    if (!level.candidates.empty()) {
      std::vector<const SiftPlane*> gaussian;
      for (const SiftPlane& plane : state.gaussian) {
        gaussian.push_back(&plane);
      }
      const float octave_scale = std::pow(2.0F, static_cast<float>(octave));
      level.refined = sift_reference::refineCandidates(gaussian, level.candidates, flag_level, octave_scale,
                                                       siftRefinementSigmaBase(), variant_.edge_ratio,
                                                       variant_.contrast_threshold);
      level.compact = sift_reference::compactRefined(level.refined, state.width, height_, variant_.emission);
    }
    if (!level.compact.empty()) {
      orientLevel(level);
    }
    if (inspection_ == nullptr || !inspection_->keep_planes) {
      level.flags.clear();
      level.flags.shrink_to_fit();
    }
    levels_.push_back(std::move(level));
  }

  void orientLevel(SiftReferenceLevel& level) {
    const OctaveState& state = octaves_.back();
    level.gradient_level = level.flag_level + variant_.gradient_level_offset;
    RASSERT(level.gradient_level >= 0 && level.gradient_level < contract::kBaselineGaussianLevelsPerOctave,
            0x3c8e0f5a91d276b4ULL, level.gradient_level);
    sift_reference::computeGradients(state.gaussian[static_cast<std::size_t>(level.gradient_level)],
                                     level.gradient_magnitude, level.gradient_angle);
    const float scale = std::pow(2.0F, static_cast<float>(level.octave));
    for (const keypoints_detector::RefinedRecord& record : level.compact) {
      level.orientation_input.insert(level.orientation_input.end(),
                                     {record.x / scale, record.y / scale, record.sigma / scale, record.response});
    }
    sift_reference::assignOrientations(level.orientation_input, level.gradient_magnitude, level.gradient_angle, 1.0F,
                                       variant_.orientation_accumulation, flavor_, level.orientation_counts,
                                       level.orientation_values);
    level.jobs = sift_reference::scoreOrientedJobs(level.orientation_input, level.orientation_counts,
                                                   level.orientation_values, level.width, level.height);
    if (variant_.api == GpuExecutionApi::Vulkan) {
      describeVulkanLevel(level, scale);
    }
  }

  // The Vulkan order: descriptors of every job of the level, then the ignored-pixel test per keypoint.
  void describeVulkanLevel(SiftReferenceLevel& level, float scale) {
    std::vector<float> degrees;
    for (std::size_t slot = 0; slot < level.jobs.size(); ++slot) {
      if (slot % 4U >= level.orientation_counts[slot / 4U]) {
        continue;
      }
      const kernels::OrientedJob& job = level.jobs[slot];
      const float angle_degrees = job.angle * 57.29578F;
      degrees.push_back(angle_degrees);
      level.descriptor_jobs.push_back(
          SiftDescriptorJob{job.x, job.y, job.sigma, angle_degrees * 3.1415927F / 180.0F, job.response});
    }
    level.descriptors = sift_reference::buildDescriptors(level.descriptor_jobs, level.gradient_magnitude,
                                                         level.gradient_angle, variant_.root_sift,
                                                         variant_.descriptor_accumulation, flavor_);
    for (std::size_t j = 0; j < level.descriptor_jobs.size(); ++j) {
      const SiftDescriptorJob& job = level.descriptor_jobs[j];
      SiftKeypoint keypoint;
      keypoint.x = job.x * scale;
      keypoint.y = job.y * scale;
      keypoint.scale = job.sigma * scale;
      keypoint.orientation = degrees[j];
      keypoint.response = job.response;
      keypoint.octave = level.octave;
      if (!region_.allows(keypoint.x, keypoint.y)) {
        continue;
      }
      keypoints_.push_back(keypoint);
      descriptors_.push_back(sift_reference::packDescriptor(level.descriptors.data() + j * kSiftDescriptorDimension,
                                                            variant_.half_rounding));
    }
  }

  SiftDetectionResult finishVulkanOrder() {
    SiftDetectionResult result;
    if (variant_.apply_budget) {
      const std::int64_t budget = std::max<std::int64_t>(1, keypointBudget());
      if (inspection_ != nullptr) {
        inspection_->selection_rows = keypoints_.size();
        inspection_->budget = budget;
      }
      if (static_cast<std::uint64_t>(budget) < keypoints_.size()) {
        const std::vector<std::uint8_t> membership =
            membershipOf(region_, keypoints_.size(),
                         [&](std::size_t row) { return std::pair{keypoints_[row].x, keypoints_[row].y}; });
        const std::vector<std::uint64_t> selected = selectKeypointsByBinPlan(
            keypoints_, width_, height_, static_cast<std::uint64_t>(budget), membership);
        for (const std::uint64_t row : selected) {
          result.first.push_back(keypoints_[row]);
          result.second.push_back(descriptors_[row]);
        }
        if (inspection_ != nullptr) {
          inspection_->selected = selected;
        }
        keypoints_.clear();
        descriptors_.clear();
      }
    }
    if (!keypoints_.empty()) {
      result.first = std::move(keypoints_);
      result.second = std::move(descriptors_);
    }
    for (const SiftKeypoint& keypoint : result.first) {
      requireKeptResponse(keypoint.response);
    }
    return result;
  }

  // The CUDA order: jobs of every level, ignored jobs dropped, the budget selected over all jobs, then
  // descriptors of the selected jobs grouped by level.
  SiftDetectionResult finishCudaOrder() {
    JobArrays jobs;
    for (const SiftReferenceLevel& level : levels_) {
      const std::int32_t key = level.octave * 256 + level.flag_level;
      for (std::size_t member = 0; member < level.orientation_counts.size(); ++member) {
        const std::uint32_t kept = std::min<std::uint32_t>(level.orientation_counts[member], 4U);
        for (std::uint32_t slot = 0; slot < kept; ++slot) {
          const kernels::OrientedJob& job = level.jobs[4U * member + slot];
          jobs.push(job.x, job.y, job.sigma, job.angle, job.response, key);
        }
      }
    }
    if (region_.ignored != nullptr) {
      std::vector<std::uint64_t> allowed;
      for (std::size_t row = 0; row < jobs.size(); ++row) {
        const float s = std::pow(2.0F, static_cast<float>(jobs.batch[row] / 256));
        if (region_.allows(s * jobs.x[row], s * jobs.y[row])) {
          allowed.push_back(row);
        }
      }
      jobs = jobs.gather(allowed);
    }
    const std::int64_t budget = variant_.apply_budget ? keypointBudget() : static_cast<std::int64_t>(jobs.size());
    const std::vector<std::uint8_t> membership = membershipOf(region_, jobs.size(), [&](std::size_t row) {
      const float s = std::pow(2.0F, static_cast<float>(jobs.batch[row] / 256));
      return std::pair{s * jobs.x[row], s * jobs.y[row]};
    });
    const std::vector<std::uint64_t> selected = base::gpu::selectRowsByBinPlan(
        jobs.x.data(), jobs.y.data(), jobs.sigma.data(), jobs.response.data(), jobs.batch.data(),
        static_cast<std::int32_t>(jobs.size()), width_, height_,
        static_cast<std::uint64_t>(std::max<std::int64_t>(budget, 0)), membership);
    if (inspection_ != nullptr) {
      inspection_->selection_rows = jobs.size();
      inspection_->budget = budget;
      inspection_->selected = selected;
    }
    JobArrays chosen = jobs.gather(selected);
    std::vector<std::uint64_t> order(chosen.size());
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return chosen.batch[a] < chosen.batch[b]; });
    chosen = chosen.gather(order);

    SiftDetectionResult result;
    std::size_t start = 0;
    while (start < chosen.size()) {
      const std::int32_t key = chosen.batch[start];
      std::size_t end = start;
      std::vector<SiftDescriptorJob> batch_jobs;
      while (end < chosen.size() && chosen.batch[end] == key) {
        batch_jobs.push_back(
            SiftDescriptorJob{chosen.x[end], chosen.y[end], chosen.sigma[end], chosen.angle[end], chosen.response[end]});
        ++end;
      }
      SiftReferenceLevel& level = levelOf(key / 256, key % 256);
      std::vector<float> descriptors =
          sift_reference::buildDescriptors(batch_jobs, level.gradient_magnitude, level.gradient_angle,
                                           variant_.root_sift, variant_.descriptor_accumulation, flavor_);
      const float s = std::pow(2.0F, static_cast<float>(key / 256));
      for (std::size_t j = 0; j < batch_jobs.size(); ++j) {
        SiftKeypoint keypoint;
        keypoint.x = s * batch_jobs[j].x;
        keypoint.y = s * batch_jobs[j].y;
        keypoint.scale = s * batch_jobs[j].sigma;
        keypoint.orientation = batch_jobs[j].angle * 180.0F / 3.1415927F;
        keypoint.response = batch_jobs[j].response;
        keypoint.octave = key / 256;
        requireKeptResponse(keypoint.response);
        result.first.push_back(keypoint);
        result.second.push_back(
            sift_reference::packDescriptor(descriptors.data() + j * kSiftDescriptorDimension, variant_.half_rounding));
      }
      level.descriptor_jobs = std::move(batch_jobs);
      level.descriptors = std::move(descriptors);
      start = end;
    }
    return result;
  }

  SiftReferenceLevel& levelOf(std::int32_t octave, std::int32_t flag_level) {
    for (SiftReferenceLevel& level : levels_) {
      if (level.octave == octave && level.flag_level == flag_level) {
        return level;
      }
    }
    RASSERT(false, 0xf2b7d90a6c14e385ULL, "octave", octave, "flag_level", flag_level);
  }

  std::int64_t keypointBudget() const {
    SiftKeypointsDetectorConfig caps;
    caps.max_keypoints = variant_.max_keypoints;
    caps.keypoints_per_megapixel = variant_.keypoints_per_megapixel;
    return effectiveKeypointLimit(caps, static_cast<std::uint64_t>(width_), static_cast<std::uint64_t>(height_));
  }

  const SiftReferenceVariant& variant_;
  const SiftDetectionRegion& region_;
  SiftReferenceInspection* inspection_;
  kernels::SiftKernelFlavor flavor_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::vector<OctaveState> octaves_;
  std::vector<SiftPlane> dog_;
  std::vector<SiftReferenceLevel> levels_;
  // Kept keypoints and packed descriptors of the Vulkan order, before the selection.
  std::vector<SiftKeypoint> keypoints_;
  std::vector<SiftDescriptor> descriptors_;
};

}  // namespace

SiftReferenceVariant cudaSiftReferenceVariant(const SiftKeypointsDetectorConfig& config) {
  const SiftExecutionPolicy policy = resolveSiftExecutionPolicy(config.execution_profile, config.diagnostic_emission);
  const SiftHistogramAccumulation accumulation = policy.histogram == SiftHistogramSchedule::Repeatable
                                                     ? SiftHistogramAccumulation::LanePrivate
                                                     : SiftHistogramAccumulation::Sequential;
  SiftReferenceVariant variant;
  variant.api = GpuExecutionApi::Cuda;
  variant.extremum_threshold = 0.0F;
  variant.contrast_threshold = 0.0F;
  variant.edge_ratio = 20.0F;
  variant.gradient_level_offset = 1;
  variant.root_sift = config.root_sift;
  variant.emission = policy.emission;
  variant.orientation_accumulation = accumulation;
  variant.descriptor_accumulation = accumulation;
  variant.half_rounding = SiftHalfRounding::NearestEven;
  variant.max_keypoints = config.max_keypoints;
  variant.keypoints_per_megapixel = config.keypoints_per_megapixel;
  return variant;
}

SiftReferenceVariant vulkanSiftReferenceVariant(const SiftKeypointsDetectorConfig& config, bool gradient_parity) {
  const SiftExecutionPolicy policy = resolveSiftExecutionPolicy(config.execution_profile, config.diagnostic_emission);
  SiftReferenceVariant variant;
  variant.api = GpuExecutionApi::Vulkan;
  variant.extremum_threshold = config.peak_threshold;
  variant.contrast_threshold = config.peak_threshold;
  variant.edge_ratio = config.edge_threshold;
  variant.gradient_level_offset = gradient_parity ? 1 : 0;
  variant.root_sift = true;
  variant.emission = policy.emission;
  variant.orientation_accumulation = SiftHistogramAccumulation::Sequential;
  variant.descriptor_accumulation = policy.histogram == SiftHistogramSchedule::Repeatable
                                        ? SiftHistogramAccumulation::LanePrivate
                                        : SiftHistogramAccumulation::Sequential;
  variant.half_rounding = SiftHalfRounding::TowardZeroTies;
  variant.max_keypoints = config.max_keypoints;
  variant.keypoints_per_megapixel = config.keypoints_per_megapixel;
  return variant;
}

SiftReferencePipeline::SiftReferencePipeline(const SiftReferenceVariant& variant) : variant_(variant) {
  RASSERT(variant.api == GpuExecutionApi::Cuda || variant.api == GpuExecutionApi::Vulkan, 0x64a1f8e03b9d2c57ULL,
          static_cast<std::int32_t>(variant.api));
  RASSERT(validSiftEmissionOrder(variant.emission) && variant.max_keypoints > 0 && variant.keypoints_per_megapixel > 0,
          0x0d7c2b5e8f3a6149ULL, static_cast<std::int32_t>(variant.emission), variant.max_keypoints,
          variant.keypoints_per_megapixel);
}

SiftDetectionResult SiftReferencePipeline::run(const base::image::Image& image, const SiftDetectionRegion& region,
                                               SiftReferenceInspection* inspection) const {
  if (inspection != nullptr) {
    const bool keep_planes = inspection->keep_planes;
    *inspection = SiftReferenceInspection{};
    inspection->keep_planes = keep_planes;
  }
  ReferenceRun run(variant_, region, inspection);
  return run.run(image);
}

}  // namespace halvestra::algorithms
