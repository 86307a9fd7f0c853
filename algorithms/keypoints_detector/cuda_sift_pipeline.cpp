#include "algorithms/keypoints_detector/cuda_sift_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <syncstream>
#include <utility>
#include <vector>

#include "algorithms/keypoints_detector/cuda_sift_host_jobs.h"
#include "algorithms/keypoints_detector/cuda_sift_runtime_device.h"
#include "algorithms/keypoints_detector/kernels/sift_descriptor_bodies.h"
#include "algorithms/keypoints_detector/sift_execution_policy.h"
#include "algorithms/keypoints_detector/sift_kernel_contract.h"
#include "algorithms/keypoints_detector/sift_scale_space_plan.h"
#include "algorithms/keypoints_detector/sift_stable_emission.h"
#include "base/core/rassert.h"
#include "base/gpu/gpu_execution_api.h"
#include "base/gpu/keypoint_selection.h"

namespace halvestra::algorithms {

namespace {

namespace cs = keypoints_detector::cuda_sift;
namespace contract = keypoints_detector::kernel_contract;
namespace kernels = keypoints_detector::kernels;
using contract::Input;
using contract::kBaselineDogLevelsPerOctave;
using contract::kBaselineFlagLevelsPerOctave;
using contract::kBaselineGaussianLevelsPerOctave;
using contract::StableCompactParameters;
using keypoints_detector::Candidate;
using keypoints_detector::RefinedRecord;

// Bytes of the Gaussian weight table (at most 128 floats).
constexpr std::size_t kWeightTableBytes = 512;
// The refinement's thresholds: the CUDA back end keeps every extremum of any contrast.
constexpr float kRefinementEdgeRatio = 20.0F;
constexpr float kRefinementContrastThreshold = 0.0F;
constexpr float kExtremumThreshold = 0.0F;

struct CudaDeviceBuffer {
  // Device address, or null when nothing is allocated.
  void* ptr = nullptr;
  // Bytes allocated.
  std::size_t bytes = 0;
  // Name in allocation failures.
  std::string name;

  template <class T>
  T* as() const {
    return static_cast<T*>(ptr);
  }
};

struct HostPyramidOctave {
  std::int32_t octave = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct PyramidFlagLevel {
  std::int32_t octave = 0;
  std::int32_t flag_level = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct CandidateLevelCounts {
  std::int32_t level_total = 0;
  std::vector<std::int32_t> row_counts;
  std::vector<std::int32_t> row_offsets;
};

struct HostRefinedKeypoint {
  // Input-image pixels.
  float x = 0.0F;
  float y = 0.0F;
  float sigma = 0.0F;
  float response = 0.0F;
  std::int32_t octave = 0;
  std::int32_t flag_level = 0;
};

struct SiftLevelBatch {
  std::int32_t octave = 0;
  std::int32_t flag_level = 0;
  // powf(2, octave).
  float scale = 1.0F;
  // Indices into the refined keypoints, in their order.
  std::vector<std::size_t> members;
};

struct SiftScaleBatch {
  std::int32_t octave = 0;
  std::int32_t flag_level = 0;
  std::int32_t start = 0;
  std::int32_t count = 0;
};

void printLine(const std::string& line) {
  std::osyncstream out(std::cout);
  out << line << '\n' << std::flush;
}

std::int32_t octaveDimension(std::uint64_t size, std::int32_t octave) {
  return static_cast<std::int32_t>(size >> static_cast<unsigned>(octave));
}

template <class T>
std::vector<T> readDevice(cs::CudaSiftDevice& device, const void* source, std::size_t count) {
  std::vector<T> values(count);
  cs::copyToHost(device, values.data(), source, count * sizeof(T));
  return values;
}

}  // namespace

struct CudaSiftPipeline::Impl {
  explicit Impl(std::shared_ptr<cs::CudaSiftDevice> device_in) : device(std::move(device_in)) {
    RASSERT(device != nullptr, 0x5f03b8c1e27a94d6ULL, "CudaSiftPipeline needs a device");
  }

  ~Impl() { releaseAll(); }

  // Lets the checks read as the pipeline's own ("impl_->hard_cap").
  Impl* const impl_ = this;

  std::shared_ptr<cs::CudaSiftDevice> device;
  SiftKeypointsDetectorConfig parameters;
  SiftExecutionPolicy policy;
  SiftEmissionPlan stable_plan;
  bool initialized = false;
  bool preallocated = false;
  std::uint64_t max_width = 0;
  std::uint64_t max_height = 0;
  std::uint64_t max_pixels = 0;
  std::size_t hard_cap = 0;

  CudaDeviceBuffer input_u8;
  CudaDeviceBuffer gray_f32;
  CudaDeviceBuffer temp_f32;
  CudaDeviceBuffer weights;
  CudaDeviceBuffer device_row_counts;
  CudaDeviceBuffer device_row_offsets;
  CudaDeviceBuffer device_total;
  CudaDeviceBuffer stable_tile_counts;
  CudaDeviceBuffer stable_tile_offsets;
  CudaDeviceBuffer device_candidates;
  CudaDeviceBuffer device_refined_float_records;
  CudaDeviceBuffer device_refined_compact_records;
  CudaDeviceBuffer grad_mag;
  CudaDeviceBuffer grad_angle;
  CudaDeviceBuffer orient_counts;
  CudaDeviceBuffer kp_xy;
  CudaDeviceBuffer orient_values;
  CudaDeviceBuffer device_job_x;
  CudaDeviceBuffer device_job_y;
  CudaDeviceBuffer device_job_sigma;
  CudaDeviceBuffer device_job_angle;
  CudaDeviceBuffer device_job_response;
  CudaDeviceBuffer device_job_bins;
  CudaDeviceBuffer device_job_sort_keys;
  CudaDeviceBuffer descriptor_x;
  CudaDeviceBuffer descriptor_y;
  CudaDeviceBuffer descriptor_sigma;
  CudaDeviceBuffer descriptor_angle;
  CudaDeviceBuffer descriptors_f32;
  CudaDeviceBuffer descriptors_f16;
  CudaDeviceBuffer itq_mean;
  CudaDeviceBuffer itq_components;
  CudaDeviceBuffer itq_rotation;
  CudaDeviceBuffer itq_projected;
  CudaDeviceBuffer itq_rotated;
  CudaDeviceBuffer itq_packed;
  std::vector<std::vector<CudaDeviceBuffer>> device_gss;
  std::vector<std::vector<CudaDeviceBuffer>> device_dog;
  std::vector<std::vector<CudaDeviceBuffer>> device_flags;

  std::vector<HostPyramidOctave> host_pyramid;
  std::vector<PyramidFlagLevel> pyramid_flag_levels;
  std::vector<CandidateLevelCounts> candidate_level_counts;
  std::vector<HostRefinedKeypoint> host_refined_keypoints;
  std::vector<std::int32_t> host_stable_counts;
  std::vector<std::int32_t> host_stable_offsets;
  std::vector<std::int32_t> host_row_counts;
  std::vector<std::int32_t> host_row_offsets;
  std::vector<float> host_keypoint_rows;
  std::vector<std::uint32_t> host_orientation_counts;
  cs::SiftHostJobArrays host_jobs;
  // The selected jobs, of the selection capacity.
  cs::SiftHostJobArrays selected;
  std::vector<std::uint16_t> host_half;
  std::size_t selection_capacity = 0;
  std::optional<CudaSiftItqEncoding> itq_encoding;
  std::vector<std::uint8_t> host_itq_codes;

  CudaSiftRunReport report;
  SiftReferenceInspection* inspection = nullptr;

  // --- buffers ---

  void release(CudaDeviceBuffer& buffer) noexcept {
    cs::deviceFree(*device, buffer.ptr);
    buffer.ptr = nullptr;
    buffer.bytes = 0;
  }

  void ensure(CudaDeviceBuffer& buffer, std::size_t bytes, const char* name) {
    if (buffer.bytes >= bytes) {
      return;
    }
    release(buffer);
    if (name != nullptr) {
      buffer.name = name;
    }
    buffer.ptr = cs::deviceAlloc(*device, bytes);
    if (buffer.ptr == nullptr) {
      std::string text = "CudaDeviceBuffer[" + (buffer.name.empty() ? std::string("unnamed") : buffer.name) +
                         "] ensure(" + std::to_string(bytes) + " bytes) failed";
      if (const std::optional<std::string> pending = cs::lastErrorText(*device)) {
        text += ": " + *pending;
      }
      throw std::runtime_error(text);
    }
    buffer.bytes = bytes;
  }

  void releaseLevels(std::vector<std::vector<CudaDeviceBuffer>>& levels) noexcept {
    for (std::vector<CudaDeviceBuffer>& octave : levels) {
      for (CudaDeviceBuffer& buffer : octave) {
        release(buffer);
      }
    }
    levels.clear();
  }

  void releaseAll() noexcept {
    for (CudaDeviceBuffer* buffer :
         {&input_u8, &gray_f32, &temp_f32, &weights, &device_row_counts, &device_row_offsets, &device_total,
          &stable_tile_counts, &stable_tile_offsets, &device_candidates, &device_refined_float_records,
          &device_refined_compact_records, &grad_mag, &grad_angle, &orient_counts, &kp_xy, &orient_values,
          &device_job_x, &device_job_y, &device_job_sigma, &device_job_angle, &device_job_response, &device_job_bins,
          &device_job_sort_keys, &descriptor_x, &descriptor_y, &descriptor_sigma, &descriptor_angle, &descriptors_f32,
          &descriptors_f16, &itq_mean, &itq_components, &itq_rotation, &itq_projected, &itq_rotated, &itq_packed}) {
      release(*buffer);
    }
    releaseLevels(device_gss);
    releaseLevels(device_dog);
    releaseLevels(device_flags);
  }

  // Resizes a pyramid list to `octaves` entries of `levels` buffers; dropped octaves are freed.
  void resizePyramidList(std::vector<std::vector<CudaDeviceBuffer>>& list, std::size_t octaves, int levels) {
    while (list.size() > octaves) {
      for (CudaDeviceBuffer& buffer : list.back()) {
        release(buffer);
      }
      list.pop_back();
    }
    list.resize(octaves);
    for (std::vector<CudaDeviceBuffer>& octave : list) {
      octave.resize(static_cast<std::size_t>(levels));
    }
  }

  std::size_t jobCapacity() const { return device_job_x.bytes / sizeof(float); }

  // --- preallocation ---

  // After the size checks of CudaSiftPipeline::preallocate.
  void preallocate(std::uint64_t max_w, std::uint64_t max_h) {
    const std::uint64_t total_pixel_count = max_w * max_h;
    preallocated = false;
    policy = resolveSiftExecutionPolicy(parameters.execution_profile, parameters.diagnostic_emission);
    stable_plan = planSiftStableEmission(policy.emission, max_w, max_h);
    printLine(siftExecutionPolicyLogLine("cuda", policy, false));

    max_width = max_w;
    max_height = max_h;
    max_pixels = total_pixel_count;
    const std::size_t m = total_pixel_count;
    ensure(input_u8, m, "input_u8");
    ensure(gray_f32, 4U * m, "gray_f32");
    ensure(temp_f32, 16U * m, "temp_f32");
    ensure(weights, kWeightTableBytes, nullptr);
    ensure(device_row_counts, 4U * max_h, nullptr);
    ensure(device_row_offsets, 4U * max_h, nullptr);
    ensure(device_total, 4U, nullptr);

    release(stable_tile_counts);
    release(stable_tile_offsets);
    host_stable_counts.assign(stable_plan.maximumTiles, 0);
    host_stable_offsets.assign(stable_plan.maximumTiles, 0);
    ensure(stable_tile_counts, 4U * stable_plan.maximumTiles, "stable_tile_counts");
    ensure(stable_tile_offsets, 4U * stable_plan.maximumTiles, "stable_tile_offsets");
    if (stable_plan.maximumTiles != 0U) {
      printLine(siftEmissionPlanLogLine("cuda", stable_plan, policy.histogram));
    }

    const std::int32_t octaves = siftOctaveCount(base::gpu::GpuExecutionApi::Cuda, max_w, max_h);
    hard_cap = cudaSiftCandidateHardCap(max_w, max_h);

    const std::size_t candidate_capacity =
        std::min<std::size_t>(std::max<std::size_t>(m / 32U, 16U * static_cast<std::size_t>(parameters.max_keypoints)), m);
    const std::size_t job_capacity =
        std::min<std::size_t>(std::max<std::size_t>(16U * static_cast<std::size_t>(parameters.max_keypoints), 100000U), m);
    selection_capacity = static_cast<std::size_t>(std::max<long long>(
        1, std::min<long long>(std::llround(static_cast<double>(m) / 1000000.0 * parameters.keypoints_per_megapixel),
                               parameters.max_keypoints)));
    const std::size_t s = selection_capacity;
    ensure(device_candidates, sizeof(Candidate) * candidate_capacity, "candidates");
    ensure(device_refined_float_records, sizeof(RefinedRecord) * candidate_capacity, "refined_float");
    ensure(device_refined_compact_records, sizeof(RefinedRecord) * candidate_capacity, "refined_compact");
    ensure(grad_mag, 4U * m, "grad_mag");
    ensure(grad_angle, 4U * m, "grad_angle");
    ensure(orient_counts, 4U * m, "orient_counts");
    ensure(kp_xy, 16U * m, "kp_xy");
    ensure(orient_values, 16U * m, "orient_values");
    ensure(device_job_x, 4U * job_capacity, "job_x");
    ensure(device_job_y, 4U * job_capacity, "job_y");
    ensure(device_job_sigma, 4U * job_capacity, "job_sigma");
    ensure(device_job_angle, 4U * job_capacity, "job_angle");
    ensure(device_job_response, 4U * job_capacity, "job_response");
    ensure(device_job_bins, 4U * job_capacity, "job_bins");
    ensure(device_job_sort_keys, 8U * job_capacity, "job_sort_keys");
    ensure(descriptor_x, 4U * s, nullptr);
    ensure(descriptor_y, 4U * s, nullptr);
    ensure(descriptor_sigma, 4U * s, nullptr);
    ensure(descriptor_angle, 4U * s, nullptr);
    ensure(descriptors_f32, 4U * kSiftDescriptorDimension * s, nullptr);
    ensure(descriptors_f16, 2U * kSiftDescriptorDimension * s, nullptr);

    resizePyramidList(device_gss, static_cast<std::size_t>(octaves), kBaselineGaussianLevelsPerOctave);
    resizePyramidList(device_dog, static_cast<std::size_t>(octaves), kBaselineDogLevelsPerOctave);
    resizePyramidList(device_flags, static_cast<std::size_t>(octaves), kBaselineFlagLevelsPerOctave);
    for (std::int32_t o = 0; o < octaves; ++o) {
      const std::size_t pixels = static_cast<std::size_t>(octaveDimension(max_w, o)) *
                                 static_cast<std::size_t>(octaveDimension(max_h, o));
      for (CudaDeviceBuffer& buffer : device_gss[static_cast<std::size_t>(o)]) {
        ensure(buffer, 4U * pixels, nullptr);
      }
      for (CudaDeviceBuffer& buffer : device_dog[static_cast<std::size_t>(o)]) {
        ensure(buffer, 4U * pixels, nullptr);
      }
      for (CudaDeviceBuffer& buffer : device_flags[static_cast<std::size_t>(o)]) {
        ensure(buffer, pixels, nullptr);
      }
    }

    host_row_counts.assign(max_h, 0);
    host_row_offsets.assign(max_h, 0);
    host_refined_keypoints.clear();
    host_refined_keypoints.reserve(job_capacity);
    host_jobs.resize(job_capacity);
    selected.resize(s);
    host_half.assign(kSiftDescriptorDimension * s, 0U);
    ensureItqBuffers();
    preallocated = true;
  }

  // The encoding's buffers for selection_capacity codes, when there is an encoding.
  void ensureItqBuffers() {
    if (!itq_encoding.has_value()) {
      return;
    }
    const std::size_t s = selection_capacity;
    const std::size_t k = kSiftDescriptorDimension;
    ensure(itq_mean, 4U * k, "itq_mean");
    ensure(itq_components, 4U * k * k, "itq_components");
    ensure(itq_rotation, 4U * k * static_cast<std::size_t>(itq_encoding->block_dim), "itq_rotation");
    ensure(itq_projected, 4U * k * s, "itq_projected");
    ensure(itq_rotated, 4U * k * s, "itq_rotated");
    ensure(itq_packed, kCudaSiftItqCodeBytes * s, "itq_packed");
    host_itq_codes.reserve(kCudaSiftItqCodeBytes * s);
  }

  // Runs one encoding stage; a failure names the stage.
  template <class Stage>
  void itqStage(const char* name, const Stage& stage) {
    try {
      stage();
    } catch (const std::runtime_error& error) {
      throw std::runtime_error(std::string("CUDA SIFT stage ") + name + " failed: " + error.what());
    }
  }

  // 200 to 220: the codes of the first n float descriptors.
  void encodeDescriptors(std::size_t n) {
    const CudaSiftItqEncoding& encoding = *itq_encoding;
    const auto rows = static_cast<std::int32_t>(n);
    const auto d = static_cast<std::int32_t>(kSiftDescriptorDimension);
    const std::int32_t k = encoding.block_dim * encoding.blocks;
    itqStage("200_itq_center_project", [&] {
      cs::copyToDevice(*device, itq_mean.ptr, encoding.mean.data(), 4U * encoding.mean.size());
      cs::copyToDevice(*device, itq_components.ptr, encoding.components.data(), 4U * encoding.components.size());
      device->itqCenterProject(descriptors_f32.as<const float>(), itq_mean.as<const float>(),
                               itq_components.as<const float>(), itq_projected.as<float>(), rows, d, k);
      cs::deviceSync(*device);
    });
    itqStage("210_itq_rotate", [&] {
      cs::copyToDevice(*device, itq_rotation.ptr, encoding.rotation.data(), 4U * encoding.rotation.size());
      device->itqRotate(itq_projected.as<const float>(), itq_rotation.as<const float>(), itq_rotated.as<float>(), rows,
                        k, encoding.block_dim, encoding.blocks);
      cs::deviceSync(*device);
    });
    itqStage("220_itq_pack_binary", [&] {
      device->itqPackBinary(itq_rotated.as<const float>(), itq_packed.as<std::uint8_t>(), rows, k);
      cs::deviceSync(*device);
      host_itq_codes.resize(kCudaSiftItqCodeBytes * n);
      cs::copyToHost(*device, host_itq_codes.data(), itq_packed.ptr, host_itq_codes.size());
    });
  }

  // --- run, first half ---

  void ensurePyramidForImage(std::int32_t width, std::int32_t height) {
    RASSERT(width > 0 && height > 0, 0x2c81f6d3a90e5b47ULL, width, height);
    const auto octaves = static_cast<std::size_t>(
        siftOctaveCount(base::gpu::GpuExecutionApi::Cuda, static_cast<std::uint64_t>(width),
                        static_cast<std::uint64_t>(height)));
    resizePyramidList(device_gss, octaves, kBaselineGaussianLevelsPerOctave);
    resizePyramidList(device_dog, octaves, kBaselineDogLevelsPerOctave);
    resizePyramidList(device_flags, octaves, kBaselineFlagLevelsPerOctave);
    for (std::size_t o = 0; o < octaves; ++o) {
      const std::int32_t ow = width >> o;
      const std::int32_t oh = height >> o;
      RASSERT(ow > 0 && oh > 0, 0xe5a3c09b1f7d2648ULL, "octave", o, ow, oh);
      const std::size_t pixels = static_cast<std::size_t>(ow) * static_cast<std::size_t>(oh);
      for (CudaDeviceBuffer& buffer : device_gss[o]) {
        ensure(buffer, 4U * pixels, "gss_pyramid");
      }
      for (CudaDeviceBuffer& buffer : device_dog[o]) {
        ensure(buffer, 4U * pixels, "dog_pyramid");
      }
      for (CudaDeviceBuffer& buffer : device_flags[o]) {
        ensure(buffer, pixels, "flags_pyramid");
      }
    }
  }

  void blurToDevice(const CudaDeviceBuffer& source, const CudaDeviceBuffer& destination, float sigma,
                    std::int32_t width, std::int32_t height) {
    const std::vector<float> kernel = siftGaussianWeights(sigma);
    RASSERT(kernel.size() <= 128U, 0x7a1d5e9c30b4f826ULL, kernel.size());
    const auto radius = static_cast<std::int32_t>(kernel.size() / 2U);
    cs::copyToDevice(*device, weights.ptr, kernel.data(), kernel.size() * sizeof(float));
    device->gaussianBlurHorizontal(source.as<float>(), temp_f32.as<float>(), weights.as<float>(), radius, width,
                                   height, 4 * width);
    device->gaussianBlurVertical(temp_f32.as<float>(), destination.as<float>(), weights.as<float>(), radius, width,
                                 height, 4 * width);
    cs::deviceSync(*device);
  }

  void buildPyramid(std::int32_t width, std::int32_t height) {
    const std::int32_t octave_count = siftOctaveCount(base::gpu::GpuExecutionApi::Cuda,
                                                      static_cast<std::uint64_t>(width),
                                                      static_cast<std::uint64_t>(height));
    RASSERT(static_cast<int>(device_gss.size()) >= octave_count, 0x0f6b2d8e4a71c953ULL, device_gss.size(),
            octave_count);
    RASSERT(static_cast<int>(device_dog.size()) >= octave_count, 0x8d3e7a05c9f12b64ULL, device_dog.size(),
            octave_count);
    host_pyramid.assign(static_cast<std::size_t>(octave_count), HostPyramidOctave{});
    for (std::int32_t o = 0; o < octave_count; ++o) {
      const std::int32_t ow = width >> o;
      const std::int32_t oh = height >> o;
      host_pyramid[static_cast<std::size_t>(o)] = HostPyramidOctave{o, ow, oh};
      std::vector<CudaDeviceBuffer>& gss = device_gss[static_cast<std::size_t>(o)];
      if (o == 0) {
        blurToDevice(gray_f32, gss[0], siftOctaveBaseBlurSigma(base::gpu::GpuExecutionApi::Cuda), ow, oh);
      } else {
        const std::int32_t pw = width >> (o - 1);
        const std::int32_t ph = height >> (o - 1);
        device->downsampleOctaveBase(device_gss[static_cast<std::size_t>(o - 1)][3].as<float>(), gss[0].as<float>(),
                                     pw, ph, 4 * pw);
        cs::deviceSync(*device);
      }
      for (std::int32_t s = 0; s + 1 < kBaselineGaussianLevelsPerOctave; ++s) {
        blurToDevice(gss[static_cast<std::size_t>(s)], gss[static_cast<std::size_t>(s + 1)],
                     siftLevelBlurSigma(base::gpu::GpuExecutionApi::Cuda, s), ow, oh);
      }
      const std::size_t required_bytes = 4U * static_cast<std::size_t>(ow) * static_cast<std::size_t>(oh);
      for (std::int32_t d = 0; d < kBaselineDogLevelsPerOctave; ++d) {
        const CudaDeviceBuffer& lower = gss[static_cast<std::size_t>(d)];
        const CudaDeviceBuffer& upper = gss[static_cast<std::size_t>(d + 1)];
        const CudaDeviceBuffer& dog = device_dog[static_cast<std::size_t>(o)][static_cast<std::size_t>(d)];
        RASSERT(lower.ptr != nullptr && upper.ptr != nullptr && dog.ptr != nullptr, 0x4b90e2c7d15f3a86ULL, o, d);
        RASSERT(lower.bytes >= required_bytes && upper.bytes >= required_bytes && dog.bytes >= required_bytes,
                0xd26f8a1c3e097b54ULL, o, d, lower.bytes, upper.bytes, dog.bytes, required_bytes);
        device->buildDog(lower.as<float>(), upper.as<float>(), dog.as<float>(), ow, oh, 4 * ow);
        cs::deviceSync(*device);
      }
      inspectOctave(o, ow, oh);
    }
  }

  // The order-preserving compaction of one level's flags or refined records.
  void stableScatter(const CudaDeviceBuffer& flags, const StableCompactParameters& params, std::int64_t expected) {
    RASSERT((params.input==Input::Flags || params.input==Input::Refined) && params.count>0 && params.width>0 && params.height>0 && static_cast<std::size_t>(params.count)<=stable_plan.maximumInputSlots,
            0x13e8f5a07c2d6b94ULL, params.count, params.width, params.height, static_cast<std::int32_t>(params.input));
    const std::size_t tiles = siftCompactTiles(static_cast<std::size_t>(params.count));
    const auto count = static_cast<std::size_t>(params.count);
    const bool flag_input = params.input == Input::Flags;
    RASSERT(tiles <= host_stable_counts.size() && tiles <= host_stable_offsets.size() && tiles * 4U <= stable_tile_counts.bytes && tiles * 4U <= stable_tile_offsets.bytes && expected >= 0 && expected <= params.count && (flag_input ? (count <= static_cast<std::size_t>(params.width) * static_cast<std::size_t>(params.height) && flags.bytes >= count && device_candidates.bytes >= static_cast<std::size_t>(expected) * sizeof(Candidate)) : (device_refined_float_records.bytes >= count * sizeof(RefinedRecord) && device_refined_compact_records.bytes >= static_cast<std::size_t>(expected) * sizeof(RefinedRecord))),
            0xb75c2e19f08a4d63ULL, "tiles", tiles, "expected", expected);
    const auto* flag_bytes = flag_input ? flags.as<const std::uint8_t>() : nullptr;
    const auto* records = flag_input ? nullptr : device_refined_float_records.as<const RefinedRecord>();
    device->stableTileCounts(flag_bytes, records, stable_tile_counts.as<int>(), params);
    cs::deviceSync(*device);
    cs::copyToHost(*device, host_stable_counts.data(), stable_tile_counts.ptr, tiles * 4U);
    buildSiftStableTileOffsets(std::span<const std::int32_t>(host_stable_counts.data(), tiles),
                               std::span<std::int32_t>(host_stable_offsets.data(), tiles), count, expected);
    cs::copyToDevice(*device, stable_tile_offsets.ptr, host_stable_offsets.data(), tiles * 4U);
    device->stableCompactScatter(flag_bytes, records, stable_tile_offsets.as<const int>(),
                                 flag_input ? device_candidates.as<Candidate>() : nullptr,
                                 flag_input ? nullptr : device_refined_compact_records.as<RefinedRecord>(), params);
    cs::deviceSync(*device);
  }

  // Clears the device row counts (rows entries) and the total.
  void clearRowCounters(std::int32_t rows) {
    cs::deviceMemset(*device, device_row_counts.ptr, 0, 4U * static_cast<std::size_t>(rows));
    cs::deviceMemset(*device, device_total.ptr, 0, 4U);
  }

  std::int32_t readTotal() {
    std::int32_t total = 0;
    cs::copyToHost(*device, &total, device_total.ptr, 4U);
    return total;
  }

  void countCandidates() {
    candidate_level_counts.assign(pyramid_flag_levels.size(), CandidateLevelCounts{});
    std::size_t total = 0;
    for (std::size_t i = 0; i < pyramid_flag_levels.size(); ++i) {
      const PyramidFlagLevel& level = pyramid_flag_levels[i];
      CandidateLevelCounts& counts = candidate_level_counts[i];
      counts.row_counts.assign(static_cast<std::size_t>(level.height), 0);
      counts.row_offsets.assign(static_cast<std::size_t>(level.height), 0);
      clearRowCounters(level.height);
      device->countCandidatesRows(flagBuffer(level).as<const std::uint8_t>(), device_row_counts.as<int>(),
                                  device_total.as<int>(), level.width, level.height);
      cs::deviceSync(*device);
      cs::copyToHost(*device, counts.row_counts.data(), device_row_counts.ptr, 4U * counts.row_counts.size());
      const std::int32_t level_total = readTotal();
      RASSERT(level_total >= 0, 0x85f1c7a2e04d9b36ULL, level_total);
      counts.level_total = level_total;
      buildSiftRowOffsets(counts.row_counts, counts.row_offsets, level_total);
      RASSERT(total <= impl_->hard_cap && static_cast<std::size_t>(level_total) <= impl_->hard_cap - total, 0x3da96b0e52c1f784ULL,
              "total", total, "level_total", level_total, "hard_cap", hard_cap);
      total += static_cast<std::size_t>(level_total);
    }
    RASSERT(total <= impl_->hard_cap && total <= static_cast<std::size_t>( std::numeric_limits<int>::max()),
            0xa1f4e8302b7c9d65ULL, "total", total, "hard_cap", hard_cap);
    report.candidates_total = static_cast<std::int64_t>(total);
  }

  const CudaDeviceBuffer& flagBuffer(const PyramidFlagLevel& level) const {
    return device_flags[static_cast<std::size_t>(level.octave)][static_cast<std::size_t>(level.flag_level)];
  }

  void prepareCandidateWorkspace() {
    std::size_t largest = 0;
    for (const CandidateLevelCounts& counts : candidate_level_counts) {
      largest = std::max(largest, static_cast<std::size_t>(counts.level_total));
    }
    const bool growth = device_candidates.bytes < sizeof(Candidate) * largest ||
                        device_refined_float_records.bytes < sizeof(RefinedRecord) * largest ||
                        device_refined_compact_records.bytes < sizeof(RefinedRecord) * largest;
    std::uint64_t released = 0;
    if (growth) {
      // The DoG is not read after the extremum flags; the next run builds it again.
      for (std::vector<CudaDeviceBuffer>& octave : device_dog) {
        for (CudaDeviceBuffer& buffer : octave) {
          released += buffer.bytes;
          release(buffer);
        }
      }
      ensure(device_candidates, sizeof(Candidate) * largest, "candidates");
      ensure(device_refined_float_records, sizeof(RefinedRecord) * largest, "refined_float");
      ensure(device_refined_compact_records, sizeof(RefinedRecord) * largest, "refined_compact");
    }
    report.max_level_candidates = static_cast<std::int64_t>(largest);
    report.workspace_growth = growth;
    report.released_dog_bytes = released;
    printLine("[cuda-sift] candidate_level_workspace candidates_total=" + std::to_string(report.candidates_total) +
              " max_level_candidates=" + std::to_string(largest) + " workspace_growth=" + (growth ? "true" : "false") +
              " released_dog_bytes=" + std::to_string(released) +
              " dog_retention_policy=release_only_before_growth");
  }

  void compactLevel(std::size_t index, std::int32_t image_height) {
    const PyramidFlagLevel& level = pyramid_flag_levels[index];
    const CandidateLevelCounts& counts = candidate_level_counts[index];
    const auto candidate_count = static_cast<std::size_t>(counts.level_total);
    const std::int32_t count = counts.level_total;
    SiftReferenceLevel* inspected = inspectedLevel(index);
    if (candidate_count == 0U) {
      return;
    }
    RASSERT(candidate_count <= impl_->device_candidates.bytes / sizeof(Candidate) && candidate_count <= impl_->device_refined_float_records.bytes / sizeof(RefinedRecord) && candidate_count <= impl_->device_refined_compact_records.bytes / sizeof(RefinedRecord),
            0x58e2b0d7f4a16c39ULL, candidate_count, device_candidates.bytes, device_refined_float_records.bytes,
            device_refined_compact_records.bytes);
    const CudaDeviceBuffer& flags = flagBuffer(level);
    if (policy.emission == SiftEmissionOrder::StableSourceRaster) {
      stableScatter(flags, StableCompactParameters{level.width * level.height, level.width, level.height, Input::Flags},
                    count);
    } else {
      cs::copyToDevice(*device, device_row_offsets.ptr, counts.row_offsets.data(), 4U * counts.row_offsets.size());
      device->scatterCandidatesRows(flags.as<const std::uint8_t>(), device_row_offsets.as<int>(),
                                    device_candidates.as<Candidate>(), level.width, level.height);
    }
    const std::vector<CudaDeviceBuffer>& gss = device_gss[static_cast<std::size_t>(level.octave)];
    contract::GaussianOctaveLevels levels{};
    for (std::size_t g = 0; g < gss.size(); ++g) {
      levels.level[g] = gss[g].as<const float>();
    }
    device->refineKeypoints(levels, device_candidates.as<const Candidate>(), device_refined_float_records.as<RefinedRecord>(),
                            level.width, level.height, count, level.flag_level,
                            std::pow(2.0F, static_cast<float>(level.octave)), siftRefinementSigmaBase(),
                            kRefinementEdgeRatio, kRefinementContrastThreshold);

    clearRowCounters(image_height);
    device->countRefinedRows(device_refined_float_records.as<const RefinedRecord>(), device_row_counts.as<int>(),
                             device_total.as<int>(), count, image_height);
    cs::deviceSync(*device);
    cs::copyToHost(*device, host_row_counts.data(), device_row_counts.ptr, 4U * static_cast<std::size_t>(image_height));
    const std::int32_t level_valid = readTotal();
    RASSERT(level_valid >= 0 && level_valid <= counts.level_total, 0x9c04e7b2a6f1d358ULL, level_valid,
            counts.level_total);
    if (inspected != nullptr) {
      inspected->candidates = readDevice<Candidate>(*device, device_candidates.ptr, candidate_count);
      inspected->refined = readDevice<RefinedRecord>(*device, device_refined_float_records.ptr, candidate_count);
    }
    if (level_valid == 0) {
      return;
    }
    const std::span<const std::int32_t> rows(host_row_counts.data(), static_cast<std::size_t>(image_height));
    const std::span<std::int32_t> offsets(host_row_offsets.data(), static_cast<std::size_t>(image_height));
    buildSiftRowOffsets(rows, offsets, level_valid);
    if (policy.emission == SiftEmissionOrder::StableSourceRaster) {
      stableScatter(flags, StableCompactParameters{count, level.width, image_height, Input::Refined},
                    level_valid);
    } else {
      cs::copyToDevice(*device, device_row_offsets.ptr, host_row_offsets.data(), 4U * static_cast<std::size_t>(image_height));
      device->scatterRefinedKeypoints(device_refined_float_records.as<const RefinedRecord>(), device_row_offsets.as<int>(),
                                      device_refined_compact_records.as<RefinedRecord>(), count, image_height);
      cs::deviceSync(*device);
    }
    const std::vector<RefinedRecord> compact =
        readDevice<RefinedRecord>(*device, device_refined_compact_records.ptr, static_cast<std::size_t>(level_valid));
    for (const RefinedRecord& record : compact) {
      host_refined_keypoints.push_back(
          HostRefinedKeypoint{record.x, record.y, record.sigma, record.response, level.octave, level.flag_level});
    }
    if (inspected != nullptr) {
      inspected->compact = compact;
    }
  }

  // --- run, second half ---

  std::vector<SiftLevelBatch> batchRefinedKeypoints() const {
    std::vector<std::int32_t> batch_by_level(3U * host_pyramid.size(), -1);
    std::vector<SiftLevelBatch> batches;
    for (std::size_t i = 0; i < host_refined_keypoints.size(); ++i) {
      const std::int32_t octave = host_refined_keypoints[i].octave;
      const std::int32_t flag_level = host_refined_keypoints[i].flag_level;
      RASSERT(octave >= 0 && static_cast<std::size_t>(octave) < host_pyramid.size() && flag_level >= 0 && flag_level < kBaselineFlagLevelsPerOctave,
              0x27b4d9e1f06c8a53ULL, octave, flag_level);
      const std::size_t level_slot = 3U * static_cast<std::size_t>(octave) + static_cast<std::size_t>(flag_level);
      RASSERT(level_slot < batch_by_level.size(), 0xf1c83a6e9d2b0547ULL, level_slot);
      if (batch_by_level[level_slot] < 0) {
        RASSERT(batches.size() <= static_cast<std::size_t>( std::numeric_limits<int>::max()), 0x6a0e5d7c3b91f284ULL,
                batches.size());
        batch_by_level[level_slot] = static_cast<std::int32_t>(batches.size());
        batches.push_back(SiftLevelBatch{octave, flag_level, std::pow(2.0F, static_cast<float>(octave)), {}});
      }
      const std::int32_t bi = batch_by_level[level_slot];
      RASSERT(bi >= 0 && static_cast<std::size_t>(bi) < batches.size(), 0xb3d8f2041ea7c695ULL, bi);
      batches[static_cast<std::size_t>(bi)].members.push_back(i);
    }
    return batches;
  }

  void requireGradientLevel(std::int32_t octave, std::int32_t flag_level) const {
    RASSERT(octave >= 0 && static_cast<std::size_t>(octave) < host_pyramid.size(), 0x0e97c4b1d85a2f63ULL, octave);
    const std::int32_t gss_level = flag_level + 1;
    RASSERT(gss_level >= 0 && gss_level < kBaselineGaussianLevelsPerOctave, 0x7d26a1f8c3e09b45ULL, gss_level);
  }

  // Gradients of Gaussian level flag_level + 1 of the octave into grad_mag and grad_angle.
  void computeGradients(std::int32_t octave, std::int32_t flag_level) {
    const HostPyramidOctave& plane = host_pyramid[static_cast<std::size_t>(octave)];
    device->computeGradients(
        device_gss[static_cast<std::size_t>(octave)][static_cast<std::size_t>(flag_level + 1)].as<const float>(),
        grad_mag.as<float>(), grad_angle.as<float>(), plane.width, plane.height);
  }

  void orientBatch(const SiftLevelBatch& batch) {
    requireGradientLevel(batch.octave, batch.flag_level);
    const HostPyramidOctave& plane = host_pyramid[static_cast<std::size_t>(batch.octave)];
    computeGradients(batch.octave, batch.flag_level);
    const std::size_t n = batch.members.size();
    RASSERT(n <= kp_xy.bytes / 16U && n <= orient_counts.bytes / 4U && n <= orient_values.bytes / 16U,
            0xc8f2a5d01b7e3649ULL, n, kp_xy.bytes);
    host_keypoint_rows.resize(4U * n);
    for (std::size_t k = 0; k < n; ++k) {
      const HostRefinedKeypoint& keypoint = host_refined_keypoints[batch.members[k]];
      host_keypoint_rows[4U * k] = keypoint.x / batch.scale;
      host_keypoint_rows[4U * k + 1U] = keypoint.y / batch.scale;
      host_keypoint_rows[4U * k + 2U] = keypoint.sigma / batch.scale;
      host_keypoint_rows[4U * k + 3U] = keypoint.response;
    }
    cs::copyToDevice(*device, kp_xy.ptr, host_keypoint_rows.data(), 16U * n);
    const auto count = static_cast<std::int32_t>(n);
    device->assignOrientations(kp_xy.as<const float>(), grad_mag.as<const float>(), grad_angle.as<const float>(),
                               orient_counts.as<std::uint32_t>(), orient_values.as<float>(), plane.width, plane.height,
                               count, 1.0F, policy.histogram);
    cs::deviceSync(*device);
    host_orientation_counts.resize(n);
    cs::copyToHost(*device, host_orientation_counts.data(), orient_counts.ptr, 4U * n);
    const std::size_t batch_job_slots = 4U * n;
    RASSERT(batch_job_slots <= impl_->device_job_x.bytes / sizeof(float), 0x4f6d0b93e2a8c517ULL, batch_job_slots,
            jobCapacity());
    // The jobs gathered so far and this batch's slots must fit the host job arrays too.
    const cs::SiftJobSlots slots = host_jobs.stage(batch_job_slots);
    device->scoreAndBinOrientedJobs(kp_xy.as<const float>(), orient_counts.as<const std::uint32_t>(),
                                    orient_values.as<const float>(), device_job_x.as<float>(), device_job_y.as<float>(),
                                    device_job_sigma.as<float>(), device_job_angle.as<float>(),
                                    device_job_response.as<float>(), device_job_bins.as<std::uint32_t>(),
                                    device_job_sort_keys.as<std::uint64_t>(), count, plane.width, plane.height);
    cs::deviceSync(*device);
    cs::copyToHost(*device, slots.x, device_job_x.ptr, 4U * batch_job_slots);
    cs::copyToHost(*device, slots.y, device_job_y.ptr, 4U * batch_job_slots);
    cs::copyToHost(*device, slots.sigma, device_job_sigma.ptr, 4U * batch_job_slots);
    cs::copyToHost(*device, slots.angle, device_job_angle.ptr, 4U * batch_job_slots);
    cs::copyToHost(*device, slots.response, device_job_response.ptr, 4U * batch_job_slots);
    inspectOrientations(batch, n, slots);
    host_jobs.commit(host_orientation_counts, batch.octave * 256 + batch.flag_level);
  }

  std::vector<std::uint64_t> selectJobs(std::int32_t width, std::int32_t height, const SiftDetectionRegion& region,
                                        std::int64_t effective_max) {
    const auto n_jobs = static_cast<std::int64_t>(host_jobs.count);
    RASSERT(n_jobs >= 0 && effective_max >= 0 && static_cast<std::size_t>(n_jobs) <= impl_->host_jobs.priority.size(),
            0xe08b4c7f15d2a936ULL, n_jobs, effective_max);
    std::span<const std::uint8_t> membership;
    std::size_t person = 0;
    if (region.priority_membership != nullptr) {
      for (std::size_t row = 0; row < host_jobs.count; ++row) {
        const float s = host_jobs.octaveScale(row);
        host_jobs.priority[row] = region.prioritizes(s * host_jobs.x[row], s * host_jobs.y[row]) ? 1U : 0U;
        person += host_jobs.priority[row];
      }
      membership = std::span<const std::uint8_t>(host_jobs.priority.data(), host_jobs.count);
    }
    std::vector<std::uint64_t> rows = base::gpu::selectRowsByBinPlan(
        host_jobs.x.data(), host_jobs.y.data(), host_jobs.sigma.data(), host_jobs.response.data(),
        host_jobs.batch.data(), static_cast<std::int32_t>(n_jobs), width, height,
        static_cast<std::uint64_t>(effective_max), membership);
    if (region.priority_membership != nullptr) {
      std::size_t person_selected = 0;
      for (const std::uint64_t row : rows) {
        person_selected += host_jobs.priority[row];
      }
      printLine("stage=sift_people_first_quota backend=cuda width=" + std::to_string(width) +
                " height=" + std::to_string(height) + " offset_x=" + std::to_string(region.offset_x) +
                " offset_y=" + std::to_string(region.offset_y) + " budget=" + std::to_string(effective_max) +
                " person_candidates=" + std::to_string(person) + " person_selected=" + std::to_string(person_selected) +
                " background_candidates=" + std::to_string(host_jobs.count - person) +
                " background_selected=" + std::to_string(rows.size() - person_selected) +
                " remaining_after_person=" + std::to_string(effective_max - static_cast<std::int64_t>(person_selected)) +
                " policy=person_then_background_same_spatial_selector seed=2391");
    }
    return rows;
  }

  void gatherSelected(const std::vector<std::uint64_t>& rows) {
    RASSERT(rows.size() <= selected.capacity(), 0x93a7f1c5e0b24d68ULL, rows.size(), selected.capacity());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const auto row = static_cast<std::size_t>(rows[k]);
      selected.x[k] = host_jobs.x[row];
      selected.y[k] = host_jobs.y[row];
      selected.sigma[k] = host_jobs.sigma[row];
      selected.angle[k] = host_jobs.angle[row];
      selected.response[k] = host_jobs.response[row];
      selected.batch[k] = host_jobs.batch[row];
    }
    selected.count = rows.size();
  }

  // Sorts the selected jobs stably by batch key and cuts them into runs of one level.
  std::vector<SiftScaleBatch> sortSelectedByLevel() {
    const std::size_t n = selected.count;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return selected.batch[a] < selected.batch[b]; });
    const auto permute = [&](auto& values) {
      auto sorted = values;
      for (std::size_t k = 0; k < n; ++k) {
        sorted[k] = values[order[k]];
      }
      values = std::move(sorted);
    };
    permute(selected.x);
    permute(selected.y);
    permute(selected.sigma);
    permute(selected.angle);
    permute(selected.response);
    permute(selected.batch);
    std::vector<SiftScaleBatch> batches;
    for (std::size_t si = 0; si < n; ++si) {
      const std::int32_t batch_key = selected.batch[si];
      const std::int32_t octave = batch_key / 256;
      const std::int32_t flag_level = batch_key % 256;
      RASSERT(batch_key >= 0 && octave >= 0 && static_cast<std::size_t>(octave) < host_pyramid.size() && flag_level >= 0 && flag_level < kBaselineFlagLevelsPerOctave && si <= static_cast<std::size_t>( std::numeric_limits<int>::max()),
              0x1f8e6a3d9c07b254ULL, batch_key, si);
      if (batches.empty() || batches.back().octave != octave || batches.back().flag_level != flag_level) {
        batches.push_back(SiftScaleBatch{octave, flag_level, static_cast<std::int32_t>(si), 0});
      }
      ++batches.back().count;
    }
    return batches;
  }

  void describeSelected(const std::vector<SiftScaleBatch>& batches) {
    const std::size_t n = selected.count;
    cs::deviceMemset(*device, descriptors_f32.ptr, 0, 4U * kSiftDescriptorDimension * n);
    for (const SiftScaleBatch& sb : batches) {
      RASSERT(sb.octave >= 0 && static_cast<std::size_t>(sb.octave) < host_pyramid.size(), 0x6c31b9f0e4a7d825ULL,
              sb.octave);
      requireGradientLevel(sb.octave, sb.flag_level);
      const HostPyramidOctave& plane = host_pyramid[static_cast<std::size_t>(sb.octave)];
      computeGradients(sb.octave, sb.flag_level);
      const auto start = static_cast<std::size_t>(sb.start);
      const auto count = static_cast<std::size_t>(sb.count);
      cs::copyToDevice(*device, descriptor_x.ptr, selected.x.data() + start, 4U * count);
      cs::copyToDevice(*device, descriptor_y.ptr, selected.y.data() + start, 4U * count);
      cs::copyToDevice(*device, descriptor_sigma.ptr, selected.sigma.data() + start, 4U * count);
      cs::copyToDevice(*device, descriptor_angle.ptr, selected.angle.data() + start, 4U * count);
      device->buildDescriptorsRootsift(descriptor_x.as<const float>(), descriptor_y.as<const float>(),
                                       descriptor_sigma.as<const float>(), descriptor_angle.as<const float>(),
                                       grad_mag.as<const float>(), grad_angle.as<const float>(),
                                       descriptors_f32.as<float>() + start * kSiftDescriptorDimension, sb.count,
                                       plane.width, plane.height, parameters.root_sift, policy.histogram);
      cs::deviceSync(*device);
      inspectDescriptors(sb);
    }
    device->packDescriptorsFp16(descriptors_f32.as<const float>(), descriptors_f16.as<std::uint16_t>(),
                                static_cast<std::int32_t>(n), static_cast<std::int32_t>(kSiftDescriptorDimension));
    cs::deviceSync(*device);
    cs::copyToHost(*device, host_half.data(), descriptors_f16.ptr, 2U * kSiftDescriptorDimension * n);
  }

  SiftDetectionResult run(const base::image::Image& image, const SiftDetectionRegion& region) {
    const base::image::PixelFormat format = image.format();
    const auto width = static_cast<std::int32_t>(image.width());
    const auto height = static_cast<std::int32_t>(image.height());
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);

    report = CudaSiftRunReport{};
    host_itq_codes.clear();
    host_refined_keypoints.clear();
    host_jobs.count = 0;
    selected.count = 0;
    pyramid_flag_levels.clear();
    candidate_level_counts.clear();
    startInspection();

    // 010
    if (format == base::image::PixelFormat::Gray8) {
      cs::copyToDevice(*device, input_u8.ptr, image.data(), pixels);
      device->grayU8ToF32(input_u8.as<const std::uint8_t>(), gray_f32.as<float>(), width, height, width);
    } else {
      cs::copyToDevice(*device, gray_f32.ptr, image.data(), 4U * pixels);
    }
    inspectInput(width, height);
    // 060
    ensurePyramidForImage(width, height);
    buildPyramid(width, height);
    // 070
    for (std::size_t o = 0; o < host_pyramid.size(); ++o) {
      const HostPyramidOctave& plane = host_pyramid[o];
      for (std::int32_t j = 0; j < kBaselineFlagLevelsPerOctave; ++j) {
        const std::vector<CudaDeviceBuffer>& dog = device_dog[o];
        device->detectExtremaFlags(dog[static_cast<std::size_t>(j)].as<const float>(),
                                   dog[static_cast<std::size_t>(j + 1)].as<const float>(),
                                   dog[static_cast<std::size_t>(j + 2)].as<const float>(),
                                   device_flags[o][static_cast<std::size_t>(j)].as<std::uint8_t>(), kExtremumThreshold,
                                   plane.width, plane.height, 4 * plane.width);
        pyramid_flag_levels.push_back(PyramidFlagLevel{plane.octave, j, plane.width, plane.height});
      }
    }
    // 080
    countCandidates();
    inspectFlags();
    prepareCandidateWorkspace();
    report.candidate_level_capacity = device_candidates.bytes / sizeof(Candidate);
    report.refined_capacity = device_refined_float_records.bytes / sizeof(RefinedRecord);
    // 090 to 120
    for (std::size_t index = 0; index < pyramid_flag_levels.size(); ++index) {
      compactLevel(index, height);
    }
    RASSERT(impl_->host_refined_keypoints.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
            0x0b5e7d2c94f1a863ULL, host_refined_keypoints.size());
    report.refined_count = static_cast<std::int64_t>(host_refined_keypoints.size());

    // 130 to 150
    for (const SiftLevelBatch& batch : batchRefinedKeypoints()) {
      orientBatch(batch);
    }
    host_jobs.dropIgnored(region);
    report.oriented_jobs = static_cast<std::int64_t>(host_jobs.count);
    report.job_capacity = jobCapacity();

    // 160 and 170
    SiftKeypointsDetectorConfig caps;
    caps.max_keypoints = parameters.max_keypoints;
    caps.keypoints_per_megapixel = parameters.keypoints_per_megapixel;
    const std::int64_t effective_max =
        effectiveKeypointLimit(caps, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
    report.budget = effective_max;
    const std::vector<std::uint64_t> rows = selectJobs(width, height, region, effective_max);
    gatherSelected(rows);
    report.selected_jobs = static_cast<std::int64_t>(selected.count);
    if (inspection != nullptr) {
      inspection->selection_rows = host_jobs.count;
      inspection->budget = effective_max;
      inspection->selected = rows;
    }

    // 180 and 190
    SiftDetectionResult result;
    const std::size_t n = selected.count;
    if (n > 0U) {
      describeSelected(sortSelectedByLevel());
      if (itq_encoding.has_value()) {
        encodeDescriptors(n);
      }
    }
    result.first.reserve(n);
    result.second.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::int32_t octave = selected.batch[k] / 256;
      const float s = std::pow(2.0F, static_cast<float>(octave));
      SiftKeypoint keypoint;
      keypoint.x = s * selected.x[k];
      keypoint.y = s * selected.y[k];
      keypoint.scale = s * selected.sigma[k];
      keypoint.orientation = selected.angle[k] * 180.0F / 3.1415927F;
      keypoint.response = selected.response[k];
      keypoint.octave = octave;
      const float signed_response = keypoint.response;
      RASSERT(std::isfinite(signed_response) && signed_response != 0.0F, 0x5d2c8f7a10e6b349ULL, signed_response);
      result.first.push_back(keypoint);
      SiftDescriptor descriptor{};
      std::copy_n(host_half.data() + k * kSiftDescriptorDimension, kSiftDescriptorDimension, descriptor.begin());
      result.second.push_back(descriptor);
    }
    RASSERT(result.first.size() == result.second.size(), 0xa93f5e20c7b1d486ULL,
            "SIFT keypoint and descriptor counts must match before return");
    printReport(result.first.size());
    return result;
  }

  void printReport(std::size_t final_keypoints) const {
    const double refined_percent =
        report.refined_capacity == 0U ? 0.0
                                      : 100.0 * static_cast<double>(report.refined_count) /
                                            static_cast<double>(report.refined_capacity);
    const double job_percent = report.job_capacity == 0U ? 0.0
                                                         : 100.0 * static_cast<double>(report.oriented_jobs) /
                                                               static_cast<double>(report.job_capacity);
    char line[512];
    std::snprintf(line, sizeof(line),
                  "[detector_highwater] candidates_total=%d candidate_level_capacity=%zu refined: %d/%zu (%.0f%%), "
                  "oriented_jobs: %d/%zu (%.0f%%), selected_jobs: %d, final_kp: %zu",
                  static_cast<int>(report.candidates_total), static_cast<std::size_t>(report.candidate_level_capacity),
                  static_cast<int>(report.refined_count), static_cast<std::size_t>(report.refined_capacity),
                  refined_percent, static_cast<int>(report.oriented_jobs), static_cast<std::size_t>(report.job_capacity),
                  job_percent, static_cast<int>(report.selected_jobs), final_keypoints);
    printLine(line);
  }

  // --- inspection (test hook) ---

  void startInspection() {
    if (inspection == nullptr) {
      return;
    }
    const bool keep_planes = inspection->keep_planes;
    *inspection = SiftReferenceInspection{};
    inspection->keep_planes = keep_planes;
  }

  SiftPlane readPlane(const CudaDeviceBuffer& buffer, std::int32_t width, std::int32_t height) {
    SiftPlane plane;
    plane.width = width;
    plane.height = height;
    plane.values = readDevice<float>(*device, buffer.ptr, static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    return plane;
  }

  void inspectInput(std::int32_t width, std::int32_t height) {
    if (inspection != nullptr && inspection->keep_planes) {
      cs::deviceSync(*device);
      inspection->input = readPlane(gray_f32, width, height);
    }
  }

  void inspectOctave(std::int32_t octave, std::int32_t width, std::int32_t height) {
    if (inspection == nullptr) {
      return;
    }
    SiftReferenceOctave record;
    record.octave = octave;
    record.width = width;
    record.height = height;
    if (inspection->keep_planes) {
      for (const CudaDeviceBuffer& buffer : device_gss[static_cast<std::size_t>(octave)]) {
        record.gaussian.push_back(readPlane(buffer, width, height));
      }
      for (const CudaDeviceBuffer& buffer : device_dog[static_cast<std::size_t>(octave)]) {
        record.dog.push_back(readPlane(buffer, width, height));
      }
    }
    inspection->octaves.push_back(std::move(record));
  }

  void inspectFlags() {
    if (inspection == nullptr) {
      return;
    }
    for (const PyramidFlagLevel& level : pyramid_flag_levels) {
      SiftReferenceLevel record;
      record.octave = level.octave;
      record.flag_level = level.flag_level;
      record.width = level.width;
      record.height = level.height;
      if (inspection->keep_planes) {
        record.flags = readDevice<std::uint8_t>(*device, flagBuffer(level).ptr,
                                                static_cast<std::size_t>(level.width) * static_cast<std::size_t>(level.height));
      }
      inspection->levels.push_back(std::move(record));
    }
  }

  SiftReferenceLevel* inspectedLevel(std::size_t index) {
    return inspection != nullptr ? &inspection->levels[index] : nullptr;
  }

  SiftReferenceLevel* inspectedLevel(std::int32_t octave, std::int32_t flag_level) {
    return inspection != nullptr ? inspectedLevel(static_cast<std::size_t>(octave * kBaselineFlagLevelsPerOctave + flag_level))
                                 : nullptr;
  }

  void inspectOrientations(const SiftLevelBatch& batch, std::size_t n, const cs::SiftJobSlots& slots) {
    SiftReferenceLevel* level = inspectedLevel(batch.octave, batch.flag_level);
    if (level == nullptr) {
      return;
    }
    const HostPyramidOctave& plane = host_pyramid[static_cast<std::size_t>(batch.octave)];
    level->gradient_level = batch.flag_level + 1;
    if (inspection->keep_planes) {
      level->gradient_magnitude = readPlane(grad_mag, plane.width, plane.height);
      level->gradient_angle = readPlane(grad_angle, plane.width, plane.height);
    }
    level->orientation_input = host_keypoint_rows;
    level->orientation_counts = host_orientation_counts;
    level->orientation_values = readDevice<float>(*device, orient_values.ptr, 4U * n);
    const std::vector<std::uint32_t> bins = readDevice<std::uint32_t>(*device, device_job_bins.ptr, 4U * n);
    const std::vector<std::uint64_t> keys = readDevice<std::uint64_t>(*device, device_job_sort_keys.ptr, 4U * n);
    level->jobs.assign(4U * n, kernels::OrientedJob{});
    for (std::size_t slot = 0; slot < 4U * n; ++slot) {
      if (slot % 4U < host_orientation_counts[slot / 4U]) {
        level->jobs[slot] = kernels::OrientedJob{slots.x[slot], slots.y[slot], slots.sigma[slot], slots.angle[slot],
                                                 slots.response[slot], bins[slot], keys[slot]};
      }
    }
  }

  void inspectDescriptors(const SiftScaleBatch& sb) {
    SiftReferenceLevel* level = inspectedLevel(sb.octave, sb.flag_level);
    if (level == nullptr) {
      return;
    }
    const auto start = static_cast<std::size_t>(sb.start);
    for (std::size_t k = start; k < start + static_cast<std::size_t>(sb.count); ++k) {
      level->descriptor_jobs.push_back(
          SiftDescriptorJob{selected.x[k], selected.y[k], selected.sigma[k], selected.angle[k], selected.response[k]});
    }
    level->descriptors = readDevice<float>(*device, descriptors_f32.as<float>() + start * kSiftDescriptorDimension,
                                           static_cast<std::size_t>(sb.count) * kSiftDescriptorDimension);
  }
};

std::size_t cudaSiftCandidateHardCap(std::uint64_t max_width, std::uint64_t max_height) {
  const std::int32_t octaves = siftOctaveCount(base::gpu::GpuExecutionApi::Cuda, max_width, max_height);
  std::size_t hard_cap = 0;
  for (std::int32_t o = 0; o < octaves; ++o) {
    const std::size_t ow = static_cast<std::size_t>(max_width >> static_cast<unsigned>(o));
    const std::size_t oh = static_cast<std::size_t>(max_height >> static_cast<unsigned>(o));
    const std::size_t interior_width = ow > 2U ? ow - 2U : 0U;
    const std::size_t interior_height = oh > 2U ? oh - 2U : 0U;
    RASSERT(interior_width == 0U || interior_height <= std::numeric_limits<std::size_t>::max() / interior_width / static_cast<std::size_t>( kBaselineFlagLevelsPerOctave),
            0x90c6e3d45b1a7f28ULL, interior_width, interior_height);
    const std::size_t level_count = interior_width * interior_height * kBaselineFlagLevelsPerOctave;
    RASSERT(level_count <= std::numeric_limits<std::size_t>::max() - hard_cap, 0x6e2a17f9c0d4b385ULL, level_count,
            hard_cap);
    hard_cap += level_count;
  }
  RASSERT(hard_cap <= kMaximumKernelIndex, 0xc4b9d2071e8f3a56ULL, "hard_cap", hard_cap);
  return hard_cap;
}

CudaSiftItqEncoding identityCudaSiftItqEncoding() {
  const std::size_t k = kSiftDescriptorDimension;
  CudaSiftItqEncoding encoding;
  encoding.mean.assign(k, 0.0F);
  encoding.components.assign(k * k, 0.0F);
  encoding.rotation.assign(k * k, 0.0F);
  for (std::size_t i = 0; i < k; ++i) {
    encoding.components[i * k + i] = 1.0F;
    encoding.rotation[i * k + i] = 1.0F;
  }
  return encoding;
}

CudaSiftPipeline::CudaSiftPipeline() : CudaSiftPipeline(keypoints_detector::cuda_sift::cudaRuntimeSiftDevice()) {}

CudaSiftPipeline::CudaSiftPipeline(std::shared_ptr<keypoints_detector::cuda_sift::CudaSiftDevice> device)
    : impl_(std::make_unique<Impl>(std::move(device))) {}

CudaSiftPipeline::~CudaSiftPipeline() = default;

void CudaSiftPipeline::configure(const SiftKeypointsDetectorConfig& settings) {
  impl_->parameters = settings;
  impl_->initialized = true;
}

void CudaSiftPipeline::preallocate(std::uint64_t max_width, std::uint64_t max_height) {
  RASSERT(max_width > 0 && max_height > 0, 0x1b7c4f0e93a2d865ULL, "SIFT preallocation size must be positive");
  RASSERT(max_width <= kMaximumKernelIndex / 2U && max_height <= kMaximumKernelIndex / 2U && max_width <= std::numeric_limits<std::size_t>::max() / max_height,
          0xa8e05c2d71f49b36ULL, "max_width", max_width, "max_height", max_height);
  const std::uint64_t total_pixel_count = max_width * max_height;
  RASSERT(total_pixel_count <= kMaximumKernelIndex / 4U && impl_->parameters.max_keypoints > 0 && impl_->parameters.keypoints_per_megapixel > 0,
          0x37d1a9e6c04f5b28ULL, "total_pixel_count", total_pixel_count, "max_keypoints",
          impl_->parameters.max_keypoints, "keypoints_per_megapixel", impl_->parameters.keypoints_per_megapixel);
  impl_->preallocate(max_width, max_height);
}

SiftDetectionResult CudaSiftPipeline::run(const base::image::Image& image, SiftDetectionRegion region) {
  RASSERT(impl_->initialized, 0x8e41c0b7d95a2f36ULL, "SIFT pipeline must be initialized before run");
  RASSERT(impl_->preallocated, 0x2a7f9d3e1c08b564ULL, "SIFT pipeline must be preallocated before run");
  RASSERT(!image.empty(), 0xd05b83e6a1f47c92ULL, "SIFT input image must not be empty");
  RASSERT(image.width() > 0 && image.height() > 0, 0x61c9e4f2087b3da5ULL, "SIFT input image size must be positive");
  RASSERT(image.width() <= impl_->max_width && image.height() <= impl_->max_height, 0xf7a20c5d93e18b46ULL,
          "SIFT input image exceeds preallocated workspace");
  const base::image::PixelFormat format = image.format();
  RASSERT(format == halvestra::base::image::PixelFormat::Gray8 || format == halvestra::base::image::PixelFormat::Gray32f,
          0x3e86b1d40f9c7a25ULL, "SIFT supports only Gray8 and Gray32f input images");
  return impl_->run(image, region);
}

void CudaSiftPipeline::setItqEncoding(std::optional<CudaSiftItqEncoding> encoding) {
  if (encoding.has_value()) {
    const std::size_t k = kSiftDescriptorDimension;
    RASSERT(encoding->block_dim > 0 && encoding->blocks > 0 && static_cast<std::size_t>(encoding->block_dim) * static_cast<std::size_t>(encoding->blocks) == k && encoding->mean.size() == k && encoding->components.size() == k * k && encoding->rotation.size() == k * static_cast<std::size_t>(encoding->block_dim),
            0x7c05e9a3b1d28f46ULL, encoding->block_dim, encoding->blocks, encoding->mean.size(),
            encoding->components.size(), encoding->rotation.size());
  } else {
    for (auto* buffer : {&impl_->itq_mean, &impl_->itq_components, &impl_->itq_rotation, &impl_->itq_projected,
                         &impl_->itq_rotated, &impl_->itq_packed}) {
      impl_->release(*buffer);
    }
  }
  impl_->itq_encoding = std::move(encoding);
  impl_->host_itq_codes.clear();
  if (impl_->preallocated) {
    try {
      impl_->ensureItqBuffers();
    } catch (...) {
      // Without its buffers the encoding is off; the pipeline stays usable.
      impl_->itq_encoding.reset();
      throw;
    }
  }
}

const std::vector<std::uint8_t>& CudaSiftPipeline::lastItqCodes() const { return impl_->host_itq_codes; }

const CudaSiftRunReport& CudaSiftPipeline::lastRunReport() const { return impl_->report; }

void CudaSiftPipeline::setInspection(SiftReferenceInspection* inspection) { impl_->inspection = inspection; }

}  // namespace halvestra::algorithms
