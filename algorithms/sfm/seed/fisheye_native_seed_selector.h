#pragma once

// The seed pair of a group of fisheye images, chosen in the cameras' native unit-bearing geometry. Every
// verified pair is evaluated in parallel: its matches become unit bearings, the relative pose is
// estimated on all correspondences and on the even and odd halves of a canonical order, and each
// estimate is scored by how far apart the two optical axes point and how far from the principal points
// the inliers lie. A pair is eligible when all three estimates hold enough inliers; the highest score
// wins and ties end at the images' geometry content keys, never at image ids, so renumbering the images
// or reordering the pairs and matches does not change the choice.
//
//   const FisheyeNativeSeedResult pick = selectFisheyeNativeSeedPair(ids, pairs, keypoints, calibrations, 8);
//   if (pick.success) { force_seed_pair(pick.image_a, pick.image_b); }   // else keep the current seed

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/geometry/pairwise_relative_pose_estimation.h"
#include "algorithms/weighted_evidence.h"

namespace halvestra::algorithms::sfm {

struct FisheyeNativeSeedCandidate {
  std::int32_t image_a = -1;              // the pair's images, in the pair's order
  std::int32_t image_b = -1;
  std::int32_t matches = 0;               // the pair's match count
  std::int32_t valid_bearings = 0;        // matches both of whose keypoints became bearings
  std::int32_t native_inliers = 0;        // inliers of the full fold
  double inlier_ratio = 0.0;              // inlier ratio of the full fold
  double axis_separation_deg = -1.0;      // angle between the optical axes, full fold
  double even_axis_separation_deg = -1.0;  // the same for the even half
  double odd_axis_separation_deg = -1.0;   // and for the odd half
  double radial_leverage = 0.0;           // full fold: sum of the squared smaller normalized radius of the inliers
  double full_score = 0.0;                // full fold score
  double even_score = 0.0;                // half-fold scores, each doubled
  double odd_score = 0.0;
  double score = 0.0;                     // the smallest of the three
  std::string status;                     // "ELIGIBLE" or a reason code
};

// The outcome of one relative-pose fold.
struct NativeSplitFold {
  bool success = false;               // a pose with a finite positive score
  std::int32_t inliers = 0;           // weighted inlier count, truncated
  double inlier_ratio = 0.0;          // weighted inlier ratio
  double axis_separation_deg = -1.0;  // angle between the optical axes
  double radial_leverage = 0.0;       // sum over the inliers of the smaller normalized radius, squared
  double score = 0.0;                 // radial_leverage * sin^2(axis angle / 2)
};

struct FisheyeNativeSeedResult {
  bool success = false;           // a pair was chosen
  std::string reason;             // "NATIVE_OPPOSITION_RADIAL_WINNER_SELECTED" or why not
  std::int32_t image_a = -1;      // the winner's images
  std::int32_t image_b = -1;
  std::size_t selected_index = 0;  // index of the winner in candidates
  std::size_t runner_index = 0;    // index of the runner-up (the winner when it is alone)
  std::int32_t workers = 1;        // threads the pair jobs used
  double elapsed_seconds = 0.0;    // wall time of the call
  std::vector<FisheyeNativeSeedCandidate> candidates;  // one per verified pair, in input order
};

// Pixel distance from the principal point over the half diagonal; 0 for an empty image.
double normalizedImageRadius(const CentralCameraCalibration& calibration, double x, double y);

// One fold: the bearing relative pose with 256 iterations under the given seed, its inliers, the axis
// separation and the score. radii holds the two normalized radii of every correspondence.
NativeSplitFold evaluateNativeSplitFold(std::span<const BearingCorrespondence> correspondences,
                                        std::span<const CorrespondenceEvidence> evidence,
                                        std::span<const std::array<double, 2>> radii, std::uint64_t seed);

// image_ids: the group (unique, not empty); calibration_by_image: fisheye calibrations with the
// principal point as an offset from the image centre; at most total_thread_budget (>= 1) pair jobs run at
// once. Reasons: "AMBIGUOUS_GEOMETRY_CONTENT_IDENTITY", "NO_ELIGIBLE_NATIVE_FISHEYE_PAIR". Writes
// "[fisheye-native-seed]" START and RESULT lines to standard output.
FisheyeNativeSeedResult selectFisheyeNativeSeedPair(const std::vector<std::int32_t>& image_ids,
                                                    const std::vector<PairwiseMatches>& verified_pair_matches,
                                                    const SfmKeypointMap& keypoints,
                                                    const std::unordered_map<std::int32_t, CentralCameraCalibration>&
                                                        calibration_by_image,
                                                    std::int32_t total_thread_budget);

}  // namespace halvestra::algorithms::sfm
