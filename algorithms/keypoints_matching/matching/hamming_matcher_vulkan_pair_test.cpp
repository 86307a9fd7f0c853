#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/keypoints_detector/testing/vulkan_sift_test_support.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan_internal.h"
#include "algorithms/keypoints_matching/matching/hamming_reference.h"
#include "algorithms/keypoints_matching/matching/testing/hamming_test_codes.h"
#include "base/gpu/libgpu/shared_vulkan_context.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using halvestra::testing::ScopedEnvironment;
using testing::CodeSet;
using testing::capturedStdout;
using testing::copyWithFlips;
using testing::expectSameMatches;
using testing::plantTies;
using testing::randomCodes;

class HammingPairOnVulkanTest : public testing::VulkanSiftTest {};

// 2000 query codes against 3000 train codes at every bit count, with planted ties: the matches, the
// forward ratio matches and the nearest rows equal a brute-force matcher's, at a ratio that accepts
// many rows and at 1.0, where only a strictly smaller nearest distance passes (ties never do).
TEST_F(HammingPairOnVulkanTest, MatchesEqualBruteForceAtEveryBitCount) {
  for (const std::int32_t bits : {128, 256, 512}) {
    SCOPED_TRACE(bits);
    CodeSet query = randomCodes(2000, bits, 11U + static_cast<std::uint32_t>(bits));
    CodeSet train = randomCodes(3000, bits, 12U + static_cast<std::uint32_t>(bits));
    plantTies(query, train, 13U);
    for (const HammingMatcherConfig& config :
         {HammingMatcherConfig{0.8, true, 30.0F, true}, HammingMatcherConfig{1.0, false, 30.0F, false}}) {
      const HammingMatchResult gpu = matchBinaryDescriptorsVulkan(query.view(), train.view(), config);
      EXPECT_EQ(gpu.backend, "vulkan_hamming_" + std::to_string(bits));
      expectSameMatches(gpu, referenceMatchCpu(query.view(), train.view(), config));
      EXPECT_GT(gpu.matches.size(), 300U);
      EXPECT_EQ(gpu.directional_candidate_count, 0U);
    }
  }
}

// More train rows than one invocation may loop over on a software device: the search runs in windows
// of train rows, each continuing the top-2 of the earlier ones, so nearest rows in every window, and
// ties across windows, come out as in one pass.
TEST_F(HammingPairOnVulkanTest, LongTrainSetsRunInWindows) {
  CodeSet train = randomCodes(70000, 128, 3);
  CodeSet query = randomCodes(96, 128, 4);
  for (std::uint64_t q = 0; q < query.rows(); ++q) {
    const std::uint64_t t = q % 3 == 0 ? 66000 + q * 40 : (q % 3 == 1 ? 32768 + q * 50 : q * 300);
    copyWithFlips(train, t, query, q, static_cast<unsigned>(q % 4), static_cast<std::uint32_t>(q));
  }
  // A copy of a first-window row in the last window: the tie spans windows.
  copyWithFlips(train, 300, train, 69000, 0, 0);
  const HammingMatcherConfig config{0.9, true, 30.0F, true};
  const HammingMatchResult gpu = matchBinaryDescriptorsVulkan(query.view(), train.view(), config);
  expectSameMatches(gpu, referenceMatchCpu(query.view(), train.view(), config));
  EXPECT_GT(gpu.matches.size(), 60U);
}

TEST_F(HammingPairOnVulkanTest, SingleCandidatesTiesAndEmptySides) {
  const HammingMatcherConfig config{1.0, true, 30.0F, true};
  // One train row is every query's nearest, but without a second candidate nothing is matched.
  const CodeSet query = randomCodes(5, 256, 1);
  const CodeSet one = randomCodes(1, 256, 2);
  const HammingMatchResult single = matchBinaryDescriptorsVulkan(query.view(), one.view(), config);
  ASSERT_TRUE(single.executed) << single.error;
  EXPECT_THAT(single.matches, IsEmpty());
  EXPECT_THAT(single.ratio_matches, IsEmpty());
  ASSERT_THAT(single.nearest, SizeIs(5));
  for (const GpuHammingMatch& nearest : single.nearest) {
    EXPECT_EQ(nearest.train_index, 0);
  }
  // Two train rows at the same distance: the lower one is the nearest, and the query is not matched.
  CodeSet two = randomCodes(2, 256, 3);
  copyWithFlips(two, 0, two, 1, 0, 0);
  CodeSet close = randomCodes(1, 256, 4);
  copyWithFlips(two, 0, close, 0, 3, 5);
  const HammingMatchResult tie = matchBinaryDescriptorsVulkan(close.view(), two.view(), config);
  ASSERT_TRUE(tie.executed) << tie.error;
  EXPECT_THAT(tie.matches, IsEmpty());
  ASSERT_THAT(tie.nearest, SizeIs(1));
  EXPECT_EQ(tie.nearest[0].train_index, 0);
  EXPECT_EQ(tie.nearest[0].distance, 3);
  // A mutual check that fails: query 0's nearest train row prefers query 1 in the reverse direction.
  CodeSet train = randomCodes(4, 128, 6);
  CodeSet queries = randomCodes(2, 128, 7);
  copyWithFlips(train, 0, queries, 0, 2, 8);
  copyWithFlips(train, 0, queries, 1, 1, 9);
  const HammingMatchResult mutual = matchBinaryDescriptorsVulkan(queries.view(), train.view(), config);
  ASSERT_TRUE(mutual.executed) << mutual.error;
  ASSERT_THAT(mutual.ratio_matches, SizeIs(2));
  ASSERT_THAT(mutual.matches, SizeIs(1));
  EXPECT_EQ(mutual.matches[0].query_index, 1);

  // Empty sides: executed, back end named, nothing dispatched and no trace line.
  const ScopedEnvironment trace("HALVESTRA_MATCHING_BACKEND_TRACE", "1");
  const CodeSet none = randomCodes(0, 256, 0);
  const DescriptorView null_rows{nullptr, 0, 256, nullptr};
  EXPECT_EQ(capturedStdout([&] {
              for (const auto& [q, t] : {std::pair{query.view(), none.view()}, std::pair{null_rows, query.view()}}) {
                const HammingMatchResult empty = matchBinaryDescriptorsVulkan(q, t, config);
                EXPECT_TRUE(empty.executed);
                EXPECT_EQ(empty.backend, "vulkan_hamming_256");
                EXPECT_THAT(empty.nearest, IsEmpty());
              }
            }),
            "");
}

TEST_F(HammingPairOnVulkanTest, RefusedBitCountsAndTheTraceSwitch) {
  const HammingMatcherConfig config;
  const CodeSet wide = randomCodes(3, 256, 1);
  const CodeSet narrow = randomCodes(3, 128, 2);
  const HammingMatchResult mixed = matchBinaryDescriptorsVulkan(wide.view(), narrow.view(), config);
  EXPECT_FALSE(mixed.executed);
  EXPECT_EQ(mixed.error, "Vulkan Hamming matcher requires matching bit counts (query=256 train=128)");
  EXPECT_EQ(mixed.backend, "");
  CodeSet odd = randomCodes(3, 192, 3);
  const HammingMatchResult unsupported = matchBinaryDescriptorsVulkan(odd.view(), odd.view(), config);
  EXPECT_EQ(unsupported.error,
            "Vulkan Hamming matcher only supports 128-bit, 256-bit, or 512-bit descriptors (query=192 train=192)");
  EXPECT_EQ(unsupported.backend, "");
  const DescriptorView rows_without_bytes{nullptr, 3, 256, nullptr};
  EXPECT_EQ(matchBinaryDescriptorsVulkan(rows_without_bytes, wide.view(), config).error,
            "Vulkan Hamming matcher descriptor bytes are null");

  for (const char* value : {"true", "11", "0"}) {
    const ScopedEnvironment trace("HALVESTRA_MATCHING_BACKEND_TRACE", value);
    EXPECT_EQ(capturedStdout([&] { matchBinaryDescriptorsVulkan(wide.view(), wide.view(), config); }), "") << value;
  }
  const ScopedEnvironment trace("HALVESTRA_MATCHING_BACKEND_TRACE", "1");
  EXPECT_EQ(capturedStdout([&] { matchBinaryDescriptorsVulkan(wide.view(), narrow.view(), config); }), "");
  EXPECT_EQ(capturedStdout([&] {
              matchBinaryDescriptorsVulkan(wide.view(), wide.view(), HammingMatcherConfig{0.8, true, 30.0F, false});
            }),
            "[vulkan_matcher] matchBinaryDescriptorsVulkan: q=3 t=3 bits=256 bidir=1\n");
}

// A retained pair workspace serves calls of any size up to its capacity without allocating; a larger
// pair is refused with the workspace check, not served by a temporary workspace.
TEST_F(HammingPairOnVulkanTest, RetainedWorkspaceServesCallsWithoutAllocating) {
  const vulkan_matcher::VulkanMatcherThreadState& state = vulkan_matcher::vulkanMatcherThreadState();
  {
    VulkanHammingPairWorkspace workspace(400, 512);
    ASSERT_TRUE(workspace.available()) << workspace.error();
    ASSERT_NE(state.retained_dense_pair, nullptr);
    EXPECT_EQ(state.retained_dense_pair->allocation_calls, 10U);
    for (const auto& [rows_q, rows_t] : {std::pair{400U, 400U}, std::pair{17U, 250U}, std::pair{333U, 2U}}) {
      CodeSet query = randomCodes(rows_q, 256, rows_q);
      CodeSet train = randomCodes(rows_t, 256, rows_t + 1);
      plantTies(query, train, 5);
      const HammingMatcherConfig config{0.85, true, 30.0F, false};
      expectSameMatches(matchBinaryDescriptorsVulkan(query.view(), train.view(), config),
                        referenceMatchCpu(query.view(), train.view(), config));
    }
    EXPECT_EQ(state.retained_dense_pair->calls, 3U);
    EXPECT_EQ(state.retained_dense_pair->in_loop_allocations, 0U);

    const CodeSet big = randomCodes(401, 128, 9);
    const HammingMatchResult refused = matchBinaryDescriptorsVulkan(big.view(), big.view(), HammingMatcherConfig{});
    EXPECT_FALSE(refused.executed);
    EXPECT_THAT(refused.error, HasSubstr("scratch.context==vk.context && n_q<=scratch.query_rows && "
                                         "n_t<=scratch.train_rows && desc_words<=scratch.words"));

    // A second open on the thread is refused and leaves the first in place.
    const std::string condition =
        "!retained_dense_pair && rows>0 && rows<=static_cast<std::size_t>(std::numeric_limits<int>::max()) && "
        "(bits==128 || bits==256 || bits==512) && "
        "rows<=std::numeric_limits<std::size_t>::max()/(2*(bits/8)+8*sizeof(std::uint32_t))";
    const vulkan_matcher::VulkanPairWorkspaceBuffers* installed = state.retained_dense_pair.get();
    {
      VulkanHammingPairWorkspace nested(10, 128);
      EXPECT_FALSE(nested.available());
      EXPECT_THAT(nested.error(), HasSubstr(condition));
    }
    EXPECT_EQ(state.retained_dense_pair.get(), installed);
  }
  EXPECT_EQ(state.retained_dense_pair, nullptr);
  for (const auto& [rows, bits] : {std::pair<std::uint64_t, int>{2147483648U, 256}, std::pair<std::uint64_t, int>{10, 192},
                                   std::pair<std::uint64_t, int>{0, 256}}) {
    VulkanHammingPairWorkspace refused(rows, bits);
    EXPECT_FALSE(refused.available());
    EXPECT_THAT(refused.error(), HasSubstr("rassert failed"));
    EXPECT_EQ(state.retained_dense_pair, nullptr);
  }
  // Capacities the device cannot bind in one storage buffer are refused at the open, before any
  // allocation, instead of failing a dispatch later.
  VulkanHammingPairWorkspace unbindable(std::uint64_t{1} << 25U, 512);
  EXPECT_FALSE(unbindable.available());
  EXPECT_THAT(unbindable.error(), HasSubstr("exceeds the device's maxStorageBufferRange"));
  EXPECT_EQ(state.retained_dense_pair, nullptr);
}

// Matcher state is per thread: two threads, each with its own Vulkan worker context and workspace,
// match different pairs at the same time and each gets its own right answer.
TEST_F(HammingPairOnVulkanTest, ThreadsMatchIndependently) {
  std::vector<HammingMatchResult> results(2);
  std::vector<CodeSet> queries;
  std::vector<CodeSet> trains;
  for (std::uint32_t t = 0; t < 2; ++t) {
    queries.push_back(randomCodes(300 + 50 * t, 256, 20 + t));
    trains.push_back(randomCodes(500, 256, 30 + t));
    plantTies(queries[t], trains[t], 40 + t);
  }
  const HammingMatcherConfig config{0.8, true, 30.0F, true};
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      const gpu::VulkanWorkerContextScope scope(deviceIndex());
      const VulkanHammingPairWorkspace workspace(500, 256);
      for (int round = 0; round < 3; ++round) {
        results[t] = matchBinaryDescriptorsVulkan(queries[t].view(), trains[t].view(), config);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (std::uint32_t t = 0; t < 2; ++t) {
    expectSameMatches(results[t], referenceMatchCpu(queries[t].view(), trains[t].view(), config));
  }
}

}  // namespace
}  // namespace halvestra::algorithms
