#include "algorithms/sfm/engine/bounded_track_working_set.h"

#include <algorithm>
#include <iostream>
#include <limits>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

void logFinalBaControlSelection(IncrementalBaTrigger trigger, std::string_view domain,
                                const BaControlTrackSelectionOptions& options, const BaControlTrackSelection& selection,
                                std::size_t input_tracks) {
  const CountDistribution& before = selection.projection_distribution_before;
  const CountDistribution& after = selection.projection_distribution_after;
  sfmLogLine(std::cout) << "[incremental-final-ba] CONTROL_SELECTION" << " trigger=" << completeBaTriggerName(trigger)
                        << " domain=" << domain << " enabled=1"
                        << " target_projections_per_camera=" << options.target_projections_per_camera
                        << " target_grid_cells=" << options.target_grid_cells
                        << " first_pass_fraction=" << options.first_pass_fraction
                        << " ranking=" << baControlTrackRankingName(options.ranking) << " seed=" << options.seed
                        << " input_tracks=" << input_tracks << " eligible_tracks=" << selection.eligible_tracks
                        << " selected_tracks=" << selection.selected_tracks
                        << " eligible_projections=" << selection.eligible_projections
                        << " selected_projections=" << selection.selected_projections
                        << " mandatory_fiducial_tracks=" << selection.mandatory_fiducial_tracks
                        << " mandatory_fiducial_projections=" << selection.mandatory_fiducial_projections
                        << " fiducial_exempt_from_projection_limit=1"
                        << " projection_distribution_before=" << before.min << '/' << before.p50 << '/' << before.p90
                        << '/' << before.max << " projection_distribution_after=" << after.min << '/' << after.p50
                        << '/' << after.p90 << '/' << after.max
                        << " over_budget_cameras=" << selection.over_budget_cameras
                        << " over_budget_cells=" << selection.over_budget_cells
                        << " missing_keypoints=" << selection.missing_keypoints
                        << " invalid_coordinates=" << selection.invalid_coordinates
                        << " invalid_scales=" << selection.invalid_scales
                        << " invalid_responses=" << selection.invalid_responses
                        << " camera_order_hash=" << selection.camera_order_hash
                        << " policy=deterministic_two_pass_whole_track" << '\n';
}

void applyBoundedTrackWorkingSet(std::string_view trigger, const IncrementalFinalBaReport& report,
                                 BoundedTrackWorkingState& state) {
  const BoundedTrackLifecyclePolicy policy = expandBaModeFlags(state.mode);
  if (!policy.bounds_complete_ba_mutable_point_state || !report.applied) {
    return;
  }
  RASSERT(state.points != nullptr && state.point_archive != nullptr && state.triangulated_track_ids != nullptr &&
              state.stale_track_ids != nullptr && state.current_tracks != nullptr && *state.current_tracks != nullptr &&
              state.bounded_tracks != nullptr && state.current_covisibility != nullptr &&
              state.bounded_covisibility != nullptr && state.bounded_working_set_applied != nullptr,
          0x0b7e3c1d95f2a648ULL);
  const std::vector<std::int32_t>& selected_track_ids = report.control_selection_selected_track_ids;
  RASSERT(report.control_selection_tracks_after > 0 &&
              selected_track_ids.size() == static_cast<std::size_t>(report.control_selection_tracks_after) &&
              std::is_sorted(selected_track_ids.begin(), selected_track_ids.end()) &&
              std::adjacent_find(selected_track_ids.begin(), selected_track_ids.end()) == selected_track_ids.end(),
          0x6c2f90a7e1d4b853ULL, report.control_selection_tracks_after, selected_track_ids.size());
  const std::unordered_set<std::int32_t> selected_track_set(selected_track_ids.begin(), selected_track_ids.end());
  *state.bounded_working_set_applied = true;
  std::vector<TriangulatedPoint>& points = *state.points;
  const std::size_t points_before = points.size();
  const std::size_t tracks_before = (*state.current_tracks)->size();

  if (policy.retains_wide_camera_insertion_point_evidence) {
    *state.point_archive = mergeBaselineWithCurrentPoints(*state.point_archive, points);
  }
  points.erase(std::remove_if(points.begin(), points.end(),
                              [&](const TriangulatedPoint& point) { return selected_track_set.count(point.track_id) == 0U; }),
               points.end());
  const auto drop_unselected = [&](std::unordered_set<std::int32_t>& ids) {
    for (auto it = ids.begin(); it != ids.end();) {
      it = selected_track_set.count(*it) == 0U ? ids.erase(it) : std::next(it);
    }
  };
  drop_unselected(*state.triangulated_track_ids);
  drop_unselected(*state.stale_track_ids);
  RASSERT(points.size() <= points_before && points.size() <= selected_track_set.size() &&
              state.triangulated_track_ids->size() == points.size() &&
              std::all_of(points.begin(), points.end(),
                          [&](const auto& point) { return selected_track_set.contains(point.track_id); }),
          0x92d5e8a3f06b1c47ULL, points.size(), points_before, selected_track_set.size(),
          state.triangulated_track_ids->size());

  if (policy.bounds_camera_insertion_point_evidence) {
    std::vector<Track> bounded_tracks;
    bounded_tracks.reserve(selected_track_set.size());
    for (const Track& track : **state.current_tracks) {
      RASSERT(track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()), 0xf41a6c0b3e7d2958ULL,
              track.track_id);
      if (selected_track_set.count(static_cast<std::int32_t>(track.track_id)) != 0U) {
        bounded_tracks.push_back(track);
      }
    }
    RASSERT(bounded_tracks.size() == selected_track_set.size(), 0x3e07b9d2c5a1f864ULL, bounded_tracks.size(),
            selected_track_set.size());
    *state.bounded_tracks = std::move(bounded_tracks);
    *state.current_tracks = state.bounded_tracks;
    *state.bounded_covisibility = computeCovisibilityReport(std::span<const Track>(*state.bounded_tracks),
                                                            state.image_count, CovisibilityStorage::Dense);
    *state.current_covisibility = state.bounded_covisibility;
    if (state.track_observation_index != nullptr) {
      *state.track_observation_index =
          buildTrackObservationIndex(*state.bounded_tracks, static_cast<std::size_t>(state.image_count));
    }
  }
  const std::size_t insertion_evidence =
      policy.retains_wide_camera_insertion_point_evidence ? state.point_archive->size() : points.size();
  sfmLogLine(std::cout) << "[incremental-sfm-engine] BOUNDED_TRACK_WORKING_SET" << " trigger=" << trigger
                        << " mode=" << boundedTrackLifecycleName(state.mode)
                        << " selected_tracks=" << selected_track_set.size() << " points=" << points_before << "->"
                        << points.size() << " tracks=" << tracks_before << "->" << (*state.current_tracks)->size()
                        << " stale_remaining=" << state.stale_track_ids->size()
                        << " camera_insertion_point_evidence=" << insertion_evidence
                        << " camera_insertion_graph="
                        << (policy.bounds_camera_insertion_point_evidence ? "bounded" : "wide")
                        << " point_evidence_policy="
                        << (policy.retains_wide_camera_insertion_point_evidence
                                ? "pre_compaction_archive_current_override_pnp_only"
                                : "mutable_state_only")
                        << " complete_ba_consumes_archive=0" << " action="
                        << (policy.bounds_camera_insertion_point_evidence ? "restrict_all_downstream_geometry"
                                                                          : "restrict_complete_ba_point_state_only")
                        << '\n';
}

std::vector<TriangulatedPoint> mergeBaselineWithCurrentPoints(const std::vector<TriangulatedPoint>& baseline,
                                                              const std::vector<TriangulatedPoint>& current) {
  const auto ordered_by_track = [](const TriangulatedPoint& a, const TriangulatedPoint& b) {
    return a.track_id < b.track_id;
  };
  const auto same_track = [](const TriangulatedPoint& a, const TriangulatedPoint& b) {
    return a.track_id == b.track_id;
  };
  RASSERT(std::is_sorted(baseline.begin(), baseline.end(), ordered_by_track) &&
              std::adjacent_find(baseline.begin(), baseline.end(), same_track) == baseline.end(),
          0x7d1c4a9e02f6b385ULL, baseline.size());
  RASSERT(std::is_sorted(current.begin(), current.end(), ordered_by_track) &&
              std::adjacent_find(current.begin(), current.end(), same_track) == current.end(),
          0xa6e3f0b58d2c1947ULL, current.size());
  std::vector<TriangulatedPoint> merged;
  merged.reserve(baseline.size() + current.size());
  std::size_t b = 0;
  std::size_t c = 0;
  while (b < baseline.size() && c < current.size()) {
    if (baseline[b].track_id < current[c].track_id) {
      merged.push_back(baseline[b++]);
    } else if (current[c].track_id < baseline[b].track_id) {
      merged.push_back(current[c++]);
    } else {
      merged.push_back(current[c++]);
      ++b;
    }
  }
  merged.insert(merged.end(), baseline.begin() + static_cast<std::ptrdiff_t>(b), baseline.end());
  merged.insert(merged.end(), current.begin() + static_cast<std::ptrdiff_t>(c), current.end());
  return merged;
}

std::vector<TriangulatedPoint> excludeTrackIdsFromPoints(const std::vector<TriangulatedPoint>& points,
                                                         const std::unordered_set<std::int32_t>& excluded,
                                                         bool keep_all) {
  if (keep_all || excluded.empty()) {
    return points;
  }
  std::vector<TriangulatedPoint> kept;
  kept.reserve(points.size());
  for (const TriangulatedPoint& point : points) {
    if (excluded.count(point.track_id) == 0U) {
      kept.push_back(point);
    }
  }
  return kept;
}

}  // namespace halvestra::algorithms::sfm
