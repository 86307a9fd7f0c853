#include "algorithms/keypoints_detector/sift_execution_policy.h"

#include <gtest/gtest.h>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

TEST(SiftExecutionPolicy, ResolvesEachProfile) {
  struct Case {
    std::int32_t profile;
    SiftEmissionOrder diagnostic;
    const char* name;
    SiftEmissionOrder emission;
    SiftHistogramSchedule histogram;
  };
  constexpr auto kLegacy = SiftEmissionOrder::LegacyRowAtomic;
  constexpr auto kStable = SiftEmissionOrder::StableSourceRaster;
  for (const Case& c : {Case{0, kLegacy, "legacy_native", kLegacy, SiftHistogramSchedule::Legacy},
                        Case{0, kStable, "legacy_native_emission_diagnostic", kStable, SiftHistogramSchedule::Legacy},
                        Case{1, kLegacy, "repeatable_native_v1", kStable, SiftHistogramSchedule::Repeatable},
                        Case{1, kStable, "repeatable_native_v1", kStable, SiftHistogramSchedule::Repeatable}}) {
    SCOPED_TRACE(c.name);
    const SiftExecutionPolicy policy = resolveSiftExecutionPolicy(c.profile, c.diagnostic);
    EXPECT_EQ(policy.profile, c.name);
    EXPECT_EQ(policy.emission, c.emission);
    EXPECT_EQ(policy.histogram, c.histogram);
  }
  EXPECT_EQ(SiftExecutionPolicy{}.profile, "legacy_native");
}

TEST(SiftExecutionPolicy, RefusesUnknownValuesCheckingTheEmissionFirst) {
  const auto bad_emission = static_cast<SiftEmissionOrder>(2);
  EXPECT_FALSE(validSiftEmissionOrder(bad_emission));
  halvestra::testing::expectRaise(
      [&] { resolveSiftExecutionPolicy(1, bad_emission); },
      "diagnostic_emission == SiftEmissionOrder::LegacyRowAtomic || diagnostic_emission == SiftEmissionOrder::StableSourceRaster");
  halvestra::testing::expectRaise([&] { resolveSiftExecutionPolicy(7, bad_emission); },
                                  "diagnostic_emission == SiftEmissionOrder::LegacyRowAtomic || diagnostic_emission == "
                                  "SiftEmissionOrder::StableSourceRaster");
  EXPECT_EQ(halvestra::testing::expectRaise(
                [] { resolveSiftExecutionPolicy(2, SiftEmissionOrder::LegacyRowAtomic); }, "false"),
            "execution_profile 2");
}

TEST(SiftExecutionPolicy, FormatsThePolicyLineOfEachBackEnd) {
  const SiftExecutionPolicy policy = resolveSiftExecutionPolicy(1, SiftEmissionOrder::LegacyRowAtomic);
  EXPECT_EQ(siftExecutionPolicyLogLine("cuda", policy, false),
            "stage=sift_execution_policy backend=cuda seed=2391 profile=repeatable_native_v1 emission=1 histogram=2 "
            "default_profile=legacy_native legacy_bits_claim=0 cross_api_bits_claim=0");
  EXPECT_EQ(siftExecutionPolicyLogLine("vulkan", SiftExecutionPolicy{}, true),
            "stage=sift_execution_policy backend=vulkan seed=2391 profile=legacy_native emission=0 histogram=0 "
            "orientation=sequential_native default_profile=legacy_native legacy_bits_claim=0 cross_api_bits_claim=0");
}

}  // namespace
}  // namespace halvestra::algorithms
