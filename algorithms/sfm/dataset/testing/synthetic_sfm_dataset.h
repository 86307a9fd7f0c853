#pragma once

// A synthetic scene turned into what a reconstruction starts from: the SfM dataset (tracks, keypoints,
// covisibility, calibration state with its per-image adapters, rig model) that the seeding, insertion,
// engine and scouting code read. Every scene point becomes one track whose id is the point index; every
// observation of an image becomes one keypoint of that image, numbered in the scene's observation order.
// A fiducial corner becomes a fiducial track of its tag. Each lens is one calibration group (group id =
// lens index) holding the nominal calibration (the true one with f scaled by nominal_focal_scale) with
// its principal point measured from the image's top-left corner.
//
//   const SyntheticScene scene = makeSyntheticScene(config);
//   const SyntheticSfmDataset data(scene);
//   ASSERT_EQ(validateSfmDataset(data.dataset()), "");

#include <cstdint>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/sfm/core/rig_model.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/sfm_dataset.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/tracks/covisibility_report.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm::testing {

// The family name of the synthetic tags' fiducial tracks.
inline constexpr const char* kSyntheticFiducialFamily = "synthetic_square";

struct SyntheticSfmDatasetOptions {
  bool with_frame_calibrations = true;   // fill the per-image frame calibrations (else leave them empty)
  bool true_focal = false;               // groups take the true focal length instead of the nominal one
  double fiducial_weight = 2.0;          // evidence weight of a fiducial track (a multiple of 1/2520 up to 40)
};

// Owns everything the dataset views; it cannot be copied or moved, so the views stay valid.
class SyntheticSfmDataset {
 public:
  explicit SyntheticSfmDataset(const SyntheticScene& scene, const SyntheticSfmDatasetOptions& options = {});
  SyntheticSfmDataset(const SyntheticSfmDataset&) = delete;
  SyntheticSfmDataset& operator=(const SyntheticSfmDataset&) = delete;

  // The views onto the members; rig_model is set only for a scene with rig roles.
  SfmDataset dataset() const;

  std::int32_t image_count = 0;            // images of the scene
  std::vector<FeatureTrack> tracks;        // one per point, ascending id
  SfmKeypointMap keypoints;                // dense per image
  CovisibilityReport covisibility;         // dense
  SfmCalibrationState calibration_state;   // one group per lens
  SfmProjectionAdapters adapters;          // pinhole and frame records of every image
  RigModel rig_model;                      // one rig (id 0) when the scene has rig roles
};

// The verified matches of images a and b as the tracks imply them: one natural match per track that sees
// both images (its first observation in each), in track order, keypoints of a first.
PairwiseMatches pairMatchesFromTracks(const std::vector<FeatureTrack>& tracks, std::uint64_t image_a,
                                      std::uint64_t image_b);

}  // namespace halvestra::algorithms::sfm::testing
