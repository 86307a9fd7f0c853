#include "algorithms/keypoints_matching/moment_matching.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>
#include <syncstream>

#include "base/core/rassert.h"
#include "base/parallel/exception_dispatcher.h"

namespace halvestra::algorithms {

namespace {

using GlobalIds = std::vector<std::uint64_t>;
using LocalByGlobal = std::map<std::uint64_t, std::size_t>;

void throwIfStopped(const GpuWorkerExecutionConfig& workers) {
  if (workers.stop.stop_requested()) {
    throw base::parallel::CooperativeCancellationError();
  }
}

std::size_t localRow(const LocalByGlobal& localByGlobal, std::uint64_t image) {
  const auto found = localByGlobal.find(image);
  RASSERT(found!=localByGlobal.end(), 0x5f0a2c7e93d1b846ULL, image);
  return found->second;
}

// The support entries in local rows (each already checked to name the smaller image first); both
// images must belong to the moment.
std::vector<ExternalPairSupport> localSupport(std::span<const ExternalPairSupport> entries,
                                              const LocalByGlobal& localByGlobal) {
  std::vector<ExternalPairSupport> local;
  for (ExternalPairSupport copy : entries) {
    copy.image_index_a = localRow(localByGlobal, copy.image_index_a);
    copy.image_index_b = localRow(localByGlobal, copy.image_index_b);
    local.push_back(copy);
  }
  return local;
}

// Replaces every local image index of the result by its global identity.
void remapToGlobal(StreamedMatchingResult& matching, const GlobalIds& globalIds) {
  for (std::vector<PairSupportRow>* rows : {&matching.basic_rows, &matching.coarse_rows, &matching.fine_rows}) {
    for (PairSupportRow& row : *rows) {
      row.image_index_a = globalIds.at(row.image_index_a);
      row.image_index_b = globalIds.at(row.image_index_b);
    }
  }
  for (std::vector<ImageIndexPair>* pairs : {&matching.coarse_pairs, &matching.fine_pairs}) {
    for (ImageIndexPair& pair : *pairs) {
      pair = {globalIds.at(pair.first), globalIds.at(pair.second)};
    }
  }
}

void printLine(const std::string& line) { std::osyncstream(std::cout) << line << std::flush; }

std::uint64_t addRows(std::uint64_t bytes, std::uint64_t count, std::uint64_t size) {
  RASSERT(count<=(std::numeric_limits<std::uint64_t>::max()-bytes)/size, 0x83e6b1f4c0a27d59ULL, count, size, bytes);
  return bytes + count * size;
}

}  // namespace

std::string_view momentMatchingPhaseName(MomentMatchingPhase phase) {
  switch (phase) {
    case MomentMatchingPhase::KeyBasic:
      return "key_basic";
    case MomentMatchingPhase::SecondaryCoarse:
      return "secondary_coarse";
    case MomentMatchingPhase::FullReference:
      return "full_reference";
  }
  return "invalid";
}

std::uint64_t momentRawPayloadBytes(std::uint64_t keypoints, std::uint64_t descriptor_rows, std::uint64_t flags) {
  std::uint64_t bytes = 72;
  bytes = addRows(bytes, keypoints, 36);
  bytes = addRows(bytes, descriptor_rows, 256);
  return addRows(bytes, flags, 4);
}

MatchingSources cachedMomentSources(std::shared_ptr<const MomentMatchingDomain> domain,
                                    std::shared_ptr<const std::vector<std::uint64_t>> global_ids,
                                    const MomentMatchingStorage& storage) {
  MatchingSources sources;
  sources.stage_image = [domain, global_ids, &storage](MatchingDataStage stage, std::size_t id) {
    const GlobalIds& globalIds = *global_ids;
    MomentMatchingStageImage loaded = storage.stage_image(stage, globalIds.at(id));
    RASSERT(loaded.domain==domain && loaded.image.features.image_index==globalIds.at(id), 0x1e94d3a07c5fb268ULL, id,
            loaded.image.features.image_index);
    loaded.image.features.image_index = id;
    return std::move(loaded.image);
  };
  sources.pair_sink = [domain, global_ids, &storage](MatchingDataStage stage, PairwiseMatches&& local) {
    const GlobalIds& globalIds = *global_ids;
    MomentMatchingPair tagged{domain, std::move(local)};
    tagged.pair.image_index_a = globalIds.at(tagged.pair.image_index_a);
    tagged.pair.image_index_b = globalIds.at(tagged.pair.image_index_b);
    storage.pair_sink(stage, std::move(tagged));
  };
  sources.coarse_pair = [domain, global_ids, &storage](std::size_t a, std::size_t b) {
    const GlobalIds& globalIds = *global_ids;
    MomentMatchingPair loaded = storage.coarse_pair(globalIds.at(a), globalIds.at(b));
    const PairwiseMatches& pair = loaded.pair;
    RASSERT(loaded.domain==domain && pair.image_index_a==globalIds.at(a) && pair.image_index_b==globalIds.at(b),
            0x6b2f80e5d1c4a937ULL, a, b, pair.image_index_a, pair.image_index_b);
    loaded.pair.image_index_a = a;
    loaded.pair.image_index_b = b;
    return std::move(loaded.pair);
  };
  sources.stage_done = storage.stage_done;
  sources.source_read_bytes = storage.source_read_bytes;
  return sources;
}

MomentMatchingResult matchMomentSource(std::span<const MomentMatchingImage> images, const MatchingSources& sources,
                                       const MomentMatchingRequest& request, const MomentMatchingStorage& storage,
                                       const MatchingPipelineConfig& config, base::gpu::GpuExecutionApi api,
                                       const GpuWorkerExecutionConfig& workers,
                                       std::span<const ExternalPairSupport> supportEntries,
                                       const MatchingPipelineProgress& progress,
                                       const StreamedMatchingOptions& execution) {
  const auto start = std::chrono::steady_clock::now();
  throwIfStopped(workers);
  RASSERT(!images.empty() && request.maximum_images>0U && images.size()<=request.maximum_images && request.maximum_raw_payload_bytes>0U && storage.stage_image_sink && storage.stage_image && storage.pair_sink && (request.phase==MomentMatchingPhase::KeyBasic || request.phase==MomentMatchingPhase::SecondaryCoarse || request.phase==MomentMatchingPhase::FullReference),
          0x0d8c5e3fa6b19274ULL, images.size(), request.maximum_images, request.maximum_raw_payload_bytes,
          static_cast<int>(request.phase));
  RASSERT(execution.deferred_model==nullptr && execution.deferred_coarse_pairs.empty() && !execution.basic_only && !execution.fixed_coarse_pairs && !execution.prepared_stage_counts && (request.phase==MomentMatchingPhase::SecondaryCoarse || request.coarse_pairs.empty()) && (request.phase!=MomentMatchingPhase::FullReference || storage.coarse_pair),
          0xa41f7d2c6e9b0583ULL, static_cast<int>(request.phase), request.coarse_pairs.size());

  MomentMatchingResult result;
  auto ids = std::make_shared<GlobalIds>();
  GlobalIds& globalIds = *ids;
  LocalByGlobal localByGlobal;
  std::vector<std::size_t> counts;
  std::vector<std::pair<std::int32_t, std::int32_t>> sizes;
  std::set<std::uint32_t> cameras;
  for (std::size_t row = 0; row < images.size(); ++row) {
    const MomentMatchingImage& image = images[row];
    RASSERT(image.moment_ordinal==request.moment_ordinal && (row==0U || images[row-1U].source_image_index<image.source_image_index) && image.original_size.first>0 && image.original_size.second>0 && cameras.insert(image.physical_camera_id).second,
            0x7c39e5a1b0d64f82ULL, row, image.source_image_index, image.moment_ordinal, image.physical_camera_id,
            image.original_size.first, image.original_size.second);
    localByGlobal.emplace(image.source_image_index, row);
    globalIds.push_back(image.source_image_index);
    counts.push_back(static_cast<std::size_t>(image.original_detector_count));
    sizes.push_back(image.original_size);
    result.original_detector_counts.emplace_back(image.source_image_index, image.original_detector_count);
  }
  std::vector<ImageIndexPair> coarsePairs;
  for (std::size_t row = 0; row < request.coarse_pairs.size(); ++row) {
    const auto [a, b] = request.coarse_pairs[row];
    RASSERT(a<b && (row==0U || request.coarse_pairs[row-1U]<request.coarse_pairs[row]), 0x94b0e6d27f1c3a58ULL, row, a, b);
    coarsePairs.emplace_back(localRow(localByGlobal, a), localRow(localByGlobal, b));
  }
  for (const ExternalPairSupport& support : supportEntries) {
    RASSERT(support.image_index_a<support.image_index_b, 0xc2d7e90b4a16f358ULL, support.image_index_a,
            support.image_index_b);
  }
  const std::vector<ExternalPairSupport> local_support = localSupport(supportEntries, localByGlobal);

  const auto domain = std::make_shared<const MomentMatchingDomain>(MomentMatchingDomain{request.moment_ordinal});
  result.domain = domain;
  auto stage_counts = std::make_shared<std::array<std::vector<std::size_t>, 3>>();
  for (std::vector<std::size_t>& stage : *stage_counts) {
    stage.assign(images.size(), 0U);
  }

  MatchingSources run_sources = cachedMomentSources(domain, ids, storage);
  run_sources.raw_image = sources.raw_image;
  run_sources.training_rows = sources.training_rows;
  run_sources.source_read_bytes = [caller = sources.source_read_bytes, stored = storage.source_read_bytes] {
    return (caller ? caller() : 0U) + (stored ? stored() : 0U);
  };
  run_sources.stage_image_sink = [ids, stage_counts, domain, &storage](std::size_t r,
                                                                      std::array<MatchingStageImage, 3>&& stages) {
    const std::uint64_t global = ids->at(r);
    std::array<MomentMatchingStageImage, 3> tagged;
    for (std::size_t s = 0; s < 3; ++s) {
      (*stage_counts)[s].at(r) = stages[s].features.keypoints.size();
      stages[s].features.image_index = global;
      tagged[s] = MomentMatchingStageImage{domain, std::move(stages[s])};
    }
    storage.stage_image_sink(global, std::move(tagged));
  };

  MatchingPipelineConfig single = config;
  single.image_pair_partition_ids.assign(images.size(), request.moment_ordinal);
  single.temporal_key_moment_cap = 0;
  single.temporal_physical_camera_ids.clear();
  single.video_frame_metadata.clear();
  single.video_coverage = 0;

  StreamedMatchingOptions options = execution;
  options.basic_only = request.phase == MomentMatchingPhase::KeyBasic;
  if (request.phase == MomentMatchingPhase::SecondaryCoarse) {
    options.coarse_pairs = coarsePairs;
    options.fixed_coarse_pairs = true;
  }

  std::ostringstream begin;
  begin << "stage=moment_matching start moment=" << request.moment_ordinal
        << " phase=" << momentMatchingPhaseName(request.phase) << " images=" << images.size()
        << " raw_budget_bytes=" << request.maximum_raw_payload_bytes
        << " model_scope=single_moment seed=2391 backend=" << static_cast<int>(api)
        << " raw_policy=caller_owned_source topology=outer_shared_coarse\n";
  printLine(begin.str());

  result.matching = runMatchingPipelineFromSource(counts, sizes, run_sources, single, api, workers, local_support,
                                                  progress, options);
  throwIfStopped(workers);
  remapToGlobal(result.matching, globalIds);
  if (request.phase == MomentMatchingPhase::KeyBasic) {
    auto prepared = std::make_shared<PreparedMomentMatching>();
    prepared->domain = domain;
    prepared->original_detector_counts = result.original_detector_counts;
    prepared->original_sizes = sizes;
    prepared->stage_counts = *stage_counts;
    prepared->config = single;
    prepared->gpu_api = api;
    result.prepared_key = std::move(prepared);
  }
  const StreamedMatchingResult& matching = result.matching;
  RASSERT(matching.temporal_deferred_coarse_pairs.empty() && !matching.temporal_quantization_model, 0x2ad6f14e8b7c0395ULL);

  std::ostringstream done;
  done << "stage=moment_matching done moment=" << request.moment_ordinal
       << " basic_pairs=" << matching.basic_rows.size() << " coarse_pairs=" << matching.coarse_rows.size()
       << " fine_pairs=" << matching.fine_rows.size() << " raw_transfers=" << images.size()
       << " model_scope=single_moment elapsed_seconds="
       << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " publication=none\n";
  printLine(done.str());
  return result;
}

MomentMatchingResult runMomentMatchingFromSource(std::span<const MomentMatchingImage> images,
                                                 const MatchingSources& raw, const MomentMatchingRequest& request,
                                                 const MomentMatchingStorage& storage,
                                                 const MatchingPipelineConfig& config, base::gpu::GpuExecutionApi api,
                                                 const GpuWorkerExecutionConfig& workers,
                                                 std::span<const ExternalPairSupport> support,
                                                 const MatchingPipelineProgress& progress,
                                                 const StreamedMatchingOptions& execution) {
  throwIfStopped(workers);
  RASSERT(raw.raw_image && raw.training_rows && execution.maximum_in_flight_images>0U, 0xe07b3c59d2a418f6ULL,
          execution.maximum_in_flight_images);
  const std::uint64_t window = std::min<std::uint64_t>(execution.maximum_in_flight_images, images.size());
  RASSERT(window>0U, 0x3f61a8d0c7e25b94ULL, images.size());
  const std::uint64_t perImageBudget = request.maximum_raw_payload_bytes / window;
  for (const MomentMatchingImage& image : images) {
    const std::uint64_t bytes = momentRawPayloadBytes(image.original_detector_count, image.original_detector_count, 0);
    RASSERT(bytes<=perImageBudget, 0xb8d24e6f1a09c375ULL, image.source_image_index, bytes, perImageBudget);
  }
  auto largest = std::make_shared<std::atomic<std::uint64_t>>(0U);
  MatchingSources wrapped = raw;
  wrapped.raw_image = [load = raw.raw_image, largest, perImageBudget](std::size_t image) {
    MatchingSourceImage loaded = load(image);
    const std::uint64_t bytes =
        momentRawPayloadBytes(loaded.keypoints.size(), loaded.descriptors.size(), loaded.semantic_flags.size());
    RASSERT(bytes<=perImageBudget, 0x49c0f2b7e6d15a83ULL, image, bytes, perImageBudget);
    std::uint64_t seen = largest->load();
    while (seen < bytes && !largest->compare_exchange_weak(seen, bytes)) {
    }
    return loaded;
  };
  MomentMatchingResult result =
      matchMomentSource(images, wrapped, request, storage, config, api, workers, support, progress, execution);
  result.raw_capacity_upper_bound_bytes = window * largest->load();
  return result;
}

StreamedMatchingResult runPreparedMomentKeyMatching(const PreparedMomentMatching& prepared,
                                                    std::span<const GlobalImagePair> coarsePairs,
                                                    const MomentMatchingStorage& storage,
                                                    const GpuWorkerExecutionConfig& workers,
                                                    std::span<const ExternalPairSupport> support,
                                                    const MatchingPipelineProgress& progress,
                                                    const StreamedMatchingOptions& execution) {
  throwIfStopped(workers);
  RASSERT(prepared.domain && !prepared.original_detector_counts.empty() && prepared.original_sizes.size()==prepared.original_detector_counts.size() && storage.stage_image && storage.coarse_pair && storage.pair_sink && execution.deferred_model==nullptr && execution.deferred_coarse_pairs.empty() && !execution.basic_only && !execution.fixed_coarse_pairs && !execution.prepared_stage_counts,
          0x15e8a3c6f0b2d947ULL, prepared.original_detector_counts.size(), prepared.original_sizes.size());
  auto shared_ids = std::make_shared<GlobalIds>();
  GlobalIds& ids = *shared_ids;
  LocalByGlobal localByGlobal;
  std::vector<std::size_t> counts;
  for (const auto& [id, count] : prepared.original_detector_counts) {
    RASSERT(ids.empty() || ids.back()<id, 0xd70c4b2e9a8f1365ULL, id);
    localByGlobal.emplace(id, ids.size());
    ids.push_back(id);
    counts.push_back(static_cast<std::size_t>(count));
  }
  std::vector<ImageIndexPair> local_pairs;
  for (std::size_t row = 0; row < coarsePairs.size(); ++row) {
    const auto [a, b] = coarsePairs[row];
    RASSERT(a<b && (row==0U || coarsePairs[row-1U]<coarsePairs[row]), 0x6a3e0d9f52c7b184ULL, row, a, b);
    local_pairs.emplace_back(localRow(localByGlobal, a), localRow(localByGlobal, b));
  }
  for (const ExternalPairSupport& pair : support) {
    RASSERT(pair.image_index_a<pair.image_index_b, 0x8f25c1e7a0d4b693ULL, pair.image_index_a, pair.image_index_b);
  }
  const std::vector<ExternalPairSupport> local_support = localSupport(support, localByGlobal);
  const MatchingSources sources = cachedMomentSources(prepared.domain, shared_ids, storage);
  StreamedMatchingOptions options = execution;
  options.coarse_pairs = local_pairs;
  options.fixed_coarse_pairs = true;
  options.prepared_stage_counts = &prepared.stage_counts;

  std::ostringstream line;
  line << "stage=moment_key_continuation moment=" << prepared.domain->moment_ordinal << " images=" << ids.size()
       << " coarse_candidates=" << local_pairs.size()
       << " source=prepared_binary_cache raw_rows=0 retrain=0 topology=outer_shared_coarse seed=2391\n";
  printLine(line.str());
  StreamedMatchingResult matching = runMatchingPipelineFromSource(
      counts, prepared.original_sizes, sources, prepared.config, prepared.gpu_api, workers, local_support, progress,
      options);
  throwIfStopped(workers);
  remapToGlobal(matching, ids);
  return matching;
}

}  // namespace halvestra::algorithms
