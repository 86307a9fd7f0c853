#pragma once

// Split-stable frame focal domains: an independent check of the focal length of one frame calibration
// group. Every verified pair is given three fundamental matrices (all correspondences, and the even and
// odd halves of their sorted list); each is asked which focal factor of a 13-step grid turns it into the
// best essential matrix. A pair whose three answers agree within one step, and which is strong and well
// spread, is split-stable. Disjoint domains of eight covisible cameras are then grown around the best
// split-stable pairs: the pair, two cameras most covisible with each of its images, then the cameras
// most covisible with the domain until it holds eight. Ties everywhere end at the images' geometry
// content keys, so the domains follow image content, not numbering; a group in which two images have
// identical keypoint geometry is refused.
//
//   const FrameFocalDomainSelection domains = selectSplitStableFrameFocalDomains(
//       group_images, pairs, keypoints, covisibility, calibration_state, group_id, 3, 8);
//   for (const auto& domain : domains.domains) { estimate_focal_on(domain); }

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/sfm/calibration/focal_selection_identity.h"
#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/dataset/sfm_dataset.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/tracks/covisibility_report.h"

namespace halvestra::algorithms::sfm {

// A frame camera with its principal point as an offset from the image centre.
using CentredFrameCamera = CentralCameraCalibration;

// Which focal factor 1.1^k (k = -8 .. 4) makes a fundamental matrix the best essential matrix.
struct FrameFocalCurve {
  bool valid = false;             // every grid step gave a finite score
  std::int32_t best_exponent = 0;  // the step with the smallest score; 0 when not valid
  double margin = 0.0;            // (second smallest - smallest score) / (median score + 1e-30); 0 when not valid
};

// F: row-major, x2^T F x1 = 0 for pixels x1 of the first and x2 of the second image. The score of a step
// is (s3 / s2)^2 + ((s1 - s2) / (s1 + s2))^2 over the singular values of K^T F K; equal scores prefer the
// lower exponent. Distortion terms are not used.
FrameFocalCurve evaluateFrameFocalCurve(const std::array<double, 9>& fundamental, const CentredFrameCamera& camera);

// The focal evidence of one input pair.
struct FrameFocalPairEvidence {
  std::int32_t image_a = -1;         // the pair's ids in input orientation; -1 when out of range
  std::int32_t image_b = -1;
  std::int32_t match_count = 0;      // matches, capped at 2^31 - 1
  std::int32_t inliers = 0;          // support of the fit on all correspondences
  double inlier_fraction = 0.0;      // inlier fraction of that fit
  double coverage = 0.0;             // 8x8 grid coverage of its inliers, the smaller of the two images
  std::int32_t full_exponent = 0;    // best focal exponents of all correspondences and of the halves
  std::int32_t even_exponent = 0;
  std::int32_t odd_exponent = 0;
  double margin = 0.0;               // focal-curve margin of all correspondences
  std::string reason;                // "ELIGIBLE_SPLIT_STABLE" or why not
};

// The verdict of an evaluated pair: "ELIGIBLE_SPLIT_STABLE" when it has at least 200 inliers, an inlier
// fraction of at least 0.5, a coverage of at least 0.125, a full exponent off the grid's ends (-7 .. 3)
// and three exponents within one step; else "UNSTABLE_OR_WEAK_FOCAL_EVIDENCE".
const char* splitStableVerdict(const FrameFocalPairEvidence& evidence);

// The positions of a sorted correspondence list that the estimation keeps: all of them when there are at
// most 4000 or some correspondence is fiducial, else 4000 evenly spread, the first and last included.
std::vector<std::size_t> keptFocalCorrespondencePositions(std::size_t count, bool any_fiducial);

struct FrameFocalDomainSelection {
  bool success = false;              // as many domains as requested were formed
  std::string reason;                // "SPLIT_STABLE_FRAME_DOMAINS_SELECTED" or why not
  double elapsed_seconds = 0.0;      // wall time of the call
  std::vector<std::vector<std::int32_t>> domains;  // each exactly 8 ascending image ids, selection order
  std::vector<std::pair<std::int32_t, std::int32_t>> seed_pairs;  // the pair that seeded each domain
  std::vector<FrameFocalPairEvidence> evidence;    // one per input pair, input order
};

struct GeometryKeySet {
  std::vector<std::int32_t> geometry_images;  // input images with keypoint content, input order
  std::unordered_map<std::int32_t, focal_selection_detail::GeometryContentKey> geometry_keys;  // their keys
  bool unique = true;                         // no two of them share a key
};

// Keys of the images that have keypoints; ids must be distinct and below canonical_image_count. Writes a
// "[frame-focal-domain-identity]" line.
GeometryKeySet buildGeometryKeys(const std::vector<std::int32_t>& image_ids, const SfmKeypointMap& keypoints,
                                 std::uint64_t canonical_image_count);

// Grows up to requested_domains (1 .. 3) disjoint domains of maximum_cameras (8) images around the
// eligible pairs, strongest focal evidence first. image_ids is the growth pool (images with keys).
FrameFocalDomainSelection assembleSplitStableFrameFocalDomainsImpl(
    const std::vector<std::int32_t>& image_ids, const std::vector<FrameFocalPairEvidence>& evidence,
    const std::unordered_map<std::int32_t, focal_selection_detail::GeometryContentKey>& geometry_keys,
    const CovisibilityReport& covisibility, std::uint64_t requested_domains, std::uint64_t maximum_cameras);

// The whole selection for the frame group group_id of calibration_state. Reasons:
// "AMBIGUOUS_GEOMETRY_CONTENT_IDENTITY", "SPLIT_STABLE_FRAME_DOMAINS_SELECTED",
// "INSUFFICIENT_SPLIT_STABLE_FRAME_DOMAINS". A missing or non-frame group raises RuntimeAssertError.
FrameFocalDomainSelection selectSplitStableFrameFocalDomains(const std::vector<std::int32_t>& image_ids,
                                                             const std::vector<PairwiseMatches>& pairs,
                                                             const SfmKeypointMap& keypoints,
                                                             const CovisibilityReport& covisibility,
                                                             const SfmCalibrationState& calibration_state,
                                                             std::int32_t group_id, std::uint64_t requested_domains,
                                                             std::uint64_t maximum_cameras);

}  // namespace halvestra::algorithms::sfm
