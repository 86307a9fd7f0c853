#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan_internal.h"
#include "algorithms/keypoints_matching/matching/hamming_reference.h"
#include "algorithms/keypoints_matching/matching/testing/hamming_test_codes.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using halvestra::testing::ScopedEnvironment;
using testing::CodeSet;
using testing::capturedStdout;
using testing::copyWithFlips;
using testing::plantTies;
using testing::randomCodes;
using testing::randomMasks;

std::vector<DescriptorView> views(const std::vector<CodeSet>& sets) {
  std::vector<DescriptorView> result;
  for (const CodeSet& set : sets) {
    result.push_back(set.view());
  }
  return result;
}

// A workspace generous enough for the sets: every row in every list of every signature.
std::unique_ptr<VulkanMaskedHammingBatchWorkspace> openFor(const std::vector<CodeSet>& sets, std::uint64_t jobs) {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  for (const CodeSet& set : sets) {
    rows += set.rows();
    bytes += set.bytes.size();
  }
  return std::make_unique<VulkanMaskedHammingBatchWorkspace>(std::max<std::uint64_t>(bytes, 4), std::max<std::uint64_t>(rows, 1),
                                                             2 * rows * jobs + 1, rows * 128 + 1, sets.size(),
                                                             sets.size() * 128, jobs);
}

// Every job of the batch equals brute-force masked matching of its two sets: the candidate count,
// the forward ratio matches and the mutual matches.
void expectJobsMatchBruteForce(const HammingBatchResult& batch, const std::vector<CodeSet>& sets,
                               const std::vector<MaskedHammingJob>& jobs, double ratio) {
  ASSERT_TRUE(batch.executed) << batch.error;
  EXPECT_EQ(batch.backend, "vulkan_hamming_retained_masked_batch");
  ASSERT_THAT(batch.jobs, SizeIs(jobs.size()));
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    SCOPED_TRACE(j);
    const ReferenceMatches cpu = referenceMaskedJobCpu(sets[jobs[j].query_set_index].view(),
                                                       sets[jobs[j].train_set_index].view(), ratio);
    EXPECT_EQ(batch.jobs[j].candidate_count, cpu.candidates);
    EXPECT_EQ(batch.jobs[j].ratio_matches, cpu.ratio_matches);
    EXPECT_EQ(batch.jobs[j].matches, cpu.matches);
    EXPECT_THAT(batch.jobs[j].nearest, IsEmpty());
  }
}

class HammingMaskedBatchOnVulkanTest : public testing::VulkanSiftTest {};

// Sets of different sizes (one of a single row, one empty) whose rows carry random masks of six
// bits, several jobs in both orders and one set against itself, two batches over one plan at two
// ratios, at every bit count: every job equals brute-force masked matching, and the batches allocate
// nothing.
TEST_F(HammingMaskedBatchOnVulkanTest, JobsEqualBruteForceMaskedMatching) {
  for (const std::int32_t bits : {128, 256, 512}) {
    SCOPED_TRACE(bits);
    std::vector<CodeSet> sets;
    for (const std::uint64_t rows : {400U, 250U, 1U, 320U, 0U}) {
      sets.push_back(randomCodes(rows, bits, static_cast<std::uint32_t>(rows + bits)));
    }
    plantTies(sets[1], sets[0], 3);
    plantTies(sets[3], sets[1], 4);
    for (std::size_t s = 0; s < sets.size(); ++s) {
      randomMasks(sets[s], 6, 50 + static_cast<std::uint32_t>(s));
    }
    const std::vector<DescriptorView> set_views = views(sets);
    const std::vector<MaskedHammingJob> first = {{0, 1}, {1, 0}, {0, 3}, {2, 0}, {3, 3}, {4, 1}};
    const std::vector<MaskedHammingJob> second = {{1, 3}, {3, 0}, {1, 2}};
    const auto workspace = openFor(sets, 6);
    ASSERT_TRUE(workspace->available()) << workspace->error();
    const std::string plan_line =
        capturedStdout([&] { ASSERT_TRUE(workspace->prepareDescriptorPlan(set_views.data(), set_views.size())) << workspace->error(); });
    EXPECT_THAT(plan_line, MatchesRegex("\\[vulkan-hamming-retained-plan\\] descriptor_sets=5 descriptor_words=[0-9]+ "
                                        "signatures=[0-9]+ candidate_indices=[0-9]+ build_ms=[0-9.e-]+ "
                                        "upload_ms=[0-9.e-]+\n"));
    const HammingMatcherConfig config{0.8, true, 30.0F, false};
    expectJobsMatchBruteForce(
        matchBinaryDescriptorMaskedBatchVulkan(set_views.data(), set_views.size(), first.data(), first.size(), config),
        sets, first, 0.8);
    expectJobsMatchBruteForce(matchBinaryDescriptorMaskedBatchVulkan(set_views.data(), set_views.size(), second.data(),
                                                                     second.size(), HammingMatcherConfig{1.0, true}),
                              sets, second, 1.0);
    const vulkan_matcher::VulkanMaskedHammingScratch& scratch = vulkan_matcher::vulkanMatcherThreadState().scratch;
    EXPECT_EQ(scratch.calls, 2U);
    EXPECT_EQ(scratch.in_loop_allocations, 0U);
  }
  EXPECT_FALSE(vulkan_matcher::vulkanMatcherThreadState().scratch.active);
}

// A train set longer than one candidate window, and the ratio at 1.0 against exact distances.
TEST_F(HammingMaskedBatchOnVulkanTest, LongCandidateListsAndExactRatioDecisions) {
  std::vector<CodeSet> sets = {randomCodes(70000, 128, 1), randomCodes(40, 128, 2)};
  for (std::uint64_t q = 0; q < sets[1].rows(); ++q) {
    copyWithFlips(sets[0], 66000 + q * 50, sets[1], q, static_cast<unsigned>(q % 3), static_cast<std::uint32_t>(q));
  }
  sets[0].masks.assign(sets[0].rows(), 1);
  sets[1].masks.assign(sets[1].rows(), 3);
  // Rows of set 0 whose masks share no bit with set 1 are never candidates.
  for (std::uint64_t t = 0; t < 1000; ++t) {
    sets[0].masks[t] = 4;
  }
  {
    const std::vector<DescriptorView> set_views = views(sets);
    const std::vector<MaskedHammingJob> jobs = {{1, 0}};
    const auto workspace = openFor(sets, 1);
    capturedStdout([&] { ASSERT_TRUE(workspace->prepareDescriptorPlan(set_views.data(), set_views.size())); });
    capturedStdout([&] {
      expectJobsMatchBruteForce(matchBinaryDescriptorMaskedBatchVulkan(set_views.data(), set_views.size(), jobs.data(),
                                                                       jobs.size(), HammingMatcherConfig{0.9, true}),
                                sets, jobs, 0.9);
    });
  }

  // Nearest 10 and second 11 pass at ratio 1.0; nearest 10 and second 10 do not.
  std::vector<CodeSet> exact = {randomCodes(1, 256, 0), randomCodes(2, 256, 0), randomCodes(2, 256, 0)};
  std::fill(exact[0].bytes.begin(), exact[0].bytes.end(), 0);
  for (CodeSet& set : exact) {
    set.masks.assign(set.rows(), 1);
  }
  for (const std::uint64_t r : {0U, 1U}) {
    std::fill(exact[1].row(r), exact[1].row(r) + 32, 0);
    std::fill(exact[2].row(r), exact[2].row(r) + 32, 0);
  }
  exact[1].row(0)[0] = 0xFF;
  exact[1].row(0)[1] = 0x03;  // 10 bits
  exact[1].row(1)[0] = 0xFF;
  exact[1].row(1)[1] = 0x07;  // 11 bits
  exact[2].row(0)[0] = 0xFF;
  exact[2].row(0)[1] = 0x03;
  exact[2].row(1)[2] = 0xFF;
  exact[2].row(1)[3] = 0x03;  // 10 other bits
  const std::vector<DescriptorView> exact_views = views(exact);
  const std::vector<MaskedHammingJob> exact_jobs = {{0, 1}, {0, 2}};
  VulkanMaskedHammingBatchWorkspace second(256, 8, 16, 16, 3, 8, 2);
  capturedStdout([&] { ASSERT_TRUE(second.prepareDescriptorPlan(exact_views.data(), exact_views.size())) << second.error(); });
  HammingBatchResult batch;
  capturedStdout([&] {
    batch = matchBinaryDescriptorMaskedBatchVulkan(exact_views.data(), exact_views.size(), exact_jobs.data(),
                                                   exact_jobs.size(), HammingMatcherConfig{1.0, true});
  });
  ASSERT_TRUE(batch.executed) << batch.error;
  ASSERT_THAT(batch.jobs[0].ratio_matches, SizeIs(1));
  EXPECT_EQ(batch.jobs[0].ratio_matches[0].distance, 10);
  EXPECT_THAT(batch.jobs[1].ratio_matches, IsEmpty());
}

TEST_F(HammingMaskedBatchOnVulkanTest, RefusedArgumentsPlansAndIdentities) {
  std::vector<CodeSet> sets = {randomCodes(30, 256, 1), randomCodes(20, 256, 2)};
  randomMasks(sets[0], 3, 3);
  randomMasks(sets[1], 3, 4);
  std::vector<DescriptorView> set_views = views(sets);
  const std::vector<MaskedHammingJob> jobs = {{0, 1}};
  const auto workspace = openFor(sets, 2);
  ASSERT_TRUE(workspace->available());
  // A batch before the plan fails the plan check.
  const HammingBatchResult early =
      matchBinaryDescriptorMaskedBatchVulkan(set_views.data(), set_views.size(), jobs.data(), jobs.size(), HammingMatcherConfig{0.8, true});
  EXPECT_FALSE(early.executed);
  EXPECT_THAT(early.error, HasSubstr("scratch.active && scratch.plan_ready"));

  EXPECT_FALSE(workspace->prepareDescriptorPlan(nullptr, 2));
  EXPECT_EQ(workspace->error(), "Vulkan masked descriptor plan inputs are invalid");
  // A mask of 0 fails the plan; a later attempt with good masks succeeds.
  sets[1].masks[7] = 0;
  EXPECT_FALSE(workspace->prepareDescriptorPlan(set_views.data(), set_views.size()));
  EXPECT_THAT(workspace->error(), HasSubstr("mask != 0U"));
  sets[1].masks[7] = 1;
  capturedStdout([&] { EXPECT_TRUE(workspace->prepareDescriptorPlan(set_views.data(), set_views.size())); });
  EXPECT_FALSE(workspace->prepareDescriptorPlan(set_views.data(), set_views.size()));
  EXPECT_THAT(workspace->error(), HasSubstr("scratch.active && !scratch.plan_ready"));

  for (const HammingMatcherConfig& bad : {HammingMatcherConfig{0.8, false}, HammingMatcherConfig{0.0, true},
                                          HammingMatcherConfig{1.5, true}}) {
    const HammingBatchResult refused =
        matchBinaryDescriptorMaskedBatchVulkan(set_views.data(), set_views.size(), jobs.data(), jobs.size(), bad);
    EXPECT_FALSE(refused.executed);
    EXPECT_EQ(refused.error, "Vulkan masked Hamming batch arguments are invalid");
  }
  // Views that are not the plan's.
  std::vector<DescriptorView> other = set_views;
  other[1].descriptor_count = 19;
  EXPECT_THAT(matchBinaryDescriptorMaskedBatchVulkan(other.data(), other.size(), jobs.data(), jobs.size(),
                                                     HammingMatcherConfig{0.8, true})
                  .error,
              HasSubstr("scratch.descriptor_counts.at(set_index) == descriptor_sets[set_index].descriptor_count"));
  // More jobs than the workspace holds, and a job naming no set.
  const std::vector<MaskedHammingJob> three = {{0, 1}, {1, 0}, {0, 0}};
  EXPECT_THAT(matchBinaryDescriptorMaskedBatchVulkan(set_views.data(), set_views.size(), three.data(), three.size(),
                                                     HammingMatcherConfig{0.8, true})
                  .error,
              HasSubstr("job_count <= scratch.maximum_jobs"));
  const std::vector<MaskedHammingJob> outside = {{0, 2}};
  EXPECT_THAT(matchBinaryDescriptorMaskedBatchVulkan(set_views.data(), set_views.size(), outside.data(), outside.size(),
                                                     HammingMatcherConfig{0.8, true})
                  .error,
              HasSubstr("job.query_set_index < descriptor_set_count && job.train_set_index < descriptor_set_count"));
  // Without GPU timing the batch line shows -1 for both GPU times.
  const ScopedEnvironment timing("HALVESTRA_VULKAN_HAMMING_GPU_TIMING", nullptr);
  const std::string line = capturedStdout([&] {
    EXPECT_TRUE(matchBinaryDescriptorMaskedBatchVulkan(set_views.data(), set_views.size(), jobs.data(), jobs.size(),
                                                       HammingMatcherConfig{0.8, true})
                    .executed);
  });
  EXPECT_THAT(line, MatchesRegex("\\[vulkan-hamming-masked-batch\\] jobs=1 queries=50 candidates=[0-9]+ "
                                 "compact_matches=[0-9]+ gpu_generated_queries=1 gpu_compacted_results=1 "
                                 "pair_job_upload_bytes=48 record_build_ms=[0-9.e-]+ upload_ms=[0-9.e-]+ "
                                 "query_hamming_wall_ms=[0-9.e-]+ gpu_query_hamming_ms=-1 compact_wall_ms=[0-9.e-]+ "
                                 "gpu_compact_ms=-1 convert_ms=[0-9.e-]+ total_ms=[0-9.e-]+\n"));
  const ScopedEnvironment on("HALVESTRA_VULKAN_HAMMING_GPU_TIMING", "");
  EXPECT_THAT(capturedStdout([&] {
                matchBinaryDescriptorMaskedBatchVulkan(set_views.data(), set_views.size(), jobs.data(), jobs.size(),
                                                       HammingMatcherConfig{0.8, true});
              }),
              AllOf(HasSubstr(" gpu_query_hamming_ms="), Not(HasSubstr("_ms=-1"))));
}

TEST_F(HammingMaskedBatchOnVulkanTest, PlanLimitsAndEmptyBatches) {
  // 129 distinct masks over the sets.
  std::vector<CodeSet> many = {randomCodes(129, 128, 1)};
  many[0].masks.resize(129);
  for (std::uint64_t r = 0; r < 129; ++r) {
    many[0].masks[r] = r + 1;
  }
  std::vector<DescriptorView> many_views = views(many);
  {
    const auto workspace = openFor(many, 1);
    EXPECT_FALSE(workspace->prepareDescriptorPlan(many_views.data(), many_views.size()));
    EXPECT_THAT(workspace->error(), HasSubstr("!signatures.empty() && signatures.size() <= 128U"));
  }
  // A batch whose sets are all empty has no query rows.
  std::vector<CodeSet> empty = {randomCodes(0, 128, 1), randomCodes(5, 128, 1)};
  randomMasks(empty[1], 2, 3);
  const std::vector<DescriptorView> empty_views = views(empty);
  const auto workspace = openFor(empty, 1);
  capturedStdout([&] { ASSERT_TRUE(workspace->prepareDescriptorPlan(empty_views.data(), empty_views.size())); });
  const std::vector<MaskedHammingJob> jobs = {{0, 0}};
  EXPECT_THAT(matchBinaryDescriptorMaskedBatchVulkan(empty_views.data(), empty_views.size(), jobs.data(), jobs.size(),
                                                     HammingMatcherConfig{0.8, true})
                  .error,
              HasSubstr("total_query_rows > 0U"));
}

// The open's own checks; a second open while one is active is refused, and neither the refusal nor
// the refused scope's close touches the active one: its plan and batches go on working.
TEST_F(HammingMaskedBatchOnVulkanTest, RefusedOpensLeaveTheActiveWorkspaceAlone) {
  const vulkan_matcher::VulkanMaskedHammingScratch& scratch = vulkan_matcher::vulkanMatcherThreadState().scratch;
  for (const auto& [bytes, jobs] : {std::pair<std::uint64_t, std::uint64_t>{6, 1}, std::pair<std::uint64_t, std::uint64_t>{8, 8193},
                                    std::pair<std::uint64_t, std::uint64_t>{0, 1}}) {
    const VulkanMaskedHammingBatchWorkspace refused(bytes, 1, 1, 1, 1, 1, jobs);
    EXPECT_FALSE(refused.available());
    EXPECT_THAT(refused.error(), HasSubstr("maximum_descriptor_bytes % sizeof(std::uint32_t) == 0U"));
    EXPECT_FALSE(scratch.active);
  }
  std::vector<CodeSet> sets = {randomCodes(60, 128, 1), randomCodes(50, 128, 2)};
  plantTies(sets[0], sets[1], 3);
  randomMasks(sets[0], 2, 4);
  randomMasks(sets[1], 2, 5);
  const std::vector<DescriptorView> set_views = views(sets);
  const std::vector<MaskedHammingJob> jobs = {{0, 1}};
  const auto outer = openFor(sets, 1);
  ASSERT_TRUE(outer->available());
  capturedStdout([&] { ASSERT_TRUE(outer->prepareDescriptorPlan(set_views.data(), set_views.size())); });
  {
    VulkanMaskedHammingBatchWorkspace nested(1024, 100, 100, 100, 2, 8, 1);
    EXPECT_FALSE(nested.available());
    EXPECT_THAT(nested.error(), HasSubstr("!scratch.active"));
    EXPECT_FALSE(nested.prepareDescriptorPlan(set_views.data(), set_views.size()));
    VulkanMaskedHammingBatchWorkspace nested_bad(6, 1, 1, 1, 1, 1, 1);
    EXPECT_FALSE(nested_bad.available());
  }
  EXPECT_TRUE(scratch.active);
  EXPECT_TRUE(scratch.plan_ready);
  capturedStdout([&] {
    expectJobsMatchBruteForce(matchBinaryDescriptorMaskedBatchVulkan(set_views.data(), set_views.size(), jobs.data(),
                                                                     jobs.size(), HammingMatcherConfig{0.8, true}),
                              sets, jobs, 0.8);
  });
}

}  // namespace
}  // namespace halvestra::algorithms
