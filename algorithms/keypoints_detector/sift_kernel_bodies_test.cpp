// The per-element kernel bodies on the cases their kernels document, one body at a time.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "algorithms/keypoints_detector/kernels/sift_descriptor_bodies.h"
#include "algorithms/keypoints_detector/kernels/sift_extrema_bodies.h"
#include "algorithms/keypoints_detector/kernels/sift_scale_space_bodies.h"

namespace halvestra::algorithms::keypoints_detector::kernels {
namespace {

using kernel_contract::kRejectedRefinedRecord;

constexpr float kPi = 3.14159265F;

bool sameRecord(const RefinedKeypointRecord& a, const RefinedKeypointRecord& b) {
  return a.x == b.x && a.y == b.y && a.sigma == b.sigma && a.flag_level == b.flag_level && a.response == b.response &&
         a.valid == b.valid;
}

// ---- scale space ----

TEST(SiftScaleSpaceBodies, ConvertsBytesWithoutScaling) {
  const std::uint8_t bytes[] = {0, 17, 255, 9, 0, 0, 0, 0};
  EXPECT_EQ(grayU8ToF32At(bytes, 2, 0, 4), 255.0F);
  EXPECT_EQ(grayU8ToF32At(bytes, 0, 1, 4), 0.0F);
  EXPECT_EQ(grayU8ToF32At(bytes, 1, 0, 4), 17.0F);
}

TEST(SiftScaleSpaceBodies, BlurWithRadiusZeroCopiesAndRepeatsTheEdge) {
  const std::vector<float> plane = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};  // 4 x 3, first column 1
  const float identity[] = {1.0F};
  const float taps[] = {0.25F, 0.5F, 0.25F};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(gaussianBlurHorizontalAt(plane.data(), identity, 0, x, y, 4, 16), plane[static_cast<std::size_t>(y * 4 + x)]);
      EXPECT_EQ(gaussianBlurVerticalAt(plane.data(), identity, 0, x, y, 3, 16), plane[static_cast<std::size_t>(y * 4 + x)]);
    }
    EXPECT_EQ(gaussianBlurHorizontalAt(plane.data(), taps, 1, 0, y, 4, 16), 0.75F);
    EXPECT_EQ(gaussianBlurHorizontalAt(plane.data(), taps, 1, 1, y, 4, 16), 0.25F);
    EXPECT_EQ(gaussianBlurHorizontalAt(plane.data(), taps, 1, 3, y, 4, 16), 0.0F);
  }
  // Vertically the first column stays 1 everywhere; rows repeat at the top and bottom.
  EXPECT_EQ(gaussianBlurVerticalAt(plane.data(), taps, 1, 0, 0, 3, 16), 1.0F);
  EXPECT_EQ(gaussianBlurVerticalAt(plane.data(), taps, 1, 0, 2, 3, 16), 1.0F);
}

TEST(SiftScaleSpaceBodies, BlurAddressesRowsThroughThePitch) {
  // Two rows of 3 samples stored with a pitch of 5 floats.
  const float plane[] = {1, 2, 3, -9, -9, 4, 5, 6, -9, -9};
  const float taps[] = {0.25F, 0.5F, 0.25F};
  EXPECT_EQ(gaussianBlurHorizontalAt(plane, taps, 1, 2, 1, 3, 20), 0.25F * 5.0F + 0.75F * 6.0F);
  EXPECT_EQ(gaussianBlurVerticalAt(plane, taps, 1, 1, 0, 2, 20), 0.75F * 2.0F + 0.25F * 5.0F);
}

TEST(SiftScaleSpaceBodies, DecimationAndDifference) {
  std::vector<float> plane(15);
  std::iota(plane.begin(), plane.end(), 0.0F);  // 5 x 3
  EXPECT_EQ(downsampleOctaveBaseAt(plane.data(), 0, 0, 20), 0.0F);
  EXPECT_EQ(downsampleOctaveBaseAt(plane.data(), 1, 0, 20), 2.0F);
  EXPECT_EQ(dogAt(plane.data(), plane.data(), 3, 2, 20), 0.0F);
  const std::vector<float> upper(15, 20.0F);
  EXPECT_EQ(dogAt(plane.data(), upper.data(), 4, 2, 20), 6.0F);
}

// ---- extrema ----

struct Layers {
  int width;
  int height;
  std::vector<float> prev;
  std::vector<float> cur;
  std::vector<float> next;

  Layers(int w, int h, float value)
      : width(w), height(h), prev(static_cast<std::size_t>(w * h), value), cur(prev), next(prev) {}
  std::uint8_t flag(int x, int y, float threshold) const {
    return extremumFlagAt(prev.data(), cur.data(), next.data(), threshold, x, y, width, height, width * 4);
  }
};

TEST(SiftExtremaBodies, ConstantLayersFlagEveryInteriorPixelAndNoBorderPixel) {
  const Layers layers(6, 5, 0.0F);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) {
      const bool interior = x >= 1 && x <= 4 && y >= 1 && y <= 3;
      EXPECT_EQ(layers.flag(x, y, 0.0F), interior ? 1 : 0) << x << "," << y;
    }
  }
  const Layers narrow(2, 5, 0.0F);
  const Layers low(7, 2, 0.0F);
  for (int y = 0; y < 5; ++y) {
    EXPECT_EQ(narrow.flag(1, y, 0.0F), 0);
  }
  EXPECT_EQ(low.flag(3, 1, 0.0F), 0);
}

TEST(SiftExtremaBodies, TestsContrastNonStrictlyAndNeverFlagsNaN) {
  Layers layers(3, 3, 1.0F);
  layers.cur[4] = 2.0F;
  EXPECT_EQ(layers.flag(1, 1, 2.5F), 1);   // 2 >= 0.8 * 2.5
  EXPECT_EQ(layers.flag(1, 1, 2.6F), 0);
  layers.next[0] = 2.0F;                    // a neighbour as large: still a maximum
  EXPECT_EQ(layers.flag(1, 1, 0.0F), 1);
  layers.prev[8] = 2.5F;                    // a larger neighbour in the layer below
  EXPECT_EQ(layers.flag(1, 1, 0.0F), 0);
  Layers minimum(3, 3, 0.0F);
  minimum.cur[4] = -1.0F;
  EXPECT_EQ(minimum.flag(1, 1, 1.25F), 1);  // -1 <= -0.8 * 1.25
  EXPECT_EQ(minimum.flag(1, 1, 1.3F), 0);
  minimum.cur[4] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(minimum.flag(1, 1, 0.0F), 0);
}

TEST(SiftExtremaBodies, RefinedRecordsTakePartByValidityAndTruncatedRow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float valid;
    float y;
    bool kept;
  };
  for (const Case& c : {Case{0.7F, 3.0F, true}, Case{0.5F, 9.99F, true}, Case{0.49F, 3.0F, false},
                        Case{nan, 3.0F, false}, Case{1.0F, -0.5F, true}, Case{1.0F, -1.0F, false},
                        Case{1.0F, 10.0F, false}, Case{1.0F, nan, false}}) {
    const RefinedKeypointRecord record{1.0F, c.y, 1.0F, 0.0F, 1.0F, c.valid};
    EXPECT_EQ(refinedRecordKept(record, 10), c.kept) << c.valid << " " << c.y;
  }
  EXPECT_EQ(refinedRecordRow(RefinedKeypointRecord{0, -0.5F, 0, 0, 0, 1}), 0);
}

TEST(SiftExtremaBodies, TheLanePhasesOfTheTileScanGiveTheInclusiveScan) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> flags(kStableTileLanes);
  for (std::uint8_t& flag : flags) {
    flag = static_cast<std::uint8_t>(random() % 3 == 0 ? 1 : 0);
  }
  const StableCompactParameters params{200, 20, 10, Input::Flags};  // lanes 200 .. 255 lie beyond count
  std::array<std::uint32_t, kStableTileLanes> scan{};
  for (int lane = 0; lane < kStableTileLanes; ++lane) {
    scan[static_cast<std::size_t>(lane)] = stableSlotKept(flags.data(), static_cast<const RefinedKeypointRecord*>(nullptr), params, lane);
  }
  for (int distance = 1; distance < kStableTileLanes; distance *= 2) {
    std::array<std::uint32_t, kStableTileLanes> partner{};
    for (int lane = 0; lane < kStableTileLanes; ++lane) {
      partner[static_cast<std::size_t>(lane)] = stableScanPartner(scan.data(), lane, distance);
    }
    for (int lane = 0; lane < kStableTileLanes; ++lane) {
      scan[static_cast<std::size_t>(lane)] += partner[static_cast<std::size_t>(lane)];
    }
  }
  std::uint32_t running = 0;
  for (int lane = 0; lane < kStableTileLanes; ++lane) {
    running += lane < 200 && flags[static_cast<std::size_t>(lane)] != 0 ? 1U : 0U;
    ASSERT_EQ(scan[static_cast<std::size_t>(lane)], running) << lane;
  }
}

// Six Gaussian levels built so that DoG layer k is the given function of (x, y, k): G0 = 0 and
// G(k + 1) = G(k) + D(k).
template <class Dog>
struct Octave {
  int width;
  int height;
  std::array<std::vector<float>, 6> levels;

  Octave(int w, int h, const Dog& dog) : width(w), height(h) {
    levels[0].assign(static_cast<std::size_t>(w * h), 0.0F);
    for (int k = 0; k < 5; ++k) {
      levels[static_cast<std::size_t>(k + 1)] = levels[static_cast<std::size_t>(k)];
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          levels[static_cast<std::size_t>(k + 1)][static_cast<std::size_t>(y * w + x)] += dog(x, y, k);
        }
      }
    }
  }
  GaussianOctaveLevels view() const {
    GaussianOctaveLevels g{};
    for (int k = 0; k < 6; ++k) {
      g.level[k] = levels[static_cast<std::size_t>(k)].data();
    }
    return g;
  }
  RefinedKeypointRecord refine(int x, int y, int flag_level, float octave_scale = 1.0F, float edge_ratio = 20.0F) const {
    return refineCandidate(view(), PackedCandidate{x, y, 1U}, width, height, flag_level, octave_scale, 2.0158737F,
                           edge_ratio, 0.0F);
  }
};

template <class Dog>
Octave<Dog> makeOctave(int w, int h, const Dog& dog) {
  return Octave<Dog>(w, h, dog);
}

TEST(SiftRefinementBodies, EveryFlagLevelReadsItsTrueScaleNeighbours) {
  // Constant layers with the values 1, 2, 4, 7, 11: the scale derivatives are exact differences.
  const float layer_values[] = {1.0F, 2.0F, 4.0F, 7.0F, 11.0F};
  const auto octave = makeOctave(5, 5, [&](int, int, int k) { return layer_values[k]; });
  for (int flag_level = 0; flag_level < 3; ++flag_level) {
    SCOPED_TRACE(flag_level);
    const RefinementDerivatives d = refinementDerivativesAt(octave.view(), flag_level, 2, 2, 5);
    const float lower = layer_values[flag_level];
    const float centre = layer_values[flag_level + 1];
    const float upper = layer_values[flag_level + 2];
    EXPECT_EQ(d.v, centre);
    EXPECT_EQ(d.gs, 0.5F * (upper - lower));
    EXPECT_EQ(d.dss, upper + lower - 2.0F * centre);
    EXPECT_EQ(d.gx, 0.0F);
    EXPECT_EQ(d.dxs, 0.0F);
  }
  // Flag level 2: the upper neighbour is DoG 4 (level 5 minus level 4), not the centre layer 3.
  const RefinementDerivatives top = refinementDerivativesAt(octave.view(), 2, 2, 2, 5);
  EXPECT_EQ(top.gs, 0.5F * (11.0F - 4.0F));
  EXPECT_EQ(top.dss, 11.0F + 4.0F - 14.0F);
}

// A DoG with a single maximum at (x0, y0, s0) (s in layers): D = 10 - a r^2 - b (k - s0)^2.
struct Bowl {
  float x0;
  float y0;
  float s0;
  float ax = 0.5F;
  float ay = 0.5F;
  float b = 1.0F;
  float operator()(int x, int y, int k) const {
    return 10.0F - ax * (x - x0) * (x - x0) - ay * (y - y0) * (y - y0) - b * (k - s0) * (k - s0);
  }
};

TEST(SiftRefinementBodies, FindsTheExtremumOfAQuadraticOnEveryFlagLevel) {
  for (int flag_level = 0; flag_level < 3; ++flag_level) {
    SCOPED_TRACE(flag_level);
    const Bowl bowl{20.3F, 14.6F, static_cast<float>(flag_level + 1) - 0.25F};
    const auto octave = makeOctave(40, 30, bowl);
    const RefinedKeypointRecord r = octave.refine(20, 15, flag_level, 4.0F);
    ASSERT_EQ(r.valid, 1.0F);
    EXPECT_NEAR(r.x, 4.0F * 20.3F, 1e-3);
    EXPECT_NEAR(r.y, 4.0F * 14.6F, 1e-3);
    EXPECT_NEAR(r.sigma, 2.0158737F * std::pow(2.0F, (flag_level - 0.25F) / 3.0F) * 4.0F, 1e-3);
    EXPECT_EQ(r.flag_level, static_cast<float>(flag_level));
    EXPECT_NEAR(r.response, 10.0F, 1e-3);
  }
}

TEST(SiftRefinementBodies, MovesTowardTheExtremumAndStopsAfterFiveMoves) {
  const auto octave = makeOctave(40, 30, Bowl{20.3F, 14.6F, 2.0F});
  // Three pixels away: three moves, then it converges on the extremum.
  const RefinedKeypointRecord near = octave.refine(17, 15, 1);
  ASSERT_EQ(near.valid, 1.0F);
  EXPECT_NEAR(near.x, 20.3F, 1e-3);
  // 5.3 pixels away: the fifth move is not followed by a new solve, so the offset from before it (1.3)
  // is applied at the moved position, one pixel beyond the extremum.
  const auto far_octave = makeOctave(40, 30, Bowl{20.3F, 14.0F, 2.0F});
  const RefinedKeypointRecord stopped = far_octave.refine(15, 14, 1);
  ASSERT_EQ(stopped.valid, 1.0F);
  EXPECT_NEAR(stopped.x, 21.3F, 1e-3);
  // 5.7 pixels away: that offset is 1.7, beyond 1.5: rejected.
  const auto farther = makeOctave(40, 30, Bowl{20.7F, 14.0F, 2.0F});
  EXPECT_TRUE(sameRecord(farther.refine(15, 14, 1), kRejectedRefinedRecord));
}

TEST(SiftRefinementBodies, RejectsBordersFlatRegionsEdgesAndFarScaleOffsets) {
  const auto bowl = makeOctave(40, 30, Bowl{20.3F, 14.6F, 2.0F});
  for (const auto& [x, y] : {std::pair{0, 10}, std::pair{39, 10}, std::pair{10, 0}, std::pair{10, 29}}) {
    EXPECT_TRUE(sameRecord(bowl.refine(x, y, 1), kRejectedRefinedRecord)) << x << "," << y;
  }
  const auto flat = makeOctave(10, 10, [](int, int, int) { return 3.0F; });
  EXPECT_TRUE(sameRecord(flat.refine(5, 5, 0), kRejectedRefinedRecord));
  // A ridge: strong curvature across x, weak along y. Edge ratio (1 + 0.01)^2 / 0.01 = 102 > 22.05.
  Bowl ridge{20.3F, 14.6F, 2.0F};
  ridge.ax = 1.0F;
  ridge.ay = 0.01F;
  const auto edge = makeOctave(40, 30, ridge);
  EXPECT_TRUE(sameRecord(edge.refine(20, 15, 1), kRejectedRefinedRecord));
  EXPECT_EQ(edge.refine(20, 15, 1, 1.0F, 200.0F).valid, 1.0F);
  // The scale maximum lies 1.75 layers above the centre: |os| >= 1.5.
  const auto high = makeOctave(40, 30, Bowl{20.0F, 15.0F, 3.75F});
  EXPECT_TRUE(sameRecord(high.refine(20, 15, 1), kRejectedRefinedRecord));
}

// ---- gradients, orientations, jobs, descriptors ----

TEST(SiftGradientBodies, UsesCentralDifferencesInsideAndOneSidedOnesAtTheBorder) {
  // 3 x 3 plane: I(x, y) = x^2 + 10 y.
  const float image[] = {0, 1, 4, 10, 11, 14, 20, 21, 24};
  float magnitude = 0.0F;
  float angle = 0.0F;
  gradientAt(image, 1, 1, 3, 3, &magnitude, &angle);
  EXPECT_FLOAT_EQ(magnitude, std::sqrt(2.0F * 2.0F + 10.0F * 10.0F));
  EXPECT_FLOAT_EQ(angle, std::atan2(10.0F, 2.0F));
  gradientAt(image, 0, 0, 3, 3, &magnitude, &angle);  // dx = 1 - 0, dy = 10 - 0
  EXPECT_FLOAT_EQ(magnitude, std::sqrt(101.0F));
  gradientAt(image, 2, 2, 3, 3, &magnitude, &angle);  // dx = 24 - 21, dy = 24 - 14
  EXPECT_FLOAT_EQ(magnitude, std::sqrt(109.0F));
  // Falling rows give angles in [pi, 2 pi); a flat plane gives angle 0; a plane one sample wide has no dx.
  const float falling[] = {9, 9, 0, 0};
  gradientAt(falling, 0, 1, 2, 2, &magnitude, &angle);
  EXPECT_FLOAT_EQ(angle, 1.5F * kPi);
  const float flat[] = {5, 5, 5, 5};
  gradientAt(flat, 1, 1, 2, 2, &magnitude, &angle);
  EXPECT_EQ(magnitude, 0.0F);
  EXPECT_EQ(angle, 0.0F);
  const float column[] = {1, 3, 7};
  gradientAt(column, 0, 1, 1, 3, &magnitude, &angle);
  EXPECT_FLOAT_EQ(magnitude, 3.0F);
}

TEST(SiftOrientationBodies, ClipsTheWindowAndRoundsTheCentreTowardZero) {
  const float inside_corner[] = {-0.4F, -0.4F, 1.0F, 1.0F};
  const OrientationWindow a = orientationWindow(inside_corner, 1.0F, 20, 10, SiftKernelFlavor::Cuda);
  EXPECT_EQ(a.kxi, 0);
  EXPECT_EQ(a.kyi, 0);
  EXPECT_EQ(a.radius, 4);  // floor(4.5)
  EXPECT_EQ(a.x_min, 0);
  EXPECT_EQ(a.sample_width, 5);
  EXPECT_EQ(a.sample_count, 25);
  const float left[] = {-0.6F, 0.0F, 1.0F, 1.0F};
  EXPECT_EQ(orientationWindow(left, 1.0F, 20, 10, SiftKernelFlavor::Cuda).kxi, 0);
  EXPECT_GT(orientationWindow(left, 1.0F, 20, 10, SiftKernelFlavor::Cuda).sample_count, 0);
  const float right_edge[] = {19.5F, 5.0F, 1.0F, 1.0F};
  EXPECT_EQ(orientationWindow(right_edge, 1.0F, 20, 10, SiftKernelFlavor::Cuda).sample_count, 0);
  const float scaled[] = {40.0F, 20.0F, 8.0F, 1.0F};
  const OrientationWindow s = orientationWindow(scaled, 4.0F, 20, 10, SiftKernelFlavor::Vulkan);
  EXPECT_EQ(s.kxi, 10);
  EXPECT_EQ(s.kyi, 5);
  EXPECT_EQ(s.radius, 9);
  EXPECT_EQ(s.sample_width, 19);    // columns 1 .. 19
  EXPECT_EQ(s.sample_count, 19 * 10);
}

// Runs the smoothing and peak search on a copy of the histogram.
std::vector<float> peaks(std::array<float, 36> histogram, SiftKernelFlavor flavor = SiftKernelFlavor::Cuda) {
  float orientations[4] = {-1, -1, -1, -1};
  const int count = orientationPeaks(histogram.data(), orientations, flavor);
  for (int slot = count; slot < 4; ++slot) {
    EXPECT_EQ(orientations[slot], 0.0F);
  }
  return {orientations, orientations + count};
}

TEST(SiftOrientationBodies, KeepsTheFirstFourPeaksInBinOrder) {
  std::array<float, 36> five_lobes{};
  for (int i = 0; i < 36; ++i) {
    // Lobes centred on 13, 85, 157, 229 and 301 degrees.
    five_lobes[static_cast<std::size_t>(i)] = 1.0F + std::cos(2.0F * kPi * 5.0F * (i + 0.5F - 1.3F) / 36.0F);
  }
  for (const SiftKernelFlavor flavor : {SiftKernelFlavor::Cuda, SiftKernelFlavor::Vulkan}) {
    const std::vector<float> found = peaks(five_lobes, flavor);
    ASSERT_EQ(found.size(), 4U);
    for (std::size_t k = 0; k < 4; ++k) {
      // The wrap of the smoothing (bin 35 takes bin 0 already smoothed) pulls the first lobe slightly.
      EXPECT_NEAR(found[k], (13.0F + 72.0F * static_cast<float>(k)) * kPi / 180.0F, 0.04F) << k;
    }
  }
}

TEST(SiftOrientationBodies, APeakInTheLastBinIsNotWrappedAndAPlateauIsNoPeak) {
  std::array<float, 36> last{};
  for (int i = 0; i < 36; ++i) {
    const float distance = std::fmod(std::fabs(i - 35.3F) + 18.0F, 36.0F) - 18.0F;
    last[static_cast<std::size_t>(i)] = std::exp(-distance * distance / 8.0F);
  }
  const std::vector<float> found = peaks(last);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_GT(found[0], 35.0F * 2.0F * kPi / 36.0F);
  EXPECT_LE(found[0], 2.0F * kPi);
  std::array<float, 36> plateau{};
  plateau.fill(2.0F);
  EXPECT_TRUE(peaks(plateau).empty());
  EXPECT_TRUE(peaks(std::array<float, 36>{}).empty());
}

TEST(SiftOrientationBodies, SplitsASampleBetweenTheTwoNearestBins) {
  // One sample at the centre with magnitude 2 and angle 15.5 degrees: position 1.55 bins, so bins 1
  // and 2 share it 0.95 / 0.05.
  const float magnitude[] = {2.0F};
  const float angle[] = {15.5F * kPi / 180.0F};
  const float row[] = {0.0F, 0.0F, 0.5F, 1.0F};
  const OrientationWindow window = orientationWindow(row, 1.0F, 1, 1, SiftKernelFlavor::Cuda);
  ASSERT_EQ(window.sample_count, 1);
  const OrientationContribution c = orientationContribution(window, magnitude, angle, 1, 0, SiftKernelFlavor::Cuda);
  ASSERT_TRUE(c.used);
  EXPECT_EQ(c.bin0, 1);
  EXPECT_EQ(c.bin1, 2);
  EXPECT_NEAR(c.t, 0.05F, 1e-5);
  EXPECT_FLOAT_EQ(c.weighted_magnitude, 2.0F);
  std::array<float, 36> histogram{};
  addOrientationContribution(c, histogram.data());
  EXPECT_NEAR(histogram[1], 1.9F, 1e-5);
  EXPECT_NEAR(histogram[2], 0.1F, 1e-5);
  const float wrap_angle[] = {2.0F * kPi - 0.01F};
  const OrientationContribution w = orientationContribution(window, magnitude, wrap_angle, 1, 0, SiftKernelFlavor::Cuda);
  EXPECT_EQ(w.bin0, 35);
  EXPECT_EQ(w.bin1, 0);
}

TEST(SiftJobBodies, ScoresAndBinsAJob) {
  const float row[] = {10.7F, 3.2F, 2.0F, 0.1F};
  const OrientedJob job = scoreOrientedJob(row, 1.25F, 100, 100);
  EXPECT_EQ(job.bin, 0U);
  EXPECT_EQ(job.sort_key >> 48, 0U);
  EXPECT_EQ((job.sort_key >> 40) & 0xFFU, 191U);
  EXPECT_EQ((job.sort_key >> 32) & 0xFFU, 155U);
  EXPECT_EQ((job.sort_key >> 16) & 0xFFFFU, 10U);
  EXPECT_EQ(job.sort_key & 0xFFFFU, 3U);
  EXPECT_EQ(job.angle, 1.25F);
  const float corner[] = {99.9F, 87.6F, 20.0F, -0.5F};
  const OrientedJob far = scoreOrientedJob(corner, 0.0F, 100, 100);
  EXPECT_EQ(far.bin, 7U * 8U + 7U);
  EXPECT_EQ((far.sort_key >> 40) & 0xFFU, 0U);
  EXPECT_EQ((far.sort_key >> 32) & 0xFFU, 0U);
}

TEST(SiftDescriptorBodies, BorderOnlyOrFlatWindowsAndOutsideCentresGiveZeros) {
  std::vector<float> magnitude(9, 0.0F);
  std::vector<float> angle(9, 0.0F);
  magnitude[0] = 5.0F;  // only the one-pixel border carries gradient
  magnitude[8] = 5.0F;
  for (const auto& [x, y] : {std::pair{1.0F, 1.0F}, std::pair{2.4F, 0.0F}}) {
    const DescriptorWindow window = descriptorWindow(x, y, 1.0F, 0.0F, 3, 3, SiftKernelFlavor::Cuda);
    ASSERT_TRUE(window.inside);
    std::array<float, 128> histogram{};
    for (int n = 0; n < window.sample_count; ++n) {
      addDescriptorContribution(descriptorContributions(window, magnitude.data(), angle.data(), 3, 3, n), histogram.data());
    }
    normalizeDescriptor(histogram.data(), true, SiftKernelFlavor::Cuda);
    for (const float value : histogram) {
      EXPECT_EQ(value, 0.0F);
    }
  }
  EXPECT_FALSE(descriptorWindow(2.6F, 1.0F, 1.0F, 0.0F, 3, 3, SiftKernelFlavor::Cuda).inside);
  EXPECT_TRUE(descriptorWindow(-0.4F, 1.0F, 1.0F, 0.0F, 3, 3, SiftKernelFlavor::Cuda).inside);
  const DescriptorWindow w = descriptorWindow(10.0F, 10.0F, 2.0F, 0.0F, 30, 30, SiftKernelFlavor::Cuda);
  EXPECT_EQ(w.radius, 21);  // floor(6 * 1.4142135 * 5 * 0.5 + 0.5)
  EXPECT_EQ(w.sample_count, 43 * 43);
}

TEST(SiftDescriptorBodies, SpreadsASampleTrilinearly) {
  // Window centred on pixel (5, 5) of an 11 x 11 plane, bin width 3; the sample at (6, 5) has
  // xr = 1/3, yr = 0 (cells 1 and 2 both ways) and orientation bin position 2.5 (angle 5 pi / 8).
  std::vector<float> magnitude(121, 0.0F);
  std::vector<float> angle(121, 0.0F);
  magnitude[5 * 11 + 6] = 1.0F;
  angle[5 * 11 + 6] = 5.0F * kPi / 8.0F;
  const DescriptorWindow window = descriptorWindow(5.0F, 5.0F, 1.0F, 0.0F, 11, 11, SiftKernelFlavor::Cuda);
  const int n = (5 - 5 + window.radius) * window.side + (6 - 5 + window.radius);
  const DescriptorContribution c = descriptorContributions(window, magnitude.data(), angle.data(), 11, 11, n);
  ASSERT_EQ(c.count, 8);
  float total = 0.0F;
  for (int k = 0; k < c.count; ++k) {
    total += c.value[k];
    const int row = c.index[k] / 32;
    const int column = (c.index[k] / 8) % 4;
    const int bin = c.index[k] % 8;
    EXPECT_TRUE(row == 1 || row == 2);
    EXPECT_TRUE(column == 1 || column == 2);
    EXPECT_TRUE(bin == 2 || bin == 3);
  }
  EXPECT_NEAR(total, std::exp(-(1.0F / 9.0F) / 8.0F), 1e-6);
}

TEST(SiftDescriptorBodies, NormalisesClipsAndTakesRootSift) {
  std::array<float, 128> histogram{};
  histogram[0] = 10.0F;
  histogram[1] = 1.0F;
  std::array<float, 128> plain = histogram;
  normalizeDescriptor(plain.data(), false, SiftKernelFlavor::Cuda);
  // L2: 10 / sqrt(101) clips to 0.2; renormalised 0.2 and 0.0995 over their new norm.
  const float second = std::sqrt(0.2F * 0.2F + (1.0F / std::sqrt(101.0F)) * (1.0F / std::sqrt(101.0F)));
  EXPECT_NEAR(plain[0], 0.2F / second, 1e-6);
  EXPECT_NEAR(plain[1], (1.0F / std::sqrt(101.0F)) / second, 1e-6);
  std::array<float, 128> root = histogram;
  normalizeDescriptor(root.data(), true, SiftKernelFlavor::Vulkan);
  const float l1 = plain[0] + plain[1];
  EXPECT_NEAR(root[0], std::sqrt(plain[0] / l1), 1e-6);
  EXPECT_NEAR(root[0] * root[0] + root[1] * root[1], 1.0F, 1e-6);
  EXPECT_EQ(root[2], 0.0F);
}

TEST(SiftHalfBodies, NearestEvenPackingMatchesTheCompilersHalfConversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  EXPECT_EQ(packHalfNearestEven(1.0F), 0x3C00U);
  EXPECT_EQ(packHalfNearestEven(nan), 0x0000U);
  EXPECT_EQ(packHalfNearestEven(infinity), 0x7BFFU);
  EXPECT_EQ(packHalfNearestEven(-infinity), 0xFBFFU);
  EXPECT_EQ(packHalfNearestEven(1.0F + 0x1p-11F), 0x3C00U);
  EXPECT_EQ(packHalfNearestEven(1.0F + 0x3p-11F), 0x3C02U);
  EXPECT_EQ(packHalfNearestEven(0x1p-25F), 0x0000U);
  EXPECT_EQ(packHalfNearestEven(0x1.8p-25F), 0x0001U);
  EXPECT_EQ(packHalfNearestEven(65520.0F), 0x7C00U);
  std::mt19937 random(11);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 200000; ++i) {
    const float value = std::bit_cast<float>(bits(random));
    if (std::isnan(value) || std::isinf(value)) {
      continue;
    }
    const auto expected = std::bit_cast<std::uint16_t>(static_cast<_Float16>(value));
    ASSERT_EQ(packHalfNearestEven(value), expected) << value;
  }
  for (std::uint32_t half = 0; half < 0x10000U; ++half) {
    const float value = unpackHalf(static_cast<std::uint16_t>(half));
    if (!std::isnan(value) && !std::isinf(value)) {
      ASSERT_EQ(packHalfNearestEven(value), half) << half;
      ASSERT_EQ(value, static_cast<float>(std::bit_cast<_Float16>(static_cast<std::uint16_t>(half))));
    }
  }
}

TEST(SiftHalfBodies, TowardZeroPackingRoundsTiesDownAndDropsSubnormals) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  EXPECT_EQ(packHalfTowardZeroTies(1e6F), 0x7BFFU);
  EXPECT_EQ(packHalfTowardZeroTies(-infinity), 0xFBFFU);
  EXPECT_EQ(packHalfTowardZeroTies(nan), 0x0000U);
  EXPECT_EQ(packHalfTowardZeroTies(1e-6F), 0x0000U);
  EXPECT_EQ(packHalfTowardZeroTies(-1e-6F), 0x8000U);
  EXPECT_EQ(packHalfTowardZeroTies(1.0F + 0x1p-11F), 0x3C00U);
  EXPECT_EQ(packHalfTowardZeroTies(1.0F + 0x3p-11F), 0x3C01U);
  EXPECT_EQ(packHalfTowardZeroTies(1.0F + 0x1.1p-11F), 0x3C01U);
  EXPECT_EQ(packHalfTowardZeroTies(0.5F), 0x3800U);
  EXPECT_EQ(packHalfTowardZeroTies(2.0F - 0x1p-11F), 0x3FFFU);  // a tie, kept down
  EXPECT_EQ(packHalfTowardZeroTies(2.0F - 0x1p-12F), 0x4000U);  // rounds up, carrying into the exponent
}

}  // namespace
}  // namespace halvestra::algorithms::keypoints_detector::kernels
