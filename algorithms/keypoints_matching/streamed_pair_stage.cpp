#include "algorithms/keypoints_matching/streamed_pair_stage.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <syncstream>

#include "algorithms/keypoints_matching/cluster_cell_size.h"
#include "algorithms/keypoints_matching/matching/parallel_pair_executor.h"
#include "base/core/rassert.h"
#include "base/parallel/streamed_worker_pipeline.h"

namespace halvestra::algorithms {

namespace {

constexpr std::uint64_t kMaximumDenseChunkPairs = 8192;

std::uint64_t largestCount(const std::vector<std::size_t>& counts) {
  std::uint64_t largest = 0;
  for (const std::size_t count : counts) {
    largest = std::max<std::uint64_t>(largest, count);
  }
  return largest;
}

// Decoded bytes of a loaded batch: keypoints, primary code rows and flags of images and guides, and
// 48 bytes per guide match.
std::uint64_t decodedBatchBytes(const LoadedPairBatch& batch) {
  std::uint64_t bytes = 0;
  const auto add = [&bytes](const ImageMatchingData& image) {
    bytes += static_cast<std::uint64_t>(image.keypoints.size()) *
                 static_cast<std::uint64_t>(36 + image.descriptor_bit_count / 8) +
             4U * static_cast<std::uint64_t>(image.semantic_flags.size());
  };
  std::for_each(batch.images.begin(), batch.images.end(), add);
  std::for_each(batch.guides.begin(), batch.guides.end(), add);
  for (const PairwiseMatches& pair : batch.guide_pairs) {
    bytes += 48U * static_cast<std::uint64_t>(pair.matches.size());
  }
  return bytes;
}

double megabytesPerSecond(std::uint64_t bytes, double seconds) {
  return seconds > 0.0 ? static_cast<double>(bytes) / 1'000'000.0 / seconds : 0.0;
}

}  // namespace

PairSupportRow pairSupportRow(const PairwiseMatches& pair) {
  PairSupportRow row;
  row.image_index_a = pair.image_index_a;
  row.image_index_b = pair.image_index_b;
  row.match_count = pair.matches.size();
  row.selection_score = pair.selection_score;
  row.fiducial_correspondence_count = pair.fiducial_correspondence_count;
  row.distinct_fiducial_tag_count = pair.distinct_fiducial_tag_count;
  row.effective_support = pair.effective_support;
  row.verified = pair.verified;
  return row;
}

PairWorkerWorkspaceBounds pairStageWorkspaceBounds(const StreamedPairStageRun& run, MatchingDataStage stage,
                                                   std::size_t pair_count) {
  const std::size_t index = static_cast<std::size_t>(stage);
  const std::uint64_t maximumRows = largestCount(run.stage_counts.at(index));
  PairWorkerWorkspaceBounds bounds;
  bounds.descriptor_bits = run.bits.at(index);
  bounds.dense_rows = stage == MatchingDataStage::Fine ? 0U : maximumRows;
  bounds.guided_rows = stage == MatchingDataStage::Fine ? maximumRows : 0U;
  const std::uint64_t batchPairs = std::min<std::uint64_t>(pair_count, run.options.pairs_per_batch);
  const std::uint64_t clusterJobs = pair_count == 0U ? 0U : (stage == MatchingDataStage::Fine ? 1U : batchPairs);
  std::uint64_t maximumCells = 0;
  for (std::size_t image = 0; image < run.sizes.size(); ++image) {
    const auto [width, height] = run.sizes[image];
    const auto cell = static_cast<std::uint64_t>(
        clusterCellSize(width, height, maximumRows, run.config.matching.cluster_cell_target));
    const std::uint64_t columns = (static_cast<std::uint64_t>(std::max(width, 0)) + cell - 1U) / cell;
    const std::uint64_t rows = (static_cast<std::uint64_t>(std::max(height, 0)) + cell - 1U) / cell;
    maximumCells = std::max(maximumCells, columns * rows);
  }
  const std::uint64_t maxCluster = std::numeric_limits<std::uint32_t>::max();
  RASSERT(clusterJobs == 0 || (maximumRows <= maxCluster/clusterJobs && maximumCells <= maxCluster/clusterJobs),
          0x5b0e83d1a7c46f92ULL, clusterJobs, maximumRows, maximumCells);
  bounds.cluster_jobs = clusterJobs;
  bounds.cluster_rows = maximumRows * clusterJobs;
  bounds.cluster_cells = maximumCells * clusterJobs;
  if (stage == MatchingDataStage::Basic && pair_count > 0U) {
    const std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
    RASSERT(batchPairs<=maximum/2, 0x0c6a5f2e91d7b384ULL, batchPairs);
    const std::uint64_t chunkPairs = std::min(batchPairs, kMaximumDenseChunkPairs);
    const std::uint64_t endpoints = std::min<std::uint64_t>(2U * batchPairs, run.counts.size());
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(std::max(run.bits.at(0), 0)) / 8U;
    const std::uint64_t rows = largestCount(run.stage_counts.at(0));
    RASSERT(endpoints<=maximum-chunkPairs && rowBytes>0 && rows<=maximum/rowBytes/(endpoints+chunkPairs) && rows<=maximum/(2*chunkPairs),
            0xa9f4127c3e05d6b8ULL, endpoints, chunkPairs, rowBytes, rows);
    bounds.descriptor_bytes = rows * (endpoints + chunkPairs) * rowBytes;
    bounds.query_rows = rows * chunkPairs * 2U;
  }
  return bounds;
}

MatchingStageImage loadCheckedStageImage(const StreamedPairStageRun& run, MatchingDataStage stage, std::size_t id) {
  const std::size_t index = static_cast<std::size_t>(stage);
  const std::array<std::vector<std::size_t>, 3>& stage_counts = run.stage_counts;
  const std::array<std::int32_t, 3>& bits = run.bits;
  MatchingStageImage image = run.sources.stage_image(stage, id);
  RASSERT(image.features.image_index==id && image.features.keypoints.size()==stage_counts.at(index).at(id) && image.detector_rows.size()==image.features.keypoints.size() && image.features.descriptors_binary_packed.size()==image.features.keypoints.size() && image.features.descriptor_bit_count==bits.at(index),
          0x37e1b9c4d06a52f8ULL, id, index, image.features.image_index, image.features.keypoints.size(),
          image.detector_rows.size(), image.features.descriptors_binary_packed.size(),
          image.features.descriptor_bit_count);
  if (run.key_cached) {
    const std::vector<std::pair<std::int32_t, std::int32_t>>& sizes = run.sizes;
    const std::vector<std::size_t>& counts = run.counts;
    RASSERT(image.features.width==sizes.at(id).first && image.features.height==sizes.at(id).second && image.features.descriptorCount()==image.detector_rows.size(),
            0xd2c85a0e4f71b396ULL, id, image.features.width, image.features.height);
    std::vector<std::size_t> sorted = image.detector_rows;
    std::sort(sorted.begin(), sorted.end());
    RASSERT((sorted.empty() || sorted.back()<counts.at(id)) && std::adjacent_find(sorted.begin(),sorted.end())==sorted.end(),
            0x6e4f0b93c8a1d275ULL, id, counts.at(id));
  }
  return image;
}

LoadedPairBatch loadPairBatch(const StreamedPairStageRun& run, MatchingDataStage stage,
                              std::span<const ImageIndexPair> pairs) {
  std::vector<std::size_t> endpoints;
  for (const auto& [a, b] : pairs) {
    endpoints.push_back(a);
    endpoints.push_back(b);
  }
  std::sort(endpoints.begin(), endpoints.end());
  endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());
  std::map<std::size_t, std::size_t> local;
  LoadedPairBatch loaded;
  const bool fine = stage == MatchingDataStage::Fine;
  for (const std::size_t id : endpoints) {
    local.emplace(id, loaded.endpoints.size());
    loaded.endpoints.push_back(id);
    MatchingStageImage image = loadCheckedStageImage(run, stage, id);
    loaded.images.push_back(std::move(image.features));
    loaded.detector_rows.push_back(std::move(image.detector_rows));
    if (fine) {
      MatchingStageImage guide = loadCheckedStageImage(run, MatchingDataStage::Coarse, id);
      std::vector<std::size_t> row_map(run.counts.at(id), SIZE_MAX);
      for (std::size_t j = 0; j < guide.detector_rows.size(); ++j) {
        row_map.at(guide.detector_rows[j]) = j;
      }
      loaded.guides.push_back(std::move(guide.features));
      loaded.guide_row_maps.push_back(std::move(row_map));
    }
  }
  for (const auto& [a, b] : pairs) {
    loaded.local_pairs.emplace_back(local.at(a), local.at(b));
    if (!fine) {
      continue;
    }
    PairwiseMatches guide = run.sources.coarse_pair(a, b);
    guide.image_index_a = local.at(a);
    guide.image_index_b = local.at(b);
    for (KeypointMatch& match : guide.matches) {
      match.keypoint_index_a = loaded.guide_row_maps.at(local.at(a)).at(match.keypoint_index_a);
      match.keypoint_index_b = loaded.guide_row_maps.at(local.at(b)).at(match.keypoint_index_b);
      RASSERT(match.keypoint_index_a<loaded.guides.at(local.at(a)).keypoints.size() && match.keypoint_index_b<loaded.guides.at(local.at(b)).keypoints.size(),
              0x81d6e3a0f5b2c947ULL, a, b);
    }
    loaded.guide_pairs.push_back(std::move(guide));
  }
  return loaded;
}

std::vector<PairSupportRow> runStreamedPairStage(const StreamedPairStageRun& run, MatchingDataStage stage,
                                                 const std::vector<ImageIndexPair>& pairs,
                                                 GpuWorkerProgressStage progress_stage) {
  const std::uint64_t read_before = run.sources.source_read_bytes ? run.sources.source_read_bytes() : 0U;
  const std::vector<base::parallel::IndexedWorkerSpec> specs = buildGpuWorkerSpecs(run.workers);
  const std::size_t index = static_cast<std::size_t>(stage);
  const std::vector<std::size_t>& stage_counts = run.stage_counts.at(index);
  const PairWorkerWorkspaceBounds bounds = pairStageWorkspaceBounds(run, stage, pairs.size());

  const std::size_t per_batch = run.options.pairs_per_batch;
  const std::size_t batch_count = (pairs.size() + per_batch - 1U) / per_batch;
  std::vector<std::uint64_t> work(batch_count, 0U);
  for (std::size_t batch = 0; batch < batch_count; ++batch) {
    for (std::size_t p = batch * per_batch; p < std::min(pairs.size(), (batch + 1U) * per_batch); ++p) {
      const std::uint64_t units = detail::checkedPairWorkUnits(stage_counts.at(pairs[p].first), stage_counts.at(pairs[p].second));
      RASSERT(units<=std::numeric_limits<std::uint64_t>::max()-work.at(batch), 0x4a93d1f6b0e2c857ULL, batch, units);
      work[batch] += units;
    }
  }
  const std::vector<std::uint64_t> owners =
      base::parallel::planIndexedWorkerOwners(work, specs.size(), buildGpuWorkerWeights(run.workers));

  base::parallel::StreamedWorkerPipelineOptions io;
  io.io_threads = run.options.io_threads;
  io.maximum_in_flight = run.options.maximum_in_flight_batches;
  io.stop_token = run.workers.stop;
  if (run.workers.progress) {
    io.progress = [&](std::uint64_t done, std::uint64_t) {
      run.workers.progress(progress_stage, std::min<std::size_t>(done * per_batch, pairs.size()), pairs.size());
    };
  }
  std::vector<PairSupportRow> rows;
  base::parallel::StreamedWorkerPipelineTelemetry telemetry = base::parallel::runStreamedWorkerPipeline(
      batch_count, specs, owners, io,
      [&](std::uint64_t batch) {
        const std::size_t first = batch * per_batch;
        const std::size_t end = std::min(pairs.size(), first + per_batch);
        return loadPairBatch(run, stage, std::span<const ImageIndexPair>(pairs).subspan(first, end - first));
      },
      [&](std::uint64_t worker) {
        const GpuWorkerDevice& device = run.workers.devices.at(specs.at(worker).device_group_index);
        auto resources = std::make_shared<PairWorkerResources>(device, bounds);
        return [&run, stage, resources](std::uint64_t, LoadedPairBatch&& batch) {
          return matchLoadedPairBatch(*resources, run.config, stage, std::move(batch));
        };
      },
      [&](std::uint64_t, std::vector<PairwiseMatches>&& matched) {
        std::vector<PairwiseMatches> owned = std::move(matched);
        for (PairwiseMatches& pair : owned) {
          const PairSupportRow row = pairSupportRow(pair);
          run.sources.pair_sink(stage, std::move(pair));
          rows.push_back(row);
        }
      },
      [](const LoadedPairBatch& batch) { return decodedBatchBytes(batch); },
      [](const LoadedPairBatch& batch) { return PayloadSize{}(batch); },
      [](const std::vector<PairwiseMatches>& matched) { return PayloadSize{}(matched); });

  for (std::size_t batch = 0; batch < batch_count; ++batch) {
    telemetry.workers.at(owners[batch]).completed_work_units += work[batch];
  }
  const std::vector<GpuStageWorkerTelemetry> stage_telemetry =
      makeGpuStageTelemetry("streamed_pairs", run.workers, telemetry.workers);
  if (run.telemetry != nullptr) {
    run.telemetry->insert(run.telemetry->end(), stage_telemetry.begin(), stage_telemetry.end());
  }
  std::ostringstream out;
  for (const std::string& line : gpuStageTelemetryLogLines("streamed_pairs", stage_telemetry)) {
    out << line << "\n";
  }
  const std::uint64_t read_bytes = run.sources.source_read_bytes ? run.sources.source_read_bytes() - read_before : 0U;
  out << "stage=streamed_pairs done stage_id=" << index << " pairs=" << pairs.size() << " graph_rows=" << rows.size()
      << " loaded_payload_bytes=" << telemetry.loaded_bytes << " io_active_seconds=" << telemetry.io_wall_active_seconds
      << " encoded_source_read_bytes=" << read_bytes
      << " encoded_source_mb_s=" << megabytesPerSecond(read_bytes, telemetry.io_wall_active_seconds)
      << " accounted_payload_peak_bytes=" << telemetry.payload_peak_bytes
      << " io_pop_wait=" << telemetry.io_pop_wait_seconds << " io_push_wait=" << telemetry.io_push_wait_seconds
      << " sink_pop_wait=" << telemetry.sink_pop_wait_seconds << " sink_push_wait=" << telemetry.sink_push_wait_seconds
      << " sink_active=" << telemetry.sink_active_seconds << "\n";
  std::osyncstream(std::cout) << out.str() << std::flush;
  if (run.sources.stage_done) {
    run.sources.stage_done(stage);
  }
  return rows;
}

}  // namespace halvestra::algorithms
