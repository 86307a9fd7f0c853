#include "algorithms/keypoints_matching/streamed_matching_pipeline.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <syncstream>

#include "algorithms/keypoints_matching/descriptor_training_sample.h"
#include "algorithms/keypoints_matching/matching/matching_backend.h"
#include "algorithms/keypoints_matching/matching/mst_pairs_preselection.h"
#include "algorithms/keypoints_matching/stage_image_quantization.h"
#include "algorithms/keypoints_matching/streamed_pair_stage.h"
#include "algorithms/keypoints_matching/streamed_quantization_apply.h"
#include "algorithms/keypoints_matching/temporal_pair_layout.h"
#include "algorithms/keypoints_matching/video_basic_pair_planner.h"
#include "base/core/rassert.h"
#include "base/parallel/exception_dispatcher.h"

namespace halvestra::algorithms {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t millisecondsSince(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void printLine(const std::string& line) { std::osyncstream(std::cout) << line << std::flush; }

double megabytesPerSecond(std::uint64_t bytes, double seconds) {
  return seconds > 0.0 ? static_cast<double>(bytes) / 1'000'000.0 / seconds : 0.0;
}

std::uint64_t readBytes(const MatchingSources& source) { return source.source_read_bytes ? source.source_read_bytes() : 0U; }

// Element (m - 1) / 2 of the sorted values of the listed images; 0 for no image.
std::size_t lowerMedian(const std::vector<std::size_t>& values, const std::vector<std::size_t>& images) {
  if (images.empty()) {
    return 0;
  }
  std::vector<std::size_t> picked;
  picked.reserve(images.size());
  for (const std::size_t image : images) {
    picked.push_back(values.at(image));
  }
  const auto middle = picked.begin() + static_cast<std::ptrdiff_t>((picked.size() - 1U) / 2U);
  std::nth_element(picked.begin(), middle, picked.end());
  return *middle;
}

std::size_t verifiedCount(const std::vector<PairSupportRow>& rows) {
  return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [](const PairSupportRow& row) { return row.verified; }));
}

// The forest weights of a pair graph: each row's selection score when it has one, else its natural
// match count.
std::vector<ForestWeightOverride> rowScores(const std::vector<PairSupportRow>& rows) {
  std::vector<ForestWeightOverride> scores;
  scores.reserve(rows.size());
  for (const PairSupportRow& row : rows) {
    const std::uint64_t natural = naturalMatchCount(row);
    const std::int32_t weight =
        row.selection_score >= 0
            ? row.selection_score
            : static_cast<std::int32_t>(std::min<std::uint64_t>(natural, std::numeric_limits<std::int32_t>::max()));
    scores.push_back({row.image_index_a, row.image_index_b, weight});
  }
  return scores;
}

std::vector<ImageIndexPair> toImagePairs(const std::vector<TemporalImagePair>& pairs) {
  return {pairs.begin(), pairs.end()};
}

class PipelineRun {
 public:
  PipelineRun(const std::vector<std::size_t>& counts, const std::vector<std::pair<std::int32_t, std::int32_t>>& sizes,
              const MatchingSources& source, const MatchingPipelineConfig& config, base::gpu::GpuExecutionApi api,
              const GpuWorkerExecutionConfig& workers, std::span<const ExternalPairSupport> support,
              const MatchingPipelineProgress& progress, const StreamedMatchingOptions& options)
      : counts_(counts),
        sizes_(sizes),
        source_(source),
        config_(config),
        api_(api),
        workers_(workers),
        support_(support),
        progress_(progress),
        options_(options) {}

  StreamedMatchingResult run();

 private:
  void validate() const;
  void send(int stage, bool done, std::uint64_t elapsed_ms, std::uint64_t items) const;
  DescriptorQuantizationConfig quantizationConfig() const;
  void quantize();
  std::vector<SiftDescriptor> trainingSample(const DescriptorQuantizationConfig& qc);
  void applyQuantization(const DescriptorQuantizationModel* model, Clock::time_point start);
  void keyCachedCounts();
  void fixedOrDeferredCoarse();
  bool basicPlanningAndMatching();
  void coarseSelectionAndMatching();
  void fineSelectionAndMatching(bool merge_only_with_pairs);
  StreamedPairStageRun stageRun();
  WeightedSupportSummary mergeStageSupport(std::vector<PairSupportRow>& rows, std::span<const ExternalPairSupport> records,
                                           int minimum, const std::vector<ImageIndexPair>& allowed) const;

  const std::vector<std::size_t>& counts_;
  const std::vector<std::pair<std::int32_t, std::int32_t>>& sizes_;
  const MatchingSources& source_;
  const MatchingPipelineConfig& config_;
  const base::gpu::GpuExecutionApi api_;
  const GpuWorkerExecutionConfig& workers_;
  const std::span<const ExternalPairSupport> support_;
  const MatchingPipelineProgress& progress_;
  const StreamedMatchingOptions& options_;

  StreamedMatchingResult result_;
  std::array<std::vector<std::size_t>, 3> stage_counts_;
  std::shared_ptr<const DescriptorQuantizationModel> trained_;
  std::optional<TemporalBasicGrid> grid_;
  std::vector<ExternalPairSupport> basic_support_;
};

void PipelineRun::validate() const {
  const std::vector<std::size_t>& counts = counts_;
  const std::vector<std::pair<std::int32_t, std::int32_t>>& sizes = sizes_;
  const GpuWorkerExecutionConfig& workers = workers_;
  const StreamedMatchingOptions& options = options_;
  const MatchingPipelineConfig& config = config_;
  const MatchingSources& source = source_;
  RASSERT(!counts.empty() && counts.size()==sizes.size() && !workers.devices.empty() && options.pairs_per_batch>0 && options.maximum_in_flight_batches>0 && options.io_threads>0 && options.maximum_in_flight_images>0,
          0x2f8d61c4a09b3e75ULL, counts.size(), sizes.size(), workers.devices.size(), options.pairs_per_batch,
          options.maximum_in_flight_batches, options.io_threads, options.maximum_in_flight_images);
  RASSERT(options.deferred_model==nullptr ? options.deferred_coarse_pairs.empty() : (config.temporal_key_moment_cap>=2U && !options.deferred_coarse_pairs.empty()),
          0x91c3e07a5d2f84b6ULL, options.deferred_coarse_pairs.size(), config.temporal_key_moment_cap);
  RASSERT(!(options.basic_only && options.fixed_coarse_pairs) && (options.deferred_model==nullptr || (!options.basic_only && !options.fixed_coarse_pairs)),
          0x4d70b2e9c8a1f356ULL, options.basic_only, options.fixed_coarse_pairs);
  const std::array<std::vector<std::size_t>, 3>* prepared = options.prepared_stage_counts;
  RASSERT(!prepared || (options.fixed_coarse_pairs && !options.basic_only && options.deferred_model==nullptr && source.stage_image && source.coarse_pair && source.pair_sink),
          0xa6e5190d3f7c2b48ULL, options.fixed_coarse_pairs, options.basic_only);
  if (prepared != nullptr) {
    for (const std::vector<std::size_t>& stage : *prepared) {
      RASSERT(stage.size()==counts.size(), 0x03b9d8f4e61a7c25ULL, stage.size(), counts.size());
      for (std::size_t image = 0; image < stage.size(); ++image) {
        RASSERT(stage.at(image)<=counts.at(image), 0xc82f5a17b4e03d69ULL, image, stage.at(image), counts.at(image));
      }
    }
  }
  if (options.fixed_coarse_pairs) {
    RASSERT(config.temporal_key_moment_cap==0U && (config.image_pair_partition_ids.empty() || config.image_pair_partition_ids.size()==counts.size()),
            0x7e14c6a2d95b0f83ULL, config.temporal_key_moment_cap, config.image_pair_partition_ids.size());
    const std::span<const std::pair<std::size_t, std::size_t>> pairs = options.coarse_pairs;
    for (std::size_t row = 0; row < pairs.size(); ++row) {
      const auto [a, b] = pairs[row];
      RASSERT(a<b && b<counts.size() && (row==0U || pairs[row-1U]<pairs[row]) && (config.image_pair_partition_ids.empty() || config.image_pair_partition_ids.at(a)==config.image_pair_partition_ids.at(b)),
              0x58a0f3d6e2c71b94ULL, row, a, b);
    }
  }
  RASSERT(!config.compare_basic_search_policies && !config.run_full_basic_policy_comparison && config.basic_ratio_test_sweep.empty() && !config.stop_after_basic_pair_selection && config.basic_candidate_policy==BasicMatchingCandidatePolicy::Dense && !config.coarse_bucket_candidate_admission && !config.fine_bucket_match_filter,
          0xe3c7049b1a6d52f8ULL);
  const base::gpu::GpuExecutionApi api = api_;
  RASSERT(workers.devices.front().gpu_api==api, 0x1b96d4e0f7a3c258ULL, static_cast<int>(workers.devices.front().gpu_api),
          static_cast<int>(api));
}

void PipelineRun::send(int stage, bool done, std::uint64_t elapsed_ms, std::uint64_t items) const {
  if (workers_.stop.stop_requested()) {
    throw base::parallel::CooperativeCancellationError();
  }
  if (progress_) {
    progress_(MatchingPipelineProgressEvent{stage, done, elapsed_ms, items, -1});
  }
}

DescriptorQuantizationConfig PipelineRun::quantizationConfig() const {
  DescriptorQuantizationConfig qc;
  qc.gpu_api = api_;
  qc.bit_count = config_.fine_descriptor_bits;
  qc.itq_iterations = 50;
  qc.training_sample_cap = 50000;
  qc.training_per_image_cap = 0;
  return qc;
}

StreamedPairStageRun PipelineRun::stageRun() {
  return StreamedPairStageRun{source_,
                              workers_,
                              stage_counts_,
                              {config_.basic_descriptor_bits, config_.coarse_descriptor_bits, config_.fine_descriptor_bits},
                              options_,
                              sizes_,
                              config_,
                              counts_,
                              options_.prepared_stage_counts != nullptr,
                              &result_.gpu_worker_telemetry};
}

WeightedSupportSummary PipelineRun::mergeStageSupport(std::vector<PairSupportRow>& rows,
                                                      std::span<const ExternalPairSupport> records, int minimum,
                                                      const std::vector<ImageIndexPair>& allowed) const {
  const WeightedSupportSummary summary = mergeSupport(rows, records, counts_.size(), minimum, allowed);
  std::ostringstream line;
  line << "stage=streamed_weighted_support natural=" << summary.natural_match_count
       << " fiducial=" << summary.fiducial_correspondence_count << " weighted=" << summary.effective_support
       << " inserted=" << summary.inserted_pair_count << "\n";
  printLine(line.str());
  return summary;
}

std::vector<SiftDescriptor> PipelineRun::trainingSample(const DescriptorQuantizationConfig& qc) {
  const std::vector<std::uint64_t> counts(counts_.begin(), counts_.end());
  const DescriptorQuantizationTrainingPlan plan = planDescriptorQuantizationTrainingRows(counts, qc);
  std::vector<SiftDescriptor> rows;
  const char* policy = nullptr;
  if (source_.training_rows) {
    policy = "exact_selected_original_rows";
    const std::uint64_t before = readBytes(source_);
    base::parallel::StreamedWorkerPipelineOptions io;
    io.io_threads = options_.io_threads;
    io.maximum_in_flight = options_.maximum_in_flight_images;
    io.stop_token = workers_.stop;
    DescriptorTrainingSample sample = collectDescriptorQuantizationTrainingSample(
        counts, plan,
        [this](std::uint64_t image, std::span<const std::uint64_t> indices) {
          return source_.training_rows(static_cast<std::size_t>(image), indices);
        },
        io);
    const std::uint64_t read = readBytes(source_) - before;
    std::ostringstream line;
    line << "stage=quantization_sample_io policy=exact_selected_original_rows encoded_source_read_bytes=" << read
         << " encoded_source_mb_s=" << megabytesPerSecond(read, sample.telemetry.io_wall_active_seconds)
         << " raw_image_loads=0 alternative=legacy_raw_image\n";
    printLine(line.str());
    rows = std::move(sample.rows);
  } else {
    policy = "legacy_raw_image";
    std::vector<std::pair<std::uint64_t, std::uint64_t>> planned;
    planned.reserve(plan.rows.size());
    for (const SelectedDescriptorTrainingRow& row : plan.rows) {
      planned.emplace_back(row.image_index, row.descriptor_index);
    }
    RawTrainingSampleConsumer consumer(counts_, planned);
    forwardRawFeatures("quantization_sample_io", consumer.images(), source_, options_, workers_,
                       [&consumer](std::uint64_t id, MatchingSourceImage&& image) { consumer(id, std::move(image)); });
    rows = std::move(consumer.sample());
  }
  const std::uint64_t fingerprint = descriptorTrainingSampleFingerprint(plan, rows);
  std::ostringstream line;
  line << "stage_gate quantization_training_sample policy=" << policy << " rows=" << rows.size()
       << " ordered_hash=" << fingerprint << " canonical_hash=" << fingerprint
       << " hash_scope=canonical_image_u64_row_fp16_le hash_kind=diagnostic_fnv1a64 seed=2391 backend="
       << static_cast<int>(api_) << " diagnostic_model_observer=" << (options_.diagnostic_model_observer != nullptr ? 1 : 0)
       << "\n";
  printLine(line.str());
  return rows;
}

void PipelineRun::quantize() {
  const Clock::time_point start = Clock::now();
  const std::size_t n = counts_.size();
  send(0, false, 0, n);
  const DescriptorQuantizationConfig qc = quantizationConfig();
  std::vector<SiftDescriptor> sample;
  if (options_.deferred_model == nullptr) {
    sample = trainingSample(qc);
  }
  const bool emptyCorpus = std::all_of(counts_.begin(), counts_.end(), [](std::size_t count) { return count == 0U; });
  const StreamedMatchingOptions& options = options_;
  RASSERT(!sample.empty() || options.deferred_model!=nullptr || emptyCorpus, 0x6c2ad9e51f0b7438ULL, n);
  if (options_.deferred_model == nullptr && !sample.empty()) {
    trained_ = std::make_shared<const DescriptorQuantizationModel>(trainDescriptorQuantizationModel(sample, qc));
  }
  const DescriptorQuantizationModel* model = options_.deferred_model != nullptr ? options_.deferred_model : trained_.get();
  const base::gpu::GpuExecutionApi api = api_;
  RASSERT(model==nullptr || (model->config.gpu_api==api && model->config.bit_count==qc.bit_count), 0xb40e7f2c9d3a6581ULL,
          model == nullptr ? -1 : static_cast<int>(model->config.gpu_api), model == nullptr ? 0 : model->config.bit_count);
  if (model != nullptr && options_.diagnostic_model_observer != nullptr) {
    options_.diagnostic_model_observer->observeModel(*model);
  }
  if (model == nullptr) {
    std::ostringstream line;
    line << "stage=quantization model_training=skipped_empty_corpus images=" << n
         << " source_validation=required external_support=preserved seed=2391\n";
    printLine(line.str());
  }
  if (options_.deferred_model == nullptr && config_.temporal_key_moment_cap != 0U) {
    result_.temporal_quantization_model = trained_;
  }
  applyQuantization(model, start);
}

void PipelineRun::applyQuantization(const DescriptorQuantizationModel* model, Clock::time_point start) {
  const std::size_t n = counts_.size();
  StageImageQuantizationContext context;
  context.model = model;
  if (options_.deferred_model != nullptr) {
    const std::vector<std::size_t>& counts = counts_;
    for (const auto& [a, b] : options_.deferred_coarse_pairs) {
      RASSERT(a<b && b<counts.size(), 0x29f7c0b3e8d61a45ULL, a, b, counts.size());
      context.apply_images.push_back(a);
      context.apply_images.push_back(b);
    }
    std::sort(context.apply_images.begin(), context.apply_images.end());
    context.apply_images.erase(std::unique(context.apply_images.begin(), context.apply_images.end()),
                               context.apply_images.end());
  } else {
    for (std::size_t image = 0; image < n; ++image) {
      context.apply_images.push_back(image);
    }
  }
  context.keypoint_counts = counts_;
  context.image_sizes = sizes_;
  context.config = config_;
  context.coarse_stage_only = options_.fixed_coarse_pairs || options_.deferred_model != nullptr;
  context.stop = workers_.stop;

  const std::uint64_t read_before = readBytes(source_);
  std::vector<std::uint64_t> work;
  work.reserve(context.apply_images.size());
  for (const std::size_t image : context.apply_images) {
    work.push_back(counts_.at(image));
  }
  const std::vector<base::parallel::IndexedWorkerSpec> specs = buildGpuWorkerSpecs(workers_);
  const std::vector<std::uint64_t> owners =
      base::parallel::planIndexedWorkerOwners(work, specs.size(), buildGpuWorkerWeights(workers_));
  base::parallel::StreamedWorkerPipelineTelemetry telemetry =
      runStreamedQuantizationApply(context, workers_, owners, options_, source_, stage_counts_);
  for (std::size_t item = 0; item < work.size(); ++item) {
    telemetry.workers.at(owners[item]).completed_work_units += work[item];
  }
  const std::vector<GpuStageWorkerTelemetry> stage = makeGpuStageTelemetry("quantization_apply", workers_, telemetry.workers);
  result_.gpu_worker_telemetry.insert(result_.gpu_worker_telemetry.end(), stage.begin(), stage.end());
  std::ostringstream out;
  for (const std::string& line : gpuStageTelemetryLogLines("quantization_apply", stage)) {
    out << line << "\n";
  }
  const std::uint64_t read = readBytes(source_) - read_before;
  const double active = telemetry.io_wall_active_seconds;
  out << "stage=quantization_apply_io images=" << context.apply_images.size() << " io_threads_hint=" << options_.io_threads
      << " effective_io_threads=" << telemetry.io_threads << " maximum_in_flight=" << telemetry.maximum_in_flight
      << " io_payload_bytes=" << telemetry.loaded_bytes
      << " io_payload_definition=decoded_feature_rows_excludes_codec_metadata encoded_source_read_bytes=" << read
      << " encoded_source_mb_s=" << megabytesPerSecond(read, active)
      << " accounted_payload_peak_bytes=" << telemetry.payload_peak_bytes << " io_wall_active_seconds=" << active
      << " io_payload_mb_s=" << megabytesPerSecond(telemetry.loaded_bytes, active)
      << " io_pop_wait=" << telemetry.io_pop_wait_seconds << " io_push_wait=" << telemetry.io_push_wait_seconds
      << " sink_active=" << telemetry.sink_active_seconds << " sink_pop_wait=" << telemetry.sink_pop_wait_seconds
      << " sink_push_wait=" << telemetry.sink_push_wait_seconds << "\n";
  printLine(out.str());

  result_.basic_median_keypoints = lowerMedian(stage_counts_[0], context.apply_images);
  result_.coarse_median_keypoints = lowerMedian(stage_counts_[1], context.apply_images);
  result_.fine_median_keypoints = lowerMedian(stage_counts_[2], context.apply_images);
  result_.quantization_ms = millisecondsSince(start);
  send(0, true, result_.quantization_ms, n);
}

void PipelineRun::keyCachedCounts() {
  stage_counts_ = *options_.prepared_stage_counts;
  std::vector<std::size_t> all(counts_.size());
  for (std::size_t image = 0; image < all.size(); ++image) {
    all[image] = image;
  }
  result_.basic_median_keypoints = lowerMedian(stage_counts_[0], all);
  result_.coarse_median_keypoints = lowerMedian(stage_counts_[1], all);
  result_.fine_median_keypoints = lowerMedian(stage_counts_[2], all);
  printLine("stage=key_cached_matching quantization=skipped basic=skipped raw_reads=0 model_training=0 model_apply=0 seed=2391\n");
}

void PipelineRun::fixedOrDeferredCoarse() {
  const Clock::time_point start = Clock::now();
  const std::vector<std::size_t>& counts = counts_;
  const MatchingPipelineConfig& config = config_;
  if (options_.deferred_model != nullptr) {
    const TemporalBasicGrid temporalPlan = buildTemporalBasicGrid(
        config.image_pair_partition_ids, config.temporal_physical_camera_ids, config.temporal_key_moment_cap);
    for (const auto& [a, b] : options_.deferred_coarse_pairs) {
      RASSERT(a<b && b<counts.size() && config.image_pair_partition_ids.at(a)==config.image_pair_partition_ids.at(b) && !temporalPlan.sampled(config.image_pair_partition_ids.at(a)),
              0x8d3e1f60a7c945b2ULL, a, b);
    }
  }
  const std::span<const std::pair<std::size_t, std::size_t>> pairs =
      options_.fixed_coarse_pairs ? options_.coarse_pairs : options_.deferred_coarse_pairs;
  result_.coarse_pairs.assign(pairs.begin(), pairs.end());
  send(2, false, 0, result_.coarse_pairs.size());
  std::vector<PairSupportRow> rows = runStreamedPairStage(stageRun(), MatchingDataStage::Coarse, result_.coarse_pairs,
                                                          GpuWorkerProgressStage::CoarseMatching);
  result_.coarse_rows.insert(result_.coarse_rows.end(), rows.begin(), rows.end());
  WeightedSupportSummary summary;
  if (!result_.coarse_pairs.empty()) {
    summary = mergeSupport(result_.coarse_rows, support_, counts_.size(), config_.matching.min_verified_inliers,
                           result_.coarse_pairs);
  }
  std::ostringstream line;
  line << "stage=" << (options_.fixed_coarse_pairs ? "fixed_domain_coarse" : "temporal_deferred_coarse")
       << " done pairs=" << result_.coarse_pairs.size() << " supported=" << summary.supported_pair_count
       << " natural=" << summary.natural_match_count << " weighted=" << summary.effective_support << "\n";
  printLine(line.str());
  result_.coarse_ms = millisecondsSince(start);
  send(2, true, result_.coarse_ms, result_.coarse_rows.size());
}

// Returns false when the run ends after the basic stage.
bool PipelineRun::basicPlanningAndMatching() {
  const std::vector<std::size_t>& counts = counts_;
  const MatchingPipelineConfig& config = config_;
  const std::size_t n = counts.size();
  std::vector<VideoAwareImageMetadata> metadata = config.video_frame_metadata;
  if (metadata.empty()) {
    metadata.resize(n);
  }
  RASSERT(metadata.size()==counts.size() && (config.image_pair_partition_ids.empty() || config.image_pair_partition_ids.size()==counts.size()),
          0x0e5b7a93c1d46f28ULL, metadata.size(), counts.size(), config.image_pair_partition_ids.size());
  const bool temporal = !config.temporal_physical_camera_ids.empty();
  RASSERT(config.temporal_key_moment_cap==0U || (temporal && config.temporal_key_moment_cap>=2U && config.temporal_key_moment_cap<=10U),
          0xf19c2b6d8e0a3574ULL, config.temporal_key_moment_cap, temporal);

  std::vector<ImageIndexPair> first_round;
  std::optional<VideoAwareBasicPlan> plan;
  if (temporal) {
    grid_ = buildTemporalBasicGrid(config.image_pair_partition_ids, config.temporal_physical_camera_ids,
                                   config.temporal_key_moment_cap == 0U ? 10U : config.temporal_key_moment_cap);
    first_round = toImagePairs(grid_->basicPairs);
    result_.first_round_images = grid_->sampleMoments.size() * grid_->physicalCameraCount;
    result_.total_images = n;
    std::ostringstream line;
    line << "stage=temporal_basic_plan moments=" << grid_->momentCount << " cameras=" << grid_->physicalCameraCount
         << " sampled_moments=";
    for (const std::uint64_t moment : grid_->sampleMoments) {
      line << moment << ",";
    }
    line << " basic_candidate_pairs=" << first_round.size()
         << " mean_missing_or_rejected=zero coarse_topology=shared fine_topology=per_moment seed=2391\n";
    printLine(line.str());
  } else {
    plan = planVideoAwareBasicInitialPairs(metadata, config.video_coverage);
    if (!config.image_pair_partition_ids.empty()) {
      applyExactPairPartitions(&*plan, config.image_pair_partition_ids);
    }
    first_round = plan->first_round_pairs;
    result_.total_images = plan->image_count;
    result_.video_frames = plan->video_frame_count;
    result_.video_streams = plan->video_stream_count;
    result_.stride = plan->stride;
    result_.thinning_applied = plan->thinning_applied;
    result_.first_round_images = plan->first_round_images.size();
  }
  for (const ExternalPairSupport& p : support_) {
    RASSERT(p.image_index_a<counts.size() && p.image_index_b<counts.size() && (config.image_pair_partition_ids.empty() || config.image_pair_partition_ids.at(p.image_index_a)==config.image_pair_partition_ids.at(p.image_index_b)),
            0x3a8f6e01d5c2b947ULL, p.image_index_a, p.image_index_b);
    if (!temporal || grid_->sampled(config.image_pair_partition_ids.at(p.image_index_a))) {
      basic_support_.push_back(p);
    }
  }
  result_.enabled = result_.video_frames != 0U;
  result_.coverage = config.video_coverage;
  result_.first_round_candidates = first_round.size();
  result_.full_all_pairs = fullAllPairCount(config.image_pair_partition_ids, n);

  if (workers_.stop.stop_requested()) {
    throw base::parallel::CooperativeCancellationError();
  }
  send(1, false, 0, first_round.size());
  const StreamedPairStageRun run = stageRun();
  Clock::time_point start = Clock::now();
  result_.basic_rows = runStreamedPairStage(run, MatchingDataStage::Basic, first_round, GpuWorkerProgressStage::BasicFirstMatching);
  result_.basic_first_round_ms = millisecondsSince(start);
  result_.first_round_evaluated = result_.basic_rows.size();
  result_.first_round_accepted = verifiedCount(result_.basic_rows);

  if (result_.thinning_applied) {
    start = Clock::now();
    const std::vector<ForestWeightOverride> scores = rowScores(result_.basic_rows);
    const std::vector<ImageIndexPair> preliminary = selectForest(
        result_.basic_rows, n, config.coarse_spanning_trees, config.matching.guided_neighbor_count, &scores);
    result_.preliminary_coarse_pair_selection_ms = millisecondsSince(start);
    const VideoAwareBasicSupplement supplement = planVideoAwareBasicSupplementalPairs(*plan, preliminary);
    result_.preliminary_coarse_pairs = preliminary.size();
    result_.local_supplemental = supplement.local_unique_pairs;
    result_.expanded_supplemental = supplement.expanded_unique_pairs;
    result_.supplemental_candidates = supplement.pairs.size();
    result_.duplicate_or_first_round = supplement.duplicate_or_first_round;
    start = Clock::now();
    const std::vector<PairSupportRow> rows =
        runStreamedPairStage(run, MatchingDataStage::Basic, supplement.pairs, GpuWorkerProgressStage::BasicSupplementalMatching);
    result_.basic_supplemental_ms = millisecondsSince(start);
    result_.supplemental_evaluated = rows.size();
    result_.supplemental_accepted = verifiedCount(rows);
    result_.basic_rows.insert(result_.basic_rows.end(), rows.begin(), rows.end());
    std::sort(result_.basic_rows.begin(), result_.basic_rows.end(), [](const PairSupportRow& x, const PairSupportRow& y) {
      return std::pair(x.image_index_a, x.image_index_b) < std::pair(y.image_index_a, y.image_index_b);
    });
  }
  mergeStageSupport(result_.basic_rows, basic_support_, config.basic_min_verified_inliers, {});

  result_.basic_ms = result_.basic_first_round_ms + result_.basic_supplemental_ms;
  result_.final_candidates = result_.basic_rows.size();
  result_.final_accepted = verifiedCount(result_.basic_rows);
  const std::vector<PairSupportRow>& basic = result_.basic_rows;
  const StreamedMatchingResult& video = result_;
  RASSERT(basic.size()<=video.full_all_pairs, 0x64b0c9e2f3a81d57ULL, basic.size(), video.full_all_pairs);
  result_.avoided_pairs = result_.full_all_pairs - result_.final_candidates;

  const StreamedMatchingResult& r = result_;
  std::ostringstream line;
  line << "stage=video_aware_basic_plan source_backed=1 enabled=" << (r.enabled ? 1 : 0)
       << " thinning_applied=" << (r.thinning_applied ? 1 : 0) << " coverage=" << r.coverage << " stride=" << r.stride
       << " video_frames=" << r.video_frames << " video_streams=" << r.video_streams
       << " first_round_images=" << r.first_round_images << " first_round_candidates=" << r.first_round_candidates
       << " first_round_accepted=" << r.first_round_accepted << " preliminary_coarse_pairs=" << r.preliminary_coarse_pairs
       << " local_supplemental=" << r.local_supplemental << " expanded_supplemental=" << r.expanded_supplemental
       << " supplemental_candidates=" << r.supplemental_candidates << " supplemental_accepted=" << r.supplemental_accepted
       << " duplicate_or_first_round=" << r.duplicate_or_first_round << " final_candidates=" << r.final_candidates
       << " final_accepted=" << r.final_accepted << " full_all_pairs=" << r.full_all_pairs
       << " avoided_pairs=" << r.avoided_pairs << " first_round_ms=" << r.basic_first_round_ms
       << " supplemental_ms=" << r.basic_supplemental_ms << "\n";
  printLine(line.str());
  send(1, true, result_.basic_ms, result_.basic_rows.size());
  return !options_.basic_only;
}

void PipelineRun::coarseSelectionAndMatching() {
  const MatchingPipelineConfig& config = config_;
  const std::size_t n = counts_.size();
  Clock::time_point start = Clock::now();
  if (grid_.has_value()) {
    result_.coarse_pairs = toImagePairs(planTemporalSharedCoarsePairs(
        *grid_, config.image_pair_partition_ids, config.temporal_physical_camera_ids, result_.basic_rows,
        config.coarse_spanning_trees, config.matching.guided_neighbor_count));
    std::ostringstream line;
    line << "stage=temporal_shared_coarse selected_physical_pairs=" << result_.coarse_pairs.size() / grid_->momentCount
         << " expanded_pairs=" << result_.coarse_pairs.size() << " moments=" << grid_->momentCount << "\n";
    printLine(line.str());
  } else {
    const std::vector<ForestWeightOverride> scores = rowScores(result_.basic_rows);
    result_.coarse_pairs = selectForest(result_.basic_rows, n, config.coarse_spanning_trees,
                                        config.matching.guided_neighbor_count, &scores);
  }
  result_.coarse_pair_selection_ms = millisecondsSince(start);
  if (config.temporal_key_moment_cap != 0U) {
    std::vector<TemporalImagePair> pairs(result_.coarse_pairs.begin(), result_.coarse_pairs.end());
    TemporalCoarseSplit split = splitTemporalCoarsePairs(*grid_, config.image_pair_partition_ids, pairs);
    result_.coarse_pairs = toImagePairs(split.key_pairs);
    result_.temporal_deferred_coarse_pairs = toImagePairs(split.deferred_pairs);
    std::ostringstream line;
    line << "stage=temporal_keyframe_coarse_split sample_cap=" << config.temporal_key_moment_cap
         << " key_pairs=" << result_.coarse_pairs.size() << " deferred_pairs=" << result_.temporal_deferred_coarse_pairs.size()
         << " fine_policy=key_moments_only secondary_policy=wait_for_BA\n";
    printLine(line.str());
  }
  send(2, false, 0, result_.coarse_pairs.size());
  start = Clock::now();
  result_.coarse_rows = runStreamedPairStage(stageRun(), MatchingDataStage::Coarse, result_.coarse_pairs,
                                             GpuWorkerProgressStage::CoarseMatching);
  mergeStageSupport(result_.coarse_rows, support_, config.matching.min_verified_inliers, result_.coarse_pairs);
  result_.coarse_ms = millisecondsSince(start);
  send(2, true, result_.coarse_ms, result_.coarse_rows.size());
}

void PipelineRun::fineSelectionAndMatching(bool merge_only_with_pairs) {
  const MatchingPipelineConfig& config = config_;
  Clock::time_point start = Clock::now();
  result_.fine_pairs = selectForest(result_.coarse_rows, counts_.size(), config.fine_spanning_trees,
                                    config.matching.guided_neighbor_count, nullptr);
  result_.fine_pair_selection_ms = millisecondsSince(start);
  send(3, false, 0, result_.fine_pairs.size());
  start = Clock::now();
  result_.fine_rows = runStreamedPairStage(stageRun(), MatchingDataStage::Fine, result_.fine_pairs,
                                           GpuWorkerProgressStage::FineMatching);
  if (!merge_only_with_pairs || !result_.fine_pairs.empty()) {
    mergeStageSupport(result_.fine_rows, support_, config.matching.min_verified_inliers, result_.fine_pairs);
  }
  result_.fine_ms = millisecondsSince(start);
  send(3, true, result_.fine_ms, result_.fine_rows.size());
}

StreamedMatchingResult PipelineRun::run() {
  validate();
  const Clock::time_point start = Clock::now();
  const GpuWorkerDeviceScope scope(workers_.devices.front());
  const ScopedMatchingBackend backend(api_);
  const MatchingConfig& matching = config_.matching;
  std::ostringstream line;
  line << "stage=streamed_matching start images=" << counts_.size() << " pairs_per_batch=" << options_.pairs_per_batch
       << " maximum_in_flight_batches=" << options_.maximum_in_flight_batches
       << " class_policy=" << (matching.same_class ? "person_background_union" : "ordinary")
       << " class_pass_residency=" << (matching.same_class ? "one_subset_per_worker" : "none")
       << " work_units_scope=dense_candidate_upper_bound seed=2391 graph_policy=global payload_retention=bounded_endpoints\n";
  printLine(line.str());
  for (std::vector<std::size_t>& stage : stage_counts_) {
    stage.assign(counts_.size(), 0U);
  }
  if (options_.prepared_stage_counts != nullptr) {
    keyCachedCounts();
  } else {
    quantize();
  }
  if (options_.fixed_coarse_pairs || options_.deferred_model != nullptr) {
    fixedOrDeferredCoarse();
    if (options_.prepared_stage_counts != nullptr) {
      fineSelectionAndMatching(true);
    }
  } else if (basicPlanningAndMatching()) {
    coarseSelectionAndMatching();
    fineSelectionAndMatching(false);
  }
  result_.total_ms = millisecondsSince(start);
  return std::move(result_);
}

}  // namespace

StreamedMatchingResult runMatchingPipelineFromSource(const std::vector<std::size_t>& counts,
                                                     const std::vector<std::pair<std::int32_t, std::int32_t>>& sizes,
                                                     const MatchingSources& source,
                                                     const MatchingPipelineConfig& config,
                                                     base::gpu::GpuExecutionApi api,
                                                     const GpuWorkerExecutionConfig& workers,
                                                     std::span<const ExternalPairSupport> support,
                                                     const MatchingPipelineProgress& progress,
                                                     const StreamedMatchingOptions& options) {
  return PipelineRun(counts, sizes, source, config, api, workers, support, progress, options).run();
}

}  // namespace halvestra::algorithms
