#pragma once

// Two computations on an active rig: carrying one accepted camera over to the rest of its capture, and
// learning where a role camera sits in the rig from several captures.
//
// proposeRigCaptureCompletion only proposes world poses for the unregistered images of the accepted
// image's capture; the engine decides whether to apply them. robustExtrinsicsConsensus picks a medoid of
// per-capture relative poses, rejects outliers by robust rotation and centre thresholds and averages the
// inliers.
//
//   const RigCaptureCompletionProposal proposal =
//       proposeRigCaptureCompletion(model, rig_states, accepted_image_id, cameras, allowed_image_ids);
//   const ExtrinsicsConsensus consensus = robustExtrinsicsConsensus(observations, 3);

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/core/rig_model.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"

namespace halvestra::algorithms::sfm {

// One mate camera posed from the accepted camera of its capture.
struct SynthesizedRigCamera {
  std::int32_t image_id = -1;     // the mate image
  std::int32_t role_id = -1;      // its role in the capture
  RigPose pose = kIdentityRigPose;  // camera to world

  friend bool operator==(const SynthesizedRigCamera&, const SynthesizedRigCamera&) = default;
};

struct RigCaptureCompletionProposal {
  bool valid = false;                              // at least one camera was synthesized
  bool applied = false;                            // set by the transaction that commits the proposal
  std::int32_t rig_id = -1;                        // rig of the accepted image's capture; -1 until found
  std::int32_t capture_id = -1;                    // that capture; -1 until found
  std::int32_t source_image_id = -1;               // the accepted image
  std::int32_t source_role_id = -1;                // its role in the capture; -1 until found
  std::int32_t existing = 0;                       // capture images already registered (accepted one included)
  std::int32_t missing = 0;                        // capture images not registered
  std::int32_t synthesized = 0;                    // cameras synthesized (set after the walk)
  std::vector<SynthesizedRigCamera> cameras;       // in walk order (role id, then image id)
  std::vector<std::int32_t> existing_image_ids;    // the images counted in existing
  std::vector<std::int32_t> deferred_image_ids;    // missing images outside the allowed list
  std::string reason;                              // outcome code (see the .cpp table)

  friend bool operator==(const RigCaptureCompletionProposal&, const RigCaptureCompletionProposal&) = default;
};

struct ExtrinsicsConsensus {
  bool valid = false;                     // enough inliers
  RigPose pose = kIdentityRigPose;        // consensus extrinsics; identity when not valid
  std::size_t medoid_index = 0;           // index of the medoid observation
  std::vector<std::size_t> inliers;       // observation indexes, ascending
  double rotation_median_deg = -1.0;      // median rotation distance to the medoid, degrees
  double rotation_threshold_deg = -1.0;   // rotation inlier threshold, degrees
  double center_median = -1.0;            // median centre distance to the medoid, world units
  double center_threshold = -1.0;         // centre inlier threshold, world units

  friend bool operator==(const ExtrinsicsConsensus&, const ExtrinsicsConsensus&) = default;
};

// Proposes poses for the unregistered images of the capture holding accepted_image_id, from that image's
// registered pose and the role extrinsics of the rig's calibration state. An empty allowed_image_ids
// allows every image; missing images outside a non-empty list are deferred. Expected outcomes are reason
// codes; a registered camera with a negative id or a non-finite pose, or two with the same id, raise
// RuntimeAssertError.
RigCaptureCompletionProposal proposeRigCaptureCompletion(const RigModel& model,
                                                         const std::vector<RigCalibrationState>& rig_states,
                                                         std::int32_t accepted_image_id,
                                                         const std::vector<RegisteredCamera>& cameras,
                                                         const std::vector<std::int32_t>& allowed_image_ids);

// The medoid-centred robust mean of the observed extrinsics. minimum_inliers is 1 to 3 and at most the
// number of observations (which must be non-empty); otherwise RuntimeAssertError.
ExtrinsicsConsensus robustExtrinsicsConsensus(const std::vector<RigPose>& observations, std::size_t minimum_inliers);

// The registered cameras by image id (pointers into cameras). A camera with a negative id or a non-finite
// pose, or two cameras with the same id, raise RuntimeAssertError.
std::unordered_map<std::int32_t, const RegisteredCamera*> indexRegisteredRigCameras(
    const std::vector<RegisteredCamera>& cameras);

// The median of the values (mean of the two middle ones for an even count); empty raises RuntimeAssertError.
double median(std::vector<double> values);

}  // namespace halvestra::algorithms::sfm
