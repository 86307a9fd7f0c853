#include "algorithms/keypoints_matching/descriptor_training_sample.h"

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <syncstream>

#include "base/core/fnv1a.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms {

namespace {

// One run of equal image indices in the plan: the image and the slice [first, end) of the requested
// descriptor indices.
struct ImageGroup {
  std::uint64_t image_index = 0;
  std::size_t first = 0;
  std::size_t end = 0;
};

std::uint64_t accountedBytes(const std::vector<StoredDescriptorTrainingRow>& rows) {
  return static_cast<std::uint64_t>(rows.capacity()) * sizeof(StoredDescriptorTrainingRow);
}

// The loader step: the source's rows of one group, checked against the request.
struct GroupLoader {
  const DescriptorTrainingRowSource& source;
  const std::vector<ImageGroup>& groups;
  const std::vector<std::uint64_t>& requested_indices;

  std::vector<StoredDescriptorTrainingRow> operator()(std::uint64_t item) const {
    const ImageGroup& group = groups[item];
    try {
      const std::span<const std::uint64_t> requested(requested_indices.data() + group.first, group.end - group.first);
      std::vector<StoredDescriptorTrainingRow> rows = source(group.image_index, requested);
      RASSERT(rows.size()==requested.size(), 0x0973d33e852273f8ULL, group.image_index, rows.size(), requested.size());
      for (std::size_t row = 0; row < rows.size(); ++row) {
        RASSERT(rows.at(row).descriptor_index==requested[row], 0xeaa8a82121dd3941ULL, group.image_index, row,
                rows.at(row).descriptor_index, requested[row]);
      }
      return rows;
    } catch (const base::parallel::CooperativeCancellationError&) {
      throw;
    } catch (const std::exception& e) {
      throw std::runtime_error("quantization_sample_io selected image=" + std::to_string(group.image_index) +
                               " error=" + e.what());
    }
  }
};

}  // namespace

DescriptorTrainingSample collectDescriptorQuantizationTrainingSample(
    const std::vector<std::uint64_t>& counts, const DescriptorQuantizationTrainingPlan& plan,
    const DescriptorTrainingRowSource& source, const base::parallel::StreamedWorkerPipelineOptions& options) {
  RASSERT(!counts.empty() && source && plan.training_stride>0 && plan.effective_per_image_cap>=0, 0x82ab473cdccf544aULL,
          counts.size(), plan.training_stride, plan.effective_per_image_cap);

  std::vector<std::uint64_t> requested_indices;
  requested_indices.reserve(plan.rows.size());
  std::vector<ImageGroup> groups;
  for (std::size_t position = 0; position < plan.rows.size(); ++position) {
    const SelectedDescriptorTrainingRow& row = plan.rows[position];
    RASSERT(row.image_index<counts.size() && row.descriptor_index<counts.at(row.image_index), 0xee0680a8c1b701d6ULL,
            row.image_index, row.descriptor_index, counts.size());
    if (position > 0) {
      const SelectedDescriptorTrainingRow& before = plan.rows[position - 1];
      RASSERT(before.image_index<row.image_index ||
                  (before.image_index==row.image_index && before.descriptor_index<row.descriptor_index),
              0x27f0f0b76a639877ULL, before.image_index, before.descriptor_index, row.image_index,
              row.descriptor_index);
    }
    requested_indices.push_back(row.descriptor_index);
    if (groups.empty() || groups.back().image_index != row.image_index) {
      groups.push_back({row.image_index, position, position + 1});
    } else {
      groups.back().end = position + 1;
    }
  }

  DescriptorTrainingSample sample;
  sample.rows.reserve(plan.rows.size());
  sample.represented_images = groups.size();
  if (groups.empty()) {
    return sample;
  }

  const std::vector<base::parallel::IndexedWorkerSpec> specs = {{"selected-descriptor-forward", 0}};
  const std::vector<std::uint64_t> owners(groups.size(), 0U);
  const auto measure = [](const std::vector<StoredDescriptorTrainingRow>& rows) { return accountedBytes(rows); };
  sample.telemetry = base::parallel::runStreamedWorkerPipeline(
      groups.size(), specs, owners, options, GroupLoader{source, groups, requested_indices},
      [](std::uint64_t) {
        return [](std::uint64_t, std::vector<StoredDescriptorTrainingRow>&& rows) { return std::move(rows); };
      },
      [&sample](std::uint64_t, std::vector<StoredDescriptorTrainingRow>&& rows) {
        for (const StoredDescriptorTrainingRow& row : rows) {
          sample.rows.push_back(row.values);
        }
      },
      measure, measure, measure);

  const base::parallel::StreamedWorkerPipelineTelemetry& telemetry = sample.telemetry;
  std::ostringstream line;
  line << "stage=quantization_sample_io policy=exact_selected_original_rows seed=2391 represented_images="
       << groups.size() << " rows=" << sample.rows.size() << " io_threads_hint=" << options.io_threads
       << " effective_io_threads=" << telemetry.io_threads << " maximum_in_flight=" << telemetry.maximum_in_flight
       << " accounted_payload_peak_bytes=" << telemetry.payload_peak_bytes
       << " io_payload_bytes=" << telemetry.loaded_bytes
       << " io_wall_active_seconds=" << telemetry.io_wall_active_seconds
       << " io_pop_wait=" << telemetry.io_pop_wait_seconds << " io_push_wait=" << telemetry.io_push_wait_seconds
       << " sink_active=" << telemetry.sink_active_seconds << " sink_pop_wait=" << telemetry.sink_pop_wait_seconds
       << " sink_push_wait=" << telemetry.sink_push_wait_seconds
       << " sample_capacity_bytes=" << sample.rows.capacity() * sizeof(SiftDescriptor)
       << " row_order=canonical_image_row callbacks=provisional_until_join\n";
  std::osyncstream(std::cout) << line.str() << std::flush;
  return sample;
}

std::uint64_t descriptorTrainingSampleFingerprint(const DescriptorQuantizationTrainingPlan& plan,
                                                  std::span<const SiftDescriptor> rows) {
  RASSERT(plan.rows.size()==rows.size(), 0xa316c37c6515a8d9ULL, plan.rows.size(), rows.size());
  base::Fnv1a64 hash(base::kFnv1aStandardBasis);
  hash.addUint64LittleEndian(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    hash.addUint64LittleEndian(plan.rows[k].image_index);
    hash.addUint64LittleEndian(plan.rows[k].descriptor_index);
    for (const std::uint16_t half : rows[k]) {
      hash.addUint16LittleEndian(half);
    }
  }
  return hash.value();
}

}  // namespace halvestra::algorithms
