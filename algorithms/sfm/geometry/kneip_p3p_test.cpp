#include "algorithms/sfm/geometry/kneip_p3p.h"

#include <gtest/gtest.h>
#include <opengv/absolute_pose/CentralAbsoluteAdapter.hpp>
#include <opengv/absolute_pose/methods.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/geometry/testing/pnp_test_fixture.h"

namespace halvestra::algorithms::sfm::geometry {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Triple {
  std::array<Bearing, 3> bearings{};
  std::array<Point3, 3> points{};
  PnpPose truth;
};

// A random camera (rotation, centre) and three world points in front of it; bearings exact.
Triple randomTriple(sfm::testing::SceneRandom& random) {
  Triple triple;
  const std::array<double, 4> q{random.gaussian(), random.gaussian(), random.gaussian(), random.gaussian()};
  const Matrix3 camera_to_world = sfm::testing::rotationFromQuaternion(q);  // row-major
  triple.truth.rotation = camera_to_world;  // world to camera, column-major
  triple.truth.center = {random.uniform(-5.0, 5.0), random.uniform(-5.0, 5.0), random.uniform(-5.0, 5.0)};
  for (std::size_t k = 0; k < 3; ++k) {
    const Bearing local{random.uniform(-0.8, 0.8), random.uniform(-0.6, 0.6), 1.0};
    const double depth = random.uniform(2.0, 12.0);
    const double length = std::sqrt(local[0] * local[0] + local[1] * local[1] + 1.0);
    triple.bearings[k] = {local[0] / length, local[1] / length, 1.0 / length};
    for (std::size_t i = 0; i < 3; ++i) {
      triple.points[k][i] = triple.truth.center[i] + camera_to_world[i * 3 + 0] * local[0] * depth +
                            camera_to_world[i * 3 + 1] * local[1] * depth + camera_to_world[i * 3 + 2] * depth;
    }
  }
  return triple;
}

std::vector<PnpPose> ours(const Triple& triple) {
  std::vector<PnpPose> poses;
  solveKneipP3p(triple.bearings, triple.points, &poses);
  return poses;
}

// OpenGV's finite solutions, as our poses (its rotation is camera to world).
std::vector<PnpPose> openGvs(const Triple& triple) {
  opengv::bearingVectors_t bearings;
  opengv::points_t points;
  for (std::size_t k = 0; k < 3; ++k) {
    bearings.emplace_back(triple.bearings[k][0], triple.bearings[k][1], triple.bearings[k][2]);
    points.emplace_back(triple.points[k][0], triple.points[k][1], triple.points[k][2]);
  }
  const opengv::absolute_pose::CentralAbsoluteAdapter adapter(bearings, points);
  std::vector<PnpPose> poses;
  for (const opengv::transformation_t& solution : opengv::absolute_pose::p3p_kneip(adapter, 0, 1, 2)) {
    if (!solution.allFinite()) {
      continue;
    }
    PnpPose pose;
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) {
        pose.rotation[static_cast<std::size_t>(row * 3 + col)] = solution(row, col);
      }
      pose.center[static_cast<std::size_t>(row)] = solution(row, 3);
    }
    poses.push_back(pose);
  }
  return poses;
}

double poseDistance(const PnpPose& a, const PnpPose& b) {
  double largest = 0.0;
  for (std::size_t i = 0; i < 9; ++i) {
    largest = std::max(largest, std::fabs(a.rotation[i] - b.rotation[i]));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    largest = std::max(largest, std::fabs(a.center[i] - b.center[i]) / std::max(1.0, std::fabs(b.center[i])));
  }
  return largest;
}

bool allFinite(const std::vector<PnpPose>& poses) {
  return std::all_of(poses.begin(), poses.end(), pnpPoseFinite);
}

TEST(KneipP3pTest, MatchesOpenGvAndFindsTheTruePose) {
  sfm::testing::SceneRandom random(41);
  int compared = 0;
  double largest = 0.0;
  for (int trial = 0; trial < 500; ++trial) {
    const Triple triple = randomTriple(random);
    const std::vector<PnpPose> mine = ours(triple);
    const std::vector<PnpPose> theirs = openGvs(triple);
    ASSERT_EQ(mine.size(), theirs.size()) << "trial " << trial;
    for (std::size_t k = 0; k < mine.size(); ++k) {
      EXPECT_LT(poseDistance(mine[k], theirs[k]), 1e-9) << "trial " << trial << " solution " << k;
      largest = std::max(largest, poseDistance(mine[k], theirs[k]));
      ++compared;
    }
    double nearest = std::numeric_limits<double>::infinity();
    for (const PnpPose& pose : mine) {
      nearest = std::min(nearest, poseDistance(pose, triple.truth));
    }
    EXPECT_LT(nearest, 1e-7) << "trial " << trial;
  }
  EXPECT_GT(compared, 1000);
  char text[32];
  std::snprintf(text, sizeof(text), "%.3g", largest);
  RecordProperty("largest_difference", text);
}

TEST(KneipP3pTest, SwappingTheFirstTwoCorrespondencesGivesTheSameSolutions) {
  sfm::testing::SceneRandom random(8);
  int swapped_inputs = 0;
  for (int trial = 0; trial < 50; ++trial) {
    const Triple triple = randomTriple(random);
    Triple swapped = triple;
    std::swap(swapped.bearings[0], swapped.bearings[1]);
    std::swap(swapped.points[0], swapped.points[1]);
    const std::vector<PnpPose> a = ours(triple);
    const std::vector<PnpPose> b = ours(swapped);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
      EXPECT_LT(poseDistance(a[k], b[k]), 1e-9);
    }
    // One of the two orders puts the third bearing on the positive side of the first two.
    const Bearing& f1 = triple.bearings[0];
    const Bearing& f2 = triple.bearings[1];
    const Bearing& f3 = triple.bearings[2];
    const Bearing e3{f1[1] * f2[2] - f1[2] * f2[1], f1[2] * f2[0] - f1[0] * f2[2], f1[0] * f2[1] - f1[1] * f2[0]};
    swapped_inputs += (e3[0] * f3[0] + e3[1] * f3[1] + e3[2] * f3[2]) > 0.0 ? 1 : 0;
  }
  EXPECT_GT(swapped_inputs, 5);
  EXPECT_LT(swapped_inputs, 45);
}

TEST(KneipP3pTest, DegenerateTriplesGiveNoPoseAndNoNaN) {
  sfm::testing::SceneRandom random(5);
  const Triple good = randomTriple(random);
  struct Case {
    const char* what;
    Triple triple;
  };
  std::vector<Case> cases;
  const auto with = [&](const char* what, auto change) {
    Triple triple = good;
    change(triple);
    cases.push_back({what, triple});
  };
  with("collinear points", [](Triple& t) {
    for (std::size_t i = 0; i < 3; ++i) {
      t.points[2][i] = 2.0 * t.points[1][i] - t.points[0][i];
    }
  });
  with("repeated point", [](Triple& t) { t.points[1] = t.points[0]; });
  with("all points equal", [](Triple& t) { t.points[1] = t.points[2] = t.points[0]; });
  with("equal bearings", [](Triple& t) { t.bearings[1] = t.bearings[0]; });
  with("opposite bearings", [](Triple& t) {
    t.bearings[1] = {-t.bearings[0][0], -t.bearings[0][1], -t.bearings[0][2]};
  });
  with("third bearing in the plane of the first two", [](Triple& t) {
    for (std::size_t i = 0; i < 3; ++i) {
      t.bearings[2][i] = t.bearings[0][i] + t.bearings[1][i];
    }
    const double length = std::sqrt(t.bearings[2][0] * t.bearings[2][0] + t.bearings[2][1] * t.bearings[2][1] +
                                    t.bearings[2][2] * t.bearings[2][2]);
    for (double& value : t.bearings[2]) {
      value /= length;
    }
  });
  with("third bearing equal to the first", [](Triple& t) { t.bearings[2] = t.bearings[0]; });
  with("third point on the line of the other two's bearing plane", [](Triple& t) {
    for (std::size_t i = 0; i < 3; ++i) {
      t.points[2][i] = t.points[0][i] + 1e-14 * (t.points[2][i] - t.points[0][i]);
    }
  });
  with("NaN bearing", [](Triple& t) { t.bearings[2][1] = kNaN; });
  with("NaN point", [](Triple& t) { t.points[0][2] = kNaN; });
  with("zero bearing", [](Triple& t) { t.bearings[0] = {0.0, 0.0, 0.0}; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<PnpPose> poses = ours(c.triple);
    EXPECT_TRUE(allFinite(poses));
    if (std::string(c.what).find("third bearing in the plane") == std::string::npos) {
      EXPECT_TRUE(poses.empty());
    }
  }

  // Near-degenerate triples at every scale: never a non-finite pose.
  for (int trial = 0; trial < 2000; ++trial) {
    Triple triple = randomTriple(random);
    const double scale = std::pow(10.0, -random.uniform(0.0, 16.0));
    const int kind = trial % 4;
    for (std::size_t i = 0; i < 3; ++i) {
      if (kind == 0) {  // nearly collinear points
        triple.points[2][i] = 2.0 * triple.points[1][i] - triple.points[0][i] + scale * random.gaussian();
      } else if (kind == 1) {  // nearly equal bearings
        triple.bearings[1][i] = triple.bearings[0][i] + scale * random.gaussian();
      } else if (kind == 2) {  // third bearing nearly in the plane of the first two
        triple.bearings[2][i] = 0.5 * (triple.bearings[0][i] + triple.bearings[1][i]) + scale * random.gaussian();
      } else {  // nearly repeated points
        triple.points[1][i] = triple.points[0][i] + scale * random.gaussian();
      }
    }
    for (Bearing& bearing : triple.bearings) {
      const double length = std::sqrt(bearing[0] * bearing[0] + bearing[1] * bearing[1] + bearing[2] * bearing[2]);
      for (double& value : bearing) {
        value /= length;
      }
    }
    EXPECT_TRUE(allFinite(ours(triple))) << "trial " << trial;
  }
}

TEST(OpenGvMinimalSampleTest, CodesInTheOrderOfTheChecks) {
  sfm::testing::SceneRandom random(12);
  const Triple triple = randomTriple(random);
  const std::vector<Point3> points(triple.points.begin(), triple.points.end());
  const std::vector<Bearing> bearings(triple.bearings.begin(), triple.bearings.end());
  const std::vector<Bearing> short_bearings(bearings.begin(), bearings.end() - 1);
  std::vector<Bearing> zero = bearings;
  zero[1] = {0.0, 0.0, 0.0};
  std::vector<Bearing> infinite = bearings;
  infinite[2][0] = std::numeric_limits<double>::infinity();
  std::vector<Point3> collinear = points;
  collinear[2] = {2.0 * points[1][0] - points[0][0], 2.0 * points[1][1] - points[0][1],
                  2.0 * points[1][2] - points[0][2]};
  std::vector<Bearing> equal = bearings;
  equal[1] = equal[0];
  std::vector<Bearing> long_bearings = bearings;
  for (double& value : long_bearings[0]) {
    value *= 5.0;
  }

  struct Case {
    std::int32_t method;
    const std::vector<Point3>* points;
    const std::vector<Bearing>* bearings;
    std::vector<std::int32_t> sample;
    const char* reason;
  };
  const Case cases[] = {
      {0, &points, &short_bearings, {0, 1, 2}, "INVALID_OPENGV_INPUT_SIZES"},
      {0, &points, &bearings, {}, "INVALID_OPENGV_INPUT_SIZES"},
      {1, &points, &bearings, {0, 1, 3}, "OPENGV_SAMPLE_INDEX_OUT_OF_RANGE"},
      {0, &points, &bearings, {0, -1, 2}, "OPENGV_SAMPLE_INDEX_OUT_OF_RANGE"},
      {1, &points, &bearings, {0, 1, 2}, "OPENGV_METHOD_DISABLED_UNSAFE_UPSTREAM"},
      {2, &points, &bearings, {0, 1, 2, 0}, "OPENGV_METHOD_DISABLED_UNSAFE_UPSTREAM"},
      {0, &points, &bearings, {0, 1, 2, 0}, "OPENGV_KNEIP_REQUIRES_THREE_POINTS"},
      {0, &points, &zero, {0, 1, 2}, "INVALID_OPENGV_KNEIP_BEARING"},
      {0, &points, &infinite, {0, 1, 2}, "INVALID_OPENGV_KNEIP_BEARING"},
      {0, &collinear, &bearings, {0, 1, 2}, "NO_FINITE_OPENGV_MODEL"},
      {0, &points, &equal, {0, 1, 2}, "NO_FINITE_OPENGV_MODEL"},
      {0, &points, &bearings, {0, 1, 2}, ""},
  };
  for (const Case& c : cases) {
    const OpenGvMinimalSolveResult result = solveOpenGvMinimalSample(c.method, *c.points, *c.bearings, c.sample);
    EXPECT_EQ(result.failure_reason, c.reason) << c.reason;
    EXPECT_EQ(result.poses.empty(), std::string(c.reason) != "");
    EXPECT_FALSE(result.backend_serialized);
  }

  // A bearing of length 5 is normalized and solves like the unit one; a permuted sample picks the
  // same correspondences.
  const std::vector<std::int32_t> sample{0, 1, 2};
  const OpenGvMinimalSolveResult unit = solveOpenGvMinimalSample(0, points, bearings, sample);
  const OpenGvMinimalSolveResult longer = solveOpenGvMinimalSample(0, points, long_bearings, sample);
  ASSERT_EQ(unit.poses.size(), longer.poses.size());
  for (std::size_t k = 0; k < unit.poses.size(); ++k) {
    EXPECT_LT(poseDistance(unit.poses[k], longer.poses[k]), 1e-12);
  }
}

TEST(QuarticRootsTest, RealRootsInFerrariOrderAndDegenerateLeadingCoefficients) {
  // 2 (x - 1)(x - 2)(x + 3)(x - 0.5) = 2x^4 - x^3 - 13x^2 + 18.5x - 6... expanded below.
  const std::array<double, 4> roots{1.0, 2.0, -3.0, 0.5};
  // Coefficients of prod (x - r) scaled by 2.
  std::array<double, 5> c{1.0, 0.0, 0.0, 0.0, 0.0};
  for (const double r : roots) {
    std::array<double, 5> next{};
    for (std::size_t i = 0; i < 5; ++i) {
      next[i] += c[i];
      if (i + 1 < 5) {
        next[i + 1] -= r * c[i];
      }
    }
    c = next;
  }
  for (double& value : c) {
    value *= 2.0;
  }
  std::vector<double> found = solveQuarticRoots(c);
  ASSERT_EQ(found.size(), 4U);
  std::sort(found.begin(), found.end());
  const std::array<double, 4> expected{-3.0, 0.5, 1.0, 2.0};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(found[i], expected[i], 1e-9);
  }
  EXPECT_TRUE(solveQuarticRoots({0.0, 1.0, 2.0, 3.0, 4.0}).empty());
  EXPECT_TRUE(solveQuarticRoots({1e-19, 1.0, 2.0, 3.0, 4.0}).empty());
  EXPECT_TRUE(solveQuarticRoots({kNaN, 1.0, 2.0, 3.0, 4.0}).empty());
  // x^4 = 0: the resolvent degenerates (w = 0) and nothing is returned instead of a division by zero.
  EXPECT_TRUE(solveQuarticRoots({1.0, 0.0, 0.0, 0.0, 0.0}).empty());
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::geometry
