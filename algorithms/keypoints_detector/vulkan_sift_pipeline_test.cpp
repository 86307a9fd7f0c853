// The Vulkan SIFT pipeline on the test device, stage by stage against the CPU reference (the same
// kernel bodies on the host), end to end on a real photo, and its failure paths.

#include "algorithms/keypoints_detector/vulkan_sift_pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "algorithms/keypoints_detector/testing/sift_test_images.h"
#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"
#include "algorithms/keypoints_detector/vulkan_kernels/sift_vulkan_kernels.h"
#include "base/gpu/libgpu/vulkan/embedded_shader.h"
#include "base/gpu/libgpu/vulkan/kernel_catalogue_check.h"
#include "base/testing/failure_text.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms {
namespace {

using base::image::Image;
using base::image::PixelFormat;
using halvestra::testing::ScopedEnvironment;
using testing::VulkanSiftTest;

SiftKeypointsDetectorConfig profileConfig(std::int32_t profile) {
  SiftKeypointsDetectorConfig config;
  config.execution_profile = profile;
  return config;
}

// Largest |a - b| / max(scale, 1, |b|) over two planes of one shape. A difference of Gaussian levels
// (a DoG level, a gradient) is measured against the levels' own scale: it cannot be closer than the
// levels it subtracts.
double scaledDifference(const SiftPlane& a, const SiftPlane& b, double scale) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.values.size(), b.values.size());
  double largest = 0.0;
  for (std::size_t i = 0; i < std::min(a.values.size(), b.values.size()); ++i) {
    largest = std::max(largest, std::fabs(static_cast<double>(a.values[i]) - b.values[i]) /
                                    std::max({scale, 1.0, std::fabs(static_cast<double>(b.values[i]))}));
  }
  return largest;
}

// The largest magnitude of a plane.
double planeScale(const SiftPlane& plane) {
  double largest = 0.0;
  for (const float value : plane.values) {
    largest = std::max(largest, std::fabs(static_cast<double>(value)));
  }
  return largest;
}

// Largest |a - b| / max(1, |b|) over two planes of one shape.
double relativeDifference(const SiftPlane& a, const SiftPlane& b) { return scaledDifference(a, b, 0.0); }

using CandidateKey = std::tuple<std::int32_t, std::int32_t, std::uint32_t>;

std::multiset<CandidateKey> candidateSet(const std::vector<keypoints_detector::Candidate>& candidates) {
  std::multiset<CandidateKey> set;
  for (const auto& c : candidates) {
    set.emplace(c.x, c.y, c.flag);
  }
  return set;
}

// Refined records by candidate position (each candidate position is refined once per level).
std::map<std::pair<std::int32_t, std::int32_t>, keypoints_detector::RefinedRecord> refinedByCandidate(
    const SiftReferenceLevel& level) {
  std::map<std::pair<std::int32_t, std::int32_t>, keypoints_detector::RefinedRecord> records;
  for (std::size_t i = 0; i < level.candidates.size(); ++i) {
    records[{level.candidates[i].x, level.candidates[i].y}] = level.refined[i];
  }
  return records;
}

// Fraction of the device keypoints with a host keypoint of the same octave within tolerance pixels.
double matchedFraction(const std::vector<SiftKeypoint>& device, const std::vector<SiftKeypoint>& host,
                       double tolerance) {
  if (device.empty()) {
    return 0.0;
  }
  std::size_t matched = 0;
  for (const SiftKeypoint& d : device) {
    for (const SiftKeypoint& h : host) {
      if (d.octave == h.octave && std::fabs(d.x - h.x) <= tolerance && std::fabs(d.y - h.y) <= tolerance) {
        ++matched;
        break;
      }
    }
  }
  return static_cast<double>(matched) / static_cast<double>(device.size());
}

TEST(VulkanSiftKernelCatalogue, EveryKernelObeysTheCatalogueRules) {
  std::size_t sift_kernels = 0;
  for (const avk2::EmbeddedShaderProgram* program : avk2::embeddedShaderCatalogue()) {
    EXPECT_THAT(halvestra::testing::catalogueRuleViolations(*program), ::testing::IsEmpty()) << program->name();
    sift_kernels += program->name().find("descriptors") != std::string::npos ||
                            program->name().find("_refine_") != std::string::npos
                        ? 1U
                        : 0U;
  }
  // The two descriptor schedules and the refinement are among them.
  EXPECT_EQ(sift_kernels, 3U);
}

class VulkanSiftPipelineOnVulkanTest : public VulkanSiftTest {};

// Every stage of both execution profiles on a crop of a real photo: the gray input exactly, the
// Gaussian and DoG planes to 1e-5 relative, the extremum flags and the candidate sets exactly (in
// raster order under the stable emission), refined and compact records to 1e-3 px, gradients,
// orientations and descriptors (before packing) to 1e-3.
TEST_F(VulkanSiftPipelineOnVulkanTest, EveryStageMatchesTheReference) {
  const Image photo = testing::photoCrop("fountain-p11", 5, 256, 192, 512, 384);
  for (const std::int32_t profile : {0, 1}) {
    SCOPED_TRACE(profile);
    const SiftKeypointsDetectorConfig config = profileConfig(profile);
    SiftReferenceInspection host;
    const SiftDetectionResult expected = SiftReferencePipeline(vulkanSiftReferenceVariant(config, false)).run(photo, {}, &host);
    SiftReferenceInspection device;
    VulkanSiftPipeline pipeline;
    pipeline.configure(config);
    pipeline.preallocate(photo.width(), photo.height());
    pipeline.setInspection(&device);
    const SiftDetectionResult actual = pipeline.run(photo, {});

    EXPECT_EQ(device.input.values, host.input.values);
    ASSERT_EQ(device.octaves.size(), host.octaves.size());
    for (std::size_t o = 0; o < host.octaves.size(); ++o) {
      for (std::size_t l = 0; l < host.octaves[o].gaussian.size(); ++l) {
        EXPECT_LE(relativeDifference(device.octaves[o].gaussian[l], host.octaves[o].gaussian[l]), 1e-5)
            << "octave " << o << " G" << l;
      }
      for (std::size_t l = 0; l < host.octaves[o].dog.size(); ++l) {
        EXPECT_LE(scaledDifference(device.octaves[o].dog[l], host.octaves[o].dog[l],
                                   planeScale(host.octaves[o].gaussian[l + 1])),
                  1e-5)
            << "octave " << o << " D" << l;
      }
    }

    ASSERT_EQ(device.levels.size(), host.levels.size());
    std::size_t compared_descriptors = 0;
    for (std::size_t i = 0; i < host.levels.size(); ++i) {
      const SiftReferenceLevel& d = device.levels[i];
      const SiftReferenceLevel& h = host.levels[i];
      SCOPED_TRACE(::testing::Message() << "octave " << h.octave << " level " << h.flag_level);
      EXPECT_EQ(d.flags, h.flags);
      EXPECT_EQ(candidateSet(d.candidates), candidateSet(h.candidates));
      if (profile == 1) {
        EXPECT_TRUE(std::equal(d.candidates.begin(), d.candidates.end(), h.candidates.begin(), h.candidates.end(),
                               [](const auto& a, const auto& b) { return a.x == b.x && a.y == b.y && a.flag == b.flag; }));
      }
      const auto device_refined = refinedByCandidate(d);
      std::size_t refined_mismatches = 0;
      for (const auto& [position, expected_record] : refinedByCandidate(h)) {
        const auto found = device_refined.find(position);
        ASSERT_NE(found, device_refined.end());
        const auto& r = found->second;
        const bool same = (r.valid >= 0.5F) == (expected_record.valid >= 0.5F) &&
                          std::fabs(r.x - expected_record.x) <= 1e-3F && std::fabs(r.y - expected_record.y) <= 1e-3F &&
                          std::fabs(r.sigma - expected_record.sigma) <= 1e-3F;
        refined_mismatches += same ? 0U : 1U;
      }
      // A record whose contrast or edge ratio sits on its threshold may flip.
      EXPECT_LE(refined_mismatches, std::max<std::size_t>(3U, h.candidates.size() / 100U));
      EXPECT_LE(std::max(d.compact.size(), h.compact.size()) - std::min(d.compact.size(), h.compact.size()),
                refined_mismatches);
      if (h.compact.empty()) {
        continue;
      }
      EXPECT_EQ(d.gradient_level, h.gradient_level);
      const double level_scale = planeScale(host.octaves[static_cast<std::size_t>(h.octave)].gaussian[static_cast<std::size_t>(h.gradient_level)]);
      EXPECT_LE(scaledDifference(d.gradient_magnitude, h.gradient_magnitude, level_scale), 1e-5);
      // Angles where the gradient is well defined (a gradient of a few float steps has no direction).
      std::size_t angle_mismatches = 0;
      for (std::size_t p = 0; p < h.gradient_angle.values.size(); ++p) {
        if (h.gradient_magnitude.values[p] < 1e-3F * static_cast<float>(level_scale)) {
          continue;
        }
        const double delta = std::fabs(d.gradient_angle.values[p] - h.gradient_angle.values[p]);
        angle_mismatches += std::min(delta, 2.0 * M_PI - delta) <= 1e-4 ? 0U : 1U;
      }
      EXPECT_EQ(angle_mismatches, 0U);
      // Orientation, jobs and descriptors per compact record: the stable emission orders both sides
      // alike; the row-atomic one is matched by position.
      std::map<std::tuple<float, float, float>, std::size_t> host_rows;
      for (std::size_t r = 0; r < h.compact.size(); ++r) {
        host_rows[{h.compact[r].x, h.compact[r].y, h.compact[r].sigma}] = r;
      }
      std::size_t orientation_mismatches = 0;
      for (std::size_t r = 0; r < d.compact.size(); ++r) {
        const auto& rec = d.compact[r];
        auto nearest = host_rows.end();
        for (auto it = host_rows.begin(); it != host_rows.end(); ++it) {
          if (std::fabs(std::get<0>(it->first) - rec.x) <= 1e-3F && std::fabs(std::get<1>(it->first) - rec.y) <= 1e-3F &&
              std::fabs(std::get<2>(it->first) - rec.sigma) <= 1e-3F) {
            nearest = it;
            break;
          }
        }
        if (nearest == host_rows.end()) {
          ++orientation_mismatches;
          continue;
        }
        const std::size_t hr = nearest->second;
        if (d.orientation_counts[r] != h.orientation_counts[hr]) {
          ++orientation_mismatches;
          continue;
        }
        for (std::uint32_t m = 0; m < h.orientation_counts[hr]; ++m) {
          const double delta = std::fabs(d.orientation_values[4 * r + m] - h.orientation_values[4 * hr + m]);
          orientation_mismatches += delta <= 1e-3 ? 0U : 1U;
          const auto& dj = d.jobs[4 * r + m];
          const auto& hj = h.jobs[4 * hr + m];
          EXPECT_EQ(dj.bin, hj.bin);
          EXPECT_EQ(dj.sort_key >> 32, hj.sort_key >> 32);
        }
      }
      // The gradient angles differ from the host's in the last bits; a peak that sits on the 0.8 line
      // may flip, and a record that flipped in refinement has no partner.
      EXPECT_LE(orientation_mismatches, refined_mismatches + std::max<std::size_t>(3U, h.compact.size() / 100U));
      // Descriptors of jobs found on both sides.
      for (std::size_t a = 0; a < d.descriptor_jobs.size(); ++a) {
        for (std::size_t b = 0; b < h.descriptor_jobs.size(); ++b) {
          const auto& dj = d.descriptor_jobs[a];
          const auto& hj = h.descriptor_jobs[b];
          if (std::fabs(dj.x - hj.x) <= 1e-3F && std::fabs(dj.y - hj.y) <= 1e-3F && std::fabs(dj.sigma - hj.sigma) <= 1e-3F &&
              std::fabs(dj.angle - hj.angle) <= 1e-4F) {
            float largest = 0.0F;
            for (std::size_t c = 0; c < kSiftDescriptorDimension; ++c) {
              largest = std::max(largest, std::fabs(d.descriptors[a * kSiftDescriptorDimension + c] -
                                                    h.descriptors[b * kSiftDescriptorDimension + c]));
            }
            EXPECT_LE(largest, 1e-3F);
            ++compared_descriptors;
            break;
          }
        }
      }
    }
    EXPECT_GT(compared_descriptors, 100U);
    EXPECT_EQ(device.budget, host.budget);
    EXPECT_LE(actual.first.size(), static_cast<std::size_t>(host.budget));
    EXPECT_EQ(actual.first.size(), actual.second.size());
    EXPECT_GE(matchedFraction(actual.first, expected.first, 0.05), 0.99);
  }
}

// A real photo at the test size limit: at most the budget, and 99 % of the keypoints where the
// reference has them; the repeatable profile gives the same bytes twice.
TEST_F(VulkanSiftPipelineOnVulkanTest, RealPhotoMatchesTheReferenceAndRepeatsExactly) {
  const Image photo = testing::photoCrop("herzjesu-p8", 3, 256, 128, 1024, 768);
  const SiftKeypointsDetectorConfig config = profileConfig(1);
  const SiftDetectionResult expected = SiftReferencePipeline(vulkanSiftReferenceVariant(config, false)).run(photo);
  VulkanSiftPipeline pipeline;
  pipeline.configure(config);
  pipeline.preallocate(photo.width(), photo.height());
  const SiftDetectionResult first = pipeline.run(photo, {});
  const SiftDetectionResult second = pipeline.run(photo, {});
  const std::int64_t limit = effectiveKeypointLimit(config, photo.width(), photo.height());
  EXPECT_EQ(static_cast<std::int64_t>(first.first.size()), limit);
  EXPECT_GE(matchedFraction(first.first, expected.first, 0.05), 0.99);
  ASSERT_EQ(first.first.size(), second.first.size());
  EXPECT_EQ(std::memcmp(first.first.data(), second.first.data(), first.first.size() * sizeof(SiftKeypoint)), 0);
  EXPECT_EQ(first.second, second.second);
}

TEST_F(VulkanSiftPipelineOnVulkanTest, SelectionModesAndTheirRefusal) {
  const Image photo = testing::photoCrop("fountain-p11", 2, 400, 300, 320, 240);
  SiftKeypointsDetectorConfig config;
  config.max_keypoints = 1;
  VulkanSiftPipeline pipeline;
  pipeline.configure(config);
  pipeline.preallocate(photo.width(), photo.height());
  std::vector<SiftKeypoint> everything;
  {
    ScopedEnvironment mode("HALVESTRA_VK_KEYPOINT_SELECTION", "none");
    everything = pipeline.run(photo, {}).first;
  }
  ASSERT_GT(everything.size(), 10U);
  {
    ScopedEnvironment mode("HALVESTRA_VK_KEYPOINT_SELECTION", "top_response");
    const std::vector<SiftKeypoint> kept = pipeline.run(photo, {}).first;
    ASSERT_EQ(kept.size(), 1U);
    const auto strongest = std::max_element(everything.begin(), everything.end(), [](const auto& a, const auto& b) {
      return std::fabs(a.response) < std::fabs(b.response);
    });
    EXPECT_EQ(kept[0].x, strongest->x);
    EXPECT_EQ(kept[0].y, strongest->y);
  }
  EXPECT_EQ(pipeline.run(photo, {}).first.size(), 1U);
  {
    ScopedEnvironment mode("HALVESTRA_VK_KEYPOINT_SELECTION", "brightest");
    EXPECT_THAT(halvestra::testing::thrownText<std::exception>([&] { pipeline.run(photo, {}); }),
                ::testing::HasSubstr("HALVESTRA_VK_KEYPOINT_SELECTION='brightest' is not a keypoint selection mode"));
  }
  {
    ScopedEnvironment parity("HALVESTRA_VK_SIFT_GRADIENT_GSS_PARITY", "2");
    EXPECT_THAT(halvestra::testing::thrownText<std::exception>([&] { pipeline.run(photo, {}); }),
                ::testing::HasSubstr("gradient_parity_env == nullptr"));
  }
  {
    // Parity 1 takes the gradients one Gaussian level up, as the reference does with it.
    ScopedEnvironment parity("HALVESTRA_VK_SIFT_GRADIENT_GSS_PARITY", "1");
    ScopedEnvironment mode("HALVESTRA_VK_KEYPOINT_SELECTION", "none");
    SiftReferenceVariant variant = vulkanSiftReferenceVariant(config, true);
    variant.apply_budget = false;
    const SiftDetectionResult expected = SiftReferencePipeline(variant).run(photo);
    EXPECT_GE(matchedFraction(pipeline.run(photo, {}).first, expected.first, 0.05), 0.99);
  }
}

TEST_F(VulkanSiftPipelineOnVulkanTest, IgnoredMaskDropsExactlyItsKeypoints) {
  const Image photo = testing::photoCrop("fountain-p11", 2, 400, 300, 320, 240);
  ScopedEnvironment mode("HALVESTRA_VK_KEYPOINT_SELECTION", "none");
  VulkanSiftPipeline pipeline;
  pipeline.configure(SiftKeypointsDetectorConfig{});
  pipeline.preallocate(photo.width(), photo.height());
  const std::vector<SiftKeypoint> everything = pipeline.run(photo, {}).first;
  // A whole-image mask that ignores the left half of the tile, looked up at the tile's offsets.
  Image mask(400, 300, PixelFormat::Gray8);
  for (std::size_t y = 0; y < 300; ++y) {
    for (std::size_t x = 0; x < 400; ++x) {
      mask.data()[y * 400 + x] = x < 50 + 160 ? 255 : 0;
    }
  }
  SiftDetectionRegion region;
  region.ignored = &mask;
  region.offset_x = 50;
  region.offset_y = 30;
  const SiftDetectionResult kept = pipeline.run(photo, region);
  std::size_t expected = 0;
  for (const SiftKeypoint& keypoint : everything) {
    expected += std::floor(keypoint.x) >= 160.0F ? 1U : 0U;
  }
  EXPECT_EQ(kept.first.size(), expected);
  EXPECT_EQ(kept.second.size(), expected);
  for (const SiftKeypoint& keypoint : kept.first) {
    EXPECT_GE(keypoint.x, 160.0F);
  }
  std::fill(mask.data(), mask.data() + mask.byteSize(), 128);
  EXPECT_THAT(halvestra::testing::thrownText<std::exception>([&] { pipeline.run(photo, region); }),
              ::testing::HasSubstr("value == 0U || value == 255U"));
}

TEST_F(VulkanSiftPipelineOnVulkanTest, WorkspaceChecksAndOctaveCounts) {
  VulkanSiftPipeline pipeline;
  pipeline.configure(SiftKeypointsDetectorConfig{});
  const Image small = testing::photoCrop("fountain-p11", 2, 600, 400, 127, 300);
  EXPECT_THAT(halvestra::testing::thrownText<std::exception>([&] { pipeline.run(small, {}); }),
              ::testing::HasSubstr("VulkanSiftPipeline not preallocated"));
  // The largest tile the front end passes fits the device's storage ranges.
  pipeline.preallocate(3072, 3072);
  pipeline.preallocate(300, 300);
  EXPECT_THAT(halvestra::testing::thrownText<std::exception>([&] { pipeline.preallocate(0, 1); }), ::testing::HasSubstr("max_w > 0U"));
  SiftReferenceInspection inspection;
  inspection.keep_planes = false;
  pipeline.setInspection(&inspection);
  pipeline.run(small, {});
  EXPECT_EQ(inspection.octaves.size(), 1U);
  const Image medium = testing::photoCrop("fountain-p11", 2, 600, 400, 128, 255);
  pipeline.run(medium, {});
  EXPECT_EQ(inspection.octaves.size(), 2U);
  const Image wide = testing::photoCrop("fountain-p11", 2, 600, 400, 301, 20);
  EXPECT_THAT(halvestra::testing::thrownText<std::exception>([&] { pipeline.run(wide, {}); }),
              ::testing::HasSubstr("image.width() <= max_width"));
  // A constant tile has no keypoints at all.
  EXPECT_TRUE(pipeline.run(testing::constantImage(200, 100, 90), {}).first.empty());
}

TEST(VulkanSiftValidationOnVulkanTest, PipelineSuiteRunsCleanUnderValidationLayers) {
  testing::expectSuiteCleanUnderValidationLayers(
      "VulkanSiftPipelineOnVulkanTest.SelectionModesAndTheirRefusal:"
      "VulkanSiftPipelineOnVulkanTest.IgnoredMaskDropsExactlyItsKeypoints:"
      "VulkanSiftPipelineOnVulkanTest.WorkspaceChecksAndOctaveCounts");
}

}  // namespace
}  // namespace halvestra::algorithms
