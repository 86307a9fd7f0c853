#include "algorithms/sfm/calibration/frame_focal_domain_selector.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;
using focal_selection_detail::GeometryContentKey;

// --- Focal curve --------------------------------------------------------------------------------------

CentredFrameCamera camera(double f) {
  CentredFrameCamera c;
  c.width = 1600;
  c.height = 1200;
  c.f = f;
  c.cx = 3.0;
  c.cy = -2.0;
  return c;
}

// F = K^-T [t]x R K^-1 for the camera's own K and a generic motion.
std::array<double, 9> fundamentalOf(const CentredFrameCamera& c) {
  Eigen::Matrix3d k;
  k << c.f + c.b1, c.b2, c.width * 0.5 + c.cx, 0.0, c.f, c.height * 0.5 + c.cy, 0.0, 0.0, 1.0;
  const Eigen::Matrix3d r = Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 1.0, 0.1).normalized()).toRotationMatrix();
  const Eigen::Vector3d t(1.0, 0.2, 0.3);
  Eigen::Matrix3d tx;
  tx << 0.0, -t[2], t[1], t[2], 0.0, -t[0], -t[1], t[0], 0.0;
  const Eigen::Matrix3d f = k.inverse().transpose() * tx * r * k.inverse();
  std::array<double, 9> out{};
  for (int i = 0; i < 9; ++i) {
    out[static_cast<std::size_t>(i)] = f(i / 3, i % 3);
  }
  return out;
}

TEST(FrameFocalCurveTest, BestStepFollowsTheFocalThatMadeTheMatrix) {
  const std::array<double, 9> f = fundamentalOf(camera(1000.0));
  const FrameFocalCurve exact = evaluateFrameFocalCurve(f, camera(1000.0));
  EXPECT_TRUE(exact.valid);
  EXPECT_EQ(exact.best_exponent, 0);
  EXPECT_GT(exact.margin, 0.0);
  EXPECT_EQ(evaluateFrameFocalCurve(f, camera(1000.0 / 1.1)).best_exponent, 1);
  EXPECT_EQ(evaluateFrameFocalCurve(f, camera(1000.0 * 1.21)).best_exponent, -2);
  // Distortion terms do not enter.
  CentredFrameCamera distorted = camera(1000.0);
  distorted.k1 = 0.3;
  distorted.p4 = -2.0;
  const FrameFocalCurve same = evaluateFrameFocalCurve(f, distorted);
  EXPECT_EQ(same.best_exponent, exact.best_exponent);
  EXPECT_EQ(same.margin, exact.margin);
}

TEST(FrameFocalCurveTest, NonFiniteInputIsInvalidAndZerosPickTheLowestStep) {
  std::array<double, 9> f = fundamentalOf(camera(1000.0));
  f[4] = std::nan("");
  const FrameFocalCurve nan_matrix = evaluateFrameFocalCurve(f, camera(1000.0));
  EXPECT_FALSE(nan_matrix.valid);
  EXPECT_EQ(nan_matrix.best_exponent, 0);
  EXPECT_EQ(nan_matrix.margin, 0.0);
  EXPECT_FALSE(evaluateFrameFocalCurve(fundamentalOf(camera(1000.0)), camera(INFINITY)).valid);
  const FrameFocalCurve zeros = evaluateFrameFocalCurve({}, camera(1000.0));
  EXPECT_TRUE(zeros.valid);
  EXPECT_EQ(zeros.best_exponent, -8);
  EXPECT_EQ(zeros.margin, 0.0);
}

// --- Pair verdicts and thinning ----------------------------------------------------------------------

TEST(FrameFocalPairVerdictTest, SplitStabilityAtTheThresholds) {
  const auto evidence = [](std::int32_t inliers, double fraction, double coverage, std::int32_t full,
                           std::int32_t even, std::int32_t odd) {
    FrameFocalPairEvidence e;
    e.inliers = inliers;
    e.inlier_fraction = fraction;
    e.coverage = coverage;
    e.full_exponent = full;
    e.even_exponent = even;
    e.odd_exponent = odd;
    return e;
  };
  struct Case {
    FrameFocalPairEvidence evidence;
    bool stable;
  };
  const std::vector<Case> cases{
      {evidence(200, 0.5, 0.125, 0, 0, 0), true},     // every threshold met exactly
      {evidence(300, 0.9, 0.5, 3, 2, 3), true},       // spread of one step
      {evidence(300, 0.9, 0.5, -7, -8, -7), true},    // a half may sit at the grid's end
      {evidence(199, 0.9, 0.5, 0, 0, 0), false},
      {evidence(300, 0.49, 0.5, 0, 0, 0), false},
      {evidence(300, 0.9, 0.12, 0, 0, 0), false},
      {evidence(300, 0.9, 0.5, 4, 4, 4), false},      // the full fit at the grid's end
      {evidence(300, 0.9, 0.5, -8, -8, -8), false},
      {evidence(300, 0.9, 0.5, 0, 2, 1), false},      // spread of two steps
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(std::string(splitStableVerdict(cases[i].evidence)),
              cases[i].stable ? "ELIGIBLE_SPLIT_STABLE" : "UNSTABLE_OR_WEAK_FOCAL_EVIDENCE")
        << i;
  }
}

TEST(FrameFocalPairVerdictTest, NaturalCorrespondencesAreThinnedToFourThousand) {
  const std::vector<std::size_t> thinned = keptFocalCorrespondencePositions(4001, false);
  ASSERT_EQ(thinned.size(), 4000U);
  EXPECT_EQ(thinned.front(), 0U);
  EXPECT_EQ(thinned.back(), 4000U);
  EXPECT_TRUE(std::is_sorted(thinned.begin(), thinned.end()));
  EXPECT_EQ(std::adjacent_find(thinned.begin(), thinned.end()), thinned.end());  // exactly one dropped
  EXPECT_EQ(keptFocalCorrespondencePositions(4001, true).size(), 4001U);
  EXPECT_EQ(keptFocalCorrespondencePositions(4000, false).size(), 4000U);
  const std::vector<std::size_t> many = keptFocalCorrespondencePositions(10000, false);
  EXPECT_EQ(many.size(), 4000U);
  EXPECT_EQ(many.back(), 9999U);
}

// --- Domain assembly over hand-made evidence ------------------------------------------------------

// Images 0 .. n-1, each with one distinct keypoint coordinate (so distinct keys).
struct AssemblyFixture {
  explicit AssemblyFixture(std::int32_t n) {
    covisibility.image_count = static_cast<std::uint64_t>(n);
    covisibility.raw_support.resize(covisibility.image_count * covisibility.image_count);
    for (std::int32_t i = 0; i < n; ++i) {
      ids.push_back(i);
      keypoints.dense_coordinates.push_back({{static_cast<double>(i) * 3.5 + 1.0, 7.0}});
    }
    for (const std::int32_t i : ids) {
      keys.emplace(i, focal_selection_detail::geometryContentKey(keypoints, i));
    }
  }
  void link(std::int32_t a, std::int32_t b, std::uint64_t count) {
    covisibility.raw_support.at(static_cast<std::uint64_t>(a) * covisibility.image_count + b) = count;
    covisibility.raw_support.at(static_cast<std::uint64_t>(b) * covisibility.image_count + a) = count;
  }
  // Fully linked clusters of eight: [start, start + 8).
  void cluster(std::int32_t start, std::int32_t size = 8) {
    for (std::int32_t a = start; a < start + size; ++a) {
      for (std::int32_t b = a + 1; b < start + size; ++b) {
        link(a, b, static_cast<std::uint64_t>(100 + a + b));
      }
    }
  }
  static FrameFocalPairEvidence eligible(std::int32_t a, std::int32_t b, double margin) {
    FrameFocalPairEvidence e;
    e.image_a = a;
    e.image_b = b;
    e.inliers = 300;
    e.coverage = 0.5;
    e.margin = margin;
    e.reason = "ELIGIBLE_SPLIT_STABLE";
    return e;
  }
  FrameFocalDomainSelection assemble(const std::vector<FrameFocalPairEvidence>& evidence,
                                     std::uint64_t requested = 3) const {
    return assembleSplitStableFrameFocalDomainsImpl(ids, evidence, keys, covisibility, requested, 8);
  }

  std::vector<std::int32_t> ids;
  SfmKeypointMap keypoints;
  std::unordered_map<std::int32_t, GeometryContentKey> keys;
  CovisibilityReport covisibility;
};

std::vector<std::int32_t> range(std::int32_t start, std::int32_t count) {
  std::vector<std::int32_t> out(static_cast<std::size_t>(count));
  std::iota(out.begin(), out.end(), start);
  return out;
}

TEST(FrameFocalDomainAssemblyTest, ThreeDisjointDomainsOfEight) {
  AssemblyFixture fixture(24);
  fixture.cluster(0);
  fixture.cluster(8);
  fixture.cluster(16);
  FrameFocalPairEvidence weak = AssemblyFixture::eligible(2, 3, 9.0);
  weak.reason = "UNSTABLE_OR_WEAK_FOCAL_EVIDENCE";
  const std::vector<FrameFocalPairEvidence> evidence{
      AssemblyFixture::eligible(8, 9, 1.0), weak, AssemblyFixture::eligible(16, 17, 3.0),
      AssemblyFixture::eligible(0, 1, 2.0), AssemblyFixture::eligible(9, 10, 0.5)};
  const FrameFocalDomainSelection result = fixture.assemble(evidence);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.reason, "SPLIT_STABLE_FRAME_DOMAINS_SELECTED");
  ASSERT_EQ(result.domains.size(), 3U);
  EXPECT_EQ(result.domains[0], range(16, 8));  // by margin: 3.0, 2.0, then 1.0 (9,10 shares an image)
  EXPECT_EQ(result.domains[1], range(0, 8));
  EXPECT_EQ(result.domains[2], range(8, 8));
  EXPECT_EQ(result.seed_pairs, (std::vector<std::pair<std::int32_t, std::int32_t>>{{16, 17}, {0, 1}, {8, 9}}));
  EXPECT_EQ(result.evidence.size(), evidence.size());
}

TEST(FrameFocalDomainAssemblyTest, TooSmallNeighbourhoodsAreDiscardedAndShortfallsReported) {
  AssemblyFixture fixture(20);
  fixture.cluster(0, 6);   // only six images: a pair here cannot reach eight
  fixture.cluster(6, 14);  // room for one domain of eight (and six left over)
  const FrameFocalDomainSelection result =
      fixture.assemble({AssemblyFixture::eligible(0, 1, 5.0), AssemblyFixture::eligible(6, 7, 1.0),
                        AssemblyFixture::eligible(14, 15, 0.5)});
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.reason, "INSUFFICIENT_SPLIT_STABLE_FRAME_DOMAINS");
  ASSERT_EQ(result.domains.size(), 1U);
  EXPECT_EQ(result.seed_pairs.front(), (std::pair<std::int32_t, std::int32_t>{6, 7}));

  const FrameFocalDomainSelection none = fixture.assemble({});
  EXPECT_FALSE(none.success);
  EXPECT_TRUE(none.domains.empty());
}

TEST(FrameFocalDomainAssemblyTest, EqualEvidenceIsOrderedByContentNotByIds) {
  AssemblyFixture fixture(16);
  fixture.cluster(0);
  fixture.cluster(8);
  const std::vector<FrameFocalPairEvidence> evidence{AssemblyFixture::eligible(0, 1, 1.0),
                                                     AssemblyFixture::eligible(8, 9, 1.0)};
  const FrameFocalDomainSelection result = fixture.assemble(evidence, 1);
  ASSERT_EQ(result.domains.size(), 1U);
  const auto smaller = [&](std::int32_t a, std::int32_t b) {
    return focal_selection_detail::orderedGeometryKeyPair(fixture.keys.at(a), fixture.keys.at(b));
  };
  const bool first_wins = smaller(0, 1) < smaller(8, 9);
  EXPECT_EQ(result.seed_pairs.front().first, first_wins ? 0 : 8);
  std::vector<FrameFocalPairEvidence> reversed(evidence.rbegin(), evidence.rend());
  EXPECT_EQ(fixture.assemble(reversed, 1).domains, result.domains);
}

TEST(FrameFocalDomainAssemblyTest, RenumberedImagesGiveTheSameCameraSets) {
  // Two overlapping neighbourhoods with equal evidence and ties in covisibility: only content decides.
  AssemblyFixture original(20);
  for (std::int32_t a = 0; a < 20; ++a) {
    for (std::int32_t b = a + 1; b < 20; ++b) {
      original.link(a, b, static_cast<std::uint64_t>(1 + ((a * 7 + b * 3) % 4)));
    }
  }
  const std::vector<FrameFocalPairEvidence> evidence{AssemblyFixture::eligible(0, 1, 1.0),
                                                     AssemblyFixture::eligible(2, 3, 1.0),
                                                     AssemblyFixture::eligible(10, 11, 1.0)};
  const FrameFocalDomainSelection reference = original.assemble(evidence, 2);
  ASSERT_EQ(reference.domains.size(), 2U);

  // new id = (7 * old + 3) mod 20; image content and covisibility move with the image.
  const auto renumber = [](std::int32_t old_id) { return (7 * old_id + 3) % 20; };
  AssemblyFixture moved(20);
  moved.keypoints.dense_coordinates.assign(20, {});
  for (std::int32_t i = 0; i < 20; ++i) {
    moved.keypoints.dense_coordinates[static_cast<std::size_t>(renumber(i))] =
        original.keypoints.dense_coordinates[static_cast<std::size_t>(i)];
  }
  for (const std::int32_t i : moved.ids) {
    moved.keys[i] = focal_selection_detail::geometryContentKey(moved.keypoints, i);
  }
  for (std::int32_t a = 0; a < 20; ++a) {
    for (std::int32_t b = 0; b < 20; ++b) {
      moved.covisibility.raw_support.at(static_cast<std::uint64_t>(renumber(a)) * 20 + renumber(b)) =
          original.covisibility.raw_support.at(static_cast<std::uint64_t>(a) * 20 + b);
    }
  }
  std::vector<FrameFocalPairEvidence> moved_evidence;
  for (const FrameFocalPairEvidence& e : evidence) {
    moved_evidence.push_back(AssemblyFixture::eligible(renumber(e.image_a), renumber(e.image_b), e.margin));
  }
  const FrameFocalDomainSelection renumbered = moved.assemble(moved_evidence, 2);
  ASSERT_EQ(renumbered.domains.size(), reference.domains.size());
  for (std::size_t d = 0; d < reference.domains.size(); ++d) {
    std::vector<std::int32_t> expected;
    for (const std::int32_t id : reference.domains[d]) {
      expected.push_back(renumber(id));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(renumbered.domains[d], expected) << d;
  }
}

TEST(FrameFocalDomainAssemblyTest, BrokenInvariantsRaise) {
  AssemblyFixture fixture(8);
  EXPECT_THROW(fixture.assemble({}, 0), RuntimeAssertError);
  EXPECT_THROW(fixture.assemble({}, 4), RuntimeAssertError);
  EXPECT_THROW(assembleSplitStableFrameFocalDomainsImpl(fixture.ids, {}, fixture.keys, fixture.covisibility, 1, 7),
               RuntimeAssertError);
  EXPECT_THROW(fixture.assemble({AssemblyFixture::eligible(0, 9, 1.0)}), RuntimeAssertError);
}

// --- The whole selection on a synthetic frame group --------------------------------------------------

class FrameFocalDomainSceneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Tilted aerial views over strong relief: the optical axes neither meet in one point nor stay
    // parallel, and the scene is far from planar, so F carries the focal length.
    testing::SyntheticSceneConfig config;
    config.camera_layout = testing::SyntheticCameraLayout::Grid;
    config.camera_count = 24;
    config.grid_columns = 6;
    config.grid_altitude = 10.0;
    config.grid_tilt_degrees = 20.0;
    config.ground_relief = 4.0;
    config.point_count = 1500;
    config.field_of_view_degrees = 70.0;
    config.k1 = 0.0;
    config.k2 = 0.0;
    config.p1 = 0.0;
    config.p2 = 0.0;
    config.noise_sigma_pixels = 0.3;
    config.seed = 17;
    config.duplicated_images = {5};
    scene_ = new testing::SyntheticScene(testing::makeSyntheticScene(config));
    testing::SyntheticSfmDatasetOptions options;
    options.true_focal = true;
    data_ = new testing::SyntheticSfmDataset(*scene_, options);
  }
  static void TearDownTestSuite() {
    delete data_;
    delete scene_;
  }

  // Verified pairs of the first 24 images between ring neighbours up to three apart.
  static std::vector<PairwiseMatches> neighbourPairs() {
    std::vector<PairwiseMatches> pairs;
    for (std::int32_t a = 0; a < 24; ++a) {
      for (std::int32_t step = 1; step <= 3; ++step) {
        const std::int32_t b = (a + step) % 24;
        PairwiseMatches pair = testing::pairMatchesFromTracks(data_->tracks, static_cast<std::uint64_t>(a),
                                                              static_cast<std::uint64_t>(b));
        pairs.push_back(pair);
      }
    }
    return pairs;
  }

  static testing::SyntheticScene* scene_;
  static testing::SyntheticSfmDataset* data_;
};

testing::SyntheticScene* FrameFocalDomainSceneTest::scene_ = nullptr;
testing::SyntheticSfmDataset* FrameFocalDomainSceneTest::data_ = nullptr;

TEST_F(FrameFocalDomainSceneTest, ThreeDisjointEightCameraDomainsWithStableFocalEvidence) {
  const std::vector<PairwiseMatches> pairs = neighbourPairs();
  const std::vector<std::int32_t> ids = range(0, 24);
  const FrameFocalDomainSelection result = selectSplitStableFrameFocalDomains(
      ids, pairs, data_->keypoints, data_->covisibility, data_->calibration_state, 0, 3, 8);
  ASSERT_TRUE(result.success) << result.reason;
  ASSERT_EQ(result.domains.size(), 3U);
  std::vector<std::int32_t> all;
  for (const auto& domain : result.domains) {
    ASSERT_EQ(domain.size(), 8U);
    EXPECT_TRUE(std::is_sorted(domain.begin(), domain.end()));
    all.insert(all.end(), domain.begin(), domain.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  ASSERT_EQ(result.evidence.size(), pairs.size());
  std::size_t stable = 0;
  for (const FrameFocalPairEvidence& evidence : result.evidence) {
    if (evidence.reason == "ELIGIBLE_SPLIT_STABLE") {
      ++stable;
      EXPECT_LE(std::abs(evidence.full_exponent), 1);
    }
  }
  EXPECT_GE(stable, 3U);

  // Swapping every pair's orientation changes no figure, only the recorded orientation (and with it the
  // anchor order of the growth).
  std::vector<PairwiseMatches> swapped = pairs;
  for (PairwiseMatches& pair : swapped) {
    std::swap(pair.image_index_a, pair.image_index_b);
    for (KeypointMatch& match : pair.matches) {
      std::swap(match.keypoint_index_a, match.keypoint_index_b);
    }
  }
  const FrameFocalDomainSelection flipped = selectSplitStableFrameFocalDomains(
      ids, swapped, data_->keypoints, data_->covisibility, data_->calibration_state, 0, 3, 8);
  EXPECT_EQ(flipped.domains.size(), 3U);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(flipped.evidence[i].full_exponent, result.evidence[i].full_exponent);
    EXPECT_EQ(flipped.evidence[i].margin, result.evidence[i].margin);
    EXPECT_EQ(flipped.evidence[i].coverage, result.evidence[i].coverage);
    EXPECT_EQ(flipped.evidence[i].image_a, result.evidence[i].image_b);
  }
}

TEST_F(FrameFocalDomainSceneTest, DuplicatedImageIsRefusedBeforeAnyEstimation) {
  const std::vector<std::int32_t> ids = range(0, 25);  // image 24 copies image 5
  const FrameFocalDomainSelection result = selectSplitStableFrameFocalDomains(
      ids, neighbourPairs(), data_->keypoints, data_->covisibility, data_->calibration_state, 0, 3, 8);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.reason, "AMBIGUOUS_GEOMETRY_CONTENT_IDENTITY");
  EXPECT_TRUE(result.domains.empty());
  EXPECT_TRUE(result.evidence.empty());
}

TEST_F(FrameFocalDomainSceneTest, PairVerdictsAtTheirThresholds) {
  std::vector<PairwiseMatches> pairs = neighbourPairs();
  pairs.resize(4);
  ASSERT_GE(pairs[0].matches.size(), 200U);
  pairs[0].verified = false;
  pairs[1].effective_support = 199;
  pairs[2].effective_support = 200;
  pairs[2].matches.resize(15);  // the odd half holds 7 correspondences
  pairs[3].image_index_a = std::uint64_t{1} << 31U;
  const std::vector<std::int32_t> ids = range(0, 24);
  const FrameFocalDomainSelection result = selectSplitStableFrameFocalDomains(
      ids, pairs, data_->keypoints, data_->covisibility, data_->calibration_state, 0, 1, 8);
  EXPECT_EQ(result.evidence[0].reason, "PAIR_NOT_ELIGIBLE");
  EXPECT_EQ(result.evidence[1].reason, "PAIR_NOT_ELIGIBLE");
  EXPECT_EQ(result.evidence[2].reason, "FUNDAMENTAL_ESTIMATION_FAILED");
  EXPECT_EQ(result.evidence[3].reason, "IMAGE_ID_OUT_OF_RANGE");
  EXPECT_EQ(result.evidence[3].image_a, -1);
  EXPECT_EQ(result.reason, "INSUFFICIENT_SPLIT_STABLE_FRAME_DOMAINS");

  EXPECT_THROW(selectSplitStableFrameFocalDomains(ids, pairs, data_->keypoints, data_->covisibility,
                                                  data_->calibration_state, 7, 1, 8),
               RuntimeAssertError);
  EXPECT_THROW(selectSplitStableFrameFocalDomains({1, 1}, pairs, data_->keypoints, data_->covisibility,
                                                  data_->calibration_state, 0, 1, 8),
               RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
