#include "algorithms/mvs/cumvs/fusion_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <set>
#include <vector>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms::mvs::cumvs {
namespace {

using halvestra::testing::expectRaise;
using Steps = std::vector<std::vector<std::uint64_t>>;
using Cameras = std::vector<std::uint64_t>;

// Loads of a least-recently-used cache over the same steps (the step's cameras count as used now).
std::uint64_t lruLoads(const Steps& steps, std::uint64_t capacity) {
  std::list<std::uint64_t> recency;  // front: most recently used
  std::uint64_t loads = 0;
  for (const Cameras& step : steps) {
    for (const std::uint64_t camera : step) {
      const auto found = std::find(recency.begin(), recency.end(), camera);
      if (found != recency.end()) {
        recency.erase(found);
      } else {
        ++loads;
      }
      recency.push_front(camera);
    }
    // Evict from the back, never a camera of this step (they are at the front).
    while (recency.size() > capacity) {
      recency.pop_back();
    }
  }
  return loads;
}

// Replays a plan: evictions name resident cameras outside the step, loads name missing cameras of the
// step, every step is resident afterwards and the resident count stays within capacity.
void expectSoundReplay(const Steps& steps, const FusionCachePlan& plan, std::uint64_t capacity) {
  ASSERT_EQ(plan.steps.size(), steps.size());
  std::set<std::uint64_t> resident;
  std::uint64_t loads = 0;
  std::uint64_t peak = 0;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const std::set<std::uint64_t> needed(steps[s].begin(), steps[s].end());
    for (const std::uint64_t camera : plan.steps[s].evictions) {
      EXPECT_EQ(resident.count(camera), 1U) << "step " << s;
      EXPECT_EQ(needed.count(camera), 0U) << "step " << s;
      resident.erase(camera);
    }
    EXPECT_TRUE(std::is_sorted(plan.steps[s].loads.begin(), plan.steps[s].loads.end()));
    for (const std::uint64_t camera : plan.steps[s].loads) {
      EXPECT_EQ(resident.count(camera), 0U) << "step " << s;
      EXPECT_EQ(needed.count(camera), 1U) << "step " << s;
      resident.insert(camera);
    }
    for (const std::uint64_t camera : steps[s]) {
      EXPECT_EQ(resident.count(camera), 1U) << "step " << s;
    }
    EXPECT_LE(resident.size(), capacity);
    loads += plan.steps[s].loads.size();
    peak = std::max<std::uint64_t>(peak, resident.size());
  }
  EXPECT_EQ(plan.planned_loads, loads);
  EXPECT_EQ(plan.peak_resident, peak);
}

TEST(FusionCachePlanTest, RoomyCacheLoadsEachCameraOnce) {
  const Steps steps = {{0, 1, 2}, {2, 5}, {0, 7}, {1, 5, 7}};
  const FusionCachePlan plan = planBeladyFusionCache(steps, 8, 5);
  EXPECT_EQ(plan.planned_loads, 5U);
  EXPECT_EQ(plan.peak_resident, 5U);
  for (const FusionCacheStep& step : plan.steps) {
    EXPECT_TRUE(step.evictions.empty());
  }
  EXPECT_EQ(plan.steps[1].loads, (Cameras{5}));
  EXPECT_TRUE(plan.steps[3].loads.empty());
  expectSoundReplay(steps, plan, 5);
}

TEST(FusionCachePlanTest, FarthestNextUseGoesFirst) {
  // After step 0 cameras 0..3 are resident. Step 1 needs 4: 1 is never used again, 0 and 2 are, 3 is
  // used last. Step 2 needs 5: 3 and the never-used 4 compete; 4 goes. Then ties of never-used cameras
  // go to the lowest number.
  const Steps steps = {{0, 1, 2, 3}, {4}, {0, 2, 5}, {3}, {6, 7, 8, 9}};
  const FusionCachePlan plan = planBeladyFusionCache(steps, 10, 4);
  EXPECT_EQ(plan.steps[1].evictions, (Cameras{1}));
  EXPECT_EQ(plan.steps[2].evictions, (Cameras{4}));
  EXPECT_TRUE(plan.steps[3].evictions.empty());
  EXPECT_EQ(plan.steps[4].evictions, (Cameras{0, 2, 3, 5}));
  EXPECT_EQ(plan.steps[4].loads, (Cameras{6, 7, 8, 9}));
  EXPECT_EQ(plan.peak_resident, 4U);
  expectSoundReplay(steps, plan, 4);
}

TEST(FusionCachePlanTest, CamerasInConsecutiveStepsStay) {
  const Steps steps = {{0, 1}, {1, 2}, {1, 3}, {1, 4}, {0, 1}};
  const FusionCachePlan plan = planBeladyFusionCache(steps, 5, 2);
  for (const FusionCacheStep& step : plan.steps) {
    EXPECT_EQ(std::count(step.evictions.begin(), step.evictions.end(), 1U), 0);
  }
  EXPECT_EQ(plan.planned_loads, 6U);  // 0, 1, 2, 3, 4 and 0 again
  expectSoundReplay(steps, plan, 2);

  const Steps repeated = {{3, 4}, {3, 4}, {4}};
  const FusionCachePlan idle = planBeladyFusionCache(repeated, 5, 2);
  EXPECT_TRUE(idle.steps[1].loads.empty());
  EXPECT_TRUE(idle.steps[1].evictions.empty());
  EXPECT_TRUE(idle.steps[2].loads.empty());
  EXPECT_TRUE(idle.steps[2].evictions.empty());
}

// Random batch sequences: the plan replays soundly and never loads more than an LRU cache would.
TEST(FusionCachePlanTest, NeverLoadsMoreThanLru) {
  std::mt19937_64 random(2391);
  std::uint64_t belady_total = 0;
  std::uint64_t lru_total = 0;
  for (int sequence = 0; sequence < 50; ++sequence) {
    const std::uint64_t cameras = 4 + random() % 20;
    const std::uint64_t capacity = 3 + random() % 4;
    const std::size_t length = 10 + random() % 60;
    Steps steps;
    for (std::size_t s = 0; s < length; ++s) {
      // Mostly local batches on a ring of cameras, as grouped reconstructions give.
      const std::uint64_t centre = random() % cameras;
      std::set<std::uint64_t> closure;
      const std::uint64_t size = 1 + random() % capacity;
      while (closure.size() < std::min(size, cameras)) {
        const std::uint64_t offset = random() % 5;
        closure.insert((centre + offset + (random() % 8 == 0 ? random() % cameras : 0)) % cameras);
      }
      steps.emplace_back(closure.begin(), closure.end());
    }
    const FusionCachePlan plan = planBeladyFusionCache(steps, cameras, capacity);
    SCOPED_TRACE(sequence);
    expectSoundReplay(steps, plan, capacity);
    const std::uint64_t lru = lruLoads(steps, capacity);
    EXPECT_LE(plan.planned_loads, lru);
    belady_total += plan.planned_loads;
    lru_total += lru;
  }
  EXPECT_LT(belady_total, lru_total);
}

TEST(FusionCachePlanTest, InvalidRequirementsAreRefusedBeforePlanning) {
  const char* step_rule =
      "!required.empty() && required.size()<=capacity && std::is_sorted(required.begin(),required.end()) && "
      "std::adjacent_find(required.begin(),required.end())==required.end()";
  struct Case {
    Steps steps;
    std::uint64_t cameras;
    std::uint64_t capacity;
    const char* condition;
  };
  const char* input_rule = "!requirements.empty() && cameraCount > 0 && capacity > 0";
  const std::vector<Case> cases = {
      {{}, 3, 2, input_rule},
      {{{0}}, 0, 2, input_rule},
      {{{0}}, 3, 0, input_rule},
      {{{0, 1}, {}}, 3, 2, step_rule},
      {{{0, 0}}, 3, 2, step_rule},
      {{{2, 1}}, 3, 2, step_rule},
      {{{0, 1, 2}}, 3, 2, step_rule},
      {{{0, 3}}, 3, 2, "camera<cameraCount"},
  };
  for (const Case& c : cases) {
    expectRaise([&] { (void)planBeladyFusionCache(c.steps, c.cameras, c.capacity); }, c.condition);
  }
}

}  // namespace
}  // namespace halvestra::algorithms::mvs::cumvs
