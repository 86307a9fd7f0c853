#pragma once

// One run of the incremental SfM engine (internal to the engine): the run's working state and its
// steps, whose definitions follow the order of a run through these files:
//   incremental_sfm_engine_loop.cpp          validation, set-up and the registration rounds
//   incremental_sfm_engine_registration.cpp  a registration attempt
//   incremental_sfm_engine_transaction.cpp   the insertion transaction of a registered camera
//   incremental_sfm_engine_complete_ba.cpp   periodic and stall-recovery complete bundle adjustments
//   incremental_sfm_engine_finish.cpp        the end phase with the final bundle adjustment
// runIncrementalSfmEngine (incremental_sfm_engine.h) makes one EngineRun and calls run().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/engine/bounded_track_working_set.h"
#include "algorithms/sfm/engine/camera_insertion_neighborhood.h"
#include "algorithms/sfm/engine/complete_ba_inputs.h"
#include "algorithms/sfm/engine/complete_state_dispatch.h"
#include "algorithms/sfm/engine/final_tie_point_filter.h"
#include "algorithms/sfm/engine/held_out_validator.h"
#include "algorithms/sfm/engine/incremental_final_ba.h"
#include "algorithms/sfm/engine/incremental_rig_lifecycle.h"
#include "algorithms/sfm/engine/incremental_sfm_engine.h"
#include "algorithms/sfm/engine/incremental_sfm_engine_insertion.h"
#include "algorithms/sfm/engine/local_bundle_adjustment.h"
#include "algorithms/sfm/engine/track_reactivation.h"
#include "algorithms/sfm/geometry/pnp_solver.h"
#include "algorithms/sfm/registration/incremental_camera_registration.h"
#include "algorithms/sfm/registration/incremental_triangulation_growth.h"
#include "algorithms/sfm/registration/pnp_point_quality_filter.h"
#include "algorithms/sfm/tracks/bounded_track_lifecycle.h"
#include "algorithms/sfm/tracks/feature_track_lookup.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::engine_loop {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::string fixedSix(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%f", value);
  return text;
}

inline const char* capMode(std::int32_t cap) {
  return cap != 0 ? "explicit_diagnostic_cap" : "progress_bounded_no_count_cap";
}

// How a round ended.
enum class RoundOutcome { Accepted, NoAcceptance, ForcedCameraUnavailable };

// The pre-trial snapshot of an insertion transaction.
struct RollbackState {
  std::vector<RegisteredCamera> cameras;
  std::vector<TriangulatedPoint> points;
  std::unordered_set<std::int32_t> stale_track_ids;
  CameraInsertionCalibrationState calibrations;
};

// One reconstruction's working state and the operations on it; lives for one call.
class EngineRun {
 public:
  EngineRun(IncrementalSfmEngineResult& result, std::int32_t image_count, std::vector<RegisteredCamera> cameras,
            std::vector<TriangulatedPoint> points, const std::vector<FeatureTrack>& tracks,
            const CovisibilityReport& covis, const SfmKeypointMap& keypoints,
            const PinholeCompatibilityByImage& pinhole_calibrations,
            const SfmFrameCalibrationByImage& frame_calibrations, const PinholeCompatibility& compatibility,
            const IncrementalSfmEngineConfig& config)
      : result_(result),
        image_count_(image_count),
        dataset_tracks_(tracks),
        covis_(covis),
        keypoints_(keypoints),
        pinhole_calibrations_(pinhole_calibrations),
        frame_calibrations_(frame_calibrations),
        compatibility_(compatibility),
        config_(config),
        registered_cams_(std::move(cameras)),
        points_3d_reg_(std::move(points)) {}

  void run();

 private:
  // --- Validation and set-up (incremental_sfm_engine_loop.cpp) --------------------------------------

  void validate();
  void setUp();
  void buildTrackView();

  // --- Rounds (incremental_sfm_engine_loop.cpp) -----------------------------------------------------

  bool isRegistered(std::int32_t image_id) const;
  std::vector<std::int32_t> unresolvedImages() const;
  std::vector<std::int32_t> covisibleImages(const std::vector<std::int32_t>& unresolved) const;
  bool cameraAddedSinceLatestCompleteBa() const;
  std::int32_t additionsSinceComplete() const;
  void rounds();
  void reactivateTracks();
  void addPromotedCovisibility(const std::vector<FeatureTrack>& promoted);
  bool stallRules();
  void acceptanceSteps();
  static RigBaCalibrationPolicy commitPolicy(bool commit);
  IncrementalRigWorkingState rigWorkingState();

  // --- Registration attempt (incremental_sfm_engine_registration.cpp) -------------------------------

  std::unordered_map<std::int32_t, CentralCameraCalibration> currentFrameCalibrationMap() const;
  std::vector<TrackPoint> informationPoints() const;
  std::vector<TriangulatedPoint> asTriangulated(const std::vector<TrackPoint>& points) const;
  RoundOutcome registrationAttempts(std::vector<std::int32_t> pool);
  CameraInsertionSelectionConfig unifiedSelectionConfig(const CameraRegistrationConfig& registration) const;
  CameraInsertionTrackExclusion insertionTrackAdmission(const std::vector<TrackPoint>& information,
                                                        const std::vector<TrackPoint>& pnp_points);
  void writeUnifiedCandidateLines(const CameraInsertionSelectionResult& selection,
                                  const CameraInsertionSelectionConfig& selection_config,
                                  const CameraRegistrationConfig& registration) const;
  CameraRegistrationResult unifiedInsertion(const std::vector<std::int32_t>& candidates,
                                            const CameraRegistrationConfig& registration,
                                            const std::vector<TrackPoint>& information,
                                            const std::vector<TrackPoint>& pnp_points);
  std::int32_t baSolverThreads() const;

  // --- Insertion transaction (incremental_sfm_engine_transaction.cpp) -------------------------------

  static const CameraRegistrationCandidate* acceptedCandidate(const CameraRegistrationResult& registered);
  void rollbackToTrialSnapshot();
  bool insertionTransaction(const CameraRegistrationResult& registered, bool frame_model_pnp);
  void rejectCamera(std::int32_t new_img, const std::string& reason);
  bool neighborhoodAdjustment(std::int32_t new_img, std::string* failure);
  void applyFocalTrial(std::int32_t new_img, const CameraInsertionCalibrationGroup& trial, bool snapshot);
  void mergeTransactionLocalPoints(std::int32_t new_img);
  const RegisteredCamera& cameraById(std::int32_t image_id) const;
  void adoptLocalResult(const LocalBaResult& local);

  // --- Complete bundle adjustments (incremental_sfm_engine_complete_ba.cpp) -------------------------

  IncrementalFinalBaReport runCompleteStateBa(IncrementalBaTrigger trigger, IncrementalFinalBaConfig final_ba,
                                              std::int32_t solver_threads, std::int32_t camera_interval);
  void applyWorkingSet(std::string_view trigger, const IncrementalFinalBaReport& report);
  void foldAppliedReport(std::string_view trigger, const IncrementalFinalBaReport& report, bool consensus);
  void startCompleteBaEpoch(const IncrementalFinalBaReport& report);
  std::string summary(const IncrementalFinalBaReport& report) const;
  bool runPeriodicCompleteBaIfDue(std::int32_t additions_before, bool force);
  bool runStallRecovery(bool force_full_rig_recovery);

  // --- End phase (incremental_sfm_engine_finish.cpp) ------------------------------------------------

  void endPhase();
  void finalRigContract(const IncrementalFinalBaReport& final_ba);
  void finalTiePointFilter(IncrementalFinalBaReport& final_ba);
  void terminalTrackRestore(IncrementalFinalBaReport& final_ba);

  // --- State ----------------------------------------------------------------------------------------

  IncrementalSfmEngineResult& result_;
  const std::int32_t image_count_;
  const std::vector<FeatureTrack>& dataset_tracks_;
  const CovisibilityReport& covis_;
  const SfmKeypointMap& keypoints_;
  const PinholeCompatibilityByImage& pinhole_calibrations_;
  const SfmFrameCalibrationByImage& frame_calibrations_;
  const PinholeCompatibility& compatibility_;
  const IncrementalSfmEngineConfig& config_;

  std::vector<RegisteredCamera> registered_cams_;
  std::vector<TriangulatedPoint> points_3d_reg_;
  std::unordered_set<std::int32_t> triangulated_track_ids_;
  std::unordered_set<std::int32_t> stale_track_ids_;
  std::optional<IncrementalRigLifecycle> rigs_;  // the rig steps over this run's state
  const std::vector<FeatureTrack>* active_tracks_ = nullptr;
  const CovisibilityReport* active_covisibility_ = nullptr;
  std::vector<FeatureTrack> bounded_tracks_;
  CovisibilityReport bounded_covisibility_;
  std::vector<TriangulatedPoint> archived_wide_insertion_points_;
  bool bounded_working_set_applied_ = false;
  std::vector<FeatureTrack> active_tracks_storage_;
  CovisibilityReport active_covisibility_storage_;       // owned copy, grown by online reactivation
  std::vector<FeatureTrack> pending_reactivation_tracks_;  // reactivation candidates not yet promoted
  bool online_track_reactivation_ = false;
  TrackObservationIndex track_observation_index_;
  std::optional<FeatureTrackLookup> track_lookup_;
  std::optional<RegistrationTrackIndex> registration_track_index_;
  RegistrationKeypointMap registration_keypoints_;
  CameraInsertionCalibrationState insertion_calibrations_;
  std::vector<bool> image_allowed_;
  std::int32_t allowed_image_count_ = 0;
  std::int32_t seed_camera_count_ = 0;
  bool ladder_like_ = false;
  bool affected_tracks_retriangulation_ = false;
  BoundedTrackLifecyclePolicy lifecycle_policy_;

  std::int32_t round_ = 0;
  std::int32_t max_rounds_ = 0;
  std::int32_t registration_phase_ = 1;
  std::int32_t accepted_camera_additions_ = 0;
  std::int32_t accepted_additions_at_latest_complete_ba_ = -1;
  std::optional<IncrementalFinalBaReport> latest_complete_ba_report_;
  std::unordered_set<std::int32_t> images_at_latest_complete_ba_;
  std::unordered_set<std::int32_t> points_at_latest_complete_ba_;
  std::int32_t additions_at_latest_local_recovery_ = -1;
  bool zero_covisibility_retry_used_ = true;
  bool local_stall_retry_pending_ = false;
  std::int32_t stall_recovery_cycles_ = 0;
  std::int32_t registration_attempts_ = 0;
  std::int32_t step_index_ = 0;
  std::int32_t independent_complete_ba_count_ = 0;
  std::int32_t complete_state_ba_invocations_ = 0;
  double reference_cost_per_observation_ = 0.0;
  bool reuse_latest_complete_ba_ = false;
  std::optional<RollbackState> rollback_state_;
  IncrementalSfmStepDiagnostic accepted_step_;
  std::optional<CameraInsertionCalibrationGroup> pending_insertion_focal_group_;  // winning focal trial of the attempt
  std::vector<TriangulatedPoint> pending_insertion_points_;  // committable points of the selected proposal
  std::optional<CameraInsertionEvidence> pending_insertion_evidence_;  // evidence of the selected candidate
  std::vector<std::int32_t> insertion_excluded_ids_;        // storage of the round's sparse exclusion view
  std::vector<std::uint8_t> insertion_exclusion_bytes_;     // storage of the round's dense exclusion view
};

}  // namespace halvestra::algorithms::sfm::engine_loop
