// The CUDA Hamming matcher's front end: on the emulated device against the brute-force references,
// its assertion messages and capacity texts, its scoped workspaces, and on this machine's CUDA runtime
// (no driver) the clean failure of every entry point.

#include "base/gpu/hamming_matcher_cuda.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/core/rassert.h"
#include "base/gpu/hamming_reference.h"
#include "base/gpu/testing/emulated_cuda_hamming_device.h"
#include "base/gpu/testing/hamming_test_codes.h"

namespace halvestra::base::gpu {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::capturedStdout;
using testing::CodeSet;
using testing::EmulatedCudaHammingDevice;
using testing::expectSameMatches;
using testing::randomCodes;

// The message of the assertion the action raises.
std::string assertionMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const rassert::RuntimeAssertError& error) {
    return error.message();
  }
  return "no assertion";
}

std::string assertionCondition(const std::function<void()>& action) {
  try {
    action();
  } catch (const rassert::RuntimeAssertError& error) {
    return error.condition();
  }
  return "no assertion";
}

void expectSameJob(const HammingJobResult& gpu, const ReferenceMatches& cpu) {
  EXPECT_EQ(gpu.matches, cpu.matches);
  EXPECT_EQ(gpu.ratio_matches, cpu.ratio_matches);
  EXPECT_EQ(gpu.nearest, cpu.nearest);
}

class CudaHammingMatcherTest : public ::testing::Test {
 protected:
  void TearDown() override {
    releaseHammingBatchWorkspace();
    EXPECT_EQ(device_.liveAllocations(), 0U) << "every temporary buffer is freed";
  }

  EmulatedCudaHammingDevice device_;
  ScopedCudaHammingDevice use_{device_};
};

// ---- Single pair ----

TEST_F(CudaHammingMatcherTest, PairEqualsBruteForce) {
  struct Case {
    std::uint64_t query_rows;
    std::uint64_t train_rows;
    std::int32_t bits;
    HammingMatcherConfig config;
  };
  const std::vector<Case> cases = {{60, 90, 128, {0.8, false, 30.0F, false}},
                                   {61, 40, 256, {0.8, true, 30.0F, false}},
                                   {33, 129, 512, {1.0, true, 30.0F, true}},
                                   {2, 2, 256, {0.7, false, 30.0F, true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.query_rows << "x" << c.train_rows << " bits " << c.bits);
    CodeSet query = randomCodes(c.query_rows, c.bits, 21);
    CodeSet train = randomCodes(c.train_rows, c.bits, 22);
    testing::plantTies(query, train, 23);
    const HammingMatchResult result = matchBinaryDescriptorsCuda(query.view(), train.view(), c.config);
    expectSameMatches(result, referenceMatchCpu(query.view(), train.view(), c.config));
    EXPECT_EQ(result.backend, "cuda_hamming_batch_" + std::to_string(c.bits));
    EXPECT_EQ(result.directional_candidate_count, 0U);
  }
}

TEST_F(CudaHammingMatcherTest, PairEdges) {
  const CodeSet query = randomCodes(8, 256, 1);
  const CodeSet one = randomCodes(1, 256, 2);
  const DescriptorView empty{nullptr, 0, 256, nullptr};
  HammingMatchResult result = matchBinaryDescriptorsCuda(query.view(), empty, {0.8, true, 30.0F, false});
  EXPECT_TRUE(result.executed);
  EXPECT_TRUE(result.matches.empty());
  EXPECT_EQ(device_.calls("getDeviceCount"), 0) << "an empty side never touches the device";
  result = matchBinaryDescriptorsCuda(query.view(), one.view(), {1.0, false, 30.0F, true});
  EXPECT_TRUE(result.executed);
  EXPECT_TRUE(result.matches.empty()) << "a single train row has no second distance";
  EXPECT_EQ(result.nearest.size(), 8U);
  device_.failCall("copyToDevice", device_.calls("copyToDevice") + 2, 11);
  result = matchBinaryDescriptorsCuda(query.view(), one.view(), {1.0, false, 30.0F, false});
  EXPECT_FALSE(result.executed);
  EXPECT_EQ(result.error, "cudaMemcpy(train) failed: emulated CUDA error 11");
}

TEST_F(CudaHammingMatcherTest, PairAssertions) {
  const CodeSet a = randomCodes(4, 256, 1);
  const CodeSet b = randomCodes(4, 128, 2);
  const DescriptorView odd{a.bytes.data(), 4, 384, nullptr};
  const DescriptorView null_rows{nullptr, 4, 256, nullptr};
  struct Case {
    DescriptorView query;
    DescriptorView train;
    double ratio;
    const char* message;
  };
  const std::vector<Case> cases = {
      {odd, a.view(), 0.8, "CUDA Hamming descriptor bit count is unsupported"},
      {a.view(), null_rows, 0.8, "CUDA Hamming descriptor bytes are null"},
      {a.view(), b.view(), 0.8, "CUDA Hamming query/train bit counts differ"},
      {a.view(), a.view(), 0.0, "CUDA Hamming ratio test is invalid"},
      {a.view(), a.view(), 1.5, "CUDA Hamming ratio test is invalid"},
      {a.view(), a.view(), std::numeric_limits<double>::quiet_NaN(), "CUDA Hamming ratio test is invalid"}};
  for (const Case& c : cases) {
    EXPECT_EQ(assertionMessage([&] { matchBinaryDescriptorsCuda(c.query, c.train, {c.ratio, false, 30.0F, false}); }),
              c.message);
  }
  EXPECT_EQ(assertionCondition([&] { matchBinaryDescriptorsCuda(a.view(), a.view(), {0.0, false, 30.0F, false}); }),
            "config.ratio_test > 0.0 && config.ratio_test <= 1.0 && std::isfinite(config.ratio_test)");
}

// ---- Batch ----

// Image sets of odd sizes (one empty), masks of a few bits, and pairs among them.
struct BatchImages {
  std::vector<CodeSet> codes;
  std::vector<DescriptorView> views;
  std::vector<MaskedHammingJob> jobs;

  BatchImages(std::int32_t bits, bool masks) {
    const std::uint64_t rows[] = {50, 37, 0, 64, 9};
    for (std::uint32_t s = 0; s < 5; ++s) {
      codes.push_back(randomCodes(rows[s], bits, 300 + s));
      if (masks) {
        testing::randomMasks(codes.back(), 3, 400 + s);
      }
    }
    testing::plantTies(codes[0], codes[1], 5);
    testing::plantTies(codes[3], codes[0], 6);
    for (const CodeSet& set : codes) {
      views.push_back(set.view());
      if (!masks) {
        views.back().candidate_membership_masks = nullptr;
      }
    }
    jobs = {{0, 1}, {0, 3}, {1, 3}, {2, 0}, {3, 2}, {4, 0}};
  }

  ReferenceMatches reference(std::size_t j, const HammingMatcherConfig& config, bool masked) const {
    const DescriptorView& q = views[jobs[j].query_set_index];
    const DescriptorView& t = views[jobs[j].train_set_index];
    if (!masked) {
      return referenceMatchCpu(q, t, config);
    }
    const std::vector<HammingTop2> forward = referenceMaskedTop2Cpu(q, t);
    if (!config.bidirectional) {
      return referenceMatchesFromTop2(forward, nullptr, config.ratio_test, false, config.collect_nearest);
    }
    const std::vector<HammingTop2> reverse = referenceMaskedTop2Cpu(t, q);
    return referenceMatchesFromTop2(forward, &reverse, config.ratio_test, false, config.collect_nearest);
  }
};

TEST_F(CudaHammingMatcherTest, BatchEqualsBruteForceOnEveryPath) {
  struct Case {
    const char* name;
    bool masked;
    HammingMatcherConfig config;
    const char* kernel;  // the last kernel the path launches
  };
  const std::vector<Case> cases = {
      {"dense forward", false, {0.8, false, 30.0F, false}, "batchTop2"},
      {"dense full reverse", false, {0.8, true, 30.0F, true}, "batchTop2"},
      {"masked compacted", true, {0.8, true, 30.0F, false}, "emitCompactedBasicMatches"},
      {"masked with nearest rows", true, {0.75, true, 30.0F, true}, "batchTop2"},
      {"masked forward", true, {1.0, false, 30.0F, false}, "batchTop2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BatchImages images(256, c.masked);
    device_.clearLaunches();
    HammingBatchResult result;
    const std::string line = capturedStdout([&] {
      result = matchBinaryDescriptorBatchCuda(images.views.data(), images.views.size(), images.jobs.data(),
                                              images.jobs.size(), c.config);
    });
    ASSERT_TRUE(result.executed) << result.error;
    EXPECT_THAT(line, StartsWith("[cuda-hamming-batch] preallocation original_descriptor_bytes=5120 "));
    EXPECT_THAT(line, HasSubstr(std::string(" masked_candidates=") + (c.masked ? "1" : "0")));
    EXPECT_THAT(line, HasSubstr(" compact_reverse=0 "));
    EXPECT_THAT(line, HasSubstr(" retained_workspace=0\n"));
    ASSERT_FALSE(device_.launches().empty());
    EXPECT_EQ(device_.launches().back().kernel, c.kernel);
    ASSERT_EQ(result.jobs.size(), images.jobs.size());
    for (std::size_t j = 0; j < images.jobs.size(); ++j) {
      SCOPED_TRACE(j);
      expectSameJob(result.jobs[j], images.reference(j, c.config, c.masked));
      EXPECT_EQ(result.jobs[j].candidate_count, images.views[images.jobs[j].query_set_index].descriptor_count *
                                                    images.views[images.jobs[j].train_set_index].descriptor_count);
    }
    EXPECT_EQ(device_.liveAllocations(), 0U) << "the temporary workspace is released";
  }
}

TEST_F(CudaHammingMatcherTest, RetainedPlanUnderAWorkspaceAllocatesNothing) {
  const BatchImages images(512, true);
  const HammingMatcherConfig config{0.8, true, 30.0F, false};
  {
    CudaHammingBatchWorkspace workspace(1 << 16, 1024, 4096, 64);
    ASSERT_TRUE(workspace.available()) << workspace.error();
    EXPECT_EQ(currentCudaHammingBatchWorkspace(), &workspace);
    EXPECT_TRUE(workspace.supports(1 << 16, 1024, 4096, 64));
    EXPECT_FALSE(workspace.supports(1 << 16, 1025, 4096, 64));
    capturedStdout([&] { ASSERT_TRUE(workspace.prepareDescriptorPlan(images.views.data(), images.views.size())); });
    EXPECT_TRUE(currentCudaHammingRetainedBatchState().descriptor_plan_prepared);
    EXPECT_EQ(assertionMessage([&] { workspace.prepareDescriptorPlan(images.views.data(), images.views.size()); }),
              "CUDA Hamming descriptor plan lifecycle is invalid");
    const CudaScratchAllocationStats before = cudaScratchAllocationSnapshot();
    for (int call = 0; call < 3; ++call) {
      HammingBatchResult result;
      const std::string line = capturedStdout([&] {
        result = matchBinaryDescriptorBatchCuda(images.views.data(), images.views.size(), images.jobs.data(),
                                                images.jobs.size(), config);
      });
      ASSERT_TRUE(result.executed) << result.error;
      EXPECT_THAT(line, HasSubstr(" candidate_index_capacity=4096 "));
      EXPECT_THAT(line, HasSubstr(" retained_workspace=1\n"));
      for (std::size_t j = 0; j < images.jobs.size(); ++j) {
        expectSameJob(result.jobs[j], images.reference(j, config, true));
      }
    }
    EXPECT_EQ(cudaScratchAllocationSnapshot().allocation_calls, before.allocation_calls);
    EXPECT_EQ(device_.launches()[0].kernel, "retainedMaskedBatchTop2");
    EXPECT_EQ(assertionMessage([] { CudaHammingBatchWorkspace nested(16, 1, 0, 0); }),
              "nested CUDA Hamming batch workspaces are forbidden");
  }
  EXPECT_EQ(currentCudaHammingBatchWorkspace(), nullptr);
  EXPECT_EQ(device_.liveAllocations(), 0U);
  // Without a workspace the call sizes, allocates and frees its own buffers again.
  const int allocations = device_.calls("allocate");
  HammingBatchResult result;
  capturedStdout([&] {
    result = matchBinaryDescriptorBatchCuda(images.views.data(), images.views.size(), images.jobs.data(),
                                            images.jobs.size(), config);
  });
  ASSERT_TRUE(result.executed) << result.error;
  EXPECT_GT(device_.calls("allocate"), allocations);
}

TEST_F(CudaHammingMatcherTest, RetainedWorkspaceOneRowShortDoesNoDeviceWork) {
  const BatchImages images(128, false);
  const std::uint64_t query_rows = 50 + 50 + 37 + 0 + 64 + 9;  // forward rows of the six jobs
  CudaHammingBatchWorkspace workspace(1 << 16, query_rows - 1, 0, 0);
  ASSERT_TRUE(workspace.available());
  const int copies = device_.calls("copyToDevice");
  HammingBatchResult result;
  const std::string line = capturedStdout([&] {
    result = matchBinaryDescriptorBatchCuda(images.views.data(), images.views.size(), images.jobs.data(),
                                            images.jobs.size(), {0.8, false, 30.0F, false});
  });
  EXPECT_FALSE(result.executed);
  EXPECT_EQ(result.error, "CUDA Hamming retained batch workspace capacity is insufficient");
  EXPECT_THAT(line, HasSubstr(" maximum_query_rows=" + std::to_string(query_rows) + " "));
  EXPECT_EQ(device_.calls("copyToDevice"), copies);
  EXPECT_TRUE(result.jobs.empty());
}

TEST_F(CudaHammingMatcherTest, BatchAssertions) {
  BatchImages masked(256, true);
  const HammingMatcherConfig config{0.8, true, 30.0F, false};
  const MaskedHammingJob outside[1] = {{0, 5}};
  EXPECT_EQ(assertionMessage([&] {
              matchBinaryDescriptorBatchCuda(masked.views.data(), masked.views.size(), outside, 1, config);
            }),
            "CUDA Hamming batch job descriptor set index out of bounds");
  EXPECT_EQ(assertionMessage([&] { matchBinaryDescriptorBatchCuda(masked.views.data(), 5, nullptr, 0, config); }),
            "CUDA Hamming batch request is empty");
  EXPECT_EQ(assertionMessage([&] {
              matchBinaryDescriptorBatchCuda(masked.views.data(), 5, masked.jobs.data(), 6, {0.0, true, 30.0F, false});
            }),
            "CUDA Hamming batch ratio test is invalid");
  std::vector<DescriptorView> partial = masked.views;
  partial[3].candidate_membership_masks = nullptr;
  EXPECT_EQ(assertionMessage([&] {
              matchBinaryDescriptorBatchCuda(partial.data(), partial.size(), masked.jobs.data(), 6, config);
            }),
            "CUDA masked Hamming requires masks on every set");
  CodeSet many = randomCodes(129, 256, 9);
  for (std::uint64_t r = 0; r < 129; ++r) {
    many.masks.push_back(r + 1);
  }
  const DescriptorView wide[1] = {many.view()};
  const MaskedHammingJob self[1] = {{0, 0}};
  EXPECT_EQ(assertionMessage([&] { matchBinaryDescriptorBatchCuda(wide, 1, self, 1, config); }),
            "CUDA masked Hamming signature count is invalid");
  const CodeSet other = randomCodes(3, 128, 1);
  const DescriptorView mixed[2] = {many.view(), other.view()};
  EXPECT_EQ(assertionMessage([&] { matchBinaryDescriptorBatchCuda(mixed, 2, self, 1, config); }),
            "CUDA Hamming batch descriptor bit counts differ");
}

// The compact reverse starts at 40e9 dense pairs. The device count of 0 stops the call right after the
// preallocation line, so no pair is compared.
TEST_F(CudaHammingMatcherTest, CompactReverseStartsAtFortyBillionDensePairs) {
  device_.setDeviceCount(0);
  const std::uint8_t never_read[16] = {};
  const DescriptorView sets[3] = {DescriptorView{never_read, 200000, 128, nullptr},
                                  DescriptorView{never_read, 199999, 128, nullptr},
                                  DescriptorView{never_read, 1, 128, nullptr}};
  const MaskedHammingJob at_threshold[1] = {{0, 0}};
  const MaskedHammingJob below[2] = {{0, 1}, {2, 1}};
  HammingBatchResult result;
  std::string line = capturedStdout(
      [&] { result = matchBinaryDescriptorBatchCuda(sets, 3, at_threshold, 1, {0.8, true, 30.0F, false}); });
  EXPECT_THAT(line, HasSubstr(" maximum_query_rows=200000 compact_reverse=1 "));
  EXPECT_THAT(line, HasSubstr(" total_dense_pairs=40000000000 "));
  EXPECT_FALSE(result.executed);
  EXPECT_EQ(result.error, "no CUDA device is available");
  line = capturedStdout([&] { result = matchBinaryDescriptorBatchCuda(sets, 3, below, 2, {0.8, true, 30.0F, false}); });
  EXPECT_THAT(line, HasSubstr(" total_dense_pairs=39999999999 "));
  EXPECT_THAT(line, HasSubstr(" maximum_query_rows=599999 compact_reverse=0 "));
}

// ---- Guided ----

struct GuidedPair {
  CodeSet query;
  CodeSet train;
  std::vector<CudaKeypoint> query_keypoints;
  std::vector<CudaKeypoint> train_keypoints;
  std::vector<CudaGuidedHammingPrediction> forward;
  std::vector<CudaGuidedHammingPrediction> reverse;

  // Both images see the same scene shifted by (12, -7); predictions come from that shift.
  GuidedPair(std::uint64_t rows, std::int32_t bits)
      : query(randomCodes(rows, bits, 61)), train(randomCodes(rows + 13, bits, 62)) {
    for (std::uint64_t t = 0; t < train.rows(); ++t) {
      train_keypoints.push_back(CudaKeypoint{static_cast<float>((t * 37) % 300), static_cast<float>((t * 53) % 200),
                                             1.0F + static_cast<float>(t % 4), static_cast<float>((t * 29) % 360) - 180.0F});
    }
    for (std::uint64_t q = 0; q < rows; ++q) {
      const CudaKeypoint& k = train_keypoints[(q * 5) % train.rows()];
      query_keypoints.push_back(CudaKeypoint{k.x - 12.0F, k.y + 7.0F, k.scale, k.orientation});
      // The query row is its counterpart's code with a few bits flipped.
      testing::copyWithFlips(train, (q * 5) % train.rows(), query, q, static_cast<unsigned>(q % 4),
                             static_cast<std::uint32_t>(q));
      forward.push_back(CudaGuidedHammingPrediction{k.x, k.y, q % 11 == 0 ? 0.0F : 25.0F, k.orientation, 0.5F, 6.0F});
    }
    for (const CudaKeypoint& k : train_keypoints) {
      reverse.push_back(CudaGuidedHammingPrediction{k.x - 12.0F, k.y + 7.0F, 25.0F, k.orientation, 0.5F, 6.0F});
    }
  }
  PredictionView forwardView() const { return {forward.data(), forward.size()}; }
  PredictionView reverseView() const { return {reverse.data(), reverse.size()}; }
  KeypointView trainView() const { return {train_keypoints.data(), train_keypoints.size()}; }
  KeypointView queryView() const { return {query_keypoints.data(), query_keypoints.size()}; }
};

TEST_F(CudaHammingMatcherTest, GuidedEqualsBruteForce) {
  for (const bool bidirectional : {false, true}) {
    SCOPED_TRACE(bidirectional ? "both directions" : "forward");
    const GuidedPair pair(90, 256);
    const HammingMatcherConfig config{0.9, bidirectional, 40.0F, false};
    const PredictionView reverse = pair.reverseView();
    const KeypointView query_keypoints = pair.queryView();
    const HammingMatchResult result = matchBinaryDescriptorsGuidedTilesCuda(
        pair.query.view(), pair.train.view(), pair.forwardView(), pair.trainView(), &reverse, &query_keypoints, config);
    const ReferenceMatches cpu =
        referenceGuidedMatchCpu(pair.query.view(), pair.train.view(), pair.forward.data(), pair.train_keypoints.data(),
                                pair.reverse.data(), pair.query_keypoints.data(), config);
    expectSameMatches(result, cpu);
    EXPECT_FALSE(result.matches.empty());
    EXPECT_EQ(result.directional_candidate_count, cpu.candidates);
    EXPECT_EQ(result.backend, "cuda_hamming_guided_match_256");
  }
}

TEST_F(CudaHammingMatcherTest, GuidedAssertionsAndEdges) {
  const GuidedPair pair(20, 128);
  const PredictionView reverse = pair.reverseView();
  const KeypointView query_keypoints = pair.queryView();
  const auto call = [&](const HammingMatcherConfig& config, const PredictionView& forward,
                        const PredictionView* reverse_view) {
    return matchBinaryDescriptorsGuidedTilesCuda(pair.query.view(), pair.train.view(), forward, pair.trainView(),
                                                 reverse_view, &query_keypoints, config);
  };
  EXPECT_EQ(assertionMessage([&] { call({0.8, false, -1.0F, false}, pair.forwardView(), nullptr); }),
            "CUDA guided tile angle tolerance is invalid");
  EXPECT_EQ(assertionMessage([&] {
              call({0.8, false, std::numeric_limits<float>::infinity(), false}, pair.forwardView(), nullptr);
            }),
            "CUDA guided tile angle tolerance is invalid");
  EXPECT_EQ(assertionMessage([&] { call({0.8, false, 30.0F, false}, {pair.forward.data(), 19}, nullptr); }),
            "CUDA guided prediction query count mismatch");
  EXPECT_EQ(assertionMessage([&] { call({0.8, true, 30.0F, false}, pair.forwardView(), nullptr); }),
            "CUDA guided tile reverse inputs are required");
  const DescriptorView empty{nullptr, 0, 128, nullptr};
  EXPECT_EQ(assertionMessage([&] {
              matchBinaryDescriptorsGuidedTilesCuda(empty, empty, {nullptr, 0}, {nullptr, 0}, nullptr, nullptr,
                                                    {0.8, true, 30.0F, false});
            }),
            "CUDA guided tile reverse inputs are required");
  // A zero tolerance is valid; an empty train view returns at once.
  EXPECT_TRUE(call({0.8, false, 0.0F, false}, pair.forwardView(), nullptr).executed);
  const int launches = device_.calls("collectGuidedActiveTiles");
  const HammingMatchResult result = matchBinaryDescriptorsGuidedTilesCuda(
      pair.query.view(), empty, pair.forwardView(), {nullptr, 0}, nullptr, nullptr, {0.8, false, 30.0F, false});
  EXPECT_TRUE(result.executed);
  EXPECT_EQ(result.directional_candidate_count, 0U);
  EXPECT_EQ(device_.calls("collectGuidedActiveTiles"), launches);
  static_cast<void>(reverse);
}

// ---- Grid-cluster filter ----

TEST_F(CudaHammingMatcherTest, ClusterFrontEnds) {
  const ApproximateGridClusterConfig config{100, 80, 100, 80, 10, 10, 0, 5, 1};
  ApproximateGridClusterMaskResult single = approximateGridClusterMasksBidirectionalCuda(nullptr, nullptr, 0, config);
  EXPECT_TRUE(single.executed);
  EXPECT_TRUE(single.forward_mask.empty());
  EXPECT_EQ(single.backend, "cuda_approx_grid_cluster_k5");
  EXPECT_EQ(device_.calls("getDeviceCount"), 0);
  struct Case {
    ApproximateGridClusterConfig config;
    const char* message;
  };
  const std::vector<Case> cases = {{{100, 0, 100, 80, 10, 10, 0, 5, 1}, "CUDA cluster image dimensions are invalid"},
                                   {{100, 80, 100, 80, 0, 10, 0, 5, 1}, "CUDA cluster cell sizes are invalid"},
                                   {{100, 80, 100, 80, 10, 10, -1, 5, 1}, "CUDA cluster cell radius is negative"},
                                   {{100, 80, 100, 80, 10, 10, 0, 4, 1},
                                    "CUDA cluster wrapper currently mirrors the legacy K5 filter only"},
                                   {{100, 80, 100, 80, 10, 10, 0, 6, 1},
                                    "CUDA cluster wrapper currently mirrors the legacy K5 filter only"},
                                   {{100, 80, 100, 80, 10, 10, 0, 5, 0}, "CUDA cluster min support is invalid"},
                                   {{100, 80, 100, 80, 10, 10, 0, 5, 6}, "CUDA cluster min support is invalid"}};
  const std::vector<float> points = {5, 5, 50, 40, 51, 41};
  for (const Case& c : cases) {
    EXPECT_EQ(assertionMessage([&] {
                approximateGridClusterMasksBidirectionalCuda(points.data(), points.data(), 3, c.config);
              }),
              c.message);
  }
  EXPECT_EQ(assertionMessage([&] { approximateGridClusterMasksBidirectionalCuda(nullptr, points.data(), 3, config); }),
            "CUDA cluster source points are null");
  EXPECT_EQ(assertionMessage([] { approximateGridClusterMasksBidirectionalBatchCuda(nullptr, 1); }),
            "CUDA cluster mask batch is empty");
  EXPECT_EQ(assertionMessage([] { approximateGridClusterCountsBidirectionalBatchCuda(nullptr, 0); }),
            "CUDA cluster batch is empty");

  // min_support 1: an isolated match is its own nearest neighbour and survives; with 2 it does not.
  single = approximateGridClusterMasksBidirectionalCuda(points.data(), points.data(), 3, config);
  ASSERT_TRUE(single.executed) << single.error;
  EXPECT_EQ(single.forward_mask, (std::vector<std::uint32_t>{1, 1, 1}));
  ApproximateGridClusterConfig two = config;
  two.min_support = 2;
  single = approximateGridClusterMasksBidirectionalCuda(points.data(), points.data(), 3, two);
  EXPECT_EQ(single.forward_mask, (std::vector<std::uint32_t>{0, 1, 1}));
  const ApproximateGridClusterJob jobs[2] = {{points.data(), points.data(), 3, two},
                                             {points.data(), points.data(), 1, config}};
  const ApproximateGridClusterMaskBatchResult masks = approximateGridClusterMasksBidirectionalBatchCuda(jobs, 2);
  const ApproximateGridClusterCountBatchResult counts = approximateGridClusterCountsBidirectionalBatchCuda(jobs, 2);
  ASSERT_TRUE(masks.executed && counts.executed) << masks.error << counts.error;
  EXPECT_EQ(masks.kept_masks[0], (std::vector<std::uint32_t>{0, 1, 1}));
  EXPECT_EQ(counts.kept_counts, (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(counts.backend, "cuda_approx_grid_cluster_k5_batch");
}

TEST_F(CudaHammingMatcherTest, ScopedWorkspacesReportNestingWithoutThrowing) {
  {
    const CudaClusterWorkspace cluster(100, 100, 2);
    ASSERT_TRUE(cluster.available()) << cluster.error();
    const CudaClusterWorkspace nested(100, 100, 2);
    EXPECT_FALSE(nested.available());
    EXPECT_EQ(nested.error(), "Nested CUDA cluster workspaces are forbidden");
    const CudaGuidedWorkspace guided(64, 256);
    ASSERT_TRUE(guided.available()) << guided.error();
    const CudaGuidedWorkspace nested_guided(64, 256);
    EXPECT_EQ(nested_guided.error(), "Nested CUDA guided workspaces are forbidden");
    const CudaDensePairWorkspace dense(64, 256);
    ASSERT_TRUE(dense.available()) << dense.error();
    const CudaDensePairWorkspace nested_dense(64, 256);
    EXPECT_EQ(nested_dense.error(), "Nested CUDA dense pair workspaces are forbidden");
    const CodeSet a = randomCodes(64, 256, 1);
    const int allocations = device_.calls("allocate");
    EXPECT_TRUE(matchBinaryDescriptorsCuda(a.view(), a.view(), {0.8, true, 30.0F, false}).executed);
    EXPECT_EQ(device_.calls("allocate"), allocations) << "pairs run in the dense pair workspace";
  }
  EXPECT_EQ(device_.liveAllocations(), 0U);
}

// ---- This machine's CUDA runtime ----

// Without a CUDA driver every entry point comes back with executed false and the runtime's own text.
TEST(CudaHammingMatcherRuntimeTest, EveryEntryPointFailsCleanlyWithoutADriver) {
  int count = 0;
  if (cudaRuntimeHammingDevice().getDeviceCount(&count) == 0 && count > 0) {
    GTEST_SKIP() << "a CUDA device is present; the failure texts of a machine without one do not apply";
  }
  const auto expectCudaText = [](bool executed, const std::string& error) {
    EXPECT_FALSE(executed);
    EXPECT_THAT(error, ::testing::AnyOf(StartsWith("cudaGetDeviceCount failed: "), StartsWith("cudaMalloc("),
                                        ::testing::Eq("no CUDA device is available")));
  };
  const CodeSet a = randomCodes(40, 256, 1);
  const HammingMatchResult pair = matchBinaryDescriptorsCuda(a.view(), a.view(), {0.8, true, 30.0F, false});
  expectCudaText(pair.executed, pair.error);
  const MaskedHammingJob jobs[1] = {{0, 0}};
  const DescriptorView sets[1] = {DescriptorView{a.bytes.data(), 40, 256, nullptr}};
  HammingBatchResult batch;
  capturedStdout([&] { batch = matchBinaryDescriptorBatchCuda(sets, 1, jobs, 1, {0.8, true, 30.0F, false}); });
  expectCudaText(batch.executed, batch.error);
  const GuidedPair guided(20, 256);
  const HammingMatchResult guided_result = matchBinaryDescriptorsGuidedTilesCuda(
      guided.query.view(), guided.train.view(), guided.forwardView(), guided.trainView(), nullptr, nullptr,
      {0.8, false, 30.0F, false});
  expectCudaText(guided_result.executed, guided_result.error);
  const std::vector<float> points = {5, 5, 50, 40};
  const ApproximateGridClusterConfig config{100, 80, 100, 80, 10, 10, 0, 5, 1};
  const ApproximateGridClusterMaskResult cluster =
      approximateGridClusterMasksBidirectionalCuda(points.data(), points.data(), 2, config);
  expectCudaText(cluster.executed, cluster.error);
  const ApproximateGridClusterJob cluster_jobs[1] = {{points.data(), points.data(), 2, config}};
  const ApproximateGridClusterMaskBatchResult masks = approximateGridClusterMasksBidirectionalBatchCuda(cluster_jobs, 1);
  expectCudaText(masks.executed, masks.error);
  const ApproximateGridClusterCountBatchResult counts =
      approximateGridClusterCountsBidirectionalBatchCuda(cluster_jobs, 1);
  expectCudaText(counts.executed, counts.error);
  {
    CudaHammingBatchWorkspace workspace(1024, 64, 0, 0);
    expectCudaText(workspace.available(), workspace.error());
    EXPECT_EQ(currentCudaHammingBatchWorkspace(), nullptr);
  }
  const CudaClusterWorkspace cluster_workspace(10, 10, 1);
  expectCudaText(cluster_workspace.available(), cluster_workspace.error());
  const CudaGuidedWorkspace guided_workspace(10, 256);
  expectCudaText(guided_workspace.available(), guided_workspace.error());
  const CudaDensePairWorkspace dense_workspace(10, 256);
  expectCudaText(dense_workspace.available(), dense_workspace.error());
}

}  // namespace
}  // namespace halvestra::base::gpu
