#include "algorithms/sfm/calibration/focal_selection_identity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::focal_selection_detail {
namespace {

using base::rassert::RuntimeAssertError;

SfmKeypointMap denseImage(std::vector<SfmKeypointCoordinate> coordinates) {
  SfmKeypointMap keypoints;
  keypoints.dense_coordinates.push_back(std::move(coordinates));
  return keypoints;
}

TEST(GeometryContentKeyTest, MatchesWorkedValues) {
  const GeometryContentKey single = geometryContentKey(denseImage({{1.5, 2.0}}), 0);
  EXPECT_EQ(single.first, 0x3462CA4F35AA53D6ULL);
  EXPECT_EQ(single.second, 0xAD05F11F1F689F8DULL);

  const GeometryContentKey pair = geometryContentKey(denseImage({{10.0, 20.0}, {-0.0, 3.0}}), 0);
  EXPECT_EQ(pair.first, 0x241F6F6FCAFAC4E3ULL);
  EXPECT_EQ(pair.second, 0x643ACC95FC7332C0ULL);
  EXPECT_EQ(pair, geometryContentKey(denseImage({{0.0, 3.0}, {10.0, 20.0}}), 0));
  EXPECT_EQ(geometryPairSeed(single, pair), 0x5B19677008F00302ULL);
  EXPECT_EQ(geometryPairSeed(pair, single), 0x5B19677008F00302ULL);
}

TEST(GeometryContentKeyTest, DenseWinsOverSparseAndEmptyDenseFallsBackToSparse) {
  SfmKeypointMap keypoints = denseImage({{1.5, 2.0}});
  keypoints.dense_coordinates.emplace_back();  // image 1: empty dense list
  keypoints.map[0][7] = {99.0, 99.0};
  keypoints.map[1][3] = {2.0, 3.0};
  keypoints.map[1][9] = {1.5, 2.0};
  EXPECT_EQ(geometryContentKey(keypoints, 0).first, 0x3462CA4F35AA53D6ULL);
  EXPECT_TRUE(hasGeometryContent(keypoints, 1));
  EXPECT_EQ(geometryContentKey(keypoints, 1), geometryContentKey(denseImage({{2.0, 3.0}, {1.5, 2.0}}), 0));
  EXPECT_FALSE(hasGeometryContent(keypoints, 2));
  EXPECT_THROW(geometryContentKey(keypoints, 2), RuntimeAssertError);
  EXPECT_THROW(hasGeometryContent(keypoints, -1), RuntimeAssertError);
}

TEST(GeometryContentKeyTest, PermutationKeepsKeyAndLastPlaceOrDuplicateChangesIt) {
  const GeometryContentKey base = geometryContentKey(denseImage({{1.0, 2.0}, {3.0, 4.0}, {-5.0, 6.0}}), 0);
  EXPECT_EQ(base, geometryContentKey(denseImage({{-5.0, 6.0}, {1.0, 2.0}, {3.0, 4.0}}), 0));
  EXPECT_NE(base, geometryContentKey(denseImage({{1.0, 2.0}, {3.0, std::nextafter(4.0, 5.0)}, {-5.0, 6.0}}), 0));
  EXPECT_NE(base, geometryContentKey(denseImage({{1.0, 2.0}, {3.0, 4.0}, {3.0, 4.0}, {-5.0, 6.0}}), 0));
  const GeometryContentKey other_second{base.first, base.second + 1};
  const GeometryContentKey unrelated{7, 9};
  EXPECT_EQ(geometryPairSeed(base, unrelated), geometryPairSeed(other_second, unrelated));
}

TEST(GeometryContentKeyTest, NonFiniteCoordinateNamesItsPath) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  try {
    geometryContentKey(denseImage({{1.0, nan}}), 0);
    FAIL();
  } catch (const RuntimeAssertError& error) {
    EXPECT_EQ(error.condition(), "std::isfinite(x) && std::isfinite(y)");
  }
  SfmKeypointMap sparse;
  sparse.map[0][1] = {std::numeric_limits<double>::infinity(), 1.0};
  try {
    geometryContentKey(sparse, 0);
    FAIL();
  } catch (const RuntimeAssertError& error) {
    EXPECT_EQ(error.condition(), "std::isfinite(coordinate.first) && std::isfinite(coordinate.second)");
  }
}

TEST(GeometryContentKeyTest, OrderedPairIsOrderFree) {
  const GeometryContentKey a{1, 5};
  const GeometryContentKey b{1, 4};
  EXPECT_EQ(orderedGeometryKeyPair(a, b), orderedGeometryKeyPair(b, a));
  EXPECT_EQ(orderedGeometryKeyPair(a, b).smaller, b);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::focal_selection_detail
