#pragma once

// Real photos with surveyed cameras as matcher input: OpenCV's SIFT keypoints and descriptors of each
// photo (the same rows for our matchers and for OpenCV's L2 yardstick), a 256-bit PCA plus ITQ model
// trained on them on the CPU route, the basic (128-bit), coarse and fine (256-bit) stage images, and
// the epipolar score of a match list against the surveyed cameras.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"
#include "algorithms/keypoints_matching/testing/surveyed_views.h"

namespace halvestra::algorithms::testing {

// One photo: its camera, OpenCV's features and the same features as detector rows.
struct SurveyedMatchingView {
  std::string name;                         // "<set>/<photo>"
  SurveyedView view;                        // photo and camera
  OpenCvSiftFeatures opencv;                // keypoints and float descriptors
  std::vector<SiftKeypoint> keypoints;      // row for row: position, scale (size / 2), angle in degrees
  std::vector<SiftDescriptor> descriptors;  // row for row: RootSIFT (as our detector emits), half precision
};

// The shared test data folder (holds multiview/).
std::filesystem::path surveyedDataDirectory();

// OpenCV's features as detector rows: position, scale (size / 2), angle in degrees, and the RootSIFT
// descriptor in half precision.
void toDetectorRows(const OpenCvSiftFeatures& opencv, std::vector<SiftKeypoint>* keypoints,
                    std::vector<SiftDescriptor>* descriptors);

SurveyedMatchingView loadSurveyedMatchingView(const std::string& set, const std::string& photo, int downscale,
                                              int feature_count);

// The first `count` of: every photo of fountain-p11, every photo of herzjesu-p8, then copies of them in
// that order, each rotated about its centre (10 + 7k degrees for the k-th copy) and scaled by 0.9. A
// copy keeps its source's camera, which no longer fits it: score only the photos themselves.
std::vector<SurveyedMatchingView> loadSurveyedViewsWithWarpedCopies(std::size_t count, int downscale,
                                                                    int feature_count);

// A view's features as a streamed run reads them (no semantic flags).
MatchingSourceImage sourceImage(const SurveyedMatchingView& view);

// A 256-bit model (with the 128-bit additional codes) trained on the CPU route on every view's rows.
DescriptorQuantizationModel trainSurveyedModel(const std::vector<SurveyedMatchingView>& views);

struct SurveyedStageLimits {
  std::int32_t basic = 3000;   // keypoints of a basic stage image
  std::int32_t coarse = 10000;  // of a coarse stage image
  std::int32_t fine = 100000;   // of a fine stage image
};

// The stage images of the views (image index = position), selected by the stage's spatial selection.
struct SurveyedStages {
  std::vector<ImageMatchingData> basic;   // 128-bit codes
  std::vector<ImageMatchingData> coarse;  // 256-bit codes
  std::vector<ImageMatchingData> fine;    // 256-bit codes
};
SurveyedStages buildSurveyedStages(const std::vector<SurveyedMatchingView>& views,
                                   const DescriptorQuantizationModel& model, const SurveyedStageLimits& limits);

// How many matches lie within threshold pixels of their epipolar lines (both ways).
struct EpipolarScore {
  std::size_t matches = 0;  // matches scored
  std::size_t correct = 0;  // within the threshold
  double precision() const { return matches == 0U ? 0.0 : static_cast<double>(correct) / static_cast<double>(matches); }
};
EpipolarScore scoreAgainstCameras(const SurveyedCamera& a, const SurveyedCamera& b,
                                  const std::vector<SiftKeypoint>& keypoints_a,
                                  const std::vector<SiftKeypoint>& keypoints_b,
                                  const std::vector<KeypointMatch>& matches, double threshold);

// The score of a pair whose matches index the rows of the given stage images.
EpipolarScore scoreStagePair(const std::vector<SurveyedMatchingView>& views, const std::vector<ImageMatchingData>& stage,
                             const PairwiseMatches& pair, double threshold);

// OpenCV's L2 ratio (0.75) and mutual matches of two views, scored the same way.
EpipolarScore scoreOpenCvYardstick(const SurveyedMatchingView& a, const SurveyedMatchingView& b, double threshold);

}  // namespace halvestra::algorithms::testing
