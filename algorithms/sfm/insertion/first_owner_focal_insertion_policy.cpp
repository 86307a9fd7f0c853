#include "algorithms/sfm/insertion/first_owner_focal_insertion_policy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <tuple>
#include <unordered_set>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

constexpr std::array<std::int32_t, 13> kFrameExponents{-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4};
constexpr std::array<std::int32_t, 10> kFisheyeExponents{-5, -4, -3, -2, -1, 0, 1, 2, 3, 4};

bool fisheyeCalibrationScoutSupportsProjection(CentralCameraProjection projection) {
  return projection == CentralCameraProjection::Frame || projection == CentralCameraProjection::Equidistant ||
         projection == CentralCameraProjection::Equisolid;
}

// Lower is better; non-finite or negative values rank last.
double costKey(double value) {
  return std::isfinite(value) && value >= 0.0 ? value : std::numeric_limits<double>::infinity();
}

// Higher is better; a non-finite ratio ranks last.
double ratioKey(double value) { return std::isfinite(value) ? value : -std::numeric_limits<double>::infinity(); }

}  // namespace

std::vector<CameraCandidateSupport> rankCameraCandidatesByEstablishedPointSupport(
    const std::vector<std::int32_t>& candidate_image_ids, const std::vector<TriangulatedPoint>& existing_points,
    const std::vector<Track>& tracks, const TrackObservationIndex* track_observation_index,
    std::int32_t maximum_candidates) {
  RASSERT(maximum_candidates >= 1, 0x6f2b90d4c1e73a58ULL, maximum_candidates);
  std::unordered_set<std::int32_t> established;
  established.reserve(existing_points.size());
  for (const TriangulatedPoint& point : existing_points) {
    established.insert(point.track_id);
  }
  const auto has_point = [&established](const Track& track) {
    return established.contains(static_cast<std::int32_t>(track.track_id));
  };
  std::vector<CameraCandidateSupport> ranked;
  ranked.reserve(candidate_image_ids.size());
  for (const std::int32_t image_id : candidate_image_ids) {
    std::int32_t support = 0;
    if (track_observation_index != nullptr) {
      RASSERT(image_id >= 0 &&
                  static_cast<std::size_t>(image_id) < track_observation_index->track_indices_by_image.size(),
              0x1a7de3c95b08f246ULL, image_id);
      for (const std::size_t track_index :
           track_observation_index->track_indices_by_image[static_cast<std::size_t>(image_id)]) {
        RASSERT(track_index < tracks.size(), 0xb94c06e2d1f75a38ULL, track_index, tracks.size());
        RASSERT(tracks[track_index].track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
                0x3e81f5a07c2d94b6ULL, tracks[track_index].track_id);
        support += has_point(tracks[track_index]) ? 1 : 0;
      }
    } else {
      for (const Track& track : tracks) {
        RASSERT(track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()), 0xd05a7b2e94c1f368ULL,
                track.track_id);
        if (!has_point(track)) {
          continue;
        }
        const bool observes = std::any_of(track.observations.begin(), track.observations.end(),
                                          [image_id](const Observation& observation) {
                                            return image_id >= 0 &&
                                                   observation.image_index == static_cast<std::uint64_t>(image_id);
                                          });
        support += observes ? 1 : 0;
      }
    }
    ranked.push_back(CameraCandidateSupport{image_id, support});
  }
  std::sort(ranked.begin(), ranked.end(), [](const CameraCandidateSupport& a, const CameraCandidateSupport& b) {
    if (a.established_point_support != b.established_point_support) {
      return a.established_point_support > b.established_point_support;
    }
    return a.image_id < b.image_id;
  });
  if (ranked.size() > static_cast<std::size_t>(maximum_candidates)) {
    ranked.resize(static_cast<std::size_t>(maximum_candidates));
  }
  return ranked;
}

std::span<const std::int32_t> focalSweepExponentsForProjection(CentralCameraProjection projection) {
  RASSERT(fisheyeCalibrationScoutSupportsProjection(projection), 0x8c3f1e6a05d2b794ULL,
          static_cast<std::int32_t>(projection));
  if (projection == CentralCameraProjection::Frame) {
    return kFrameExponents;
  }
  return kFisheyeExponents;
}

const CameraInsertionBundleProposal* selectedInsertionProposal(const CameraInsertionSelectionResult& result) {
  if (!result.success) {
    return nullptr;
  }
  const auto candidate = std::find_if(
      result.candidates.begin(), result.candidates.end(),
      [&result](const CameraInsertionCandidate& entry) { return entry.image_id == result.image_id; });
  if (candidate == result.candidates.end() || candidate->bundle.bundle_selected < 0) {
    return nullptr;
  }
  const auto proposal_index = static_cast<std::size_t>(candidate->bundle.bundle_selected);
  RASSERT(proposal_index < candidate->bundle.proposals.size(), 0x5d92a4f7e1c03b68ULL, proposal_index,
          candidate->bundle.proposals.size());
  return &candidate->bundle.proposals[proposal_index];
}

bool focalSweepJobPrecedes(const FirstOwnerFocalSweepJob& a, const FirstOwnerFocalSweepJob& b) {
  const CameraInsertionBundleProposal* pa = selectedInsertionProposal(a.result);
  const CameraInsertionBundleProposal* pb = selectedInsertionProposal(b.result);
  if ((pa == nullptr) != (pb == nullptr)) {
    return pa != nullptr;
  }
  if (pa != nullptr) {
    if (pa->accepted_network_inliers != pb->accepted_network_inliers) {
      return pa->accepted_network_inliers > pb->accepted_network_inliers;
    }
    const double ratio_a = ratioKey(pa->accepted_network_inlier_ratio);
    const double ratio_b = ratioKey(pb->accepted_network_inlier_ratio);
    if (ratio_a != ratio_b) {
      return ratio_a > ratio_b;
    }
    const auto costs = [](const CameraInsertionBundleProposal& p) {
      return std::make_tuple(costKey(p.accepted_network_truncated_cost), costKey(p.accepted_network_median_px),
                             costKey(p.accepted_network_p95_px), costKey(p.robust_cost_per_valid));
    };
    const auto cost_a = costs(*pa);
    const auto cost_b = costs(*pb);
    if (cost_a != cost_b) {
      return cost_a < cost_b;
    }
  }
  if (std::abs(a.exponent) != std::abs(b.exponent)) {
    return std::abs(a.exponent) < std::abs(b.exponent);
  }
  if (a.image_id != b.image_id) {
    return a.image_id < b.image_id;
  }
  return a.exponent < b.exponent;
}

}  // namespace halvestra::algorithms::sfm
