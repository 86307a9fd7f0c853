// The streamed matching run (training sample, model, stage images, basic, coarse and fine stages) over
// the real photos of fountain-p11 and herzjesu-p8 on the first usable Vulkan device (lavapipe here),
// from OpenCV SIFT keypoints and RootSIFT descriptors held in an in-memory store. Prints the wall time
// of every stage, the peak resident memory of the run and the epipolar correctness of its matches.
// Beside it, in the same run and on the same keypoints, what a user would do with OpenCV instead:
// brute-force L2 matching (cv::BFMatcher, k = 2, ratio test 0.75) of every pair of the set (the pairs
// our basic stage matches), with its wall time, peak resident memory and epipolar correctness, and the
// wall-time ratio ours / OpenCV. The SIFT detection both start from is timed once and reported apart.
//
// The ITQ correlation of the model training costs about 13 ms per training row on lavapipe, so the
// training sample is thinned by HALVESTRA_ITQ_TRAINING_STRIDE, 8 unless the environment sets it.
//
//   halvestra_streamed_matching_bench [DOWNSCALE] [FEATURES] [WORKERS]    (defaults 4, 1000, 2)
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching/testing/surveyed_matching_data.h"
#include "algorithms/keypoints_matching/streamed_matching_pipeline.h"
#include "algorithms/keypoints_matching/testing/in_memory_matching_store.h"
#include "bench/process_memory.h"
#include "bench/quiet_stdout.h"
#include "bench/vulkan_bench_device.h"

namespace {

using namespace halvestra::algorithms;
using halvestra::bench::resetPeakResident;
using halvestra::bench::statusMiB;
using Clock = std::chrono::steady_clock;

constexpr double kEpipolarThreshold = 2.0;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Score {
  std::size_t matches = 0;
  std::size_t correct = 0;
  void add(const testing::EpipolarScore& score) {
    matches += score.matches;
    correct += score.correct;
  }
  double precision() const { return matches == 0U ? 0.0 : static_cast<double>(correct) / static_cast<double>(matches); }
};

void runSet(const std::string& set, int photos, int downscale, int features, int workers_per_device,
            std::uint64_t device) {
  const Clock::time_point detect_start = Clock::now();
  std::vector<testing::SurveyedMatchingView> views;
  for (int photo = 0; photo < photos; ++photo) {
    char name[8];
    std::snprintf(name, sizeof(name), "%04d", photo);
    views.push_back(testing::loadSurveyedMatchingView(set, name, downscale, features));
  }
  const double detect_seconds = secondsSince(detect_start);
  std::vector<MatchingSourceImage> raw;
  std::vector<std::pair<std::int32_t, std::int32_t>> sizes;
  std::size_t keypoints = 0;
  for (const testing::SurveyedMatchingView& view : views) {
    raw.push_back(testing::sourceImage(view));
    sizes.emplace_back(view.view.gray.cols, view.view.gray.rows);
    keypoints += view.keypoints.size();
  }
  std::printf("%s: %d photos %dx%d, %.0f SIFT keypoints per photo (OpenCV SIFT, shared input: %.2f s)\n", set.c_str(),
              photos, sizes[0].first, sizes[0].second, static_cast<double>(keypoints) / photos, detect_seconds);

  // Ours.
  StreamedMatchingResult result;
  double ours_seconds = 0.0;
  double ours_peak = -1.0;
  Score ours[3];
  {
    testing::InMemoryMatchingStore store(raw, sizes);
    const MatchingSources sources = store.sources();
    GpuWorkerExecutionConfig workers;
    workers.gpu_workers_per_device = workers_per_device;
    workers.devices.push_back({halvestra::base::gpu::GpuExecutionApi::Vulkan, device, "lavapipe", 1});
    const double rss_before = statusMiB("VmRSS");
    const bool reset = resetPeakResident();
    const Clock::time_point start = Clock::now();
    halvestra::bench::quietly([&] {
      result = runMatchingPipelineFromSource(store.counts(), store.sizes(), sources, MatchingPipelineConfig{},
                                             halvestra::base::gpu::GpuExecutionApi::Vulkan, workers, {}, {},
                                             StreamedMatchingOptions{});
    });
    ours_seconds = secondsSince(start);
    ours_peak = reset ? statusMiB("VmHWM") : -1.0;
    for (const testing::SunkPair& sunk : store.sunk()) {
      const auto& pair = sunk.pair;
      ours[static_cast<int>(sunk.stage)].add(testing::scoreAgainstCameras(
          views[pair.image_index_a].view.camera, views[pair.image_index_b].view.camera,
          views[pair.image_index_a].keypoints, views[pair.image_index_b].keypoints, pair.matches, kEpipolarThreshold));
    }
    std::printf("  ours (streamed run, %d pair worker(s)): total %.3f s | quantization %.3f s | basic %.3f s (%zu pairs)"
                " | coarse selection %.3f s | coarse %.3f s (%zu pairs) | fine selection %.3f s | fine %.3f s (%zu pairs)\n",
                workers_per_device, ours_seconds, result.quantization_ms / 1e3, result.basic_ms / 1e3,
                result.basic_rows.size(), result.coarse_pair_selection_ms / 1e3, result.coarse_ms / 1e3,
                result.coarse_rows.size(), result.fine_pair_selection_ms / 1e3, result.fine_ms / 1e3,
                result.fine_rows.size());
    std::printf("  ours peak resident %.1f MiB (%.1f MiB before the run, store of stage images and results included)\n",
                ours_peak, rss_before);
    const char* names[3] = {"basic", "coarse", "fine"};
    for (int s = 0; s < 3; ++s) {
      std::printf("  ours %-6s matches %7zu correct %7zu precision %.4f\n", names[s], ours[s].matches, ours[s].correct,
                  ours[s].precision());
    }
  }

  // OpenCV: brute-force L2 with the ratio test over the same (all) pairs, on the same keypoints.
  Score opencv;
  const double rss_before = statusMiB("VmRSS");
  const bool reset = resetPeakResident();
  const Clock::time_point start = Clock::now();
  const cv::BFMatcher matcher(cv::NORM_L2);
  std::vector<std::vector<KeypointMatch>> kept;
  for (const PairSupportRow& row : result.basic_rows) {
    std::vector<std::vector<cv::DMatch>> knn;
    matcher.knnMatch(views[row.image_index_a].opencv.descriptors, views[row.image_index_b].opencv.descriptors, knn, 2);
    std::vector<KeypointMatch>& matches = kept.emplace_back();
    for (const std::vector<cv::DMatch>& candidates : knn) {
      if (candidates.size() == 2 && candidates[0].distance < 0.75F * candidates[1].distance) {
        KeypointMatch match;
        match.keypoint_index_a = static_cast<std::size_t>(candidates[0].queryIdx);
        match.keypoint_index_b = static_cast<std::size_t>(candidates[0].trainIdx);
        matches.push_back(match);
      }
    }
  }
  const double opencv_seconds = secondsSince(start);
  const double opencv_peak = reset ? statusMiB("VmHWM") : -1.0;
  for (std::size_t p = 0; p < kept.size(); ++p) {
    const PairSupportRow& row = result.basic_rows[p];
    opencv.add(testing::scoreAgainstCameras(views[row.image_index_a].view.camera, views[row.image_index_b].view.camera,
                                            views[row.image_index_a].keypoints, views[row.image_index_b].keypoints,
                                            kept[p], kEpipolarThreshold));
  }
  std::printf("  opencv BFMatcher L2 ratio 0.75 over the same %zu pairs: total %.3f s, peak resident %.1f MiB (%.1f MiB"
              " before); matches %zu correct %zu precision %.4f\n",
              kept.size(), opencv_seconds, opencv_peak, rss_before, opencv.matches, opencv.correct, opencv.precision());
  const double matching_seconds = static_cast<double>(result.basic_ms + result.coarse_ms + result.fine_ms) / 1e3;
  std::printf("  wall-time ratio ours/opencv %.2f (matching stages alone, %.3f s: %.2f); correct matches ours (fine) /"
              " opencv %.2f\n",
              ours_seconds / opencv_seconds, matching_seconds, matching_seconds / opencv_seconds,
              opencv.correct == 0U ? 0.0 : static_cast<double>(ours[2].correct) / static_cast<double>(opencv.correct));
}

}  // namespace

int main(int argc, char** argv) {
  const int downscale = argc > 1 ? std::atoi(argv[1]) : 4;
  const int features = argc > 2 ? std::atoi(argv[2]) : 1000;
  setenv("HALVESTRA_ITQ_TRAINING_STRIDE", "8", 0);
  std::printf("training stride %s\n", std::getenv("HALVESTRA_ITQ_TRAINING_STRIDE"));
  const int workers = argc > 3 ? std::atoi(argv[3]) : 2;
  const std::optional<std::uint64_t> device = halvestra::bench::firstUsableVulkanDevice();
  if (!device) {
    std::printf("no usable Vulkan device (set HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE=1 for lavapipe)\n");
    return 1;
  }
  runSet("fountain-p11", 11, downscale, features, workers, *device);
  runSet("herzjesu-p8", 8, downscale, features, workers, *device);
  return 0;
}
