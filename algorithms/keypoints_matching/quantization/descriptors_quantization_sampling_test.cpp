#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"
#include "algorithms/keypoints_matching/quantization/testing/quantization_test_support.h"
#include "base/testing/failure_text.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms {
namespace {

using halvestra::testing::expectRaise;
using halvestra::testing::ScopedEnvironment;
using testing::captureOutput;
using Row = SelectedDescriptorTrainingRow;

// The sampling settings unset for the life of a test.
class SamplingTest : public ::testing::Test {
 protected:
  ScopedEnvironment stride_{"HALVESTRA_ITQ_TRAINING_STRIDE", nullptr};
  ScopedEnvironment cap_{"HALVESTRA_ITQ_TRAINING_PER_IMAGE_CAP", nullptr};
};

DescriptorQuantizationTrainingPlan plan(const std::vector<std::uint64_t>& counts, std::int32_t sample_cap = 50000,
                                        std::int32_t per_image_cap = 0, std::string* line = nullptr) {
  DescriptorQuantizationConfig config;
  config.training_sample_cap = sample_cap;
  config.training_per_image_cap = per_image_cap;
  DescriptorQuantizationTrainingPlan result;
  const testing::CapturedOutput output =
      captureOutput([&] { result = planDescriptorQuantizationTrainingRows(counts, config); });
  if (line != nullptr) {
    *line = output.out;
  }
  return result;
}

TEST_F(SamplingTest, SmallImageSetsArePlannedWhole) {
  std::vector<Row> every_row;
  for (std::uint64_t image = 0; image < 2; ++image) {
    for (std::uint64_t row = 0; row < 10; ++row) {
      every_row.push_back({image, row});
    }
  }
  std::string line;
  const DescriptorQuantizationTrainingPlan whole = plan({10, 10}, 50000, 0, &line);
  EXPECT_EQ(whole.rows, every_row);
  EXPECT_EQ(whole.training_stride, 1);
  EXPECT_EQ(whole.effective_per_image_cap, 0);
  EXPECT_EQ(line,
            "[descriptor-quantization-sampling] policy=uniform_without_replacement_v1 seed=2391 eligible_rows=20 "
            "sampled_rows=20 represented_images=2 image_count=2 stride=1 per_image_cap=0 "
            "order=canonical_image_row\n");
}

TEST_F(SamplingTest, StrideThinsTheConcatenatedRows) {
  ScopedEnvironment stride("HALVESTRA_ITQ_TRAINING_STRIDE", "2");
  const DescriptorQuantizationTrainingPlan thinned = plan({5, 3});
  EXPECT_EQ(thinned.rows, (std::vector<Row>{{0, 0}, {0, 2}, {0, 4}, {1, 1}}));
  EXPECT_EQ(thinned.training_stride, 2);
}

TEST_F(SamplingTest, PerImageCapTakesEachImagesFirstRows) {
  std::string line;
  const DescriptorQuantizationTrainingPlan capped = plan({100, 2}, 50000, 10, &line);
  std::vector<Row> expected;
  for (std::uint64_t row = 0; row < 10; ++row) {
    expected.push_back({0, row});
  }
  expected.push_back({1, 0});
  expected.push_back({1, 1});
  EXPECT_EQ(capped.rows, expected);
  EXPECT_EQ(capped.effective_per_image_cap, 10);
  EXPECT_THAT(line, ::testing::HasSubstr(" eligible_rows=12 sampled_rows=12 "));
}

TEST_F(SamplingTest, SettingsAreReadLikeAtoi) {
  struct Case {
    const char* value;
    std::int32_t stride;
  };
  for (const Case& c : {Case{"abc", 1}, Case{"0", 1}, Case{"1", 1}, Case{"-4", 1}, Case{"3x", 3}, Case{"  +2", 2},
                        Case{"", 1}, Case{"99999999999", std::numeric_limits<std::int32_t>::max()}}) {
    ScopedEnvironment stride("HALVESTRA_ITQ_TRAINING_STRIDE", c.value);
    EXPECT_EQ(plan({5, 3}).training_stride, c.stride) << c.value;
  }
  // The variable is consulted only when the configured cap is 0.
  ScopedEnvironment cap("HALVESTRA_ITQ_TRAINING_PER_IMAGE_CAP", "3");
  EXPECT_EQ(plan({10}, 50000, 7).effective_per_image_cap, 7);
  EXPECT_EQ(plan({10}, 50000, 0).effective_per_image_cap, 3);
  EXPECT_EQ(plan({10}, 50000, 0).rows.size(), 3U);
}

TEST_F(SamplingTest, InvalidInputsFailTheirInvariants) {
  DescriptorQuantizationConfig config;
  const std::string first =
      "!per_image_counts.empty() && config.training_sample_cap > 0 && config.training_per_image_cap >= 0";
  expectRaise([&] { planDescriptorQuantizationTrainingRows({}, config); }, first);
  config.training_sample_cap = 0;
  expectRaise([&] { planDescriptorQuantizationTrainingRows({1}, config); }, first);
  config.training_sample_cap = 10;
  config.training_per_image_cap = -1;
  expectRaise([&] { planDescriptorQuantizationTrainingRows({1}, config); }, first);
  config.training_per_image_cap = 0;
  {
    ScopedEnvironment cap("HALVESTRA_ITQ_TRAINING_PER_IMAGE_CAP", "-1");
    EXPECT_EQ(expectRaise([&] { planDescriptorQuantizationTrainingRows({1}, config); }, "perImageCap >= 0"), "-1");
  }
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  expectRaise(
      [&] {
        planDescriptorQuantizationTrainingRows({huge, 1}, config);
      },
      "count <= std::numeric_limits<std::size_t>::max() - totalRows");
}

TEST_F(SamplingTest, ImagesWithoutRowsGiveAnEmptyPlan) {
  std::string line;
  const DescriptorQuantizationTrainingPlan empty = plan({0, 0, 0}, 50000, 0, &line);
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_THAT(line, ::testing::HasSubstr(" eligible_rows=0 sampled_rows=0 represented_images=0 image_count=3 "));
}

// Floyd's algorithm over a 64-bit Mersenne Twister seeded 2391, with the rejection draw, spelled out.
std::set<std::uint64_t> floydPositions(std::uint64_t eligible, std::uint64_t sampled) {
  std::mt19937_64 engine(2391);
  std::set<std::uint64_t> chosen;
  for (std::uint64_t j = eligible - sampled; j < eligible; ++j) {
    const std::uint64_t m = j + 1;
    const std::uint64_t threshold = (std::numeric_limits<std::uint64_t>::max() - m + 1) % m;
    std::uint64_t r = engine();
    while (r < threshold) {
      r = engine();
    }
    const std::uint64_t t = r % m;
    if (chosen.count(t) == 0) {
      chosen.insert(t);
    } else {
      chosen.insert(j);
    }
  }
  return chosen;
}

TEST_F(SamplingTest, DrawsAreSeededUniformWithoutReplacementInCanonicalOrder) {
  ScopedEnvironment stride("HALVESTRA_ITQ_TRAINING_STRIDE", "3");
  // Images of 0 to 399 rows, capped at 250: every image contributes min(count, 250) rows.
  std::vector<std::uint64_t> counts;
  std::mt19937 engine(5);
  for (int image = 0; image < 60; ++image) {
    counts.push_back(engine() % 400);
  }
  std::vector<std::uint64_t> starts;
  std::uint64_t total = 0;
  for (const std::uint64_t count : counts) {
    starts.push_back(total);
    total += std::min<std::uint64_t>(count, 250);
  }
  const std::uint64_t eligible = (total + 2) / 3;
  std::string line;
  const DescriptorQuantizationTrainingPlan drawn = plan(counts, 1000, 250, &line);
  ASSERT_EQ(drawn.rows.size(), 1000U);
  std::set<std::uint64_t> positions;
  std::set<std::uint64_t> images;
  for (std::size_t i = 0; i < drawn.rows.size(); ++i) {
    const Row& row = drawn.rows[i];
    ASSERT_LT(row.image_index, counts.size());
    ASSERT_LT(row.descriptor_index, std::min<std::uint64_t>(counts[row.image_index], 250));
    if (i > 0) {
      const Row& before = drawn.rows[i - 1];
      EXPECT_TRUE(before.image_index < row.image_index ||
                  (before.image_index == row.image_index && before.descriptor_index < row.descriptor_index));
    }
    const std::uint64_t global = starts[row.image_index] + row.descriptor_index;
    EXPECT_EQ(global % 3, 0U);
    positions.insert(global / 3);
    images.insert(row.image_index);
  }
  EXPECT_EQ(positions, floydPositions(eligible, 1000));
  EXPECT_THAT(line, ::testing::HasSubstr(" eligible_rows=" + std::to_string(eligible) +
                                         " sampled_rows=1000 represented_images=" + std::to_string(images.size()) +
                                         " image_count=60 stride=3 per_image_cap=250 "));
  EXPECT_EQ(plan(counts, 1000, 250).rows, drawn.rows);
}

}  // namespace
}  // namespace halvestra::algorithms
