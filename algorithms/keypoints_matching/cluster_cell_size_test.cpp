#include "algorithms/keypoints_matching/cluster_cell_size.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace halvestra::algorithms {
namespace {

struct CellCase {
  std::int32_t width;
  std::int32_t height;
  std::uint64_t rows;
  std::int32_t configured;
  std::int32_t expected;
};

// A configured side wins; no rows gives 32; otherwise about 20 points per cell, never below 8, and a
// degenerate image counts as area 1.
TEST(ClusterCellSizeTest, FollowsTheTwentyPointsPerCellRule) {
  const CellCase cases[] = {
      {4000, 3000, 1200, 16, 16},        // configured side, whatever the rows
      {4000, 3000, 0, 0, 32},            // no rows
      {4000, 3000, 0, -3, 32},           // a negative configuration selects the automatic side
      {4000, 3000, 1200, 0, 447},        // lround(sqrt(200000))
      {4000, 3000, 4000000, 0, 8},       // far below the floor
      {100, 100, 20, 0, 100},            // one cell for the whole image
      {100, 100, 5000, 0, 8},            // computed 6, raised to 8
      {400, 300, 5000, 0, 22},           // lround(sqrt(480))
      {0, 0, 1, 0, 8},                   // area 1: sqrt(20) rounds to 4, raised to 8
      {9, 9, 20, 0, 9},                  // exactly 9 stays 9
  };
  for (const CellCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " rows=" << c.rows << " configured="
                                      << c.configured);
    EXPECT_EQ(clusterCellSize(c.width, c.height, c.rows, c.configured), c.expected);
  }
}

}  // namespace
}  // namespace halvestra::algorithms
