#pragma once

// How a SIFT back end runs one detection: the order in which its compaction kernels emit candidates
// and refined keypoints, and how its orientation and descriptor kernels accumulate histograms. The
// legacy schedule is fast but its output order and float summation order may vary with GPU
// scheduling; the repeatable profile gives the same bytes on every run.

#include <cstdint>
#include <string>
#include <string_view>

namespace halvestra::algorithms {

// The largest element index a SIFT kernel may address.
inline constexpr std::uint64_t kMaximumKernelIndex = 2147483647U;

enum class SiftEmissionOrder : std::int32_t {
  // Per-row bases from a host prefix, slots inside a row claimed by atomics (order varies).
  LegacyRowAtomic = 0,
  // Per-tile counts, host exclusive prefix, order-preserving scatter: source raster order.
  StableSourceRaster = 1,
};

enum class SiftExecutionProfile : std::int32_t {
  LegacyNative = 0,
  RepeatableNativeV1 = 1,
};

enum class SiftHistogramSchedule : std::int32_t {
  // Shared-memory atomics; the float summation order varies between runs.
  Legacy = 0,
  // Lane-private columns summed in lane order; bit-repeatable.
  Repeatable = 2,
};

struct SiftExecutionPolicy {
  // Emission order of the candidate and refined-keypoint compactions.
  SiftEmissionOrder emission = SiftEmissionOrder::LegacyRowAtomic;
  // Accumulation schedule of the orientation and descriptor kernels.
  SiftHistogramSchedule histogram = SiftHistogramSchedule::Legacy;
  // Name of the resolved profile, for the log line.
  std::string_view profile = "legacy_native";
};

constexpr bool validSiftEmissionOrder(SiftEmissionOrder order) noexcept {
  return order == SiftEmissionOrder::LegacyRowAtomic || order == SiftEmissionOrder::StableSourceRaster;
}

// Profile 1 gives "repeatable_native_v1" (stable emission, repeatable histograms) whatever the
// diagnostic emission; profile 0 gives "legacy_native", or "legacy_native_emission_diagnostic" with
// the stable emission when asked for. A diagnostic emission other than 0 or 1 fails first, then any
// other profile fails.
SiftExecutionPolicy resolveSiftExecutionPolicy(std::int32_t execution_profile,
                                               SiftEmissionOrder diagnostic_emission);

// The line a pipeline prints when it has resolved its policy (without the line feed). backend is
// "cuda" or "vulkan"; the Vulkan pipeline, which orients each keypoint in one invocation, passes
// sequential_orientation = true.
std::string siftExecutionPolicyLogLine(std::string_view backend, const SiftExecutionPolicy& policy,
                                       bool sequential_orientation);

}  // namespace halvestra::algorithms
