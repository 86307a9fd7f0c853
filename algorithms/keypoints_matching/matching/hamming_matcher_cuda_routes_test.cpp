// The dispatch's CUDA routes as shipped: the CUDA Hamming matcher of base/gpu. On the emulated CUDA
// device of base/gpu/testing every dispatch path of a CUDA thread (single pairs, guided pairs, dense and
// masked basic batches, the grid-cluster filter and scores) equals the CPU brute-force references and
// the CPU stand-in of the routes; on this machine's CUDA runtime, without a driver, every path stops
// with the runtime's own text.

#include "algorithms/keypoints_matching/matching/hamming_matcher_cuda_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/matching_backend.h"
#include "algorithms/keypoints_matching/matching/testing/dispatch_test_data.h"
#include "algorithms/keypoints_matching/matching/testing/hamming_test_codes.h"
#include "algorithms/keypoints_matching/matching/testing/reference_cuda_routes.h"
#include "base/gpu/hamming_matcher_cuda.h"
#include "base/gpu/hamming_matcher_cuda_device.h"
#include "base/gpu/testing/emulated_cuda_hamming_device.h"
#include "base/testing/failure_text.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms {
namespace {

namespace gpu = base::gpu;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using halvestra::testing::assertCondition;
using halvestra::testing::assertError;
using halvestra::testing::assertMessage;
using halvestra::testing::ScopedEnvironment;
using testing::allOrderedPairs;
using testing::capturedStdout;
using testing::ClusterBatch;
using testing::clusterBatch;
using testing::ClusterPair;
using testing::expectSameSets;
using testing::imageWithoutRows;
using testing::predictionsAtKeypoints;
using testing::referenceBasicSets;
using testing::relatedImages;
using testing::ScopedReferenceCudaRoutes;
using testing::syntheticClusterPair;

// How often the text occurs in the log.
std::size_t occurrences(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    ++count;
  }
  return count;
}

// Every pair's batched sets equal the brute-force ones (masked or dense); the reciprocal matches of all
// pairs together.
std::size_t expectBruteForcePairByPair(const std::vector<ImageMatchingData>& images,
                                       const std::vector<ImageIndexPair>& pairs,
                                       const std::vector<BasicMatchSets>& batched, double ratio_test, bool masked) {
  EXPECT_EQ(batched.size(), pairs.size());
  std::size_t reciprocal = 0;
  for (std::size_t p = 0; p < pairs.size() && p < batched.size(); ++p) {
    SCOPED_TRACE(p);
    expectSameSets(batched[p], referenceBasicSets(images[pairs[p].first], images[pairs[p].second], ratio_test, masked));
    reciprocal += batched[p].reciprocal_matches.size();
  }
  return reciprocal;
}

bool launched(const gpu::testing::EmulatedCudaHammingDevice& device, const std::string& kernel) {
  for (const auto& launch : device.launches()) {
    if (launch.kernel == kernel) {
      return true;
    }
  }
  return false;
}

// The shipped routes on a CUDA thread whose CUDA device is the emulated one. Every test leaves no
// batch workspace installed and no device memory behind.
class CudaRoutesOnEmulatedDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetCudaHammingMatcherRoutes();
    ASSERT_EQ(currentMatchingBackend(), base::gpu::GpuExecutionApi::Cuda);
  }
  void TearDown() override {
    EXPECT_EQ(gpu::currentCudaHammingBatchWorkspace(), nullptr) << "a dispatch call released its workspace";
    gpu::releaseHammingBatchWorkspace();
    EXPECT_EQ(device_.liveAllocations(), 0U) << "every device buffer is freed";
  }

  // The dispatch's answer with the CPU stand-in of the routes installed; the shipped routes after.
  template <class Result>
  static Result onCpuStandIn(const std::function<Result()>& call) {
    ScopedReferenceCudaRoutes cpu;
    Result result;
    capturedStdout([&] { result = call(); });
    return result;
  }

  gpu::testing::EmulatedCudaHammingDevice device_;
  gpu::ScopedCudaHammingDevice use_{device_};
};

// Unguided pairs with and without the mutual check and the basic sets of a pair equal brute force, for
// every bit count the matcher takes; the work runs on the device.
TEST_F(CudaRoutesOnEmulatedDeviceTest, SinglePairsEqualBruteForce) {
  for (const std::int32_t bits : {128, 256, 512}) {
    SCOPED_TRACE(bits);
    const std::vector<ImageMatchingData> images = relatedImages({40, 33}, bits, 21);
    const BasicMatchSets expected = referenceBasicSets(images[0], images[1], 0.8, false);
    ASSERT_FALSE(expected.reciprocal_matches.empty());
    ASSERT_LT(expected.reciprocal_matches.size(), expected.ratio_matches.size());
    device_.clearLaunches();
    EXPECT_EQ(matchUnguidedHamming(images[0], images[1], 0.8, true), expected.reciprocal_matches);
    EXPECT_EQ(matchUnguidedHamming(images[0], images[1], 0.8, false), expected.ratio_matches);
    expectSameSets(matchUnguidedHammingBasicSets(images[0], images[1], 0.8), expected);
    EXPECT_TRUE(launched(device_, "computeTop2"));
  }
  // One train row never has a second candidate.
  const std::vector<ImageMatchingData> lone = relatedImages({7, 1}, 256, 4);
  EXPECT_TRUE(matchUnguidedHamming(lone[0], lone[1], 1.0, false).empty());
}

// Guided pairs, one-way and mutual (with the default reverse windows), equal the CPU stand-in, whose
// guided matcher is the brute-force reference; the diagnostics carry the matcher's candidate count.
TEST_F(CudaRoutesOnEmulatedDeviceTest, GuidedPairsEqualTheCpuStandIn) {
  const std::vector<ImageMatchingData> images = relatedImages({21, 18}, 256, 8);
  // Windows that hold about half of the 320 x 240 image, so some true counterparts fall outside.
  const std::vector<CudaGuidedHammingPrediction> forward = predictionsAtKeypoints(images[0], 150.0F, 0.0F, 100.0F);
  for (const bool bidirectional : {false, true}) {
    SCOPED_TRACE(bidirectional);
    GuidedMatchDiagnostics device_figures;
    const std::vector<KeypointMatch> on_device =
        matchGuidedHamming(images[0], images[1], forward, nullptr, 0.9, bidirectional, 180.0, &device_figures);
    GuidedMatchDiagnostics cpu_figures;
    const std::vector<KeypointMatch> on_cpu = onCpuStandIn<std::vector<KeypointMatch>>([&] {
      return matchGuidedHamming(images[0], images[1], forward, nullptr, 0.9, bidirectional, 180.0, &cpu_figures);
    });
    EXPECT_EQ(on_device, on_cpu);
    EXPECT_FALSE(on_device.empty());
    EXPECT_EQ(device_figures.directional_candidate_count, cpu_figures.directional_candidate_count);
    EXPECT_GT(device_figures.directional_candidate_count, 0U);
  }
  EXPECT_TRUE(launched(device_, "matchGuidedActiveTiles"));
}

// Dense basic batches equal brute force pair by pair (empty and one-row images included) for every bit
// count; the dispatch opens the thread's batch workspace, the matcher runs under it, and it is gone
// when the call returns.
TEST_F(CudaRoutesOnEmulatedDeviceTest, DenseBatchEqualsBruteForce) {
  for (const std::int32_t bits : {128, 256, 512}) {
    SCOPED_TRACE(bits);
    std::vector<ImageMatchingData> images = relatedImages({30, 17, 1, 24}, bits, 31);
    images.push_back(imageWithoutRows(bits));
    const std::vector<ImageIndexPair> pairs = allOrderedPairs(images.size());
    std::vector<BasicMatchSets> batched;
    const std::string log = capturedStdout([&] { batched = matchUnguidedHammingBasicBatch(images, pairs, 0.8, false); });
    EXPECT_GT(expectBruteForcePairByPair(images, pairs, batched, 0.8, false), 0U);
    EXPECT_THAT(log, HasSubstr("implementation=bounded_preallocated_chunks pair_count=20 "));
    EXPECT_THAT(log, HasSubstr(" retained_outer_workspace=0\n"));
    EXPECT_EQ(occurrences(log, "[cuda-hamming-batch] preallocation "), 1U);
    EXPECT_THAT(log, HasSubstr(" retained_workspace=1\n"));
    EXPECT_TRUE(launched(device_, "batchTop2"));
  }
}

// A dense batch runs under the workspace an outer caller installed on the thread and allocates nothing;
// a masked batch, which always opens its own, then meets the CUDA layer's nesting assertion; an outer
// workspace smaller than the plan is refused before any matching.
TEST_F(CudaRoutesOnEmulatedDeviceTest, DenseBatchRunsUnderTheThreadsRetainedWorkspace) {
  const std::vector<ImageMatchingData> images = relatedImages({10, 12, 7}, 256, 5, 2);
  const std::vector<ImageIndexPair> pairs = {{0, 1}, {1, 0}, {2, 1}};
  {
    gpu::CudaHammingBatchWorkspace outer(1 << 16, 1 << 10, 0, 0);
    ASSERT_TRUE(outer.available()) << outer.error();
    const int allocations = device_.calls("allocate");
    std::vector<BasicMatchSets> batched;
    const std::string log = capturedStdout([&] { batched = matchUnguidedHammingBasicBatch(images, pairs, 0.8, false); });
    EXPECT_THAT(log, HasSubstr(" retained_outer_workspace=1\n"));
    EXPECT_EQ(device_.calls("allocate"), allocations) << "the outer workspace's buffers serve the call";
    expectBruteForcePairByPair(images, pairs, batched, 0.8, false);
    EXPECT_EQ(gpu::currentCudaHammingBatchWorkspace(), &outer) << "the outer workspace stays installed";
    EXPECT_THAT(assertMessage([&] { matchUnguidedHammingBasicBucketBatch(images, pairs, 0.8); }),
                HasSubstr("nested CUDA Hamming batch workspaces are forbidden"));
  }
  {
    gpu::CudaHammingBatchWorkspace small(64, 4, 0, 0);
    ASSERT_TRUE(small.available()) << small.error();
    EXPECT_THAT(assertCondition([&] { matchUnguidedHammingBasicBatch(images, pairs, 0.8, false); }),
                HasSubstr("cuda_workspace->supports("));
  }
  EXPECT_FALSE(launched(device_, "retainedMaskedBatchTop2"));
}

// 8193 pairs are two matcher calls (8192 jobs, then 1) in one workspace sized for the larger chunk; the
// output keeps the pair order.
TEST_F(CudaRoutesOnEmulatedDeviceTest, DenseBatchChunksOf8192Pairs) {
  const std::vector<ImageMatchingData> images = relatedImages({2, 3, 1}, 128, 9);
  std::vector<ImageIndexPair> pairs;
  for (std::size_t i = 0; i < kBasicBatchPairsPerChunk + 1; ++i) {
    pairs.emplace_back(i % 3, (i + 1 + i / 3 % 2) % 3);
  }
  std::vector<BasicMatchSets> batched;
  const std::string log = capturedStdout([&] { batched = matchUnguidedHammingBasicBatch(images, pairs, 0.9, false); });
  ASSERT_THAT(batched, SizeIs(pairs.size()));
  EXPECT_EQ(occurrences(log, "[cuda-hamming-batch] preallocation "), 2U);
  EXPECT_EQ(occurrences(log, " retained_workspace=1\n"), 2U);
  for (std::size_t p = 0; p < pairs.size(); p += 1 + p / 7) {
    SCOPED_TRACE(p);
    expectSameSets(batched[p], referenceBasicSets(images[pairs[p].first], images[pairs[p].second], 0.9, false));
  }
  expectSameSets(batched.back(),
                 referenceBasicSets(images[pairs.back().first], images[pairs.back().second], 0.9, false));
}

// Masked basic batches equal the brute-force masked match pair by pair, images whose masks meet no
// other and an empty image included; the descriptor plan is uploaded once and the matcher takes the
// compacted pass on the device.
TEST_F(CudaRoutesOnEmulatedDeviceTest, MaskedBatchEqualsBruteForce) {
  std::vector<ImageMatchingData> images = relatedImages({20, 16, 9}, 256, 41, 4);
  images.push_back(relatedImages({6}, 256, 3)[0]);
  images.back().basic_bucket_membership_masks.assign(6, std::uint64_t{1} << 40);  // meets no other image
  images.push_back(imageWithoutRows());
  const std::vector<ImageIndexPair> pairs = allOrderedPairs(images.size());
  std::vector<BasicMatchSets> batched;
  const std::string log = capturedStdout([&] { batched = matchUnguidedHammingBasicBucketBatch(images, pairs, 0.8); });
  EXPECT_GT(expectBruteForcePairByPair(images, pairs, batched, 0.8, true), 0U);
  EXPECT_THAT(log, HasSubstr("implementation=direct_masked_bounded_preallocated_chunks pair_count=20 "));
  EXPECT_EQ(occurrences(log, "[cuda-hamming-retained-plan]"), 1U);
  EXPECT_THAT(log, HasSubstr(" masked_candidates=1 "));
  EXPECT_TRUE(launched(device_, "retainedMaskedBatchTop2"));
  EXPECT_TRUE(launched(device_, "emitCompactedBasicMatches"));
}

// The grid-cluster filter of one pair, of a batch (with the serial check) and the basic-stage scores
// equal the CPU stand-in, whose kernels are the CPU grid-cluster reference.
TEST_F(CudaRoutesOnEmulatedDeviceTest, ClusterPathsEqualTheCpuReference) {
  ClusterPair pair = syntheticClusterPair(80, 40, 17);
  pair.target.width = 1600;
  pair.target.height = 1200;
  for (const std::int32_t support : {0, 1, 5}) {
    SCOPED_TRACE(support);
    const auto filter = [&] {
      return filterApproximateClustersCuda(pair.source, pair.target, pair.matches, 0, 1, support, 11, 0.5);
    };
    const std::vector<KeypointMatch> kept = filter();
    EXPECT_EQ(kept, onCpuStandIn<std::vector<KeypointMatch>>(filter));
    EXPECT_GT(kept.size(), 0U);
    if (support != 1) {
      EXPECT_LT(kept.size(), pair.matches.size()) << "outliers without support are dropped";
    }
  }
  EXPECT_TRUE(launched(device_, "clusterFilterK5"));

  const ClusterBatch batch = clusterBatch({{40, 20}, {3, 1}, {25, 25}, {60, 5}, {6, 0}}, 100, 16);
  const ScopedEnvironment coarse("HALVESTRA_COARSE_CLUSTER_BATCH_VERIFY_SERIAL", "1");
  const ScopedEnvironment basic("HALVESTRA_BASIC_CLUSTER_BATCH_VERIFY_SERIAL", "1");
  const auto filter_batch = [&] {
    return filterApproximateClustersBatch(batch.features, batch.pairs, batch.matches, 8, 0, 1, 0, 11, 0.5);
  };
  std::vector<std::vector<KeypointMatch>> filtered;
  std::string log = capturedStdout([&] { filtered = filter_batch(); });
  EXPECT_THAT(log, HasSubstr("[coarse-cluster-filter-batch-verify] result=PASS pair_count=5\n"));
  EXPECT_THAT(log, HasSubstr("[coarse-cluster-filter-batch] backend=cuda pair_count=5 gpu_jobs=3 "));
  EXPECT_EQ(filtered, onCpuStandIn<std::vector<std::vector<KeypointMatch>>>(filter_batch));
  EXPECT_LT(filtered[0].size(), batch.matches[0].size());

  std::vector<BasicMatchSets> sets(batch.pairs.size());
  for (std::size_t p = 0; p < sets.size(); ++p) {
    sets[p].reciprocal_matches = batch.matches[p];
  }
  const auto score = [&] {
    return scoreApproximateClustersBatchCuda(batch.features, batch.pairs, sets, 8, 0, 1, 0, 11, 0.5);
  };
  std::vector<std::int32_t> scores;
  log = capturedStdout([&] { scores = score(); });
  EXPECT_THAT(log, HasSubstr("[basic-cluster-score-batch-verify] result=PASS pair_count=5\n"));
  EXPECT_EQ(scores, onCpuStandIn<std::vector<std::int32_t>>(score));
  for (std::size_t p = 0; p < scores.size(); ++p) {
    EXPECT_EQ(static_cast<std::size_t>(scores[p]), filtered[p].size()) << p;
  }
}

// An installed table replaces only the members it sets: the others keep reaching the CUDA matcher, and
// a reset brings the CUDA matcher back for every member.
TEST_F(CudaRoutesOnEmulatedDeviceTest, InstalledMembersReplaceOnlyThemselvesUntilReset) {
  int stand_in_calls = 0;
  CudaHammingMatcherRoutes routes;
  routes.match_pair = [&](const DescriptorView&, const DescriptorView&, const HammingMatcherConfig&) {
    ++stand_in_calls;
    HammingMatchResult result;
    result.executed = true;
    result.matches = {{0, 0, 0}};
    return result;
  };
  installCudaHammingMatcherRoutes(routes);
  const std::vector<ImageMatchingData> images = relatedImages({12, 10}, 256, 2);
  EXPECT_THAT(matchUnguidedHamming(images[0], images[1], 0.8, false), SizeIs(1));
  EXPECT_EQ(stand_in_calls, 1);
  EXPECT_FALSE(launched(device_, "computeTop2"));
  const ClusterPair pair = syntheticClusterPair(30, 10, 3);
  filterApproximateClustersCuda(pair.source, pair.target, pair.matches, 0, 1, 0, 11, 0.5);
  EXPECT_TRUE(launched(device_, "clusterFilterK5")) << "an empty member keeps the CUDA matcher's entry";

  resetCudaHammingMatcherRoutes();
  EXPECT_EQ(matchUnguidedHamming(images[0], images[1], 0.8, false),
            referenceBasicSets(images[0], images[1], 0.8, false).ratio_matches);
  EXPECT_EQ(stand_in_calls, 1);
  EXPECT_TRUE(launched(device_, "computeTop2"));
}

// ---- This machine's CUDA runtime ----

// What every CUDA entry point says on this machine: the runtime's text of the failed device count, or
// that it counted no device. Empty when a CUDA device is present.
std::string cudaUnavailableText() {
  int count = 0;
  gpu::CudaHammingDevice& runtime = gpu::cudaRuntimeHammingDevice();
  const int status = runtime.getDeviceCount(&count);
  if (status != 0) {
    return "cudaGetDeviceCount failed: " + runtime.errorText(status);
  }
  return count > 0 ? std::string() : "no CUDA device is available";
}

// Without a CUDA driver every dispatch operation on a CUDA thread stops with the CUDA runtime's own
// text, on a fresh thread as on one that already failed, and leaves no workspace installed.
TEST(CudaRoutesRuntimeTest, DispatchStopsWithTheRuntimeTextWithoutADriver) {
  const std::string expected = cudaUnavailableText();
  if (expected.empty()) {
    GTEST_SKIP() << "a CUDA device is present; the failure texts of a machine without one do not apply";
  }
  resetCudaHammingMatcherRoutes();
  const std::vector<ImageMatchingData> images = relatedImages({6, 5}, 256, 11);
  const std::vector<ImageMatchingData> masked = relatedImages({6, 5}, 256, 11, 3);
  const std::vector<CudaGuidedHammingPrediction> predictions(6);
  const ClusterPair cluster = syntheticClusterPair(20, 4, 5);
  const std::vector<ImageMatchingData> cluster_images = {cluster.source, cluster.target};
  const std::string workspace_condition =
      "cuda_workspace->available() && cuda_workspace->supports(maximum_descriptor_bytes,maximum_query_rows,"
      "maximum_candidate_indices,maximum_candidate_ranges)";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string condition;
  };
  const std::vector<Case> cases = {
      {"unguided", [&] { matchUnguidedHamming(images[0], images[1], 0.8, false); }, "gpu_result.executed"},
      {"basic sets", [&] { matchUnguidedHammingBasicSets(images[0], images[1], 0.8); }, "gpu_result.executed"},
      {"guided", [&] { matchGuidedHamming(images[0], images[1], predictions, nullptr, 0.8, true, 30.0, nullptr); },
       "gpu_result.executed"},
      {"cluster", [&] { filterApproximateClustersCuda(cluster.source, cluster.target, cluster.matches, 0, 1, 0, 11, 0.5); },
       "gpu_result.executed"},
      {"cluster batch",
       [&] { filterApproximateClustersBatch(cluster_images, {{0, 1}}, {cluster.matches}, 4, 0, 1, 0, 11, 0.5); },
       "result.executed && result.kept_masks.size() == requests.size()"},
      {"cluster scores",
       [&] {
         BasicMatchSets sets;
         sets.reciprocal_matches = cluster.matches;
         scoreApproximateClustersBatchCuda(cluster_images, {{0, 1}}, {sets}, 4, 0, 1, 0, 11, 0.5);
       },
       "result.executed && result.kept_counts.size() == requests.size()"},
      {"dense batch", [&] { matchUnguidedHammingBasicBatch(images, {{0, 1}}, 0.8, false); }, workspace_condition},
      {"masked batch", [&] { matchUnguidedHammingBasicBucketBatch(masked, {{0, 1}}, 0.8); }, workspace_condition},
  };
  const auto run_cases = [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      base::rassert::RuntimeAssertError error("", 0, "", 0, "", "");
      capturedStdout([&] { error = assertError(c.call); });
      EXPECT_EQ(error.condition(), c.condition);
      EXPECT_THAT(error.message(), HasSubstr(expected));
      EXPECT_THAT(error.message(), Not(HasSubstr("not available")));
      EXPECT_EQ(gpu::currentCudaHammingBatchWorkspace(), nullptr);
    }
  };
  run_cases();
  run_cases();
  std::thread worker(run_cases);
  worker.join();
}

}  // namespace
}  // namespace halvestra::algorithms
