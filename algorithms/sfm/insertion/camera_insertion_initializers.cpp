#include "algorithms/sfm/insertion/camera_insertion_initializers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <numbers>

#include "algorithms/sfm/core/indexed_parallel_jobs.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRadiansToDegrees = 180.0 / std::numbers::pi;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::int32_t clampSupport(double support) {
  if (!(support > 0.0)) {
    return 0;
  }
  return static_cast<std::int32_t>(std::min(support, 2147483647.0));
}

bool naturalUnitEvidence(const CorrespondenceEvidence& evidence) {
  return evidence.source == CorrespondenceEvidenceSource::NaturalFeature && evidence.weight == 1.0;
}

std::size_t naturalEvidenceCount(const std::vector<CorrespondenceEvidence>& evidence) {
  return static_cast<std::size_t>(std::count_if(evidence.begin(), evidence.end(), [](const CorrespondenceEvidence& e) {
    return e.source == CorrespondenceEvidenceSource::NaturalFeature;
  }));
}

void checkConfiguration(const CameraInsertionInitializerConfig& c) {
  // clang-format off
  RASSERT(c.deterministic_seed == 2391U && c.maximum_bearing_anchors >= 2 &&
              c.maximum_pair_correspondences >= c.min_pair_correspondences &&
              c.minimum_cross_initializer_pnp_inlier_ratio >= 0.0 && c.minimum_cross_initializer_pnp_inlier_ratio <= 1.0 &&
              c.maximum_cross_initializer_line_median_scene_scale_ratio > 0.0 && c.maximum_bearing_edge_workers >= 1 &&
              c.maximum_metric_pnp_workers >= 1 && c.pnp_max_iterations >= 1 &&
              c.pnp_max_iterations <= kMaximumPnpRansacIterations &&
              c.anchor_retriangulated_minimum_observations >= 2 && c.anchor_retriangulated_minimum_angle_deg > 0.0 &&
              c.anchor_retriangulated_maximum_mean_px > 0.0 && c.anchor_retriangulated_maximum_held_out_px > 0.0 &&
              c.anchor_retriangulated_maximum_max_px >= c.anchor_retriangulated_maximum_mean_px,
          0xc8a13e5f70d294b6ULL, c.deterministic_seed, c.maximum_bearing_anchors, c.pnp_max_iterations);
  // clang-format on
}

// The PnP options both PnP kinds start from.
geometry::PnpRansacConfig basePnpOptions(const CameraInsertionInitializerConfig& config, geometry::PnpSolver solver,
                                         std::uint64_t seed, const std::vector<CorrespondenceEvidence>& evidence) {
  geometry::PnpRansacConfig options;
  options.solver = solver;
  options.reprojection_error_px = config.pnp_reprojection_error_px;
  options.min_inliers = config.pnp_min_inliers;
  options.max_iterations = config.pnp_max_iterations;
  options.seed = seed;
  if (naturalEvidenceCount(evidence) < static_cast<std::size_t>(std::max(0, config.min_corr))) {
    options.min_sample_fiducial_groups = 3;
    options.min_inlier_fiducial_groups = 3;
  }
  return options;
}

bool fisheyeProjection(CentralCameraProjection projection) {
  return projection == CentralCameraProjection::Equidistant || projection == CentralCameraProjection::Equisolid;
}

geometry::PnpResult runPnp(const CameraInsertionCalibrationGroup& group, geometry::PnpRansacConfig options,
                           const std::vector<geometry::Point3>& points, const std::vector<geometry::Point2>& rays,
                           const std::vector<geometry::Bearing>& bearings,
                           const std::vector<CorrespondenceEvidence>& evidence) {
  if (fisheyeProjection(group.calibration.projection)) {
    if (options.solver == geometry::PnpSolver::OpenCvCurrent) {
      options.solver = geometry::PnpSolver::OpenGvKneip;
    }
    return geometry::solvePnpRansacBearings(points, bearings, options, group.calibration.f, evidence);
  }
  return geometry::solvePnpRansacNormalized(points, rays, options, group.calibration.f, evidence);
}

void copyPnpTelemetry(const geometry::PnpResult& pnp, CameraInsertionInitializer& record) {
  record.pnp_solver_used = static_cast<std::int32_t>(pnp.solver);
  record.pnp_iterations = pnp.iterations;
  record.pnp_hypotheses = pnp.hypotheses;
  record.pnp_returned_pose_checked = pnp.returned_pose_checked;
  record.pnp_ransac_mask_count = pnp.ransac_mask_count;
  record.pnp_verified_count = pnp.verified_count;
  record.pnp_retained_mask_count = pnp.retained_mask_count;
  record.pnp_nonpositive_depth = pnp.nonpositive_depth;
  record.pnp_nonfinite = pnp.nonfinite;
  record.pnp_reprojection_outliers = pnp.reprojection_outliers;
  record.pnp_gate_solver_units = pnp.gate_solver_units;
  record.pnp_validation_seconds = pnp.validation_seconds;
  record.pnp_refinement_attempted = pnp.refinement_attempted;
  record.pnp_refinement_applied = pnp.refinement_applied;
  record.pnp_backend_serialized = pnp.backend_serialized;
  record.pnp_solver_seconds = pnp.solve_seconds;
}

void copyFullPnpTelemetry(const geometry::PnpResult& pnp, CameraInsertionInitializer& record) {
  copyPnpTelemetry(pnp, record);
  record.pnp_refinement_deferred_to_bundle = pnp.refinement_deferred_to_bundle;
  record.pnp_rng_owned = pnp.rng_owned;
  record.pnp_rng_seed = pnp.rng_seed;
  record.pnp_rng_final_state = pnp.rng_final_state;
  record.pnp_sample_ordered_hash = pnp.sample_ordered_hash;
  record.pnp_workers = pnp.workers;
  record.pnp_batch_size = pnp.batch_size;
  record.pnp_batches = pnp.batches;
  record.pnp_serial_prefix_iterations = pnp.serial_prefix_iterations;
  record.pnp_parallel_activation_remaining_iterations = pnp.parallel_activation_remaining_iterations;
  record.pnp_minimum_parallel_remaining_iterations = pnp.minimum_parallel_remaining_iterations;
  record.pnp_parallel_execution_used = pnp.parallel_execution_used;
  record.pnp_owned_epnp_opencv_eigen_mtm = pnp.owned_epnp_opencv_eigen_mtm;
  record.pnp_owned_epnp_source_rechecks = pnp.owned_epnp_source_rechecks;
  record.pnp_speculative_iterations_executed = pnp.speculative_iterations_executed;
  record.pnp_speculative_iterations_discarded = pnp.speculative_iterations_discarded;
  record.pnp_hypothesis_cumulative_seconds = pnp.hypothesis_cumulative_seconds;
  record.pnp_hypothesis_wall_seconds = pnp.hypothesis_wall_seconds;
}

// The PnP rotation is world to camera, column-major: the same numbers read row-major are camera to world.
void takePnpPose(const geometry::PnpResult& pnp, CameraInsertionInitializer& record) {
  record.rotation = rotationToQuaternion(pnp.rotation);
  record.center = pnp.center;
  record.available = true;
  record.reason = "AVAILABLE";
}

// The "[camera-insertion-pnp-provenance]" line of a successful metric PnP.
void writePnpProvenance(std::int32_t image_id, const CameraInsertionInitializer& record,
                        const geometry::PnpResult& pnp, const std::vector<geometry::Point3>& pnp_points,
                        const std::vector<geometry::Point2>& pnp_rays, double focal,
                        const CameraInsertionInitializerConfig& config) {
  RASSERT(pnp_points.size() == pnp_rays.size(), 0x4f9b7d21e0a6c358ULL, pnp_points.size(), pnp_rays.size());
  const InsertionMatrix3 camera_to_world = pnp.rotation;
  const double gate = config.pnp_reprojection_error_px;
  struct Tally {
    std::uint64_t front = 0, behind = 0, front_gate = 0, behind_gate = 0;
  };
  const auto tally = [&](std::size_t index, Tally& t) {
    const InsertionVector3 offset{pnp_points[index][0] - pnp.center[0], pnp_points[index][1] - pnp.center[1],
                                  pnp_points[index][2] - pnp.center[2]};
    const InsertionVector3 camera = multiplyMatrixVector(transposeRotation(camera_to_world), offset);
    if (!std::isfinite(camera[2]) || std::abs(camera[2]) <= 1e-10) {
      return;
    }
    const double residual =
        std::hypot(camera[0] / camera[2] - pnp_rays[index][0], camera[1] / camera[2] - pnp_rays[index][1]) * focal;
    const bool within = std::isfinite(residual) && residual <= gate;
    if (camera[2] > 0.0) {
      ++t.front;
      t.front_gate += within ? 1U : 0U;
    } else {
      ++t.behind;
      t.behind_gate += within ? 1U : 0U;
    }
  };
  Tally returned;
  for (std::size_t i = 0; i < pnp_points.size(); ++i) {
    tally(i, returned);
  }
  Tally stored;
  for (const std::int32_t index : pnp.inliers) {
    RASSERT(index >= 0 && static_cast<std::size_t>(index) < pnp_points.size(), 0xe16a04c9b83f7d25ULL, index);
    tally(static_cast<std::size_t>(index), stored);
  }
  sfmLogLine(std::cout) << "[camera-insertion-pnp-provenance] image_id=" << image_id << " input=" << pnp_points.size()
                        << " reported_support=" << record.support << " stored_indices=" << pnp.inliers.size()
                        << " returned_front=" << returned.front << " returned_behind=" << returned.behind
                        << " returned_front_4px=" << returned.front_gate
                        << " returned_behind_4px=" << returned.behind_gate << " stored_front=" << stored.front
                        << " stored_behind=" << stored.behind << " stored_front_4px=" << stored.front_gate
                        << " stored_behind_4px=" << stored.behind_gate << " pnp_gate_px=" << gate
                        << " seed=" << config.pnp_seed << " mode=observational_only\n";
}

void metricPnp(const CameraInsertionEvidence& evidence, const CameraInsertionCalibrationState& calibrations,
               const CameraInsertionInitializerConfig& config, CameraInsertionInitializer& record) {
  const Clock::time_point start = Clock::now();
  std::vector<geometry::Point3> pnp_points;
  std::vector<geometry::Point2> pnp_rays;
  std::vector<geometry::Bearing> pnp_bearings;
  std::vector<CorrespondenceEvidence> items;
  for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
    if (!track.has_point) {
      continue;
    }
    pnp_points.push_back(track.point);
    pnp_rays.push_back(track.normalized);
    pnp_bearings.push_back(track.unit_bearing);
    items.push_back(track.evidence);
  }
  RASSERT(pnp_points.size() == pnp_rays.size() && pnp_points.size() == pnp_bearings.size(), 0x70c3d9e5a2f1b846ULL);
  record.input_tracks = static_cast<std::int32_t>(std::min<std::size_t>(pnp_points.size(), 2147483647U));
  record.input_weighted_support = totalEvidenceWeight(items);
  if (pnp_points.size() < 5U || record.input_weighted_support < static_cast<double>(config.min_corr)) {
    record.reason = "INSUFFICIENT_PNP_CORRESPONDENCES";
    record.elapsed_seconds = secondsSince(start);
    return;
  }
  geometry::PnpRansacConfig options = basePnpOptions(config, config.metric_pnp_solver, config.pnp_seed, items);
  options.maximum_workers = config.maximum_metric_pnp_workers;
  options.owned_epnp_use_opencv_symmetric_mtm = config.pnp_owned_epnp_use_opencv_symmetric_mtm;
  options.opencv_current_epnp = false;
  const CameraInsertionCalibrationGroup* candidate_group = groupForImage(calibrations, evidence.candidate_image_id);
  RASSERT(candidate_group != nullptr, 0x19e7a5c3f04d8b62ULL, evidence.candidate_image_id);
  if (config.pnp_candidate_observer && candidate_group->calibration.projection == CentralCameraProjection::Frame) {
    config.pnp_candidate_observer(evidence.candidate_image_id, pnp_points, pnp_rays, options, candidate_group->calibration.f);
  }
  const geometry::PnpResult pnp = runPnp(*candidate_group, options, pnp_points, pnp_rays, pnp_bearings, items);
  record.support = pnp.inlier_weight > 0.0 ? clampSupport(pnp.inlier_weight) : pnp.inlier_count;
  copyFullPnpTelemetry(pnp, record);
  if (!pnp.failure_reason.empty()) {
    record.reason = pnp.failure_reason;
  } else {
    if (config.diagnostic_provenance) {
      writePnpProvenance(evidence.candidate_image_id, record, pnp, pnp_points, pnp_rays, candidate_group->calibration.f,
                         config);
    }
    takePnpPose(pnp, record);
  }
  record.elapsed_seconds = secondsSince(start);
}

void anchorRetriangulatedPnp(const CameraInsertionEvidence& evidence, const RegisteredCameraIndex& registered,
                             const CameraInsertionCalibrationState& calibrations,
                             const CameraInsertionInitializerConfig& config, CameraInsertionInitializer& record) {
  const Clock::time_point start = Clock::now();
  std::vector<geometry::Point3> points;
  std::vector<geometry::Point2> rays;
  std::vector<geometry::Bearing> bearings;
  std::vector<CorrespondenceEvidence> items;
  StrictAnchorTriangulationStats stats;
  for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
    InsertionVector3 point{};
    if (triangulateStrictAnchorPoint(track, registered, calibrations, config, &point, &stats)) {
      points.push_back(point);
      rays.push_back(track.normalized);
      bearings.push_back(track.unit_bearing);
      items.push_back(track.evidence);
    }
  }
  record.input_tracks = stats.considered;
  record.anchors = static_cast<std::int32_t>(evidence.anchor_images);
  record.anchor_retriangulated_two_anchor_input = stats.two_anchor_input;
  record.anchor_retriangulated_two_anchor_accepted = stats.two_anchor_accepted;
  record.anchor_retriangulated_insufficient = stats.insufficient;
  record.anchor_retriangulated_triangulation_failed = stats.triangulation_failed;
  record.anchor_retriangulated_low_angle = stats.low_angle;
  record.anchor_retriangulated_nonpositive_or_nonfinite = stats.nonpositive_or_nonfinite;
  record.anchor_retriangulated_held_out_rejected = stats.held_out_rejected;
  record.anchor_retriangulated_mean_rejected = stats.mean_rejected;
  record.anchor_retriangulated_max_rejected = stats.max_rejected;
  if (points.size() < 5U || totalEvidenceWeight(items) < static_cast<double>(config.min_corr)) {
    record.reason = "INSUFFICIENT_STRICT_ANCHOR_RETRIANGULATED_CORRESPONDENCES";
    record.elapsed_seconds = secondsSince(start);
    return;
  }
  geometry::PnpRansacConfig options =
      basePnpOptions(config, config.anchor_pnp_solver, config.deterministic_seed, items);
  options.opencv_current_epnp = true;
  options.opencv_current_refine = true;
  const CameraInsertionCalibrationGroup* candidate_group = groupForImage(calibrations, evidence.candidate_image_id);
  RASSERT(candidate_group != nullptr, 0x5b2f8e0c7a3d1946ULL, evidence.candidate_image_id);
  const geometry::PnpResult pnp = runPnp(*candidate_group, options, points, rays, bearings, items);
  record.support = pnp.inlier_weight > 0.0 ? clampSupport(pnp.inlier_weight) : pnp.inlier_count;
  copyPnpTelemetry(pnp, record);
  if (!pnp.failure_reason.empty()) {
    record.reason = pnp.failure_reason;
  } else {
    takePnpPose(pnp, record);
  }
  record.elapsed_seconds = secondsSince(start);
}

// One anchor image's correspondences with the candidate.
struct BearingEdge {
  bool uses_full_sphere = false;
  std::vector<CorrespondenceEvidence> evidence;
  std::vector<BearingCorrespondence> bearings;
  std::vector<NormalizedCorrespondence> normalized;

  std::size_t pairs() const { return uses_full_sphere ? bearings.size() : normalized.size(); }
};

double lineAngleDegrees(const InsertionVector3& a, const InsertionVector3& b) {
  const InsertionVector3 u = normalizeVector(a);
  const InsertionVector3 v = normalizeVector(b);
  if (vectorNorm(u) == 0.0 || vectorNorm(v) == 0.0) {
    return 90.0;
  }
  const double dot = std::abs(u[0] * v[0] + u[1] * v[1] + u[2] * v[2]);
  return std::acos(std::min(dot, 1.0)) * kRadiansToDegrees;
}

void writeBearingAudit(std::int32_t candidate, const std::vector<BearingAnchor>& anchors, std::size_t medoid,
                       const std::vector<double>& deviations, const InsertionVector3& center,
                       const std::vector<double>& residuals, double max_line_angle,
                       const CameraInsertionInitializerConfig& config) {
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    const BearingAnchor& anchor = anchors[i];
    const InsertionVector3 d = normalizeVector(anchor.direction);
    const double signed_distance = (center[0] - anchor.center[0]) * d[0] + (center[1] - anchor.center[1]) * d[1] +
                                   (center[2] - anchor.center[2]) * d[2];
    sfmLogLine(std::cout) << "[camera-insertion-bearing-audit] stage=initializer candidate=" << candidate
                          << " anchor=" << anchor.image_id << " support=" << anchor.support
                          << " rotation_medoid_anchor=" << anchors[medoid].image_id
                          << " rotation_deviation_deg=" << deviations[i]
                          << " rotation_cluster_gate_deg=" << config.rotation_cluster_gate_deg
                          << " center_line_residual=" << residuals[i] << " signed_center_distance=" << signed_distance
                          << " max_anchor_line_angle_deg=" << max_line_angle << " seed=" << config.deterministic_seed
                          << " mode=observational_only\n";
  }
}

void multiEdgeBearing(const CameraInsertionEvidence& evidence, const std::vector<RegisteredCamera>& registered_list,
                      const RegisteredCameraIndex& registered, const CameraInsertionCalibrationState& calibrations,
                      const CameraInsertionInitializerConfig& config, CameraInsertionInitializer& record) {
  const Clock::time_point start = Clock::now();
  const auto finish = [&record, start](const char* reason) {
    if (reason != nullptr) {
      record.reason = reason;
    }
    record.elapsed_seconds = secondsSince(start);
  };
  const CameraInsertionCalibrationGroup* bearing_candidate_group =
      groupForImage(calibrations, evidence.candidate_image_id);
  RASSERT(bearing_candidate_group != nullptr, 0x8e4d1b07c6a2f953ULL, evidence.candidate_image_id);
  const bool candidate_frame = bearing_candidate_group->calibration.projection == CentralCameraProjection::Frame;

  std::map<std::int32_t, BearingEdge> edges;  // ordered by anchor image id
  for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
    for (const CameraInsertionAnchor& anchor : track.anchors) {
      const CameraInsertionCalibrationGroup* anchor_group = groupForImage(calibrations, anchor.image_id);
      RASSERT(anchor_group != nullptr, 0x2a6f90d3e5c17b48ULL, anchor.image_id);
      const bool uses_full_sphere =
          !(candidate_frame && anchor_group->calibration.projection == CentralCameraProjection::Frame);
      BearingEdge& edge = edges[anchor.image_id];
      if (edge.pairs() > 0U) {
        RASSERT(edge.uses_full_sphere == uses_full_sphere, 0xd7b3056e1f8a4c29ULL, anchor.image_id);
      }
      edge.uses_full_sphere = uses_full_sphere;
      edge.evidence.push_back(track.evidence);
      if (uses_full_sphere) {
        edge.bearings.push_back(BearingCorrespondence{anchor.unit_bearing, track.unit_bearing});
      } else {
        edge.normalized.push_back(NormalizedCorrespondence{anchor.normalized, track.normalized});
      }
    }
  }

  RelativePoseConfig options;
  options.min_inliers = config.min_pair_correspondences;
  options.ransac_threshold_normalized = config.bearing_ransac_threshold_normalized;
  options.ransac_max_iterations = config.bearing_ransac_max_iterations;
  options.ransac_seed = config.deterministic_seed;

  struct Eligible {
    std::int32_t image_id;
    const BearingEdge* edge;
  };
  std::vector<Eligible> eligible;
  for (const auto& [image_id, edge] : edges) {
    if (edge.pairs() >= 8U && totalEvidenceWeight(edge.evidence) >= static_cast<double>(config.min_pair_correspondences)) {
      eligible.push_back(Eligible{image_id, &edge});
    }
  }
  std::stable_sort(eligible.begin(), eligible.end(), [](const Eligible& a, const Eligible& b) {
    if (a.edge->pairs() != b.edge->pairs()) {
      return a.edge->pairs() > b.edge->pairs();
    }
    return a.image_id < b.image_id;
  });
  if (eligible.size() > static_cast<std::size_t>(config.maximum_bearing_anchors)) {
    eligible.resize(static_cast<std::size_t>(config.maximum_bearing_anchors));
  }

  std::vector<BearingJob> bearing_jobs;
  bearing_jobs.reserve(eligible.size());
  for (const Eligible& selected : eligible) {
    const BearingEdge& correspondences = *selected.edge;
    BearingJob job;
    job.image_id = selected.image_id;
    job.uses_full_sphere = correspondences.uses_full_sphere;
    const std::size_t n = correspondences.pairs();
    const bool all_natural = std::all_of(correspondences.evidence.begin(), correspondences.evidence.end(), naturalUnitEvidence);
    const std::vector<std::size_t> kept =
        evenlySpacedPairIndices(n, all_natural ? static_cast<std::size_t>(config.maximum_pair_correspondences) : n);
    for (const std::size_t input_index : kept) {
      RASSERT(input_index < correspondences.evidence.size(), 0x63c0e8a9d4b2f517ULL, input_index, correspondences.evidence.size());
      job.evidence.push_back(correspondences.evidence[input_index]);
      if (correspondences.uses_full_sphere) {
        job.bearings.push_back(correspondences.bearings[input_index]);
      } else {
        job.normalized.push_back(correspondences.normalized[input_index]);
      }
    }
    bearing_jobs.push_back(std::move(job));
  }
  RASSERT(bearing_jobs.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()), 0xf4a7162c09e3d8b5ULL);

  for (const BearingJob& job : bearing_jobs) {
    if (job.uses_full_sphere) {
      if (!centralRelativePoseBackendAvailable()) {
        record.input_tracks = static_cast<std::int32_t>(evidence.tracks.size());
        record.bearing_edge_jobs = static_cast<std::int32_t>(bearing_jobs.size());
        finish("CENTRAL_RELATIVE_POSE_BACKEND_UNAVAILABLE");
        return;
      }
      break;
    }
  }

  std::vector<BearingAnchor> bearing_slots(bearing_jobs.size());
  std::vector<std::uint8_t> filled(bearing_jobs.size(), 0U);
  std::vector<double> bearing_job_seconds(bearing_jobs.size(), 0.0);
  record.bearing_edge_jobs = static_cast<std::int32_t>(bearing_jobs.size());
  const auto workers = static_cast<std::int32_t>(std::max<std::size_t>(
      1U, std::min<std::size_t>(bearing_jobs.size(), static_cast<std::size_t>(config.maximum_bearing_edge_workers))));
  const Clock::time_point jobs_start = Clock::now();
  record.bearing_edge_workers = runBoundedIndexedOpenMpJobs(bearing_jobs.size(), workers, [&](std::uint64_t slot) {
    RASSERT(slot < bearing_jobs.size() && slot < bearing_slots.size() && slot < bearing_job_seconds.size(),
            0x0b5d3f7e2c6a9814ULL, slot);
    const Clock::time_point job_start = Clock::now();
    filled[slot] = solveBearingEdge(bearing_jobs[slot], options, static_cast<double>(config.min_pair_correspondences),
                                    registered, &bearing_slots[slot])
                       ? 1U
                       : 0U;
    bearing_job_seconds[slot] = secondsSince(job_start);
  });
  record.bearing_edge_wall_seconds = secondsSince(jobs_start);

  std::vector<BearingAnchor> anchors;
  for (std::size_t slot = 0; slot < bearing_jobs.size(); ++slot) {
    record.bearing_edge_cumulative_seconds += bearing_job_seconds[slot];
    if (filled[slot] != 0U) {
      anchors.push_back(bearing_slots[slot]);
    }
  }
  record.input_tracks = static_cast<std::int32_t>(evidence.tracks.size());
  record.input_weighted_support = 0.0;
  for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
    record.input_weighted_support += track.evidence.weight;
  }
  record.anchors = static_cast<std::int32_t>(anchors.size());
  if (anchors.size() < 2U) {
    finish("INSUFFICIENT_BEARING_ANCHORS");
    return;
  }

  // Rotation medoid: the anchor whose support-weighted angle to all others is smallest (earlier on ties).
  const std::size_t n = anchors.size();
  std::vector<double> angles(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      angles[i * n + j] = rotationMatrixAngleDegrees(anchors[i].rotation, anchors[j].rotation);
    }
  }
  std::size_t medoid = 0;
  double best_cost = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    double cost = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      cost += static_cast<double>(std::max(1, anchors[j].support)) * angles[i * n + j];
    }
    if (cost < best_cost) {
      best_cost = cost;
      medoid = i;
    }
  }
  std::vector<double> deviations(n, 0.0);
  record.rotation_cluster = 0;
  for (std::size_t i = 0; i < n; ++i) {
    deviations[i] = angles[i * n + medoid];
    if (deviations[i] <= config.rotation_cluster_gate_deg) {
      ++record.rotation_cluster;
      record.rotation_max_deg = std::max(record.rotation_max_deg, deviations[i]);
    }
  }

  double max_line_angle = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      max_line_angle = std::max(max_line_angle, lineAngleDegrees(anchors[i].direction, anchors[j].direction));
    }
  }
  if (max_line_angle < config.minimum_anchor_line_angle_deg) {
    finish("ANCHOR_LINES_NEAR_PARALLEL");
    return;
  }
  InsertionVector3 center{};
  std::vector<double> residuals;
  if (!intersectLinesRobust(anchors, &center, &residuals)) {
    finish("ANCHOR_LINE_INTERSECTION_FAILED");
    return;
  }
  if (config.diagnostic_provenance && evidence.candidate_image_id == 39 && registered_list.size() == 3U) {
    writeBearingAudit(evidence.candidate_image_id, anchors, medoid, deviations, center, residuals, max_line_angle,
                      config);
  }
  record.rotation = rotationToQuaternion(anchors[medoid].rotation);
  record.center = center;
  std::int64_t support = 0;
  for (const BearingAnchor& anchor : anchors) {
    support += anchor.support;
  }
  record.support = static_cast<std::int32_t>(std::min<std::int64_t>(support, 2147483647));
  record.line_median = percentile(residuals, 0.5);
  record.line_p95 = percentile(residuals, 0.95);
  std::vector<double> anchor_baselines;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      anchor_baselines.push_back(std::hypot(anchors[i].center[0] - anchors[j].center[0],
                                            anchors[i].center[1] - anchors[j].center[1],
                                            anchors[i].center[2] - anchors[j].center[2]));
    }
  }
  RASSERT(!anchor_baselines.empty(), 0x9c2e5a8f1d07b364ULL);
  record.line_scene_scale = std::max(percentile(anchor_baselines, 0.5), 1e-6);
  record.line_median_scene_ratio = record.line_median / record.line_scene_scale;
  record.line_p95_scene_ratio = record.line_p95 / record.line_scene_scale;
  record.available = true;
  record.reason = "AVAILABLE";
}

}  // namespace

void applyCrossInitializerTest(CameraInsertionInitializer& pnp, CameraInsertionInitializer& bearing,
                               const CameraInsertionInitializerConfig& config) {
  const double ratio = pnp.input_weighted_support > 0.0 ? pnp.support / pnp.input_weighted_support : 0.0;
  if (pnp.available && ratio < config.minimum_cross_initializer_pnp_inlier_ratio &&
      bearing.line_median_scene_ratio > config.maximum_cross_initializer_line_median_scene_scale_ratio) {
    pnp.cross_ambiguous = true;
    bearing.cross_ambiguous = true;
    pnp.reason = "AVAILABLE_CROSS_INITIALIZER_AMBIGUOUS_WEAK_PNP_AND_CENTER";
    bearing.reason = pnp.reason;
  }
}

std::vector<std::size_t> evenlySpacedPairIndices(std::size_t pair_count, std::size_t maximum) {
  const std::size_t kept = std::min(pair_count, maximum);
  std::vector<std::size_t> indices(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    indices[i] = kept == pair_count ? i : (kept > 1U ? i * (pair_count - 1U) / (kept - 1U) : 0U);
  }
  return indices;
}

InsertionPose initializerPose(const CameraInsertionInitializer& initializer) {
  return InsertionPose{initializer.rotation[0], initializer.rotation[1], initializer.rotation[2],
                       initializer.rotation[3], initializer.center[0],   initializer.center[1],
                       initializer.center[2]};
}

std::vector<CameraInsertionInitializer> makeDefaultInitializers(std::size_t count) {
  std::vector<CameraInsertionInitializer> initializers(count);
  for (std::size_t i = 0; i < count; ++i) {
    initializers[i].kind = static_cast<std::int32_t>(i);
  }
  return initializers;
}

bool triangulateStrictAnchorPoint(const CameraInsertionEvidenceTrack& track, const RegisteredCameraIndex& registered,
                                  const CameraInsertionCalibrationState& calibrations,
                                  const CameraInsertionInitializerConfig& config, InsertionVector3* point,
                                  StrictAnchorTriangulationStats* stats) {
  RASSERT(point != nullptr && stats != nullptr, 0x47e0b2c9f35a1d86ULL);
  ++stats->considered;
  const std::size_t k = track.anchors.size();
  if (k < static_cast<std::size_t>(std::max(0, config.anchor_retriangulated_minimum_observations))) {
    ++stats->insufficient;
    return false;
  }
  const bool use_held_out_anchor = k > 2U;
  const std::size_t held_out_index =
      use_held_out_anchor
          ? static_cast<std::size_t>(mixIndexIntoSeed(config.deterministic_seed, track.track_id) % k)
          : k;
  if (!use_held_out_anchor) {
    ++stats->two_anchor_input;
  }
  RASSERT((use_held_out_anchor && held_out_index < track.anchors.size()) ||
              (!use_held_out_anchor && held_out_index == track.anchors.size()),
          0xb6d1f4a03e8c2957ULL, held_out_index, k);

  // Every anchor's pose and calibration; the DLT uses all but the held-out one.
  std::vector<InsertionPose> poses(k);
  std::vector<const CameraInsertionCalibrationGroup*> groups(k, nullptr);
  std::vector<geometry::TriangulationView> views;
  std::vector<std::vector<geometry::Point2>> observations;
  std::vector<CentralCameraCalibration> cameras;
  std::vector<InsertionVector3> centers;
  for (std::size_t i = 0; i < k; ++i) {
    const CameraInsertionAnchor& anchor = track.anchors[i];
    const auto camera = registered.find(anchor.image_id);
    RASSERT(camera != registered.end(), 0x3a8c6e1d09f4b275ULL, anchor.image_id);
    const CameraInsertionCalibrationGroup* group = groupForImage(calibrations, anchor.image_id);
    RASSERT(group != nullptr, 0xe2f75b4a1c06d938ULL, anchor.image_id);
    poses[i] = camera->second.pose;
    groups[i] = group;
    if (i == held_out_index) {
      continue;
    }
    const std::array<double, 12> projection = poseProjectionMatrix(poses[i]);
    geometry::TriangulationView view;
    view.rotation = {projection[0], projection[1], projection[2], projection[4], projection[5],
                     projection[6], projection[8], projection[9], projection[10]};
    view.translation = {projection[3], projection[7], projection[11]};
    views.push_back(view);
    observations.push_back({anchor.pixel});
    CentralCameraCalibration centred = group->calibration;
    centred.cx -= 0.5 * centred.width;
    centred.cy -= 0.5 * centred.height;
    cameras.push_back(centred);
    centers.push_back({poses[i][4], poses[i][5], poses[i][6]});
  }
  const geometry::TriangulationResult triangulated =
      geometry::triangulatePointsMultiViewDlt(views, observations, cameras);
  if (triangulated.points.size() != 1U) {
    ++stats->triangulation_failed;
    return false;
  }
  const geometry::TriangulatedHomogeneousPoint& solved = triangulated.points.front();
  *point = {solved.x, solved.y, solved.z};
  if (!std::isfinite(solved.x) || !std::isfinite(solved.y) || !std::isfinite(solved.z)) {
    ++stats->nonpositive_or_nonfinite;
    return false;
  }
  double widest = 0.0;
  for (std::size_t i = 0; i < centers.size(); ++i) {
    const InsertionVector3 a{(*point)[0] - centers[i][0], (*point)[1] - centers[i][1], (*point)[2] - centers[i][2]};
    for (std::size_t j = i + 1; j < centers.size(); ++j) {
      const InsertionVector3 b{(*point)[0] - centers[j][0], (*point)[1] - centers[j][1], (*point)[2] - centers[j][2]};
      const double la = vectorNorm(a);
      const double lb = vectorNorm(b);
      if (!(la > 1e-15) || !(lb > 1e-15)) {
        continue;
      }
      const double cosine = std::clamp((a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (la * lb), -1.0, 1.0);
      widest = std::max(widest, std::acos(cosine) * kRadiansToDegrees);
    }
  }
  if (widest < config.anchor_retriangulated_minimum_angle_deg) {
    ++stats->low_angle;
    return false;
  }
  double sum = 0.0;
  double maximum = 0.0;
  double held_out_residual = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    std::array<double, 2> residual{};
    bool behind = false;
    const bool projected =
        projectionResidual(poses[i], *point, groups[i]->calibration, track.anchors[i].pixel, &residual, &behind);
    const double length = std::hypot(residual[0], residual[1]);
    if (!projected || !std::isfinite(length)) {
      ++stats->nonpositive_or_nonfinite;
      return false;
    }
    sum += length;
    maximum = std::max(maximum, length);
    if (i == held_out_index) {
      held_out_residual = length;
    }
  }
  if (use_held_out_anchor && held_out_residual > config.anchor_retriangulated_maximum_held_out_px) {
    ++stats->held_out_rejected;
    return false;
  }
  if (sum / static_cast<double>(k) > config.anchor_retriangulated_maximum_mean_px) {
    ++stats->mean_rejected;
    return false;
  }
  if (maximum > config.anchor_retriangulated_maximum_max_px) {
    ++stats->max_rejected;
    return false;
  }
  if (!use_held_out_anchor) {
    ++stats->two_anchor_accepted;
  }
  ++stats->accepted;
  return true;
}

bool solveBearingEdge(const BearingJob& job, const RelativePoseConfig& options, double minimum_support,
                      const RegisteredCameraIndex& registered, BearingAnchor* anchor) {
  RASSERT(anchor != nullptr, 0x81f6c3a05e2d9b47ULL);
  const RelativePoseResult pose = job.uses_full_sphere ? estimateRelativePoseBearings(job.bearings, options, job.evidence)
                                                       : estimateRelativePose(job.normalized, options, job.evidence);
  const double support = pose.inlier_weight > 0.0 ? pose.inlier_weight : static_cast<double>(pose.inlier_count);
  if (!pose.success || support < minimum_support) {
    return false;
  }
  const auto camera = registered.find(job.image_id);
  RASSERT(camera != registered.end(), 0x5d09e7b1f4c36a28ULL, job.image_id);
  const InsertionPose& anchor_pose = camera->second.pose;
  const InsertionMatrix3 anchor_rotation =
      quaternionToRotation({anchor_pose[0], anchor_pose[1], anchor_pose[2], anchor_pose[3]});
  const InsertionMatrix3 candidate_rotation = multiplyMatrices(anchor_rotation, transposeRotation(pose.rotation));
  const InsertionVector3 away = multiplyMatrixVector(
      candidate_rotation, {-pose.translation[0], -pose.translation[1], -pose.translation[2]});
  anchor->image_id = job.image_id;
  anchor->support = clampSupport(support);
  anchor->rotation = candidate_rotation;
  anchor->center = {anchor_pose[4], anchor_pose[5], anchor_pose[6]};
  anchor->direction = normalizeVector(away);
  return true;
}

bool intersectLinesRobust(const std::vector<BearingAnchor>& lines, InsertionVector3* center,
                          std::vector<double>* residuals) {
  RASSERT(center != nullptr && residuals != nullptr, 0x26b4d8f0a3e71c59ULL);
  if (lines.size() < 2U) {
    return false;
  }
  std::vector<double> weights(lines.size(), 1.0);
  std::vector<double> current(lines.size(), 0.0);
  InsertionVector3 c{};
  for (int pass = 0; pass < 5; ++pass) {
    InsertionMatrix3 m{};
    InsertionVector3 b{};
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const InsertionVector3 d = normalizeVector(lines[i].direction);
      if (vectorNorm(d) == 0.0) {
        return false;
      }
      const double s = weights[i] * static_cast<double>(std::max(1, lines[i].support));
      for (int r = 0; r < 3; ++r) {
        for (int q = 0; q < 3; ++q) {
          const double projector = (r == q ? 1.0 : 0.0) - d[r] * d[q];
          m[r * 3 + q] += s * projector;
          b[r] += s * projector * lines[i].center[q];
        }
      }
    }
    if (!solveLinear3x3(m, b, &c)) {
      return false;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const InsertionVector3 d = normalizeVector(lines[i].direction);
      const InsertionVector3 offset{c[0] - lines[i].center[0], c[1] - lines[i].center[1], c[2] - lines[i].center[2]};
      const double along = offset[0] * d[0] + offset[1] * d[1] + offset[2] * d[2];
      current[i] = std::hypot(offset[0] - along * d[0], offset[1] - along * d[1], offset[2] - along * d[2]);
    }
    std::vector<double> sorted = current;
    std::sort(sorted.begin(), sorted.end());
    const double t = 2.5 * std::max(sorted[sorted.size() / 2U], 1e-9);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      weights[i] = current[i] <= t ? 1.0 : t / current[i];
    }
  }
  *residuals = current;
  *center = c;
  return true;
}

std::vector<CameraInsertionInitializer> generateCameraInsertionInitializers(
    const CameraInsertionEvidence& evidence, const std::vector<RegisteredCamera>& registered,
    const CameraInsertionCalibrationState& calibrations, const CameraInsertionInitializerConfig& config) {
  std::vector<CameraInsertionInitializer> records = makeDefaultInitializers(config.anchor_retriangulated_pnp_enabled ? 3U : 2U);
  if (!evidence.valid) {
    for (CameraInsertionInitializer& record : records) {
      record.reason = evidence.reason;
    }
    return records;
  }
  checkConfiguration(config);
  RegisteredCameraIndex index;
  for (const RegisteredCamera& camera : registered) {
    const auto inserted = index.emplace(camera.image_id, camera);
    RASSERT(inserted.second, 0x0e93c5a7b1f4d628ULL, camera.image_id);
  }
  CameraInsertionInitializer& pnp = records[static_cast<std::size_t>(CameraInsertionInitializerKind::MetricPnp)];
  CameraInsertionInitializer& bearing = records[static_cast<std::size_t>(CameraInsertionInitializerKind::MultiEdgeBearing)];
  metricPnp(evidence, calibrations, config, pnp);
  if (config.anchor_retriangulated_pnp_enabled) {
    anchorRetriangulatedPnp(evidence, index, calibrations, config,
                            records[static_cast<std::size_t>(CameraInsertionInitializerKind::AnchorRetriangulatedPnp)]);
  }
  const Clock::time_point bearing_start = Clock::now();
  multiEdgeBearing(evidence, registered, index, calibrations, config, bearing);
  if (bearing.available) {
    applyCrossInitializerTest(pnp, bearing, config);
    bearing.elapsed_seconds = secondsSince(bearing_start);
  }
  return records;
}

}  // namespace halvestra::algorithms::sfm
