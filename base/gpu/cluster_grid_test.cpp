#include "base/gpu/cluster_grid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace halvestra::base::gpu {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<std::uint32_t> mask(const std::vector<float>& own, const std::vector<float>& partner, std::int32_t size,
                                std::int32_t cell, std::int32_t radius, std::uint32_t min_support) {
  const std::uint64_t count = own.size() / 2;
  const ClusterGrid own_grid = buildClusterGrid(own.data(), count, size, size, cell);
  const ClusterGrid partner_grid = buildClusterGrid(partner.data(), count, size, size, cell);
  std::vector<std::uint32_t> out(count);
  referenceClusterMaskCpu(own.data(), partner.data(), count, own_grid, partner_grid, static_cast<float>(cell),
                          static_cast<float>(cell), radius, min_support, out.data());
  return out;
}

// Cells are ceil(extent / cell size) per axis; points are bucketed by truncated coordinates, clamped
// into the border cells (negative, NaN and past the image), and listed in ascending index per cell.
TEST(ClusterGridTest, BucketsPointsIntoClampedCells) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> points = {5.0F,  5.0F,  -3.0F, 7.0F,   31.9F, 0.0F,   32.0F, 40.0F, 1e9F, 1e9F,
                                     nan,   nan,   -0.5F, -0.5F,  64.0F, 63.99F, 2.0F,  2.0F};
  const ClusterGrid grid = buildClusterGrid(points.data(), points.size() / 2, 65, 64, 32);
  EXPECT_EQ(grid.cols, 3);
  EXPECT_EQ(grid.rows, 2);
  // Cell of each point: 0, 0, 0, 4, 5, 0, 0, 5 (x 64 is column 2, y 63.99 row 1), 0.
  EXPECT_THAT(grid.cell_count, ElementsAre(6, 0, 0, 0, 1, 2));
  EXPECT_THAT(grid.cell_start, ElementsAre(0, 6, 6, 6, 6, 7));
  EXPECT_THAT(grid.point_indices, ElementsAre(0, 1, 2, 5, 6, 8, 3, 4, 7));
  EXPECT_EQ(clusterGridCellCount(65, 64, 32), 6U);
  EXPECT_EQ(clusterGridCellCount(2147483647, 2147483647, 1), 4611686014132420609ULL);

  for (const auto& [width, height, cell] : {std::tuple{0, 10, 4}, std::tuple{10, -1, 4}, std::tuple{10, 10, 0}}) {
    const ClusterGrid empty = buildClusterGrid(points.data(), 3, width, height, cell);
    EXPECT_EQ(empty.cols, 0);
    EXPECT_THAT(empty.cell_start, IsEmpty());
  }
  EXPECT_EQ(buildClusterGrid(points.data(), 0, 10, 10, 4).rows, 0);
  // An image smaller than one cell still has one cell.
  EXPECT_EQ(buildClusterGrid(points.data(), 1, 3, 3, 32).cols, 1);
}

TEST(ClusterGridTest, SupportRuleCases) {
  // A single correspondence is its own only neighbour on both sides.
  EXPECT_THAT(mask({10.0F, 10.0F}, {50.0F, 20.0F}, 100, 16, 1, 1), ElementsAre(1));
  EXPECT_THAT(mask({10.0F, 10.0F}, {50.0F, 20.0F}, 100, 16, 1, 2), ElementsAre(0));

  // Six correspondences in one cell on each side, the target a shifted copy of the source: every point
  // has the same five nearest neighbours on both sides.
  std::vector<float> source;
  std::vector<float> target;
  for (int i = 0; i < 6; ++i) {
    source.insert(source.end(), {static_cast<float>(3 + i), static_cast<float>(2 + (i * i) % 5)});
    target.insert(target.end(), {static_cast<float>(3 + i + 7), static_cast<float>(2 + (i * i) % 5 + 4)});
  }
  for (std::uint32_t min_support = 1; min_support <= 5; ++min_support) {
    EXPECT_THAT(mask(source, target, 64, 32, 1, min_support), ElementsAreArray(std::vector<std::uint32_t>(6, 1)));
  }

  // With cell radius 0 only the own cell is searched: a point alone in its cell has only itself, so
  // it needs min_support 1; with radius 1 its neighbour in the next cell counts too.
  const std::vector<float> own = {1.0F, 1.0F, 17.0F, 1.0F};
  const std::vector<float> partner = {1.0F, 1.0F, 17.0F, 1.0F};
  EXPECT_THAT(mask(own, partner, 64, 16, 0, 2), ElementsAre(0, 0));
  EXPECT_THAT(mask(own, partner, 64, 16, 1, 2), ElementsAre(1, 1));
}

// Equal distances keep the point met first (earlier window row, then column, then index); when only
// the fifth place is left, a later point at the same distance is dropped.
TEST(ClusterGridTest, TiesKeepTheEarlierCandidate) {
  // Own side, 16-pixel cells: correspondence 0 at (20, 20) in cell (row 1, col 1) and five others at
  // distance 5: 5 in the row above, 4 in the column to the left, 1, 2 and 3 in its own cell. The window
  // meets 5, 4, then 0, 1, 2, 3: the five nearest of 0 are 0, 5, 4, 1, 2, and 3 is dropped.
  const std::vector<float> own = {20.0F, 20.0F, 25.0F, 20.0F, 24.0F, 23.0F, 23.0F, 24.0F,
                                  15.0F, 20.0F, 20.0F, 15.0F};
  const ClusterGrid own_grid = buildClusterGrid(own.data(), 6, 48, 48, 16);
  // Partner side: 0 next to one other correspondence, everything else out of reach of its window.
  const auto supportOfZero = [&](std::uint32_t close, std::uint32_t min_support) {
    std::vector<float> partner;
    for (std::uint32_t i = 0; i < 6; ++i) {
      const bool near = i == 0 || i == close;
      partner.insert(partner.end(), {near ? 100.0F + static_cast<float>(i) : 10.0F + 20.0F * static_cast<float>(i),
                                     near ? 100.0F : 10.0F});
    }
    const ClusterGrid partner_grid = buildClusterGrid(partner.data(), 6, 200, 200, 16);
    std::vector<std::uint32_t> out(6);
    referenceClusterMaskCpu(own.data(), partner.data(), 6, own_grid, partner_grid, 16.0F, 16.0F, 1, min_support,
                            out.data());
    return out[0];
  };
  EXPECT_EQ(supportOfZero(2, 2), 1U);  // 2 is among the own five
  EXPECT_EQ(supportOfZero(3, 2), 0U);  // 3 lost the tie for the fifth place
  EXPECT_EQ(supportOfZero(3, 1), 1U);
}

// The loop-step bound counts the window rows and cells and the most points one window can hold.
TEST(ClusterGridTest, InvocationStepsBoundTheNeighbourSearch) {
  std::vector<float> crowded;
  for (int i = 0; i < 70000; ++i) {
    crowded.insert(crowded.end(), {5.0F + static_cast<float>(i % 7), 5.0F});
  }
  const ClusterGrid dense = buildClusterGrid(crowded.data(), 70000, 1000, 1000, 32);
  // Radius 1 on a 32 x 32 grid: 3 rows, 9 cells and all 70000 points, per side.
  EXPECT_EQ(clusterInvocationSteps(dense, dense, 1), 2U * (3 + 9 + 70000));
  std::vector<float> spread;
  for (int i = 0; i < 70000; ++i) {
    spread.insert(spread.end(), {static_cast<float>(i % 1000), static_cast<float>(i / 1000 * 10)});
  }
  const ClusterGrid sparse = buildClusterGrid(spread.data(), 70000, 1000, 1000, 10);
  // 100 x 100 cells of at most 10 points; a 3 x 3 window holds at most 90.
  EXPECT_EQ(clusterInvocationSteps(sparse, sparse, 1), 2U * (3 + 9 + 90));
  EXPECT_LE(clusterInvocationSteps(sparse, sparse, 1), kMaximumClusterInvocationSteps);
}

}  // namespace
}  // namespace halvestra::base::gpu
