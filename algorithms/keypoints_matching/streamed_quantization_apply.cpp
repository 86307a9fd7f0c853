#include "algorithms/keypoints_matching/streamed_quantization_apply.h"

#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <syncstream>

#include "base/core/rassert.h"
#include "base/parallel/exception_dispatcher.h"

namespace halvestra::algorithms {

namespace {

// Reads one image through raw_image; failures other than cancellation get the caller's prefix.
MatchingSourceImage loadRawImage(const MatchingSources& sources, const std::stop_token& stop, std::uint64_t image,
                                 const std::string& prefix) {
  if (stop.stop_requested()) {
    throw base::parallel::CooperativeCancellationError();
  }
  try {
    return sources.raw_image(static_cast<std::size_t>(image));
  } catch (const base::parallel::CooperativeCancellationError&) {
    throw;
  } catch (const std::exception& error) {
    throw std::runtime_error(prefix + std::to_string(image) + " error=" + error.what());
  }
}

base::parallel::StreamedWorkerPipelineOptions imageOptions(const StreamedMatchingOptions& options,
                                                           const GpuWorkerExecutionConfig& workers) {
  base::parallel::StreamedWorkerPipelineOptions io;
  io.io_threads = options.io_threads;
  io.maximum_in_flight = options.maximum_in_flight_images;
  io.stop_token = workers.stop;
  return io;
}

double megabytesPerSecond(std::uint64_t bytes, double seconds) {
  return seconds > 0.0 ? static_cast<double>(bytes) / 1'000'000.0 / seconds : 0.0;
}

}  // namespace

std::uint64_t decodedPayloadBytes(const MatchingSourceImage& image) {
  return 36U * static_cast<std::uint64_t>(image.keypoints.size()) +
         256U * static_cast<std::uint64_t>(image.descriptors.size()) +
         4U * static_cast<std::uint64_t>(image.semantic_flags.size());
}

base::parallel::StreamedWorkerPipelineTelemetry runStreamedQuantizationApply(
    const StageImageQuantizationContext& context, const GpuWorkerExecutionConfig& workers,
    const std::vector<std::uint64_t>& owners, const StreamedMatchingOptions& options, const MatchingSources& sources,
    std::array<std::vector<std::size_t>, 3>& stage_counts) {
  const std::vector<base::parallel::IndexedWorkerSpec> specs = buildGpuWorkerSpecs(workers);
  const std::uint64_t largest = largestApplyKeypointCount(context);
  base::parallel::StreamedWorkerPipelineOptions io = imageOptions(options, workers);
  if (workers.progress) {
    io.progress = [&workers](std::uint64_t done, std::uint64_t total) {
      workers.progress(GpuWorkerProgressStage::Quantization, static_cast<std::size_t>(done),
                       static_cast<std::size_t>(total));
    };
  }
  const std::vector<std::size_t>& images = context.apply_images;
  return base::parallel::runStreamedWorkerPipeline(
      images.size(), specs, owners, io,
      [&](std::uint64_t item) {
        return loadRawImage(sources, workers.stop, images.at(item), "quantization_apply image=");
      },
      [&](std::uint64_t worker) {
        const GpuWorkerDevice& device = workers.devices.at(specs.at(worker).device_group_index);
        auto resources = std::make_shared<StageQuantizationWorkerResources>(device, context.model, largest);
        return [&context, resources](std::uint64_t item, MatchingSourceImage&& image) {
          return quantizeMatchingStageImages(context, static_cast<std::size_t>(item), image, *resources);
        };
      },
      [&](std::uint64_t item, std::array<MatchingStageImage, 3>&& stages) {
        const std::size_t id = images.at(item);
        for (std::size_t s = 0; s < 3; ++s) {
          stage_counts.at(s).at(id) = stages[s].features.keypoints.size();
        }
        sources.stage_image_sink(id, std::move(stages));
      },
      [](const MatchingSourceImage& image) { return decodedPayloadBytes(image); },
      [](const MatchingSourceImage& image) { return PayloadSize{}(image); },
      [](const std::array<MatchingStageImage, 3>& stages) { return PayloadSize{}(stages); });
}

void forwardRawFeatures(std::string_view stage, const std::vector<std::uint64_t>& images,
                        const MatchingSources& sources, const StreamedMatchingOptions& options,
                        const GpuWorkerExecutionConfig& workers,
                        const std::function<void(std::uint64_t, MatchingSourceImage&&)>& consumer) {
  const std::uint64_t read_before = sources.source_read_bytes ? sources.source_read_bytes() : 0U;
  const std::vector<base::parallel::IndexedWorkerSpec> specs = {{"raw-feature-forward", 0}};
  const std::vector<std::uint64_t> owners(images.size(), 0U);
  const std::string prefix = std::string(stage) + " raw image=";
  const base::parallel::StreamedWorkerPipelineTelemetry telemetry = base::parallel::runStreamedWorkerPipeline(
      images.size(), specs, owners, imageOptions(options, workers),
      [&](std::uint64_t item) { return loadRawImage(sources, workers.stop, images.at(item), prefix); },
      [](std::uint64_t) { return [](std::uint64_t, MatchingSourceImage&& image) { return std::move(image); }; },
      [&](std::uint64_t item, MatchingSourceImage&& image) {
        MatchingSourceImage owned = std::move(image);
        consumer(images.at(item), std::move(owned));
      },
      [](const MatchingSourceImage& image) { return decodedPayloadBytes(image); },
      [](const MatchingSourceImage& image) { return PayloadSize{}(image); },
      [](const MatchingSourceImage& image) { return PayloadSize{}(image); });
  const std::uint64_t read_bytes = sources.source_read_bytes ? sources.source_read_bytes() - read_before : 0U;
  const double active = telemetry.io_wall_active_seconds;
  std::ostringstream line;
  line << "stage=" << stage << " images=" << images.size() << " io_threads_hint=" << options.io_threads
       << " effective_io_threads=" << telemetry.io_threads << " maximum_in_flight=" << telemetry.maximum_in_flight
       << " io_payload_bytes=" << telemetry.loaded_bytes << " encoded_source_read_bytes=" << read_bytes
       << " encoded_source_mb_s=" << megabytesPerSecond(read_bytes, active)
       << " accounted_payload_peak_bytes=" << telemetry.payload_peak_bytes
       << " io_payload_definition=decoded_feature_rows_excludes_codec_metadata io_wall_active_seconds=" << active
       << " io_payload_mb_s=" << megabytesPerSecond(telemetry.loaded_bytes, active)
       << " io_pop_wait=" << telemetry.io_pop_wait_seconds << " io_push_wait=" << telemetry.io_push_wait_seconds
       << " sink_active=" << telemetry.sink_active_seconds << " sink_pop_wait=" << telemetry.sink_pop_wait_seconds
       << " sink_push_wait=" << telemetry.sink_push_wait_seconds << "\n";
  std::osyncstream(std::cout) << line.str() << std::flush;
}

RawTrainingSampleConsumer::RawTrainingSampleConsumer(const std::vector<std::size_t>& counts,
                                                     const std::vector<std::pair<std::uint64_t, std::uint64_t>>& plan)
    : counts_(counts), plan_(plan) {
  sample_.reserve(plan.size());
}

void RawTrainingSampleConsumer::operator()(std::uint64_t id, MatchingSourceImage&& forwarded) {
  const MatchingSourceImage image = std::move(forwarded);
  const std::vector<std::size_t>& counts = counts_;
  RASSERT(image.descriptors.size()==counts.at(id), 0x58b2e0c7a91d4f36ULL, id, image.descriptors.size(),
          counts.at(id));
  do {
    const std::pair<std::uint64_t, std::uint64_t>& entry = plan_.at(cursor_);
    ++cursor_;
    sample_.push_back(image.descriptors.at(entry.second));
  } while (cursor_ < plan_.size() && plan_[cursor_].first == id);
}

std::vector<std::uint64_t> RawTrainingSampleConsumer::images() const {
  std::vector<std::uint64_t> out;
  for (const auto& [image, row] : plan_) {
    if (out.empty() || out.back() != image) {
      out.push_back(image);
    }
  }
  return out;
}

}  // namespace halvestra::algorithms
