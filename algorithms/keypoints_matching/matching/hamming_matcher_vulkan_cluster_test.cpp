#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"
#include "algorithms/keypoints_matching/matching/cluster_grid.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan_internal.h"
#include "algorithms/keypoints_matching/matching/testing/hamming_test_codes.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using halvestra::testing::ScopedEnvironment;
using testing::capturedStderr;

struct Correspondences {
  std::vector<float> source;
  std::vector<float> target;
  std::uint64_t count() const { return source.size() / 2; }
};

// Correspondences in clusters that move together between the images (each cluster with its own
// shift and a little noise), and outliers anywhere, some of them outside the images.
Correspondences clustered(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0.0F, 1.0F);
  std::normal_distribution<float> noise(0.0F, 1.5F);
  Correspondences c;
  struct Cluster {
    float x, y, dx, dy, spread;
  };
  std::vector<Cluster> clusters;
  for (int k = 0; k < 9; ++k) {
    clusters.push_back({60 + 520 * unit(random), 60 + 360 * unit(random), -80 + 160 * unit(random),
                        -60 + 120 * unit(random), 10 + 40 * unit(random)});
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 4 == 3) {
      c.source.insert(c.source.end(), {-40 + 720 * unit(random), -30 + 540 * unit(random)});
      c.target.insert(c.target.end(), {-40 + 720 * unit(random), -30 + 540 * unit(random)});
      continue;
    }
    const Cluster& k = clusters[random() % clusters.size()];
    const float x = k.x + k.spread * (unit(random) - 0.5F);
    const float y = k.y + k.spread * (unit(random) - 0.5F);
    c.source.insert(c.source.end(), {x, y});
    c.target.insert(c.target.end(), {x + k.dx + noise(random), y + k.dy + noise(random)});
  }
  return c;
}

ApproximateGridClusterConfig config(std::int32_t source_cell, std::int32_t target_cell, std::int32_t radius,
                                    std::int32_t min_support) {
  return {640, 480, 600, 500, source_cell, target_cell, radius, 5, min_support};
}

std::vector<std::uint32_t> cpuMask(const Correspondences& c, const ApproximateGridClusterConfig& k, bool forward) {
  const std::vector<float>& own = forward ? c.source : c.target;
  const std::vector<float>& partner = forward ? c.target : c.source;
  const ClusterGrid source = buildClusterGrid(c.source.data(), c.count(), k.source_image_width,
                                              k.source_image_height, k.source_cell_size);
  const ClusterGrid target = buildClusterGrid(c.target.data(), c.count(), k.target_image_width,
                                              k.target_image_height, k.target_cell_size);
  std::vector<std::uint32_t> out(c.count());
  referenceClusterMaskCpu(own.data(), partner.data(), c.count(), forward ? source : target, forward ? target : source,
                          static_cast<float>(forward ? k.source_cell_size : k.target_cell_size),
                          static_cast<float>(forward ? k.target_cell_size : k.source_cell_size), k.cell_radius,
                          static_cast<std::uint32_t>(k.min_support), out.data());
  return out;
}

ApproximateGridClusterMaskResult filter(const Correspondences& c, const ApproximateGridClusterConfig& k) {
  return approximateGridClusterMasksBidirectionalVulkan(c.source.data(), c.target.data(), c.count(), k);
}

class ClusterFilterOnVulkanTest : public testing::VulkanSiftTest {};

// With the CPU comparison switched on every call checks itself; the masks also equal the reference
// computed here, for every minimum support, cell radii 0 to 2 and different cell sizes per image.
TEST_F(ClusterFilterOnVulkanTest, MasksEqualTheCpuReference) {
  const ScopedEnvironment compare("HALVESTRA_VK_CLUSTER_CPU_COMPARE", "1");
  const Correspondences c = clustered(3000, 7);
  std::vector<ApproximateGridClusterConfig> configs;
  for (std::int32_t min_support = 1; min_support <= 5; ++min_support) {
    configs.push_back(config(32, 24, 1, min_support));
  }
  configs.push_back(config(20, 20, 0, 2));
  configs.push_back(config(48, 40, 2, 3));
  for (const ApproximateGridClusterConfig& k : configs) {
    SCOPED_TRACE(::testing::Message() << "cells " << k.source_cell_size << "/" << k.target_cell_size << " radius "
                                      << k.cell_radius << " min_support " << k.min_support);
    const ApproximateGridClusterMaskResult result = filter(c, k);
    ASSERT_TRUE(result.executed) << result.error;
    EXPECT_EQ(result.backend, "vulkan_approx_cluster_k5");
    EXPECT_EQ(result.forward_mask, cpuMask(c, k, true));
    EXPECT_EQ(result.reverse_mask, cpuMask(c, k, false));
    if (k.min_support == 3) {
      // Clustered correspondences pass, outliers do not: both values occur.
      EXPECT_GT(std::count(result.forward_mask.begin(), result.forward_mask.end(), 1U), 600);
      EXPECT_GT(std::count(result.forward_mask.begin(), result.forward_mask.end(), 0U), 500);
    }
  }
}

TEST_F(ClusterFilterOnVulkanTest, EdgeCasesOfOnePair) {
  // No correspondences: executed, empty masks, whatever the config.
  const ApproximateGridClusterMaskResult none =
      approximateGridClusterMasksBidirectionalVulkan(nullptr, nullptr, 0, ApproximateGridClusterConfig{});
  EXPECT_TRUE(none.executed);
  EXPECT_THAT(none.forward_mask, IsEmpty());

  const Correspondences three = clustered(3, 1);
  for (const auto& [neighbours, min_support] : {std::pair{4, 2}, std::pair{5, 0}, std::pair{5, 6}}) {
    ApproximateGridClusterConfig k = config(32, 32, 1, min_support);
    k.neighbor_count = neighbours;
    const ApproximateGridClusterMaskResult refused = filter(three, k);
    EXPECT_FALSE(refused.executed);
    EXPECT_EQ(refused.error, "Vulkan K5 cluster config is invalid (neighbor_count=" + std::to_string(neighbours) +
                                 " min_support=" + std::to_string(min_support) + ")");
    EXPECT_THAT(refused.forward_mask, ElementsAre(0, 0, 0));
    EXPECT_THAT(refused.reverse_mask, ElementsAre(0, 0, 0));
  }
  ApproximateGridClusterConfig no_width = config(32, 32, 1, 1);
  no_width.target_image_width = 0;
  EXPECT_FALSE(filter(three, no_width).executed);

  // A single correspondence is its own neighbour on both sides.
  const Correspondences one{{10.0F, 10.0F}, {300.0F, 200.0F}};
  EXPECT_THAT(filter(one, config(32, 32, 1, 1)).forward_mask, ElementsAre(1));
  const ApproximateGridClusterMaskResult lonely = filter(one, config(32, 32, 1, 2));
  EXPECT_THAT(lonely.forward_mask, ElementsAre(0));
  EXPECT_THAT(lonely.reverse_mask, ElementsAre(0));

  // Six correspondences in one cell, shifted as a whole: support 5 everywhere.
  Correspondences six;
  for (int i = 0; i < 6; ++i) {
    six.source.insert(six.source.end(), {static_cast<float>(3 + i), static_cast<float>(2 + (i * i) % 5)});
    six.target.insert(six.target.end(), {static_cast<float>(10 + i), static_cast<float>(6 + (i * i) % 5)});
  }
  const ApproximateGridClusterMaskResult together = filter(six, config(32, 32, 1, 5));
  EXPECT_THAT(together.forward_mask, ElementsAre(1, 1, 1, 1, 1, 1));
  EXPECT_THAT(together.reverse_mask, ElementsAre(1, 1, 1, 1, 1, 1));

  // Null points, a count past 32 bits (refused before anything is read or allocated) and a window
  // too crowded for one invocation.
  EXPECT_EQ(approximateGridClusterMasksBidirectionalVulkan(nullptr, nullptr, 2, config(32, 32, 1, 1)).error,
            "Vulkan cluster match points are null");
  const ApproximateGridClusterMaskResult huge =
      approximateGridClusterMasksBidirectionalVulkan(one.source.data(), one.target.data(), 4294967296ULL,
                                                     config(32, 32, 1, 1));
  EXPECT_FALSE(huge.executed);
  EXPECT_EQ(huge.error, "Vulkan cluster match count 4294967296 exceeds 32 bits");
  EXPECT_THAT(huge.forward_mask, IsEmpty());
  Correspondences crowded;
  for (int i = 0; i < 70000; ++i) {
    crowded.source.insert(crowded.source.end(), {5.0F + static_cast<float>(i % 11), 5.0F});
    crowded.target.insert(crowded.target.end(), {5.0F, 5.0F + static_cast<float>(i % 13)});
  }
  const ApproximateGridClusterMaskResult dense = filter(crowded, config(32, 32, 1, 1));
  EXPECT_FALSE(dense.executed);
  EXPECT_THAT(dense.error, HasSubstr("Vulkan cluster neighbourhood is too dense"));
}

// The batch's kept mask of every job is the OR of the one-pair masks. (Both directions count the same
// shared neighbours, the own five of one side against the five of the other, so on their own grids
// they agree; the batch ORs them all the same.)
TEST_F(ClusterFilterOnVulkanTest, BatchKeepsWhatEitherDirectionSupports) {
  std::vector<Correspondences> pairs;
  std::vector<ApproximateGridClusterJob> jobs;
  for (std::uint32_t j = 0; j < 5; ++j) {
    pairs.push_back(clustered(200 + 350 * j, 20 + j));
  }
  pairs.push_back({{10.0F, 10.0F}, {20.0F, 20.0F}});
  for (std::size_t j = 0; j < pairs.size(); ++j) {
    jobs.push_back({pairs[j].source.data(), pairs[j].target.data(), pairs[j].count(),
                    config(24 + 4 * static_cast<std::int32_t>(j), 30, static_cast<std::int32_t>(j % 3),
                           1 + static_cast<std::int32_t>(j % 5))});
  }
  const ApproximateGridClusterMaskBatchResult batch =
      approximateGridClusterMasksBidirectionalBatchVulkan(jobs.data(), jobs.size());
  ASSERT_TRUE(batch.executed) << batch.error;
  EXPECT_EQ(batch.backend, "vulkan_approx_cluster_k5_mask_batch");
  ASSERT_THAT(batch.kept_masks, SizeIs(jobs.size()));
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const ApproximateGridClusterMaskResult single = filter(pairs[j], jobs[j].config);
    ASSERT_TRUE(single.executed) << single.error;
    ASSERT_THAT(batch.kept_masks[j], SizeIs(pairs[j].count()));
    for (std::size_t i = 0; i < pairs[j].count(); ++i) {
      EXPECT_EQ(batch.kept_masks[j][i], single.forward_mask[i] | single.reverse_mask[i]) << j << " " << i;
    }
  }

  // Refusals: an empty batch, and a job without correspondences among valid ones.
  EXPECT_EQ(approximateGridClusterMasksBidirectionalBatchVulkan(nullptr, 0).error,
            "Vulkan cluster mask batch is empty");
  std::vector<ApproximateGridClusterJob> with_empty = jobs;
  with_empty[2].match_count = 0;
  const ApproximateGridClusterMaskBatchResult invalid =
      approximateGridClusterMasksBidirectionalBatchVulkan(with_empty.data(), with_empty.size());
  EXPECT_FALSE(invalid.executed);
  EXPECT_EQ(invalid.error, "Vulkan cluster mask batch job is invalid");
  EXPECT_THAT(invalid.kept_masks, IsEmpty());
  with_empty[2] = jobs[2];
  with_empty[3].config.min_support = 7;
  EXPECT_EQ(approximateGridClusterMasksBidirectionalBatchVulkan(with_empty.data(), with_empty.size()).error,
            "Vulkan cluster mask batch job is invalid");
}

// 70000 jobs run as two dispatches per direction, of 65535 and 4465 job rows.
TEST_F(ClusterFilterOnVulkanTest, BatchOfManyJobsRunsInChunksOfJobRows) {
  constexpr std::size_t kJobs = 70000;
  const std::vector<float> source = {10.0F, 10.0F};
  const std::vector<float> target = {50.0F, 40.0F};
  const std::vector<ApproximateGridClusterJob> jobs(
      kJobs, {source.data(), target.data(), 1, ApproximateGridClusterConfig{64, 64, 64, 64, 64, 64, 1, 5, 1}});
  const avk2::VulkanEngine& engine = *vulkan_matcher::vulkanMatcherContext().context->vk();
  std::vector<std::array<std::uint32_t, 3>> job_rows;
  ApproximateGridClusterMaskBatchResult batch;
  {
    halvestra::testing::CommandRecording recording(engine);
    batch = approximateGridClusterMasksBidirectionalBatchVulkan(jobs.data(), jobs.size());
    for (const halvestra::testing::RecordedCommand& command : recording.commands()) {
      if (command.kind == halvestra::testing::RecordedCommand::Kind::Dispatch) {
        job_rows.push_back(command.count);
      }
    }
  }
  ASSERT_TRUE(batch.executed) << batch.error;
  ASSERT_THAT(batch.kept_masks, SizeIs(kJobs));
  EXPECT_EQ(batch.kept_masks.front(), std::vector<std::uint32_t>{1});
  EXPECT_EQ(batch.kept_masks.back(), std::vector<std::uint32_t>{1});
  const std::array<std::uint32_t, 3> full = {1, 65535, 1};
  const std::array<std::uint32_t, 3> rest = {1, 4465, 1};
  EXPECT_THAT(job_rows, ElementsAre(full, rest, full, rest));
}

// A job with more correspondences than 65535 work groups of 64 hold on one axis: the grid is split
// into several dispatch commands, and the correspondences past the first command are filtered too.
TEST_F(ClusterFilterOnVulkanTest, BatchJobBeyondOneDispatchAxis) {
  constexpr std::int32_t kWidth = 2100;
  constexpr std::int32_t kHeight = 2000;
  Correspondences lattice;
  for (std::int32_t y = 0; y < kHeight; ++y) {
    for (std::int32_t x = 0; x < kWidth; ++x) {
      lattice.source.insert(lattice.source.end(), {static_cast<float>(x) + 0.5F, static_cast<float>(y) + 0.5F});
    }
  }
  lattice.target = lattice.source;
  // The last correspondence moves far from its neighbours in the target image: nothing supports it.
  lattice.target[lattice.target.size() - 2] = 5.5F;
  lattice.target[lattice.target.size() - 1] = 0.5F;
  ASSERT_GT(lattice.count(), 65535U * 64U);
  const ApproximateGridClusterJob job{lattice.source.data(), lattice.target.data(), lattice.count(),
                                      {kWidth, kHeight, kWidth, kHeight, 1, 1, 1, 5, 2}};
  const ApproximateGridClusterMaskBatchResult batch = approximateGridClusterMasksBidirectionalBatchVulkan(&job, 1);
  ASSERT_TRUE(batch.executed) << batch.error;
  const std::vector<std::uint32_t>& kept = batch.kept_masks.at(0);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), 1U), static_cast<std::ptrdiff_t>(lattice.count() - 1));
  EXPECT_EQ(kept.back(), 0U);
}

// The cluster workspace: open and close lines with the byte counts of both modes, nesting and
// capacity checks, and a workspace of the other mode refusing a call.
TEST_F(ClusterFilterOnVulkanTest, WorkspaceLinesModesAndCapacities) {
  EXPECT_EQ(capturedStderr([] { const VulkanClusterWorkspace single(10, 4, 1, true); }),
            "stage=cluster_workspace backend=vulkan buffers=10 allocated_bytes=384 points=10 cells=4 jobs=1\n"
            "stage=cluster_workspace backend=vulkan calls=0 allocation_calls=10 in_loop_allocations=0 "
            "allocated_bytes=384\n");
  EXPECT_EQ(capturedStderr([] { const VulkanClusterWorkspace batch(10, 4, 1, false); }),
            "stage=cluster_workspace backend=vulkan buffers=10 allocated_bytes=400 points=10 cells=4 jobs=1\n"
            "stage=cluster_workspace backend=vulkan calls=0 allocation_calls=10 in_loop_allocations=0 "
            "allocated_bytes=400\n");
  for (const auto& [points, cells, jobs] : {std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>{10, 4, 0},
                                            std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>{10, 4294967296, 1},
                                            std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>{0, 4, 1}}) {
    const VulkanClusterWorkspace refused(points, cells, jobs, true);
    EXPECT_FALSE(refused.available());
    EXPECT_EQ(refused.error(), "Invalid Vulkan cluster workspace capacity");
  }

  const Correspondences c = clustered(500, 3);
  const ApproximateGridClusterConfig k = config(32, 32, 1, 2);
  std::string closing;
  {
    auto workspace = std::make_unique<VulkanClusterWorkspace>(500, 400, 1, true);
    ASSERT_TRUE(workspace->available()) << workspace->error();
    {
      const VulkanClusterWorkspace nested(10, 4, 1, true);
      EXPECT_EQ(nested.error(), "Nested Vulkan cluster workspace");
    }
    for (int call = 0; call < 3; ++call) {
      const ApproximateGridClusterMaskResult result = filter(c, k);
      ASSERT_TRUE(result.executed) << result.error;
      EXPECT_EQ(result.forward_mask, cpuMask(c, k, true));
    }
    // More correspondences than the workspace holds: refused, no temporary workspace stands in.
    const Correspondences more = clustered(501, 4);
    EXPECT_EQ(filter(more, k).error, "Vulkan cluster preallocated capacity/context exceeded");
    closing = capturedStderr([&] { workspace.reset(); });
  }
  EXPECT_EQ(closing,
            "stage=cluster_workspace backend=vulkan calls=3 allocation_calls=10 in_loop_allocations=0 "
            "allocated_bytes=" +
                std::to_string(16 * 400 + 32 * 500) + "\n");
  {
    const VulkanClusterWorkspace batch_mode(500, 400, 4, false);
    EXPECT_EQ(filter(c, k).error, "Vulkan cluster preallocated capacity/context exceeded");
    const ApproximateGridClusterJob job{c.source.data(), c.target.data(), c.count(), k};
    EXPECT_TRUE(approximateGridClusterMasksBidirectionalBatchVulkan(&job, 1).executed);
  }
  // Without a workspace the call makes a temporary one.
  EXPECT_TRUE(filter(c, k).executed);
}

}  // namespace
}  // namespace halvestra::algorithms
