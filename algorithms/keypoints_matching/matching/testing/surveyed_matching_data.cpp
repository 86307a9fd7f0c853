#include "algorithms/keypoints_matching/matching/testing/surveyed_matching_data.h"

#include <Eigen/Core>

#include <cmath>
#include <stdexcept>
#include <utility>

#include "algorithms/keypoints_matching/matching/matching.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms::testing {

std::filesystem::path surveyedDataDirectory() { return HALVESTRA_TEST_DATA_DIR; }

SurveyedMatchingView loadSurveyedMatchingView(const std::string& set, const std::string& photo, int downscale,
                                              int feature_count) {
  SurveyedMatchingView view;
  view.name = set + "/" + photo;
  view.view = readSurveyedView(surveyedDataDirectory(), set, photo, downscale);
  view.opencv = detectOpenCvSift(view.view.gray, feature_count);
  const cv::Mat& descriptors = view.opencv.descriptors;
  for (std::size_t row = 0; row < view.opencv.keypoints.size(); ++row) {
    const cv::KeyPoint& point = view.opencv.keypoints[row];
    SiftKeypoint keypoint;
    keypoint.x = point.pt.x;
    keypoint.y = point.pt.y;
    keypoint.scale = point.size / 2.0F;
    keypoint.orientation = point.angle;
    keypoint.response = point.response != 0.0F ? point.response : 1e-6F;
    view.keypoints.push_back(keypoint);
    // RootSIFT, as our detector emits it: the square root of the L1-normalised descriptor.
    const float* values = descriptors.ptr<float>(static_cast<int>(row));
    double l1 = 0.0;
    for (int d = 0; d < descriptors.cols; ++d) {
      l1 += std::abs(static_cast<double>(values[d]));
    }
    const double inverse = l1 > 0.0 ? 1.0 / l1 : 0.0;
    SiftDescriptor half{};
    for (int d = 0; d < descriptors.cols; ++d) {
      const double root = std::sqrt(std::abs(static_cast<double>(values[d])) * inverse);
      half[static_cast<std::size_t>(d)] = Eigen::numext::bit_cast<std::uint16_t>(Eigen::half(static_cast<float>(root)));
    }
    view.descriptors.push_back(half);
  }
  return view;
}

DescriptorQuantizationModel trainSurveyedModel(const std::vector<SurveyedMatchingView>& views) {
  halvestra::testing::ScopedEnvironment cpu_route("HALVESTRA_DISABLE_CUDA_ITQ", "1");
  std::vector<SiftDescriptor> rows;
  for (const SurveyedMatchingView& view : views) {
    rows.insert(rows.end(), view.descriptors.begin(), view.descriptors.end());
  }
  DescriptorQuantizationConfig config;
  config.gpu_api = base::gpu::GpuExecutionApi::Cuda;
  config.bit_count = 256;
  return trainDescriptorQuantizationModel(rows, config);
}

SurveyedStages buildSurveyedStages(const std::vector<SurveyedMatchingView>& views,
                                   const DescriptorQuantizationModel& model, const SurveyedStageLimits& limits) {
  std::vector<QuantizedDescriptorSet> quantized;
  std::vector<std::vector<SiftKeypoint>> keypoints;
  std::vector<std::pair<std::int32_t, std::int32_t>> sizes;
  for (const SurveyedMatchingView& view : views) {
    quantized.push_back(applyDescriptorQuantizationModel(view.descriptors, model));
    keypoints.push_back(view.keypoints);
    sizes.emplace_back(view.view.gray.cols, view.view.gray.rows);
  }
  SurveyedStages stages;
  stages.basic = buildMatchingStageFromQuantized(quantized, keypoints, sizes, limits.basic, 128, true, {}, {}, 0U);
  stages.coarse = buildMatchingStageFromQuantized(quantized, keypoints, sizes, limits.coarse, 256, false, {}, {}, 0U);
  stages.fine = buildMatchingStageFromQuantized(quantized, keypoints, sizes, limits.fine, 256, false, {}, {}, 0U);
  return stages;
}

EpipolarScore scoreAgainstCameras(const SurveyedCamera& a, const SurveyedCamera& b,
                                  const std::vector<SiftKeypoint>& keypoints_a,
                                  const std::vector<SiftKeypoint>& keypoints_b,
                                  const std::vector<KeypointMatch>& matches, double threshold) {
  const Eigen::Matrix3d f = fundamentalMatrix(a, b);
  EpipolarScore score;
  for (const KeypointMatch& match : matches) {
    const SiftKeypoint& in_a = keypoints_a.at(match.keypoint_index_a);
    const SiftKeypoint& in_b = keypoints_b.at(match.keypoint_index_b);
    score.matches += 1;
    if (epipolarDistance(f, in_a.x, in_a.y, in_b.x, in_b.y) <= threshold) {
      score.correct += 1;
    }
  }
  return score;
}

EpipolarScore scoreStagePair(const std::vector<SurveyedMatchingView>& views, const std::vector<ImageMatchingData>& stage,
                             const PairwiseMatches& pair, double threshold) {
  return scoreAgainstCameras(views.at(pair.image_index_a).view.camera, views.at(pair.image_index_b).view.camera,
                             stage.at(pair.image_index_a).keypoints, stage.at(pair.image_index_b).keypoints,
                             pair.matches, threshold);
}

EpipolarScore scoreOpenCvYardstick(const SurveyedMatchingView& a, const SurveyedMatchingView& b, double threshold) {
  std::vector<KeypointMatch> matches;
  for (const cv::DMatch& match : matchOpenCvL2RatioMutual(a.opencv.descriptors, b.opencv.descriptors, 0.75F)) {
    KeypointMatch converted;
    converted.keypoint_index_a = static_cast<std::size_t>(match.queryIdx);
    converted.keypoint_index_b = static_cast<std::size_t>(match.trainIdx);
    matches.push_back(converted);
  }
  return scoreAgainstCameras(a.view.camera, b.view.camera, a.keypoints, b.keypoints, matches, threshold);
}

}  // namespace halvestra::algorithms::testing
