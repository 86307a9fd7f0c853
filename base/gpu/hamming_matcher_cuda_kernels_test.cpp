// The host side of the CUDA Hamming matcher kernels on the emulated device: the scratch buffers, the
// top-2 of the dense pair, batch, retained masked and guided passes against brute force, the compacted
// pass against a host decode, the K5 filter against its CPU reference, and the capacity texts.

#include "base/gpu/hamming_matcher_cuda_kernels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/gpu/cluster_grid.h"
#include "base/gpu/hamming_reference.h"
#include "base/gpu/testing/emulated_cuda_hamming_device.h"
#include "base/gpu/testing/hamming_test_codes.h"

namespace halvestra::base::gpu {

void PrintTo(const CudaTop2Match& row, std::ostream* out) {
  *out << "{" << row.best_index << ", " << row.best_distance << ", " << row.second_distance << "}";
}

namespace {

namespace ch = cuda_hamming;
using ::testing::HasSubstr;
using testing::CodeSet;
using testing::EmulatedCudaHammingDevice;
using testing::randomCodes;

// Brute-force top-2 rows in the CUDA form.
std::vector<CudaTop2Match> asCudaRows(const std::vector<HammingTop2>& rows) {
  std::vector<CudaTop2Match> out;
  for (const HammingTop2& row : rows) {
    CudaTop2Match cuda;
    if (row.nearest_row != kNoHammingCandidate) {
      cuda.best_index = static_cast<std::int32_t>(row.nearest_row);
      cuda.best_distance = static_cast<std::int32_t>(row.nearest_distance);
    }
    if (row.second_row != kNoHammingCandidate) {
      cuda.second_distance = static_cast<std::int32_t>(row.second_distance);
    }
    out.push_back(cuda);
  }
  return out;
}

std::uint64_t candidatesOf(const std::vector<HammingTop2>& rows) {
  std::uint64_t total = 0;
  for (const HammingTop2& row : rows) {
    total += row.candidates;
  }
  return total;
}

class CudaHammingKernelsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    releaseRetainedDensePairWorkspace();
    releaseRetainedGuidedWorkspace();
    releaseRetainedClusterWorkspace();
    releaseHammingBatchWorkspace();
    EXPECT_EQ(device_.liveAllocations(), 0U);
  }

  EmulatedCudaHammingDevice device_;
  ScopedCudaHammingDevice use_{device_};
};

// ---- Scratch buffers and status ----

TEST_F(CudaHammingKernelsTest, ReserveGrowsOnlyAndCountsPerThread) {
  const CudaScratchAllocationStats before = readCudaScratchAllocationStats();
  CudaDeviceBuffer buffer;
  std::string error;
  EXPECT_TRUE(reserve(buffer, 0, "cudaMalloc(zero)", &error));
  EXPECT_EQ(device_.calls("allocate"), 0) << "a 0-byte reserve on an empty slot calls nothing";
  ASSERT_TRUE(reserve(buffer, 100, "cudaMalloc(slot)", &error));
  EXPECT_TRUE(reserve(buffer, 60, "cudaMalloc(slot)", &error));
  EXPECT_EQ(buffer.capacity_bytes, 100U) << "buffers never shrink";
  EXPECT_EQ(device_.calls("allocate"), 1);
  ASSERT_TRUE(reserve(buffer, 300, "cudaMalloc(slot)", &error));
  EXPECT_EQ(device_.liveAllocations(), 1U) << "the old block is freed before the new one";
  CudaScratchAllocationStats after = readCudaScratchAllocationStats();
  EXPECT_EQ(after.live_bytes - before.live_bytes, 300U);
  EXPECT_EQ(after.allocation_calls - before.allocation_calls, 2U);
  EXPECT_EQ(buffer.allocation_calls, 2U);
  EXPECT_GE(after.peak_live_bytes, before.live_bytes + 300U);
  release(buffer);
  after = readCudaScratchAllocationStats();
  EXPECT_EQ(after.live_bytes, before.live_bytes);
  EXPECT_GE(after.peak_live_bytes, before.live_bytes + 300U) << "the peak stays";

  device_.failCall("allocate", 3, 2);
  EXPECT_FALSE(reserve(buffer, 10, "cudaMalloc(dense_query)", &error));
  EXPECT_EQ(error, "cudaMalloc(dense_query) failed: emulated CUDA error 2");
  EXPECT_EQ(buffer.device_pointer, nullptr);
  EXPECT_EQ(buffer.capacity_bytes, 0U);
}

TEST_F(CudaHammingKernelsTest, DeviceAvailability) {
  std::string error;
  EXPECT_TRUE(ensureCudaDeviceAvailable(&error));
  device_.setDeviceCount(0);
  EXPECT_FALSE(ensureCudaDeviceAvailable(&error));
  EXPECT_EQ(error, "no CUDA device is available");
  device_.failCall("getDeviceCount", 3, 35);
  EXPECT_FALSE(ensureCudaDeviceAvailable(&error));
  EXPECT_EQ(error, "cudaGetDeviceCount failed: emulated CUDA error 35");
}

// ---- Dense pair ----

struct DenseCase {
  std::uint64_t query_rows;
  std::uint64_t train_rows;
  std::int32_t bits;
};

TEST_F(CudaHammingKernelsTest, DensePairTop2EqualsBruteForceBothWays) {
  const std::vector<DenseCase> cases = {{1, 1, 128}, {2, 1, 256}, {1, 2, 512}, {37, 129, 128},
                                        {130, 300, 256}, {64, 257, 512}};
  for (const DenseCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.query_rows << "x" << c.train_rows << " bits " << c.bits);
    CodeSet query = randomCodes(c.query_rows, c.bits, 11);
    CodeSet train = randomCodes(c.train_rows, c.bits, 12);
    testing::plantTies(query, train, 13);
    std::vector<CudaTop2Match> forward;
    std::vector<CudaTop2Match> reverse;
    std::string error;
    ASSERT_TRUE(runDensePairTop2(query.bytes.data(), c.query_rows, train.bytes.data(), c.train_rows, c.bits, &forward,
                                 &reverse, &error))
        << error;
    EXPECT_EQ(forward, asCudaRows(referenceTop2Cpu(query.view(), train.view())));
    EXPECT_EQ(reverse, asCudaRows(referenceTop2Cpu(train.view(), query.view())));
  }
}

TEST_F(CudaHammingKernelsTest, DensePairEdges) {
  CodeSet query = randomCodes(5, 256, 1);
  CodeSet train = randomCodes(1, 256, 2);
  std::vector<CudaTop2Match> forward;
  std::string error;
  ASSERT_TRUE(runDensePairTop2(query.bytes.data(), 5, train.bytes.data(), 1, 256, &forward, nullptr, &error));
  for (const CudaTop2Match& row : forward) {
    EXPECT_EQ(row.best_index, 0);
    EXPECT_EQ(row.second_distance, kCudaNoDistance) << "one train row has no second";
  }
  // Identical train rows: the lower row is best, the other second at the same distance.
  CodeSet twins = randomCodes(2, 256, 3);
  testing::copyWithFlips(twins, 0, twins, 1, 0, 0);
  ASSERT_TRUE(runDensePairTop2(query.bytes.data(), 5, twins.bytes.data(), 2, 256, &forward, nullptr, &error));
  for (const CudaTop2Match& row : forward) {
    EXPECT_EQ(row.best_index, 0);
    EXPECT_EQ(row.second_distance, row.best_distance);
  }
  const int launches = device_.calls("computeTop2");
  ASSERT_TRUE(runDensePairTop2(nullptr, 0, train.bytes.data(), 1, 256, &forward, nullptr, &error));
  EXPECT_TRUE(forward.empty());
  EXPECT_EQ(device_.calls("computeTop2"), launches) << "an empty side launches nothing";
  EXPECT_FALSE(runDensePairTop2(query.bytes.data(), 5, train.bytes.data(), 1, 384, &forward, nullptr, &error));
  EXPECT_EQ(error, "CUDA Hamming descriptor bit count is unsupported");
  EXPECT_FALSE(runDensePairTop2(query.bytes.data(), 5, train.bytes.data(), 1, 256, nullptr, nullptr, &error));
  EXPECT_EQ(error, "forward output pointer is null");
  device_.failCall("computeTop2", launches + 1, 98);
  EXPECT_FALSE(runDensePairTop2(query.bytes.data(), 5, train.bytes.data(), 1, 256, &forward, nullptr, &error));
  EXPECT_EQ(error, "computeTop2Kernel launch failed: emulated CUDA error 98");
}

TEST_F(CudaHammingKernelsTest, RetainedDensePairWorkspaceBoundsEveryCall) {
  std::string error;
  ASSERT_TRUE(createRetainedDensePairWorkspace(1000, 256, &error)) << error;
  EXPECT_FALSE(createRetainedDensePairWorkspace(10, 256, &error));
  EXPECT_EQ(error, "Nested CUDA dense pair workspaces are forbidden");
  const int allocations = device_.calls("allocate");
  CodeSet query = randomCodes(1001, 256, 4);
  CodeSet train = randomCodes(20, 256, 5);
  std::vector<CudaTop2Match> forward;
  ASSERT_TRUE(runDensePairTop2(query.bytes.data(), 1000, train.bytes.data(), 20, 256, &forward, nullptr, &error));
  EXPECT_EQ(device_.calls("allocate"), allocations) << "a retained workspace never reallocates";
  EXPECT_FALSE(runDensePairTop2(query.bytes.data(), 1001, train.bytes.data(), 20, 256, &forward, nullptr, &error));
  EXPECT_EQ(error, "CUDA dense pair preallocation bound exceeded: query_bytes=32032 train_bytes=640 output_bytes=32032");
  releaseRetainedDensePairWorkspace();
  EXPECT_FALSE(createRetainedDensePairWorkspace(0, 256, &error));
  EXPECT_EQ(error, "Invalid CUDA dense pair maximum dimensions");
  EXPECT_FALSE(createRetainedDensePairWorkspace(10, 64, &error));
  EXPECT_EQ(error, "Invalid CUDA dense pair maximum dimensions");
}

// ---- Descriptor plan ----

TEST_F(CudaHammingKernelsTest, DescriptorPlanLayoutAndLimits) {
  CodeSet a = randomCodes(3, 128, 1);
  CodeSet b = randomCodes(2, 128, 2);
  a.masks = {0b01, 0b10, 0b11};
  b.masks = {0b10, 0b01};
  const CodeSet empty = randomCodes(0, 128, 3);
  DescriptorView sets[3] = {a.view(), DescriptorView{nullptr, 0, 128, a.masks.data()}, b.view()};
  HammingDescriptorPlan plan;
  std::string error;
  ASSERT_TRUE(buildHammingDescriptorPlan(sets, 3, 128, &plan, &error)) << error;
  EXPECT_EQ(plan.set_byte_offsets, (std::vector<std::uint32_t>{0, 48, 48})) << "an empty set starts where the next does";
  EXPECT_EQ(plan.membership_signatures, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(plan.row_signature_indices, (std::vector<std::uint8_t>{0, 1, 2, 1, 0}));
  // Set 0, signature 1: rows 0 and 2; signature 3: every row.
  EXPECT_EQ(plan.candidate_ranges[0].count, 2U);
  EXPECT_EQ(plan.candidate_ranges[2].count, 3U);
  EXPECT_TRUE(descriptorPlanMatches(plan, sets, 3, 128));
  a.bytes[0] ^= 0xFFU;
  EXPECT_TRUE(descriptorPlanMatches(plan, sets, 3, 128)) << "only identity is compared";
  DescriptorView moved[3] = {sets[0], sets[1], sets[2]};
  CodeSet copy = b;
  moved[2].packed_bytes = copy.bytes.data();
  EXPECT_FALSE(descriptorPlanMatches(plan, moved, 3, 128));

  DescriptorView unmasked[1] = {randomCodes(0, 128, 1).view()};
  unmasked[0].candidate_membership_masks = nullptr;
  ASSERT_TRUE(buildHammingDescriptorPlan(unmasked, 1, 128, &plan, &error));
  EXPECT_TRUE(plan.membership_signatures.empty());
  EXPECT_TRUE(plan.row_signature_indices.empty());

  CodeSet many = randomCodes(129, 128, 4);
  for (std::uint64_t r = 0; r < 129; ++r) {
    many.masks.push_back(r + 1);
  }
  DescriptorView all129[1] = {many.view()};
  EXPECT_FALSE(buildHammingDescriptorPlan(all129, 1, 128, &plan, &error));
  EXPECT_EQ(error, "CUDA masked Hamming signature plan is invalid");
  many.masks[128] = 128;
  DescriptorView all128[1] = {many.view()};
  EXPECT_TRUE(buildHammingDescriptorPlan(all128, 1, 128, &plan, &error)) << error;

  DescriptorView partial[2] = {a.view(), b.view()};
  partial[1].candidate_membership_masks = nullptr;
  EXPECT_FALSE(buildHammingDescriptorPlan(partial, 2, 128, &plan, &error));
  EXPECT_EQ(error, "CUDA retained masked plan requires every mask set");
  DescriptorView mixed[2] = {a.view(), randomCodes(1, 256, 5).view()};
  EXPECT_FALSE(buildHammingDescriptorPlan(mixed, 2, 128, &plan, &error));
  EXPECT_EQ(error, "CUDA Hamming descriptor plan set is invalid");
  // 2^28 rows of 16 bytes: 2^32 bytes, refused before a byte is read.
  const std::uint8_t never_read = 0;
  DescriptorView huge[1] = {DescriptorView{&never_read, std::uint64_t{1} << 28, 128, nullptr}};
  EXPECT_FALSE(buildHammingDescriptorPlan(huge, 1, 128, &plan, &error));
  EXPECT_EQ(error, "CUDA Hamming descriptor plan offsets exceed uint32");
  static_cast<void>(empty);
}

// ---- Batch ----

// Sets of odd sizes with planted ties; jobs over them, including empty sides.
struct BatchFixture {
  std::vector<CodeSet> codes;
  std::vector<DescriptorView> views;
  std::vector<MaskedHammingJob> jobs;

  BatchFixture(std::int32_t bits, bool masks) {
    const std::uint64_t rows[] = {45, 0, 70, 33, 1};
    for (std::uint32_t s = 0; s < 5; ++s) {
      codes.push_back(randomCodes(rows[s], bits, 100 + s));
    }
    testing::plantTies(codes[0], codes[2], 7);
    testing::plantTies(codes[3], codes[0], 8);
    if (masks) {
      for (std::uint32_t s = 0; s < 5; ++s) {
        testing::randomMasks(codes[s], 3, 200 + s);
      }
    }
    for (const CodeSet& set : codes) {
      views.push_back(set.view());
      if (!masks) {
        views.back().candidate_membership_masks = nullptr;
      }
    }
    jobs = {{0, 2}, {2, 0}, {3, 0}, {1, 2}, {2, 1}, {4, 3}, {0, 0}};
  }
};

TEST_F(CudaHammingKernelsTest, BatchTop2EqualsBruteForce) {
  for (const std::int32_t bits : {128, 256, 512}) {
    for (const bool masked : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "bits " << bits << (masked ? " masked" : " dense"));
      BatchFixture f(bits, masked);
      std::string error;
      ASSERT_TRUE(preallocateHammingBatchWorkspace(1 << 16, 1024, 4096, 64, &error)) << error;
      std::vector<std::vector<CudaTop2Match>> forward;
      std::vector<std::vector<CudaTop2Match>> reverse;
      ASSERT_TRUE(runDenseHammingBatch(f.views.data(), f.views.size(), f.jobs.data(), f.jobs.size(), bits, true,
                                       &forward, &reverse, &error))
          << error;
      ASSERT_EQ(forward.size(), f.jobs.size());
      for (std::size_t j = 0; j < f.jobs.size(); ++j) {
        const DescriptorView& q = f.views[f.jobs[j].query_set_index];
        const DescriptorView& t = f.views[f.jobs[j].train_set_index];
        const auto brute = [&](const DescriptorView& a, const DescriptorView& b) {
          return asCudaRows(masked ? referenceMaskedTop2Cpu(a, b) : referenceTop2Cpu(a, b));
        };
        EXPECT_EQ(forward[j], brute(q, t)) << "job " << j;
        EXPECT_EQ(reverse[j], brute(t, q)) << "job " << j;
      }
      releaseHammingBatchWorkspace();
    }
  }
}

TEST_F(CudaHammingKernelsTest, RetainedMaskedPlanGeneratesQueriesOnTheDevice) {
  BatchFixture f(256, true);
  std::string error;
  ASSERT_TRUE(preallocateHammingBatchWorkspace(1 << 16, 1024, 4096, 64, &error)) << error;
  const std::string line = testing::capturedStdout(
      [&] { ASSERT_TRUE(prepareRetainedDescriptorPlan(f.views.data(), f.views.size(), &error)) << error; });
  EXPECT_THAT(line, HasSubstr("[cuda-hamming-retained-plan] descriptor_sets=5 descriptor_bytes=4768 signatures="));
  EXPECT_FALSE(prepareRetainedDescriptorPlan(f.views.data(), f.views.size(), &error));
  EXPECT_EQ(error, "CUDA retained descriptor plan capacity/lifecycle is invalid");
  const int uploads = device_.calls("copyToDevice");
  std::vector<std::vector<CudaTop2Match>> forward;
  std::vector<std::vector<CudaTop2Match>> reverse;
  ASSERT_TRUE(runDenseHammingBatch(f.views.data(), f.views.size(), f.jobs.data(), f.jobs.size(), 256, true, &forward,
                                   &reverse, &error))
      << error;
  EXPECT_EQ(device_.calls("copyToDevice") - uploads, 1) << "only the job records go up";
  EXPECT_EQ(device_.launches().back().kernel, "retainedMaskedBatchTop2");
  for (std::size_t j = 0; j < f.jobs.size(); ++j) {
    const DescriptorView& q = f.views[f.jobs[j].query_set_index];
    const DescriptorView& t = f.views[f.jobs[j].train_set_index];
    EXPECT_EQ(forward[j], asCudaRows(referenceMaskedTop2Cpu(q, t))) << "job " << j;
    EXPECT_EQ(reverse[j], asCudaRows(referenceMaskedTop2Cpu(t, q))) << "job " << j;
  }
  // Job 4 has an empty train set: every query row is empty.
  for (const CudaTop2Match& row : forward[4]) {
    EXPECT_EQ(row, CudaTop2Match{});
  }
  EXPECT_TRUE(forward[3].empty()) << "an empty query set gives no rows";
  CodeSet moved = f.codes[0];
  f.views[0].packed_bytes = moved.bytes.data();
  EXPECT_FALSE(runDenseHammingBatch(f.views.data(), f.views.size(), f.jobs.data(), f.jobs.size(), 256, true, &forward,
                                    &reverse, &error));
  EXPECT_EQ(error, "CUDA retained Hamming descriptor plan identity changed");
}

TEST_F(CudaHammingKernelsTest, BatchCapacityAndArgumentTexts) {
  BatchFixture f(128, false);
  std::vector<std::vector<CudaTop2Match>> forward;
  std::vector<std::vector<CudaTop2Match>> reverse;
  std::string error;
  ASSERT_TRUE(preallocateHammingBatchWorkspace(1 << 16, 10, 0, 0, &error)) << error;
  EXPECT_FALSE(runDenseHammingBatch(f.views.data(), f.views.size(), f.jobs.data(), f.jobs.size(), 128, false, &forward,
                                    nullptr, &error));
  EXPECT_EQ(error, "CUDA Hamming batch workspace was not conservatively preallocated");
  EXPECT_FALSE(runDenseHammingBatch(f.views.data(), f.views.size(), f.jobs.data(), f.jobs.size(), 128, true, &forward,
                                    nullptr, &error));
  EXPECT_EQ(error, "batch reverse output pointer is null");
  EXPECT_FALSE(runDenseHammingBatch(f.views.data(), f.views.size(), f.jobs.data(), f.jobs.size(), 384, false, &forward,
                                    nullptr, &error));
  EXPECT_EQ(error, "CUDA Hamming batch descriptor bit count is unsupported");
  const MaskedHammingJob outside[1] = {{0, 5}};
  EXPECT_FALSE(runDenseHammingBatch(f.views.data(), f.views.size(), outside, 1, 128, false, &forward, nullptr, &error));
  EXPECT_EQ(error, "CUDA Hamming batch job descriptor index is invalid");
  EXPECT_FALSE(preallocateHammingBatchWorkspace(0, 0x0AAAAAAAAAAAAAABULL, 0, 0, &error));
  EXPECT_EQ(error, "CUDA Hamming batch workspace byte count overflows");
}

// ---- Compacted basic pass ----

TEST_F(CudaHammingKernelsTest, CompactedPassEqualsHostDecode) {
  for (const double ratio : {0.8, 1.0}) {
    SCOPED_TRACE(::testing::Message() << "ratio " << ratio);
    BatchFixture f(256, true);
    std::string error;
    ASSERT_TRUE(preallocateHammingBatchWorkspace(1 << 16, 1024, 4096, 64, &error)) << error;
    std::vector<std::vector<CudaCompactedBasicMatch>> compacted;
    ASSERT_TRUE(runCompactBasicBatch(f.views.data(), f.views.size(), f.jobs.data(), f.jobs.size(), 256, ratio,
                                     &compacted, &error))
        << error;
    ASSERT_EQ(compacted.size(), f.jobs.size());
    std::size_t reciprocal = 0;
    std::size_t one_way = 0;
    for (std::size_t j = 0; j < f.jobs.size(); ++j) {
      const DescriptorView& q = f.views[f.jobs[j].query_set_index];
      const DescriptorView& t = f.views[f.jobs[j].train_set_index];
      const ReferenceMatches host = referenceMaskedJobCpu(q, t, ratio);
      std::vector<CudaCompactedBasicMatch> expected;
      for (const GpuHammingMatch& m : host.ratio_matches) {
        const bool mutual = std::find(host.matches.begin(), host.matches.end(), m) != host.matches.end();
        expected.push_back(CudaCompactedBasicMatch{m.query_index, m.train_index, m.distance, mutual});
        (mutual ? reciprocal : one_way) += 1;
      }
      EXPECT_EQ(compacted[j], expected) << "job " << j;
    }
    EXPECT_GT(reciprocal, 0U);
    EXPECT_GT(one_way, 0U) << "non-reciprocal survivors come back with reciprocal 0";
    releaseHammingBatchWorkspace();
  }
}

TEST_F(CudaHammingKernelsTest, CompactedPassTexts) {
  BatchFixture f(128, true);
  std::vector<std::vector<CudaCompactedBasicMatch>> compacted;
  std::string error;
  ASSERT_TRUE(preallocateHammingBatchWorkspace(1 << 16, 1024, 4096, 64, &error)) << error;
  EXPECT_FALSE(runCompactBasicBatch(f.views.data(), f.views.size(), f.jobs.data(), f.jobs.size(), 128, 0.0,
                                    &compacted, &error));
  EXPECT_EQ(error, "CUDA compact Basic batch arguments are invalid");
  std::vector<std::vector<CudaTop2Match>> forward;
  EXPECT_FALSE(launchHammingBatch(f.views.data(), f.views.size(), f.jobs.data(), f.jobs.size(), 128, false, &forward,
                                  nullptr, 0.8, &compacted, &error));
  EXPECT_EQ(error, "CUDA compact Basic batch configuration is invalid");
  device_.failCall("emitCompactedBasicMatches", 1, 700);
  EXPECT_FALSE(runCompactBasicBatch(f.views.data(), f.views.size(), f.jobs.data(), f.jobs.size(), 128, 0.8,
                                    &compacted, &error));
  EXPECT_EQ(error, "emitCompactedBasicMatchesKernel launch failed: emulated CUDA error 700");
}

TEST(CudaHammingBodiesTest, CompactPrefixStopsPastThirtyTwoBits) {
  ch::DeviceBasicCompactJob jobs[3] = {};
  const std::uint32_t fits[3] = {5, 0, 7};
  std::uint32_t metadata[2] = {0, 0};
  ch::prefixCompactedBasicMatches(jobs, fits, 3, metadata);
  EXPECT_EQ(jobs[1].output_offset, 5U);
  EXPECT_EQ(jobs[2].output_offset, 5U);
  EXPECT_EQ(metadata[0], 0U);
  EXPECT_EQ(metadata[1], 12U);
  const std::uint32_t overflow[3] = {0xFFFFFFF0U, 0x10U, 1};
  ch::prefixCompactedBasicMatches(jobs, overflow, 3, metadata);
  EXPECT_EQ(metadata[0], ch::kCompactPrefixOverflow);
  EXPECT_EQ(metadata[1], 0U);
}

// The warp merge and the packed guided word keep the two smallest (distance, row) pairs whatever the
// order the entries arrive in.
TEST(CudaHammingBodiesTest, Top2MergesAreOrderIndependent) {
  std::mt19937 random(5);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<std::pair<std::int32_t, std::int32_t>> entries;  // (distance, row), distinct rows
    for (std::int32_t row = 0; row < 12; ++row) {
      entries.emplace_back(static_cast<std::int32_t>(random() % 6), row);
    }
    std::shuffle(entries.begin(), entries.end(), random);
    ch::Top2Pair halves[2];
    std::uint64_t word = ch::kGuidedEmptyWord;
    for (std::size_t e = 0; e < entries.size(); ++e) {
      ch::insertTop2(halves[e % 2], entries[e].second, entries[e].first);
      ch::Top2Pair single;
      ch::insertTop2(single, entries[e].second, entries[e].first);
      word = ch::mergeGuidedWord(word, single);
    }
    ch::mergeTop2(halves[0], halves[1]);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(halves[0].best_row, entries[0].second);
    EXPECT_EQ(halves[0].second_row, entries[1].second);
    EXPECT_EQ(halves[0].second_distance, entries[1].first);
    const CudaTop2Match decoded = ch::decodeGuidedWord(word);
    EXPECT_EQ(decoded.best_index, entries[0].second);
    EXPECT_EQ(decoded.best_distance, entries[0].first);
    EXPECT_EQ(decoded.second_distance, entries[1].first);
  }
}

// ---- Guided tiles ----

// Train keypoints on a jittered grid, queries predicted near train keypoints with mixed radii, scale
// windows and orientations (some radii 0, some windows empty).
struct GuidedFixture {
  CodeSet query;
  CodeSet train;
  std::vector<CudaGuidedHammingPrediction> predictions;
  std::vector<CudaKeypoint> keypoints;

  GuidedFixture(std::uint64_t query_rows, std::uint64_t train_rows, std::int32_t bits, std::uint32_t seed)
      : query(randomCodes(query_rows, bits, seed)), train(randomCodes(train_rows, bits, seed + 1)) {
    testing::plantTies(query, train, seed + 2);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    const float side = 400.0F;
    for (std::uint64_t t = 0; t < train_rows; ++t) {
      keypoints.push_back(
          CudaKeypoint{unit(random) * side, unit(random) * side, 1.0F + 3.0F * unit(random), unit(random) * 360.0F - 180.0F});
    }
    for (std::uint64_t q = 0; q < query_rows; ++q) {
      const CudaKeypoint& near = keypoints[random() % train_rows];
      const float radius = q % 9 == 0 ? 0.0F : 10.0F + 60.0F * unit(random);
      predictions.push_back(CudaGuidedHammingPrediction{near.x + 5.0F * unit(random), near.y - 5.0F * unit(random),
                                                        radius, near.orientation + 20.0F * unit(random), 1.2F,
                                                        q % 7 == 0 ? 0.5F : 3.5F});
    }
  }
};

TEST_F(CudaHammingKernelsTest, GuidedTop2EqualsBruteForce) {
  const std::vector<DenseCase> cases = {{1, 1, 128}, {17, 33, 256}, {150, 260, 512}, {40, 500, 128}};
  for (const DenseCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.query_rows << "x" << c.train_rows << " bits " << c.bits);
    GuidedFixture f(c.query_rows, c.train_rows, c.bits, 41);
    std::vector<CudaTop2Match> rows;
    std::uint64_t candidates = 0;
    std::string error;
    ASSERT_TRUE(runGuidedTileTop2(f.query.bytes.data(), c.query_rows, f.train.bytes.data(), c.train_rows, c.bits,
                                  f.predictions.data(), f.keypoints.data(), 25.0F, &rows, &candidates, &error))
        << error;
    const std::vector<HammingTop2> brute =
        referenceGuidedTop2Cpu(f.query.view(), f.train.view(), f.predictions.data(), f.keypoints.data(), 25.0F);
    EXPECT_EQ(rows, asCudaRows(brute));
    EXPECT_EQ(candidates, candidatesOf(brute));
  }
}

// Train sets past 65535 rows run in chunks of 65535; train rows in the result stay global.
TEST_F(CudaHammingKernelsTest, GuidedChunksEqualBruteForce) {
  GuidedFixture f(24, 70000, 128, 77);
  // Half of the queries look near rows of the second chunk; half of those have a twin of their best row
  // in the first chunk, which wins the tie.
  for (std::uint64_t q = 0; q < 24; q += 2) {
    const std::uint64_t late = 65535 + q * 150;
    const std::uint64_t early = q * 1000;
    if (q % 4 == 0) {
      f.keypoints[early] = f.keypoints[late];
      testing::copyWithFlips(f.train, late, f.train, early, 0, 0);
    }
    testing::copyWithFlips(f.train, late, f.query, q, q % 3, static_cast<std::uint32_t>(q));
    f.predictions[q] = CudaGuidedHammingPrediction{f.keypoints[late].x, f.keypoints[late].y, 30.0F,
                                                   f.keypoints[late].orientation, 0.0F, 10.0F};
  }
  std::vector<CudaTop2Match> rows;
  std::uint64_t candidates = 0;
  std::string error;
  const std::string line = testing::capturedStderr([&] {
    ASSERT_TRUE(runGuidedTileTop2(f.query.bytes.data(), 24, f.train.bytes.data(), 70000, 128, f.predictions.data(),
                                  f.keypoints.data(), 30.0F, &rows, &candidates, &error))
        << error;
  });
  const std::vector<HammingTop2> brute =
      referenceGuidedTop2Cpu(f.query.view(), f.train.view(), f.predictions.data(), f.keypoints.data(), 30.0F);
  EXPECT_EQ(rows, asCudaRows(brute));
  EXPECT_EQ(candidates, candidatesOf(brute));
  EXPECT_EQ(device_.calls("collectGuidedActiveTiles"), 2);
  std::int32_t largest = -1;
  for (const CudaTop2Match& row : rows) {
    largest = std::max(largest, row.best_index);
  }
  EXPECT_GE(largest, 65535) << "rows of the second chunk keep their global index";
  // The chunking line is written once per process.
  const std::string again = testing::capturedStderr([&] {
    ASSERT_TRUE(runGuidedTileTop2(f.query.bytes.data(), 24, f.train.bytes.data(), 65536, 128, f.predictions.data(),
                                  f.keypoints.data(), 30.0F, &rows, &candidates, &error));
  });
  EXPECT_THAT(line + again, ::testing::ContainsRegex("chunk_size=65535"));
  EXPECT_EQ(again.find("train_chunking"), std::string::npos);
  EXPECT_EQ(device_.calls("collectGuidedActiveTiles"), 4) << "65536 rows take two passes";
  ASSERT_TRUE(runGuidedTileTop2(f.query.bytes.data(), 24, f.train.bytes.data(), 65535, 128, f.predictions.data(),
                                f.keypoints.data(), 30.0F, &rows, &candidates, &error));
  EXPECT_EQ(device_.calls("collectGuidedActiveTiles"), 5) << "65535 rows take one";
}

TEST_F(CudaHammingKernelsTest, GuidedWorkspaceAndTexts) {
  GuidedFixture f(1001, 50, 256, 5);
  std::vector<CudaTop2Match> rows;
  std::string error;
  std::string lines = testing::capturedStderr([&] { ASSERT_TRUE(createRetainedGuidedWorkspace(1000, 256, &error)); });
  EXPECT_THAT(lines, HasSubstr("stage=guided_workspace backend=cuda buffers=9 allocated_bytes="));
  EXPECT_THAT(lines, HasSubstr(" maximum_rows=1000"));
  EXPECT_FALSE(createRetainedGuidedWorkspace(10, 256, &error));
  EXPECT_EQ(error, "Nested CUDA guided workspaces are forbidden");
  const int allocations = device_.calls("allocate");
  ASSERT_TRUE(runGuidedTileTop2(f.query.bytes.data(), 1000, f.train.bytes.data(), 50, 256, f.predictions.data(),
                                f.keypoints.data(), 30.0F, &rows, nullptr, &error))
      << error;
  EXPECT_EQ(device_.calls("allocate"), allocations);
  EXPECT_FALSE(runGuidedTileTop2(f.query.bytes.data(), 1001, f.train.bytes.data(), 50, 256, f.predictions.data(),
                                 f.keypoints.data(), 30.0F, &rows, nullptr, &error));
  EXPECT_EQ(error, "CUDA guided preallocated capacity exceeded");
  lines = testing::capturedStderr([] { releaseRetainedGuidedWorkspace(); });
  EXPECT_THAT(lines, HasSubstr("stage=guided_workspace backend=cuda calls=1 allocation_calls=9 fixed_capacity=1"));
  EXPECT_FALSE(runGuidedTileTop2(f.query.bytes.data(), 10, f.train.bytes.data(), 50, 256, f.predictions.data(),
                                 f.keypoints.data(), -1.0F, &rows, nullptr, &error));
  EXPECT_EQ(error, "CUDA guided tile angle tolerance is invalid");
  EXPECT_FALSE(runGuidedTileTop2(f.query.bytes.data(), 10, nullptr, 50, 256, f.predictions.data(), f.keypoints.data(),
                                 30.0F, &rows, nullptr, &error));
  EXPECT_EQ(error, "CUDA guided tile Hamming input pointer is null");
  device_.failCall("matchGuidedActiveTiles", device_.calls("matchGuidedActiveTiles") + 1, 4);
  EXPECT_FALSE(runGuidedTileTop2(f.query.bytes.data(), 10, f.train.bytes.data(), 50, 256, f.predictions.data(),
                                 f.keypoints.data(), 180.0F, &rows, nullptr, &error));
  EXPECT_EQ(error, "matchGuidedActiveTilesKernel launch failed: emulated CUDA error 4");
}

// ---- K5 grid-cluster filter ----

// Matches in clumps that move together between the images, and outliers scattered at random.
struct ClusterFixture {
  std::vector<float> source;
  std::vector<float> target;
  ApproximateGridClusterConfig config;

  ClusterFixture(std::uint64_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    for (std::uint64_t i = 0; i < count; ++i) {
      const float cx = 40.0F + 50.0F * static_cast<float>(i % 7);
      const float cy = 30.0F + 40.0F * static_cast<float>((i / 7) % 5);
      const bool outlier = i % 5 == 0;
      const float sx = outlier ? unit(random) * 330.0F : cx + 6.0F * unit(random);
      const float sy = outlier ? unit(random) * 250.0F : cy + 6.0F * unit(random);
      source.insert(source.end(), {sx, sy});
      target.insert(target.end(), {outlier ? unit(random) * 290.0F : sx * 0.8F + 10.0F,
                                   outlier ? unit(random) * 200.0F : sy * 0.7F + 5.0F});
    }
    config = ApproximateGridClusterConfig{333, 251, 290, 200, 24, 20, 1, 5, 2};
  }
};

std::vector<std::uint32_t> referenceMask(const ClusterFixture& f, bool reverse) {
  const std::uint64_t count = f.source.size() / 2;
  const ApproximateGridClusterConfig& c = f.config;
  const ClusterGrid source_grid =
      buildClusterGrid(f.source.data(), count, c.source_image_width, c.source_image_height, c.source_cell_size);
  const ClusterGrid target_grid =
      buildClusterGrid(f.target.data(), count, c.target_image_width, c.target_image_height, c.target_cell_size);
  std::vector<std::uint32_t> mask(count);
  if (reverse) {
    referenceClusterMaskCpu(f.target.data(), f.source.data(), count, target_grid, source_grid,
                            static_cast<float>(c.target_cell_size), static_cast<float>(c.source_cell_size),
                            c.cell_radius, static_cast<std::uint32_t>(c.min_support), mask.data());
  } else {
    referenceClusterMaskCpu(f.source.data(), f.target.data(), count, source_grid, target_grid,
                            static_cast<float>(c.source_cell_size), static_cast<float>(c.target_cell_size),
                            c.cell_radius, static_cast<std::uint32_t>(c.min_support), mask.data());
  }
  return mask;
}

TEST_F(CudaHammingKernelsTest, ClusterMasksEqualTheReference) {
  for (const std::uint64_t count : {1ULL, 2ULL, 33ULL, 300ULL}) {
    SCOPED_TRACE(count);
    ClusterFixture f(count, 9);
    std::vector<std::uint32_t> forward;
    std::vector<std::uint32_t> reverse;
    std::string error;
    ASSERT_TRUE(runClusterFilterK5(f.source.data(), f.target.data(), count, f.config, &forward, &reverse, &error))
        << error;
    EXPECT_EQ(forward, referenceMask(f, false));
    EXPECT_EQ(reverse, referenceMask(f, true));
  }
}

TEST_F(CudaHammingKernelsTest, ClusterBatchCombinesDirectionsAndCounts) {
  std::vector<ClusterFixture> sets;
  std::vector<ApproximateGridClusterJob> jobs;
  for (std::uint32_t j = 0; j < 4; ++j) {
    sets.emplace_back(20 + 45 * j, 30 + j);
  }
  for (const ClusterFixture& f : sets) {
    jobs.push_back(ApproximateGridClusterJob{f.source.data(), f.target.data(), f.source.size() / 2, f.config});
  }
  std::vector<std::vector<std::uint32_t>> kept;
  std::vector<std::uint32_t> counts;
  std::string error;
  ASSERT_TRUE(runClusterFilterK5Batch(jobs.data(), jobs.size(), &kept, &error)) << error;
  ASSERT_TRUE(countClusterFilterK5Batch(jobs.data(), jobs.size(), &counts, &error)) << error;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const std::vector<std::uint32_t> forward = referenceMask(sets[j], false);
    const std::vector<std::uint32_t> reverse = referenceMask(sets[j], true);
    std::vector<std::uint32_t> either(forward.size());
    std::uint32_t kept_count = 0;
    for (std::size_t i = 0; i < either.size(); ++i) {
      either[i] = forward[i] | reverse[i];
      kept_count += either[i];
    }
    EXPECT_EQ(kept[j], either) << "job " << j;
    EXPECT_EQ(counts[j], kept_count) << "job " << j;
  }
  jobs[2].match_count = 0;
  EXPECT_FALSE(runClusterFilterK5Batch(jobs.data(), jobs.size(), &kept, &error));
  EXPECT_EQ(error, "CUDA cluster count batch job is invalid");
}

TEST_F(CudaHammingKernelsTest, ClusterBatchLaunchesJobsInGroupsOf65535) {
  const std::vector<float> point = {5.0F, 5.0F};
  const ApproximateGridClusterConfig config{10, 10, 10, 10, 10, 10, 0, 5, 1};
  const std::vector<ApproximateGridClusterJob> jobs(70000, ApproximateGridClusterJob{point.data(), point.data(), 1, config});
  std::vector<std::uint32_t> counts;
  std::string error;
  ASSERT_TRUE(countClusterFilterK5Batch(jobs.data(), jobs.size(), &counts, &error)) << error;
  std::vector<std::uint32_t> groups;
  for (const auto& launch : device_.launches()) {
    groups.push_back(launch.blocks_y);
  }
  EXPECT_EQ(groups, (std::vector<std::uint32_t>{65535, 4465, 65535, 4465}));
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 1U), 70000) << "a lone match is its own neighbour";
}

TEST_F(CudaHammingKernelsTest, ClusterWorkspaceCapacityAndTexts) {
  ClusterFixture f(1001, 3);
  std::vector<std::uint32_t> forward;
  std::vector<std::uint32_t> reverse;
  std::string error;
  const std::string line =
      testing::capturedStderr([&] { ASSERT_TRUE(createRetainedClusterWorkspace(1000, 400, 4, &error)) << error; });
  EXPECT_THAT(line, HasSubstr("stage=cluster_workspace backend=cuda buffers=10 allocated_bytes="));
  EXPECT_THAT(line, HasSubstr(" points=1000 cells=400 jobs=4"));
  EXPECT_FALSE(createRetainedClusterWorkspace(1, 1, 1, &error));
  EXPECT_EQ(error, "Nested CUDA cluster workspaces are forbidden");
  ASSERT_TRUE(runClusterFilterK5(f.source.data(), f.target.data(), 1000, f.config, &forward, &reverse, &error)) << error;
  EXPECT_FALSE(runClusterFilterK5(f.source.data(), f.target.data(), 1001, f.config, &forward, &reverse, &error));
  EXPECT_EQ(error, "CUDA cluster preallocated capacity exceeded");
  ApproximateGridClusterConfig bad = f.config;
  bad.neighbor_count = 4;
  EXPECT_FALSE(runClusterFilterK5(f.source.data(), f.target.data(), 10, bad, &forward, &reverse, &error));
  EXPECT_EQ(error, "CUDA cluster K5 configuration is invalid");
  std::string grid_error;
  EXPECT_EQ(buildClusterGrid(f.source.data(), 10, 0, 10, 4, &grid_error).cols, 0);
  EXPECT_EQ(grid_error, "CUDA cluster grid dimensions are invalid");
  EXPECT_EQ(buildClusterGrid(f.source.data(), 10, 2000000000, 2000000000, 1, &grid_error).cols, 0);
  EXPECT_EQ(grid_error, "CUDA cluster grid cell count exceeds uint32");
}

}  // namespace
}  // namespace halvestra::base::gpu
