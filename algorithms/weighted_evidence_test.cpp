#include "algorithms/weighted_evidence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using testing::assertCondition;
using testing::expectRaise;

constexpr auto kNatural = CorrespondenceEvidenceSource::NaturalFeature;
constexpr auto kFiducial = CorrespondenceEvidenceSource::FiducialGeometry;

CorrespondenceEvidence natural() { return {}; }
CorrespondenceEvidence fiducial(double weight, std::uint64_t group) { return {kFiducial, weight, group}; }

TEST(CorrespondenceEvidenceTest, ValidityRules) {
  struct Case {
    CorrespondenceEvidence evidence;
    bool valid;
    const char* what;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {natural(), true, "default is natural weight 1"},
      {{kNatural, 1.0000001, 0}, false, "natural weight not exactly 1"},
      {{kNatural, 1.0, 7}, false, "natural with a group"},
      {{kNatural, 2.0, 0}, false, "natural weight 2"},
      {fiducial(40.0, 3), true, "fiducial at the weight limit"},
      {fiducial(40.0001, 3), false, "fiducial above 40"},
      {fiducial(1.0 / 3.0, 3), true, "a third is 840 units"},
      {fiducial(2.5, 9), true, "2.5 is 6300 units"},
      {fiducial(0.0001, 3), false, "0.252 units"},
      {fiducial(1.0, kNoSemanticEvidenceGroup), false, "fiducial without a group"},
      {fiducial(0.0, 3), false, "zero weight"},
      {fiducial(-1.0, 3), false, "negative weight"},
      {fiducial(nan, 3), false, "NaN weight"},
      {fiducial(inf, 3), false, "infinite weight"},
      {{static_cast<CorrespondenceEvidenceSource>(2), 1.0, 0}, false, "unknown source"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validCorrespondenceEvidence(c.evidence), c.valid) << c.what;
  }
}

TEST(CorrespondenceEvidenceTest, WeightedModeOnlyForNonNaturalEvidence) {
  EXPECT_FALSE(hasWeightedCorrespondenceEvidence({}));
  const std::vector<CorrespondenceEvidence> naturals(5);
  EXPECT_FALSE(hasWeightedCorrespondenceEvidence(naturals));

  std::vector<CorrespondenceEvidence> with_fiducial = naturals;
  with_fiducial[3] = fiducial(1.0, 4);
  EXPECT_TRUE(hasWeightedCorrespondenceEvidence(with_fiducial));

  std::vector<CorrespondenceEvidence> odd_natural = naturals;
  odd_natural[1].weight = 2.0;
  EXPECT_TRUE(hasWeightedCorrespondenceEvidence(odd_natural));
  odd_natural[1].weight = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(hasWeightedCorrespondenceEvidence(odd_natural));
}

TEST(CorrespondenceEvidenceTest, UnitConversionIsExactOrRefused) {
  EXPECT_EQ(correspondenceWeightUnits(1.0), 2520U);
  EXPECT_EQ(correspondenceWeightUnits(2.5), 6300U);
  EXPECT_EQ(correspondenceWeightUnits(1.0 / 3.0), 840U);
  EXPECT_EQ(correspondenceWeightUnits(1.0 / 7.0), 360U);
  for (const double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(), 0.0001}) {
    EXPECT_FALSE(assertCondition([&] { correspondenceWeightUnits(bad); }).empty()) << bad;
  }
  // Exactly 2^64 units cannot be represented as a 64-bit count; the largest double below it can.
  const double two_to_64 = std::ldexp(1.0, 64);
  const double at_limit = two_to_64 / 2520.0;
  ASSERT_EQ(at_limit * 2520.0, two_to_64);
  EXPECT_FALSE(assertCondition([&] { correspondenceWeightUnits(at_limit); }).empty());
  const double below_limit = std::nextafter(two_to_64, 0.0) / 2520.0;
  EXPECT_LT(below_limit * 2520.0, two_to_64);
  EXPECT_EQ(correspondenceWeightUnits(below_limit), static_cast<std::uint64_t>(below_limit * 2520.0));
}

TEST(CorrespondenceEvidenceTest, UnitSumsGuardOverflowAndWholeSupport) {
  EXPECT_EQ(addCorrespondenceWeightUnits(10, 1.0), 2530U);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(addCorrespondenceWeightUnits(max - 2520U, 1.0), max);
  expectRaise([&] { addCorrespondenceWeightUnits(max - 2519U, 1.0); },
              "currentUnits <= std::numeric_limits<std::uint64_t>::max() - added");

  EXPECT_EQ(materializeCorrespondenceSupport(0), 0U);
  EXPECT_EQ(materializeCorrespondenceSupport(5040), 2U);
  expectRaise([] { materializeCorrespondenceSupport(5041); },
              "units % kCorrespondenceWeightUnitScale == 0U && units / kCorrespondenceWeightUnitScale <= "
              "std::numeric_limits<std::size_t>::max()");

  // Three thirds of one fiducial make one whole unit of support.
  std::uint64_t units = 0;
  for (int i = 0; i < 3; ++i) {
    units = addCorrespondenceWeightUnits(units, 1.0 / 3.0);
  }
  EXPECT_EQ(materializeCorrespondenceSupport(units), 1U);
}

TEST(CorrespondenceEvidenceTest, WeightSumsAndGroupCounts) {
  const std::vector<CorrespondenceEvidence> evidence = {natural(), fiducial(2.5, 7), fiducial(0.5, 7),
                                                        fiducial(4.0, 9), natural()};
  EXPECT_EQ(totalEvidenceWeight({}), 0.0);
  EXPECT_DOUBLE_EQ(totalEvidenceWeight(evidence), 9.0);

  const std::vector<std::uint8_t> mask = {1, 0, 1, 1, 0};
  EXPECT_DOUBLE_EQ(inlierEvidenceWeight(evidence, mask), 5.5);
  expectRaise([&] { inlierEvidenceWeight(evidence, std::vector<std::uint8_t>(4, 1)); },
              "evidence.size() == inliers.size()");

  EXPECT_EQ(distinctFiducialEvidenceGroups(evidence, mask), 2U);           // groups 7 and 9
  EXPECT_EQ(distinctFiducialEvidenceGroups(evidence, {{0, 1, 1, 0, 1}}), 1U);  // two entries of group 7
  expectRaise([&] { distinctFiducialEvidenceGroups(evidence, {}); }, "evidence.size() == selected.size()");

  EXPECT_EQ(distinctFiducialEvidenceGroupsInSample(evidence, {{1, 2, 2, 0}}), 1U);
  EXPECT_EQ(distinctFiducialEvidenceGroupsInSample(evidence, {{3, 1}}), 2U);
  expectRaise([&] { distinctFiducialEvidenceGroupsInSample(evidence, {{5}}); }, "index < evidence.size()");

  // One invalid entry anywhere fails every walk, selected or not.
  std::vector<CorrespondenceEvidence> broken = evidence;
  broken[4].semantic_group = 3;
  const std::vector<std::uint8_t> none(broken.size(), 0);
  for (const auto& walk : std::vector<std::function<void()>>{
           [&] { totalEvidenceWeight(broken); }, [&] { inlierEvidenceWeight(broken, none); },
           [&] { distinctFiducialEvidenceGroups(broken, none); }}) {
    EXPECT_EQ(assertCondition(walk), "validCorrespondenceEvidence(item)");
  }
}

TEST(CorrespondenceEvidenceTest, SamplingAdvancesTheStateOncePerDraw) {
  const std::vector<CorrespondenceEvidence> evidence(6);
  std::uint64_t state = 2391;
  EXPECT_TRUE(sampleCorrespondenceEvidenceWithoutReplacement(evidence, 0, &state).empty());
  EXPECT_EQ(state, 2391U);

  const std::vector<std::uint64_t> all = sampleCorrespondenceEvidenceWithoutReplacement(evidence, 6, &state);
  EXPECT_EQ(state, 2391U + 6U * 0x9E3779B97F4A7C15ULL);
  std::vector<std::uint64_t> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));

  std::uint64_t again = 2391;
  EXPECT_EQ(sampleCorrespondenceEvidenceWithoutReplacement(evidence, 6, &again), all);

  expectRaise([&] { sampleCorrespondenceEvidenceWithoutReplacement(evidence, 7, &state); },
              "state != nullptr && sample_size <= evidence.size()");
  expectRaise([&] { sampleCorrespondenceEvidenceWithoutReplacement(evidence, 1, nullptr); },
              "state != nullptr && sample_size <= evidence.size()");
}

TEST(CorrespondenceEvidenceTest, SamplingFollowsTheFirstDrawByHand) {
  // Whole weights count as themselves: units 1, 3, 1 give a total of 5, and the SplitMix64 output of
  // state 0 picks the entry whose cumulative range holds it.
  const std::vector<CorrespondenceEvidence> evidence = {natural(), fiducial(3.0, 1), natural()};
  std::uint64_t state = 0;
  std::uint64_t z = 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
  z ^= z >> 31U;
  const std::uint64_t r = z % 5U;
  const std::uint64_t expected = r < 1U ? 0U : (r < 4U ? 1U : 2U);
  EXPECT_EQ(sampleCorrespondenceEvidenceWithoutReplacement(evidence, 1, &state),
            (std::vector<std::uint64_t>{expected}));
}

TEST(CorrespondenceEvidenceTest, SamplingIsProportionalToWeight) {
  // Natural-only evidence is uniform; a fiducial of weight 4 among naturals is drawn four times as often.
  const auto firstDrawCounts = [](const std::vector<CorrespondenceEvidence>& evidence) {
    std::map<std::uint64_t, int> counts;
    std::uint64_t state = 12345;
    for (int trial = 0; trial < 40000; ++trial) {
      ++counts[sampleCorrespondenceEvidenceWithoutReplacement(evidence, 1, &state).front()];
    }
    return counts;
  };
  const auto uniform = firstDrawCounts(std::vector<CorrespondenceEvidence>(4));
  for (std::uint64_t index = 0; index < 4; ++index) {
    EXPECT_NEAR(uniform.at(index), 10000, 400) << index;
  }
  const auto weighted = firstDrawCounts({natural(), natural(), fiducial(4.0, 2), natural()});
  EXPECT_NEAR(weighted.at(2), 40000 * 4 / 7, 500);
  EXPECT_NEAR(weighted.at(0), 40000 / 7, 400);
}

TEST(CorrespondenceEvidenceTest, AFractionalWeightSwitchesEveryEntryToUnits) {
  // With whole weights a natural entry counts 1; one weight of 2.5 makes every entry count its units,
  // which changes the draws for the same seed but keeps them proportional to weight.
  std::vector<CorrespondenceEvidence> whole(8);
  whole[0] = fiducial(3.0, 1);
  std::vector<CorrespondenceEvidence> fractional = whole;
  fractional[0] = fiducial(2.5, 1);
  int differing = 0;
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    std::uint64_t a = seed;
    std::uint64_t b = seed;
    const auto first = sampleCorrespondenceEvidenceWithoutReplacement(whole, 3, &a);
    const auto second = sampleCorrespondenceEvidenceWithoutReplacement(fractional, 3, &b);
    EXPECT_EQ(a, b);
    differing += first != second ? 1 : 0;
  }
  EXPECT_GT(differing, 0);

  std::vector<CorrespondenceEvidence> broken(4);
  broken[2].weight = 0.5;  // natural evidence must weigh exactly 1
  std::uint64_t state = 1;
  EXPECT_EQ(assertCondition([&] { sampleCorrespondenceEvidenceWithoutReplacement(broken, 1, &state); }),
            "validCorrespondenceEvidence(item)");
}

}  // namespace
}  // namespace halvestra::algorithms
