#include "algorithms/keypoints_matching/matching/testing/surveyed_matching_data.h"

#include <Eigen/Core>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "algorithms/keypoints_matching/matching/matching.h"
#include "base/testing/scoped_environment.h"

namespace halvestra::algorithms::testing {

std::filesystem::path surveyedDataDirectory() { return HALVESTRA_TEST_DATA_DIR; }

void toDetectorRows(const OpenCvSiftFeatures& opencv, std::vector<SiftKeypoint>* keypoints,
                    std::vector<SiftDescriptor>* descriptors) {
  const cv::Mat& values_of = opencv.descriptors;
  for (std::size_t row = 0; row < opencv.keypoints.size(); ++row) {
    const cv::KeyPoint& point = opencv.keypoints[row];
    SiftKeypoint keypoint;
    keypoint.x = point.pt.x;
    keypoint.y = point.pt.y;
    keypoint.scale = point.size / 2.0F;
    keypoint.orientation = point.angle;
    keypoint.response = point.response != 0.0F ? point.response : 1e-6F;
    keypoints->push_back(keypoint);
    // RootSIFT, as our detector emits it: the square root of the L1-normalised descriptor.
    const float* values = values_of.ptr<float>(static_cast<int>(row));
    double l1 = 0.0;
    for (int d = 0; d < values_of.cols; ++d) {
      l1 += std::abs(static_cast<double>(values[d]));
    }
    const double inverse = l1 > 0.0 ? 1.0 / l1 : 0.0;
    SiftDescriptor half{};
    for (int d = 0; d < values_of.cols; ++d) {
      const double root = std::sqrt(std::abs(static_cast<double>(values[d])) * inverse);
      half[static_cast<std::size_t>(d)] = Eigen::numext::bit_cast<std::uint16_t>(Eigen::half(static_cast<float>(root)));
    }
    descriptors->push_back(half);
  }
}

SurveyedMatchingView loadSurveyedMatchingView(const std::string& set, const std::string& photo, int downscale,
                                              int feature_count) {
  SurveyedMatchingView view;
  view.name = set + "/" + photo;
  view.view = readSurveyedView(surveyedDataDirectory(), set, photo, downscale);
  view.opencv = detectOpenCvSift(view.view.gray, feature_count);
  toDetectorRows(view.opencv, &view.keypoints, &view.descriptors);
  return view;
}

std::vector<SurveyedMatchingView> loadSurveyedViewsWithWarpedCopies(std::size_t count, int downscale,
                                                                    int feature_count) {
  std::vector<SurveyedMatchingView> photos;
  for (const auto& [set, photo_count] : {std::pair<std::string, int>{"fountain-p11", 11}, {"herzjesu-p8", 8}}) {
    for (int photo = 0; photo < photo_count && photos.size() < count; ++photo) {
      char name[8];
      std::snprintf(name, sizeof(name), "%04d", photo);
      photos.push_back(loadSurveyedMatchingView(set, name, downscale, feature_count));
    }
  }
  std::vector<SurveyedMatchingView> views = photos;
  for (std::size_t copy = 0; views.size() < count; ++copy) {
    const SurveyedMatchingView& source = photos.at(copy % photos.size());
    SurveyedMatchingView view;
    view.name = source.name + "/warped" + std::to_string(copy);
    view.view.camera = source.view.camera;
    const cv::Mat& gray = source.view.gray;
    const cv::Mat warp = cv::getRotationMatrix2D(cv::Point2f(static_cast<float>(gray.cols) / 2.0F,
                                                             static_cast<float>(gray.rows) / 2.0F),
                                                 10.0 + 7.0 * static_cast<double>(copy), 0.9);
    cv::warpAffine(gray, view.view.gray, warp, gray.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    view.opencv = detectOpenCvSift(view.view.gray, feature_count);
    toDetectorRows(view.opencv, &view.keypoints, &view.descriptors);
    views.push_back(std::move(view));
  }
  return views;
}

MatchingSourceImage sourceImage(const SurveyedMatchingView& view) {
  MatchingSourceImage image;
  image.keypoints = view.keypoints;
  image.descriptors = view.descriptors;
  return image;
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
