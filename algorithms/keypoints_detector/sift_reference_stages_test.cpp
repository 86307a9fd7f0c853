// The CPU reference stages: loops over the bodies and the emulated cooperative kernels.

#include "algorithms/keypoints_detector/sift_reference_stages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "algorithms/keypoints_detector/sift_scale_space_plan.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sift_reference {
namespace {

using keypoints_detector::kernel_contract::Input;
using keypoints_detector::kernels::SiftKernelFlavor;

constexpr float kPi = 3.14159265F;

SiftPlane randomPlane(int width, int height, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(0.0F, 255.0F);
  SiftPlane plane{width, height, std::vector<float>(static_cast<std::size_t>(width * height))};
  for (float& v : plane.values) {
    v = value(random);
  }
  return plane;
}

float at(const SiftPlane& plane, int x, int y) {
  return plane.values[static_cast<std::size_t>(y * plane.width + x)];
}

TEST(SiftReferenceStages, BlurMatchesASeparableConvolutionWithReplicatedEdges) {
  // An odd width (not a multiple of 16) and a plane smaller than the kernel in one direction.
  const SiftPlane source = randomPlane(37, 5, 3);
  const std::vector<float> weights = siftGaussianWeights(1.9465880F);
  const int radius = static_cast<int>(weights.size() / 2);
  const SiftPlane blurred = gaussianBlur(source, weights);
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < source.width; ++x) {
      double expected = 0.0;
      for (int j = -radius; j <= radius; ++j) {
        double row = 0.0;
        const int yy = std::clamp(y + j, 0, source.height - 1);
        for (int i = -radius; i <= radius; ++i) {
          row += weights[static_cast<std::size_t>(i + radius)] * at(source, std::clamp(x + i, 0, source.width - 1), yy);
        }
        expected += weights[static_cast<std::size_t>(j + radius)] * row;
      }
      ASSERT_NEAR(at(blurred, x, y), expected, 1e-3) << x << "," << y;
    }
  }
}

TEST(SiftReferenceStages, DecimationKeepsEverySecondSampleAndDropsAnOddLastRow) {
  SiftPlane plane{5, 3, {}};
  for (int i = 0; i < 15; ++i) {
    plane.values.push_back(static_cast<float>(i));
  }
  const SiftPlane half = downsampleOctaveBase(plane);
  EXPECT_EQ(half.width, 2);
  EXPECT_EQ(half.height, 1);
  EXPECT_EQ(half.values, (std::vector<float>{0.0F, 2.0F}));
  EXPECT_EQ(differenceOfGaussians(plane, plane).values, std::vector<float>(15, 0.0F));
  const SiftPlane tiny{1, 3, {1, 2, 3}};
  halvestra::testing::expectRaise([&] { downsampleOctaveBase(tiny); },
                                  "source.width >= 2 && source.height >= 2 && source.values.size() == pixelCount(source)");
}

std::vector<std::uint8_t> randomFlags(std::size_t count, unsigned seed, int one_in) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> flags(count);
  for (std::uint8_t& flag : flags) {
    flag = random() % static_cast<unsigned>(one_in) == 0 ? 1 : 0;
  }
  return flags;
}

TEST(SiftReferenceStages, StableTileCountsCoverPartialTilesAndEmptyTiles) {
  std::vector<std::uint8_t> flags(600, 0);
  for (int slot = 0; slot < 256; slot += 2) {
    flags[static_cast<std::size_t>(slot)] = 1;  // tile 0: 128 kept
  }
  flags[290] = 1;
  flags[299] = 1;
  flags[300] = 1;  // beyond count: ignored
  flags[450] = 1;
  const StableCompactParameters params{300, 20, 15, Input::Flags};
  EXPECT_EQ(stableTileCounts(flags.data(), nullptr, params), (std::vector<std::int32_t>{128, 2}));
  std::fill(flags.begin(), flags.begin() + 256, 0);
  EXPECT_EQ(stableTileCounts(flags.data(), nullptr, params), (std::vector<std::int32_t>{0, 2}));
}

TEST(SiftReferenceStages, CandidatesComeOutInRasterOrderUnderBothEmissionOrders) {
  const int width = 37;
  const int height = 29;
  std::vector<std::uint8_t> flags = randomFlags(static_cast<std::size_t>(width * height), 5, 4);
  std::fill(flags.begin() + 3 * width, flags.begin() + 4 * width, 1);  // a fully flagged row
  std::vector<Candidate> expected;
  for (int slot = 0; slot < width * height; ++slot) {
    if (flags[static_cast<std::size_t>(slot)] != 0) {
      expected.push_back(Candidate{slot % width, slot / width, 1U});
    }
  }
  for (const SiftEmissionOrder order : {SiftEmissionOrder::StableSourceRaster, SiftEmissionOrder::LegacyRowAtomic}) {
    const std::vector<Candidate> candidates = compactCandidates(flags, width, height, order);
    ASSERT_EQ(candidates.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(candidates[i].x, expected[i].x) << i;
      ASSERT_EQ(candidates[i].y, expected[i].y) << i;
      ASSERT_EQ(candidates[i].flag, 1U);
    }
  }
  EXPECT_TRUE(compactCandidates(std::vector<std::uint8_t>(12, 0), 4, 3, SiftEmissionOrder::StableSourceRaster).empty());
}

TEST(SiftReferenceStages, RefinedRecordsKeepInputOrderWhenStableAndRowOrderWhenRowAtomic) {
  const std::vector<RefinedRecord> refined = {
      {5.0F, 9.5F, 2.0F, 0.0F, 1.0F, 1.0F},  {0.0F, 0.0F, -1.0F, 0.0F, 0.0F, 0.0F},
      {6.0F, 2.2F, 2.0F, 1.0F, -1.0F, 1.0F}, {7.0F, -0.5F, 2.0F, 2.0F, 3.0F, 0.7F},
      {8.0F, 20.0F, 2.0F, 0.0F, 1.0F, 1.0F}, {9.0F, 2.9F, 2.0F, 0.0F, 2.0F, 1.0F}};
  const auto xs = [](const std::vector<RefinedRecord>& records) {
    std::vector<float> x;
    for (const RefinedRecord& record : records) {
      x.push_back(record.x);
    }
    return x;
  };
  EXPECT_EQ(xs(compactRefined(refined, 4, 12, SiftEmissionOrder::StableSourceRaster)),
            (std::vector<float>{5.0F, 6.0F, 7.0F, 9.0F}));
  EXPECT_EQ(xs(compactRefined(refined, 4, 12, SiftEmissionOrder::LegacyRowAtomic)),
            (std::vector<float>{7.0F, 6.0F, 9.0F, 5.0F}));
}

TEST(SiftReferenceStages, StableCompactionOfManyTilesMatchesAPlainFilter) {
  const int width = 301;
  const int height = 77;
  const std::vector<std::uint8_t> flags = randomFlags(static_cast<std::size_t>(width * height), 9, 3);
  const std::vector<Candidate> candidates = compactCandidates(flags, width, height, SiftEmissionOrder::StableSourceRaster);
  std::size_t next = 0;
  for (int slot = 0; slot < width * height; ++slot) {
    if (flags[static_cast<std::size_t>(slot)] != 0) {
      ASSERT_LT(next, candidates.size());
      ASSERT_EQ(candidates[next].y * width + candidates[next].x, slot);
      ++next;
    }
  }
  EXPECT_EQ(next, candidates.size());
}

// A plane whose gradient points everywhere in direction phi with magnitude 10 per pixel.
SiftPlane ramp(int width, int height, float phi) {
  SiftPlane plane{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      plane.values.push_back(10.0F * (x * std::cos(phi) + y * std::sin(phi)));
    }
  }
  return plane;
}

TEST(SiftReferenceStages, OrientsARampAlongItsGradientWithBothAccumulations) {
  for (const float phi : {0.3F, 2.0F, 4.4F, 6.1F}) {
    SiftPlane magnitude;
    SiftPlane angle;
    computeGradients(ramp(40, 30, phi), magnitude, angle);
    const std::vector<float> rows = {20.3F, 15.2F, 2.0F, 1.0F, 10.0F, 10.0F, 1.2F, 1.0F};
    for (const SiftHistogramAccumulation accumulation :
         {SiftHistogramAccumulation::Sequential, SiftHistogramAccumulation::LanePrivate}) {
      std::vector<std::uint32_t> counts;
      std::vector<float> values;
      assignOrientations(rows, magnitude, angle, 1.0F, accumulation, SiftKernelFlavor::Cuda, counts, values);
      ASSERT_EQ(counts, (std::vector<std::uint32_t>{1U, 1U}));
      EXPECT_NEAR(values[0], phi, 0.02F);
      EXPECT_NEAR(values[4], phi, 0.02F);
      EXPECT_EQ(values[1], 0.0F);
    }
  }
}

TEST(SiftReferenceStages, LanePrivateAndSequentialHistogramsAgreeToRounding) {
  SiftPlane magnitude;
  SiftPlane angle;
  computeGradients(gaussianBlur(randomPlane(64, 48, 17), siftGaussianWeights(1.5F)), magnitude, angle);
  std::vector<SiftDescriptorJob> jobs;
  std::vector<float> rows;
  for (int i = 0; i < 20; ++i) {
    const float x = 8.0F + 2.3F * i;
    const float y = 6.0F + 1.7F * i;
    jobs.push_back(SiftDescriptorJob{x, y, 1.5F + 0.1F * i, 0.3F * i, 1.0F});
    rows.insert(rows.end(), {x, y, 1.5F + 0.1F * i, 1.0F});
  }
  const std::vector<float> sequential = buildDescriptors(jobs, magnitude, angle, true, SiftHistogramAccumulation::Sequential,
                                                         SiftKernelFlavor::Cuda);
  const std::vector<float> lanes = buildDescriptors(jobs, magnitude, angle, true, SiftHistogramAccumulation::LanePrivate,
                                                    SiftKernelFlavor::Cuda);
  for (std::size_t i = 0; i < sequential.size(); ++i) {
    ASSERT_NEAR(sequential[i], lanes[i], 1e-4) << i;
  }
  EXPECT_EQ(lanes, buildDescriptors(jobs, magnitude, angle, true, SiftHistogramAccumulation::LanePrivate,
                                    SiftKernelFlavor::Cuda));
  std::vector<std::uint32_t> counts_a;
  std::vector<std::uint32_t> counts_b;
  std::vector<float> values_a;
  std::vector<float> values_b;
  assignOrientations(rows, magnitude, angle, 1.0F, SiftHistogramAccumulation::Sequential, SiftKernelFlavor::Cuda,
                     counts_a, values_a);
  assignOrientations(rows, magnitude, angle, 1.0F, SiftHistogramAccumulation::LanePrivate, SiftKernelFlavor::Cuda,
                     counts_b, values_b);
  EXPECT_EQ(counts_a, counts_b);
  for (std::size_t i = 0; i < values_a.size(); ++i) {
    EXPECT_NEAR(values_a[i], values_b[i], 1e-3) << i;
  }
}

// The plane turned by 90 degrees: (x, y) -> (height - 1 - y, x), so angles grow by pi / 2.
SiftPlane quarterTurn(const SiftPlane& plane) {
  SiftPlane turned{plane.height, plane.width, std::vector<float>(plane.values.size())};
  for (int y = 0; y < plane.height; ++y) {
    for (int x = 0; x < plane.width; ++x) {
      turned.values[static_cast<std::size_t>(x * turned.width + (plane.height - 1 - y))] = at(plane, x, y);
    }
  }
  return turned;
}

TEST(SiftReferenceStages, DescriptorsTurnWithTheirKeypoint) {
  const SiftPlane image = gaussianBlur(randomPlane(61, 47, 23), siftGaussianWeights(1.2F));
  const SiftPlane turned = quarterTurn(image);
  SiftPlane magnitude;
  SiftPlane angle;
  SiftPlane turned_magnitude;
  SiftPlane turned_angle;
  computeGradients(image, magnitude, angle);
  computeGradients(turned, turned_magnitude, turned_angle);
  const float x = 30.0F;
  const float y = 23.0F;
  const std::vector<SiftDescriptorJob> job = {{x, y, 1.8F, 0.4F, 1.0F}};
  const std::vector<SiftDescriptorJob> turned_job = {{46.0F - y, x, 1.8F, 0.4F + kPi / 2.0F, 1.0F}};
  const std::vector<float> a = buildDescriptors(job, magnitude, angle, true, SiftHistogramAccumulation::Sequential,
                                                SiftKernelFlavor::Cuda);
  const std::vector<float> b = buildDescriptors(turned_job, turned_magnitude, turned_angle, true,
                                                SiftHistogramAccumulation::Sequential, SiftKernelFlavor::Cuda);
  double dot = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
  }
  EXPECT_GT(dot, 0.99);  // both are unit vectors (RootSIFT)
}

TEST(SiftReferenceStages, PacksDescriptorsWithTheBackEndsRounding) {
  std::vector<float> values(128, 0.0F);
  values[0] = 1.0F + 0x3p-11F;
  values[1] = 1e-6F;
  EXPECT_EQ(packDescriptor(values.data(), SiftHalfRounding::NearestEven)[0], 0x3C02U);
  EXPECT_EQ(packDescriptor(values.data(), SiftHalfRounding::TowardZeroTies)[0], 0x3C01U);
  EXPECT_EQ(packDescriptor(values.data(), SiftHalfRounding::NearestEven)[1], 0x0011U);
  EXPECT_EQ(packDescriptor(values.data(), SiftHalfRounding::TowardZeroTies)[1], 0x0000U);
}

}  // namespace
}  // namespace halvestra::algorithms::sift_reference
