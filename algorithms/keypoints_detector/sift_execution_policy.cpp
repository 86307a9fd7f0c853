#include "algorithms/keypoints_detector/sift_execution_policy.h"

#include <sstream>

#include "base/core/rassert.h"

namespace halvestra::algorithms {

SiftExecutionPolicy resolveSiftExecutionPolicy(std::int32_t execution_profile,
                                               SiftEmissionOrder diagnostic_emission) {
  RASSERT(diagnostic_emission == SiftEmissionOrder::LegacyRowAtomic ||
              diagnostic_emission == SiftEmissionOrder::StableSourceRaster,
          0x9d3a61f2c84e07b5ULL, "diagnostic_emission", static_cast<std::int32_t>(diagnostic_emission));
  SiftExecutionPolicy policy;
  if (execution_profile == static_cast<std::int32_t>(SiftExecutionProfile::RepeatableNativeV1)) {
    policy.emission = SiftEmissionOrder::StableSourceRaster;
    policy.histogram = SiftHistogramSchedule::Repeatable;
    policy.profile = "repeatable_native_v1";
    return policy;
  }
  if (execution_profile == static_cast<std::int32_t>(SiftExecutionProfile::LegacyNative)) {
    policy.emission = diagnostic_emission;
    policy.histogram = SiftHistogramSchedule::Legacy;
    policy.profile = diagnostic_emission == SiftEmissionOrder::StableSourceRaster
                         ? "legacy_native_emission_diagnostic"
                         : "legacy_native";
    return policy;
  }
  RASSERT(false, 0x51b8e7c60a2d93f4ULL, "execution_profile", execution_profile);
}

std::string siftExecutionPolicyLogLine(std::string_view backend, const SiftExecutionPolicy& policy,
                                       bool sequential_orientation) {
  std::ostringstream line;
  line << "stage=sift_execution_policy backend=" << backend << " seed=2391 profile=" << policy.profile
       << " emission=" << static_cast<std::int32_t>(policy.emission)
       << " histogram=" << static_cast<std::int32_t>(policy.histogram);
  if (sequential_orientation) {
    line << " orientation=sequential_native";
  }
  line << " default_profile=legacy_native legacy_bits_claim=0 cross_api_bits_claim=0";
  return line.str();
}

}  // namespace halvestra::algorithms
