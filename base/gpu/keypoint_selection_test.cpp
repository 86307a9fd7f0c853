#include "base/gpu/keypoint_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/testing/failure_text.h"

namespace halvestra::base::gpu {
namespace {

using Rows = std::vector<std::uint64_t>;

struct Jobs {
  std::vector<float> x;
  std::vector<float> y;
  std::vector<float> sigma;
  std::vector<float> response;
  std::vector<std::int32_t> batch;

  void add(float job_x, float job_y, float job_sigma, float job_response, std::int32_t key = 0) {
    x.push_back(job_x);
    y.push_back(job_y);
    sigma.push_back(job_sigma);
    response.push_back(job_response);
    batch.push_back(key);
  }
  std::int32_t count() const { return static_cast<std::int32_t>(x.size()); }
  Rows all() const {
    Rows rows(x.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i] = i;
    }
    return rows;
  }
  SiftDynamicBinPlan plan(std::int32_t width, std::int32_t height, std::int64_t remaining, bool with_batch = true) const {
    SiftDynamicBinPlan result;
    const Rows rows = all();
    host_dynamic_bin_prepare(x.data(), y.data(), sigma.data(), response.data(), with_batch ? batch.data() : nullptr,
                             count(), width, height, 512, remaining, result, rows);
    return result;
  }
};

TEST(KeypointSelectionGrid, ShapesFollowTheAspectRatio) {
  struct Case {
    double width;
    double height;
    std::int32_t columns;
    std::int32_t rows;
  };
  for (const Case& c : {Case{1000, 1000, 23, 23}, Case{4000, 3000, 26, 20}, Case{3000, 4000, 20, 26},
                        Case{1920, 1080, 30, 18}, Case{8000, 1000, 64, 8}, Case{10000, 10, 716, 1},
                        Case{10, 10000, 1, 512}, Case{640, 0, 23, 23}}) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
    const KeypointGridShape shape = keypointGridShape(c.width, c.height, 512);
    EXPECT_EQ(shape.columns, c.columns);
    EXPECT_EQ(shape.rows, c.rows);
  }
  EXPECT_EQ(keypointGridShape(100, 100, 0).columns, 1);
}

TEST(KeypointSelectionBinPlan, PlacesJobsByTheirOctavesSize) {
  Jobs jobs;
  jobs.add(3999.0F, 0.0F, 1.0F, 0.1F, 0);
  jobs.add(1999.9F, 1499.0F, 1.0F, 0.1F, 256 + 2);
  jobs.add(0.0F, 2999.0F, 1.0F, 0.1F, 0);
  const SiftDynamicBinPlan plan = jobs.plan(4000, 3000, 10);
  ASSERT_EQ(plan.columns, 26);
  ASSERT_EQ(plan.rows, 20);
  EXPECT_EQ(plan.jobs[25], (std::vector<std::int32_t>{0}));
  EXPECT_EQ(plan.jobs[19 * 26 + 25], (std::vector<std::int32_t>{1}));
  EXPECT_EQ(plan.jobs[19 * 26 + 0], (std::vector<std::int32_t>{2}));
}

TEST(KeypointSelectionBinPlan, OrdersACellBySupportResponsePositionAndRow) {
  Jobs jobs;
  jobs.add(5.0F, 5.0F, 1.0F, 0.5F);        // 0: support 6
  jobs.add(4.0F, 6.0F, 1.0F, -0.5F);       // 1: same support and |response|, smaller x
  jobs.add(4.0F, 5.0F, 1.0F, 0.5F);        // 2: same x as 1, smaller y
  jobs.add(6.0F, 5.0F, 1.0F, 0.9F);        // 3: larger |response|
  jobs.add(2.0F, 3.0F, 0.6F, 0.1F, 256);   // 4: octave 1, support 2 * 0.6 * 6 = 7.2
  jobs.add(4.0F, 5.0F, 1.0F, 0.5F);        // 5: equal to 2 in everything but the row
  const SiftDynamicBinPlan plan = jobs.plan(1000, 1000, 10);
  EXPECT_EQ(plan.jobs[0], (std::vector<std::int32_t>{4, 3, 2, 5, 1, 0}));
}

TEST(KeypointSelectionBinPlan, WithoutBatchKeysEveryJobIsOctaveZero) {
  Jobs jobs;
  jobs.add(1999.9F, 10.0F, 1.0F, 0.1F, 256);
  const SiftDynamicBinPlan plan = jobs.plan(4000, 3000, 1, false);
  EXPECT_EQ(plan.jobs[12], (std::vector<std::int32_t>{0}));
}

TEST(KeypointSelectionBinPlan, DealsOnePickPerCellPerRound) {
  SiftDynamicBinPlan plan;
  plan.rows = 1;
  plan.columns = 5;
  plan.jobs = {{0, 1, 2}, {}, {3}, {}, {4, 5}};
  dealBinQuotas(plan, 4);
  EXPECT_EQ(plan.takes, (std::vector<std::int32_t>{2, 0, 1, 0, 1}));
  EXPECT_EQ(selectedIndices(plan), (Rows{0, 1, 3, 4}));
  dealBinQuotas(plan, 100);
  EXPECT_EQ(plan.takes, (std::vector<std::int32_t>{3, 0, 1, 0, 2}));
}

TEST(KeypointSelectionBinPlan, EmitsInASerpentineWalk) {
  SiftDynamicBinPlan plan;
  plan.rows = 2;
  plan.columns = 3;
  plan.jobs = {{0}, {1}, {2}, {3}, {4}, {5}};
  plan.takes = {1, 1, 1, 1, 1, 1};
  EXPECT_EQ(selectedIndices(plan), (Rows{0, 1, 2, 5, 4, 3}));
}

TEST(KeypointSelectionBinPlan, TakesAtMostTheRemainingBudgetAndTheGivenRows) {
  Jobs jobs;
  for (int i = 0; i < 20; ++i) {
    jobs.add(static_cast<float>(i * 50), static_cast<float>(i * 40), 1.0F, 0.1F);
  }
  EXPECT_EQ(selectedIndices(jobs.plan(1000, 800, 7)).size(), 7U);
  EXPECT_EQ(selectedIndices(jobs.plan(1000, 800, 100)).size(), 20U);
  SiftDynamicBinPlan subset;
  const Rows some{3, 9, 4};
  host_dynamic_bin_prepare(jobs.x.data(), jobs.y.data(), jobs.sigma.data(), jobs.response.data(), nullptr,
                           jobs.count(), 1000, 800, 512, 100, subset, some);
  Rows chosen = selectedIndices(subset);
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(chosen, (Rows{3, 4, 9}));
}

TEST(KeypointSelectionBinPlan, NoJobsOrNoBudgetGiveAnEmptyPlan) {
  Jobs jobs;
  jobs.add(1.0F, 1.0F, 1.0F, 1.0F);
  for (const SiftDynamicBinPlan& plan : {jobs.plan(10, 10, 0), Jobs{}.plan(10, 10, 5)}) {
    EXPECT_EQ(plan.rows, 0);
    EXPECT_EQ(plan.columns, 0);
    EXPECT_TRUE(plan.jobs.empty());
    EXPECT_TRUE(selectedIndices(plan).empty());
  }
}

TEST(KeypointSelectionBinPlan, RefusesRowsBeyondTheJobsAndBadTakes) {
  Jobs jobs;
  jobs.add(1.0F, 1.0F, 1.0F, 1.0F);
  SiftDynamicBinPlan plan;
  const Rows beyond{1};
  halvestra::testing::expectRaise(
      [&] {
        host_dynamic_bin_prepare(jobs.x.data(), jobs.y.data(), jobs.sigma.data(), jobs.response.data(), nullptr, 1, 10,
                                 10, 512, 1, plan, beyond);
      },
      "original < static_cast<std::size_t>(n_jobs)");
  SiftDynamicBinPlan bad;
  bad.rows = 1;
  bad.columns = 1;
  bad.jobs = {{0}};
  bad.takes = {2};
  halvestra::testing::expectRaise([&] { selectedIndices(bad); },
                                  "take >= 0 && static_cast<std::size_t>(take) <= jobs.size()");
  bad.jobs = {{-1}};
  bad.takes = {1};
  halvestra::testing::expectRaise([&] { selectedIndices(bad); }, "original >= 0");
}

}  // namespace
}  // namespace halvestra::base::gpu
