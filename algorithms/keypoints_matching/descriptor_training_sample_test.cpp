#include "algorithms/keypoints_matching/descriptor_training_sample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/core/fnv1a.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

using halvestra::testing::expectRaise;
using halvestra::testing::thrownText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The stored row (image, index): every half holds a value that names both.
SiftDescriptor storedValues(std::uint64_t image, std::uint64_t index) {
  SiftDescriptor values{};
  for (std::size_t d = 0; d < values.size(); ++d) {
    values[d] = static_cast<std::uint16_t>(image * 4099U + index * 31U + d);
  }
  return values;
}

// A source over storedValues that records its calls.
struct RecordingSource {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> calls;

  DescriptorTrainingRowSource source() {
    return [this](std::uint64_t image, std::span<const std::uint64_t> indices) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        calls.emplace_back(image, std::vector<std::uint64_t>(indices.begin(), indices.end()));
      }
      std::vector<StoredDescriptorTrainingRow> rows;
      for (const std::uint64_t index : indices) {
        rows.push_back({index, storedValues(image, index)});
      }
      return rows;
    };
  }
};

DescriptorQuantizationTrainingPlan planOf(std::vector<SelectedDescriptorTrainingRow> rows) {
  DescriptorQuantizationTrainingPlan plan;
  plan.rows = std::move(rows);
  return plan;
}

DescriptorTrainingSample collect(const std::vector<std::uint64_t>& counts,
                                 const DescriptorQuantizationTrainingPlan& plan,
                                 const DescriptorTrainingRowSource& source, std::string* printed = nullptr,
                                 std::uint64_t io_threads = 2) {
  base::parallel::StreamedWorkerPipelineOptions options;
  options.io_threads = io_threads;
  ::testing::internal::CaptureStdout();
  DescriptorTrainingSample sample;
  try {
    sample = collectDescriptorQuantizationTrainingSample(counts, plan, source, options);
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  if (printed != nullptr) {
    *printed = out;
  }
  return sample;
}

TEST(DescriptorTrainingSampleTest, FetchesEachImagesRowsOnceInPlanOrder) {
  RecordingSource recorder;
  std::string printed;
  const DescriptorTrainingSample sample =
      collect({8, 0, 2}, planOf({{0, 5}, {0, 7}, {2, 1}}), recorder.source(), &printed);
  EXPECT_EQ(sample.represented_images, 2U);
  EXPECT_THAT(sample.rows, ElementsAre(storedValues(0, 5), storedValues(0, 7), storedValues(2, 1)));
  ASSERT_EQ(recorder.calls.size(), 2U);
  std::sort(recorder.calls.begin(), recorder.calls.end());
  EXPECT_EQ(recorder.calls[0], (std::pair<std::uint64_t, std::vector<std::uint64_t>>{0, {5, 7}}));
  EXPECT_EQ(recorder.calls[1], (std::pair<std::uint64_t, std::vector<std::uint64_t>>{2, {1}}));
  EXPECT_EQ(sample.telemetry.workers.size(), 1U);
  EXPECT_EQ(sample.telemetry.workers[0].name, "selected-descriptor-forward");
  EXPECT_EQ(sample.telemetry.workers[0].items, 2U);
  EXPECT_EQ(sample.telemetry.loaded_bytes, 3U * 264U);
  EXPECT_THAT(printed, StartsWith("stage=quantization_sample_io policy=exact_selected_original_rows seed=2391 "
                                  "represented_images=2 rows=3 io_threads_hint=2 effective_io_threads=2 "
                                  "maximum_in_flight=2 accounted_payload_peak_bytes="));
  EXPECT_THAT(printed, HasSubstr(" io_payload_bytes=792 io_wall_active_seconds="));
  EXPECT_THAT(printed, HasSubstr(" sample_capacity_bytes=768 row_order=canonical_image_row "
                                 "callbacks=provisional_until_join\n"));
}

TEST(DescriptorTrainingSampleTest, OneImageIsOneCall) {
  RecordingSource recorder;
  const DescriptorTrainingSample sample = collect({100}, planOf({{0, 1}, {0, 50}, {0, 99}}), recorder.source());
  ASSERT_EQ(recorder.calls.size(), 1U);
  EXPECT_EQ(recorder.calls[0].second, (std::vector<std::uint64_t>{1, 50, 99}));
  EXPECT_EQ(sample.rows.size(), 3U);
}

TEST(DescriptorTrainingSampleTest, AnEmptyPlanFetchesNothing) {
  RecordingSource recorder;
  std::string printed;
  const DescriptorTrainingSample sample = collect({4, 4}, planOf({}), recorder.source(), &printed);
  EXPECT_TRUE(sample.rows.empty());
  EXPECT_EQ(sample.represented_images, 0U);
  EXPECT_TRUE(sample.telemetry.workers.empty());
  EXPECT_EQ(sample.telemetry.loaded_bytes, 0U);
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_EQ(printed, "");
}

TEST(DescriptorTrainingSampleTest, BadPlansFailBeforeAnyRead) {
  RecordingSource recorder;
  const DescriptorTrainingRowSource source = recorder.source();
  const std::string order =
      "before.image_index<row.image_index || (before.image_index==row.image_index && "
      "before.descriptor_index<row.descriptor_index)";
  expectRaise([&] { collect({8, 2}, planOf({{0, 5}, {0, 5}}), source); }, order);
  expectRaise([&] { collect({8, 2}, planOf({{1, 0}, {0, 5}}), source); }, order);
  const std::string bounds = "row.image_index<counts.size() && row.descriptor_index<counts.at(row.image_index)";
  EXPECT_EQ(expectRaise([&] { collect({8, 2}, planOf({{1, 2}}), source); }, bounds), "1 2 2");
  expectRaise([&] { collect({8, 2}, planOf({{2, 0}}), source); }, bounds);
  EXPECT_TRUE(recorder.calls.empty());

  const std::string preconditions =
      "!counts.empty() && source && plan.training_stride>0 && plan.effective_per_image_cap>=0";
  DescriptorQuantizationTrainingPlan plan = planOf({});
  expectRaise([&] { collect({}, plan, source); }, preconditions);
  expectRaise([&] { collect({1}, plan, DescriptorTrainingRowSource()); }, preconditions);
  plan.training_stride = 0;
  expectRaise([&] { collect({1}, plan, source); }, preconditions);
  plan.training_stride = 1;
  plan.effective_per_image_cap = -1;
  expectRaise([&] { collect({1}, plan, source); }, preconditions);
}

TEST(DescriptorTrainingSampleTest, SourceFailuresNameTheirImage) {
  const DescriptorQuantizationTrainingPlan plan = planOf({{0, 1}, {3, 0}, {3, 2}});
  const std::vector<std::uint64_t> counts = {4, 4, 4, 4};
  const DescriptorTrainingRowSource short_source = [](std::uint64_t image, std::span<const std::uint64_t> indices) {
    std::vector<StoredDescriptorTrainingRow> rows;
    for (const std::uint64_t index : indices) {
      rows.push_back({index, storedValues(image, index)});
    }
    if (image == 3) {
      rows.pop_back();
    }
    return rows;
  };
  EXPECT_THAT(thrownText<std::runtime_error>([&] { collect(counts, plan, short_source); }),
              StartsWith("quantization_sample_io selected image=3 error=rassert failed"));
  const DescriptorTrainingRowSource reversed = [](std::uint64_t image, std::span<const std::uint64_t> indices) {
    std::vector<StoredDescriptorTrainingRow> rows;
    for (auto index = indices.rbegin(); index != indices.rend(); ++index) {
      rows.push_back({*index, storedValues(image, *index)});
    }
    return rows;
  };
  const std::string text = thrownText<std::runtime_error>([&] { collect(counts, plan, reversed); });
  EXPECT_THAT(text, StartsWith("quantization_sample_io selected image=3 error="));
  EXPECT_THAT(text, HasSubstr("rows.at(row).descriptor_index==requested[row]"));
  // Only one image fails: with two loader threads the pipeline keeps whichever failure comes first.
  const DescriptorTrainingRowSource failing = [](std::uint64_t image, std::span<const std::uint64_t> indices) {
    if (image == 0) {
      throw std::invalid_argument("disk gone");
    }
    std::vector<StoredDescriptorTrainingRow> rows;
    for (const std::uint64_t index : indices) {
      rows.push_back({index, storedValues(image, index)});
    }
    return rows;
  };
  EXPECT_EQ(thrownText<std::runtime_error>([&] { collect(counts, plan, failing); }),
            "quantization_sample_io selected image=0 error=disk gone");
  const DescriptorTrainingRowSource cancelled =
      [](std::uint64_t, std::span<const std::uint64_t>) -> std::vector<StoredDescriptorTrainingRow> {
    throw base::parallel::CooperativeCancellationError();
  };
  EXPECT_THROW(collect(counts, plan, cancelled), base::parallel::CooperativeCancellationError);
}

TEST(DescriptorTrainingSampleTest, TheSampleAndItsFingerprintDoNotDependOnTheLoaderThreads) {
  std::vector<std::uint64_t> counts;
  std::vector<SelectedDescriptorTrainingRow> rows;
  for (std::uint64_t image = 0; image < 40; ++image) {
    counts.push_back(20);
    for (std::uint64_t index = image % 3; index < 20; index += 3 + image % 4) {
      rows.push_back({image, index});
    }
  }
  const DescriptorQuantizationTrainingPlan plan = planOf(rows);
  RecordingSource one_recorder;
  RecordingSource many_recorder;
  const DescriptorTrainingSample one = collect(counts, plan, one_recorder.source(), nullptr, 1);
  const DescriptorTrainingSample many = collect(counts, plan, many_recorder.source(), nullptr, 6);
  EXPECT_EQ(one.rows, many.rows);
  ASSERT_EQ(one.rows.size(), rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(one.rows[k], storedValues(rows[k].image_index, rows[k].descriptor_index));
  }
  EXPECT_EQ(descriptorTrainingSampleFingerprint(plan, one.rows), descriptorTrainingSampleFingerprint(plan, many.rows));
}

TEST(DescriptorTrainingSampleTest, FingerprintHashesCountIndicesAndHalves) {
  // No rows: the common FNV-1a basis over eight zero bytes.
  const std::uint8_t zeros[8] = {};
  EXPECT_EQ(descriptorTrainingSampleFingerprint(planOf({}), {}), base::fnv1a64(zeros, base::kFnv1aStandardBasis));
  // One row: 8 + 16 + 256 = 280 bytes, all little-endian.
  const DescriptorQuantizationTrainingPlan plan = planOf({{0x0102, 0x0A0B0C}});
  const SiftDescriptor values = storedValues(2, 3);
  std::vector<std::uint8_t> bytes = {1, 0, 0, 0, 0, 0, 0, 0};                     // the row count
  bytes.insert(bytes.end(), {0x02, 0x01, 0, 0, 0, 0, 0, 0});                      // its image index
  bytes.insert(bytes.end(), {0x0C, 0x0B, 0x0A, 0, 0, 0, 0, 0});                   // its descriptor index
  for (const std::uint16_t half : values) {
    bytes.push_back(static_cast<std::uint8_t>(half & 0xFFU));
    bytes.push_back(static_cast<std::uint8_t>(half >> 8U));
  }
  ASSERT_EQ(bytes.size(), 280U);
  const std::vector<SiftDescriptor> sample = {values};
  EXPECT_EQ(descriptorTrainingSampleFingerprint(plan, sample), base::fnv1a64(bytes, base::kFnv1aStandardBasis));
  EXPECT_NE(descriptorTrainingSampleFingerprint(plan, sample), base::fnv1a64(bytes));
  EXPECT_EQ(
      expectRaise([&] { descriptorTrainingSampleFingerprint(planOf({}), sample); }, "plan.rows.size()==rows.size()"),
      "0 1");
}

}  // namespace
}  // namespace halvestra::algorithms
