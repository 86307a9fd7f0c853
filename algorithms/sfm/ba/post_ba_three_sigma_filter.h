#pragma once

// The post-BA outlier filter of the staged bundle adjustment: per registered camera, the pixel
// residuals of the optimized reconstruction's observations give a robust threshold
// median + k * 1.4826 * MAD, and every observation above its camera's threshold is removed from a copy
// of the tracks. Cameras, points and calibrations are not changed; the driver decides whether to refit.

#include <array>
#include <optional>
#include <vector>

#include "algorithms/sfm/ba/staged_ba_records.h"

namespace halvestra::algorithms::sfm::ba {

struct PostBaThreeSigmaFilterResult {
  std::vector<Track> tracks;       // the input tracks, same order, only observations removed
  PostBaThreeSigmaReport report;   // requested, applied, multiplier, sample minimum, counts and cameras
};

// Reads the input's tracks, excluded tracks, image-to-group map and keypoint table; the calibration
// groups keep an absolute principal point. k must be positive and finite and the sample minimum at
// least 2; a repeated camera, point, group or observation key raises (function
// "buildPostBaThreeSigmaFilteredTracks"). first_pass_ms, refit_ms, result_valid and status are left to
// the driver.
PostBaThreeSigmaFilterResult buildPostBaThreeSigmaFilteredTracks(
    const StagedBaInput& input, const std::vector<RegisteredCamera>& cameras,
    const std::vector<TriangulatedPoint>& points, const std::vector<FrameCalibrationGroup>& calibration_groups,
    const StagedBaConfig& config);

// The pixel of the point in the camera through the frame model's normalized-point projection (13
// intrinsics as stored, absolute principal point, no radius limit); nothing when the quaternion has no
// finite positive norm, the point is not in front or a value is not finite.
std::optional<std::array<double, 2>> projectPointIntoRegisteredCamera(const RegisteredCamera& camera,
                                                                      const TriangulatedPoint& point,
                                                                      const FrameCalibrationParameters& intrinsics);

}  // namespace halvestra::algorithms::sfm::ba
