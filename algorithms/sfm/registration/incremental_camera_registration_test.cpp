#include "algorithms/sfm/registration/incremental_camera_registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"
#include "algorithms/sfm/registration/incremental_triangulation_growth.h"
#include "algorithms/sfm/registration/pnp_point_quality_filter.h"
#include "algorithms/sfm/tracks/testing/track_test_support.h"
#include "base/core/rassert.h"
#include "base/testing/scoped_environment.h"
#include "base/testing/temp_dir.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;
using geometry::PinholeIntrinsics;
using geometry::Point2;
using geometry::Point3;
using halvestra::testing::ScopedEnvironment;
using halvestra::testing::ScopedTempDir;

using LogLines = testing::CapturedLog;

std::vector<std::string> linesOf(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::exists(directory)) {
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// --- Registration track index ------------------------------------------------------------------------

TEST(RegistrationTrackIndex, FirstObservationPerImageSortedByTrackId) {
  std::vector<Track> tracks(3);
  tracks[0].track_id = 9;
  tracks[0].observations = {{5, 9}, {5, 3}, {2, 1}};
  tracks[1].track_id = 4;
  tracks[1].observations = {{5, 7}};
  tracks[2].track_id = 6;
  tracks[2].observations = {{2, 8}};
  const RegistrationTrackIndex index = buildRegistrationTrackIndex(tracks);
  EXPECT_EQ(index.size(), 2U);
  const std::vector<RegistrationTrackEntry>* five = findRegistrationTracks(index, 5);
  ASSERT_NE(five, nullptr);
  ASSERT_EQ(five->size(), 2U);
  EXPECT_EQ((*five)[0].track_id, 4);
  EXPECT_EQ((*five)[1].track_id, 9);
  EXPECT_EQ((*five)[1].keypoint_id, 9U);  // the first observation, not the smaller keypoint
  EXPECT_EQ((*five)[1].track, &tracks[0]);
  EXPECT_EQ(findRegistrationTracks(index, 3), nullptr);

  struct Case {
    std::vector<Track> tracks;
    const char* condition;
  };
  std::vector<Case> cases(3);
  cases[0].tracks = {tracks[0], tracks[0]};
  cases[0].condition = "unique_track.second";
  cases[1].tracks = {tracks[0]};
  cases[1].tracks[0].track_id = std::uint64_t{1} << 31U;
  cases[1].condition = "track.track_id <= static_cast<std::size_t>( std::numeric_limits<int>::max())";
  cases[2].tracks = {tracks[0]};
  cases[2].tracks[0].observations.push_back({std::uint64_t{1} << 31U, 0});
  cases[2].condition = "observation.image_index <= static_cast<std::size_t>( std::numeric_limits<int>::max())";
  for (const Case& c : cases) {
    try {
      buildRegistrationTrackIndex(c.tracks);
      ADD_FAILURE() << "no assertion for " << c.condition;
    } catch (const RuntimeAssertError& error) {
      EXPECT_EQ(error.condition(), c.condition);
    }
  }
}

// --- PnP candidate dump --------------------------------------------------------------------------------

TEST(PnpCandidateDump, SwitchSelectsImagesByExactText) {
  struct Case {
    const char* value;
    bool image_42;
    bool image_7;
  };
  for (const Case c : {Case{nullptr, false, false}, Case{"", false, false}, Case{"0", false, false},
                       Case{"1", true, true}, Case{"all", true, true}, Case{"ALL", false, false},
                       Case{"42", true, false}, Case{"0042", true, false}, Case{"042", false, false},
                       Case{" 42", false, false}, Case{"0007", false, true}}) {
    const ScopedEnvironment dump("HALVESTRA_DEBUG_PNP_CANDIDATE_DUMP", c.value);
    EXPECT_EQ(pnpCandidateDumpRequested(42), c.image_42) << (c.value == nullptr ? "unset" : c.value);
    EXPECT_EQ(pnpCandidateDumpRequested(7), c.image_7) << (c.value == nullptr ? "unset" : c.value);
  }
}

TEST(PnpCandidateDump, WritesOneExactCsvPerAttempt) {
  const ScopedTempDir temp;
  const std::filesystem::path directory = temp / "nested" / "dumps";
  const ScopedEnvironment dump("HALVESTRA_DEBUG_PNP_CANDIDATE_DUMP", "42");
  const ScopedEnvironment dir("HALVESTRA_DEBUG_PNP_CANDIDATE_DUMP_DIR", directory.c_str());
  const LogLines log;
  geometry::PnpResult pnp = geometry::freshPnpResult(geometry::PnpSolver::OpenCvOwnedSerial);
  pnp.inliers = {0, 2, 7, -1};  // 7 and -1 lie outside the five rows
  pnp.inlier_count = 4;
  pnp.failure_reason = "INSUFFICIENT_INLIERS";
  const std::vector<std::int32_t> ids{3, 4, 5, 6, 7};
  const std::vector<Point3> points{{0.1, 1e-5, 123456789012345678.0}, {1, 2, 3}, {-0.5, 0, 1e20}, {4, 5, 6}, {7, 8, 9}};
  const std::vector<Point2> pixels{{1.0 / 3.0, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}};
  dumpPnpCandidateIfRequested(42, 3, ids, points, pixels, pnp);
  dumpPnpCandidateIfRequested(7, 1, ids, points, pixels, pnp);  // not asked for
  const std::vector<std::filesystem::path> files = filesIn(directory);
  ASSERT_EQ(files.size(), 1U);
  const std::string name = files[0].filename().string();
  EXPECT_EQ(name.rfind("pnp_candidate_seq_", 0), 0U);
  EXPECT_EQ(name.substr(23), "_img_0042_attempt_0003.csv") << name;
  const std::vector<std::string> lines = linesOf(files[0]);
  ASSERT_EQ(lines.size(), 6U);
  EXPECT_EQ(lines[0], "image_id,attempt,row,track_id,inlier,x,y,z,u,v");
  EXPECT_EQ(lines[1], "42,3,0,3,1,0.10000000000000001,1.0000000000000001e-05,1.2345678901234568e+17,"
                      "0.33333333333333331,2");
  EXPECT_EQ(lines[2], "42,3,1,4,0,1,2,3,3,4");
  EXPECT_EQ(lines[3], "42,3,2,5,1,-0.5,0,1e+20,5,6");
  EXPECT_EQ(lines[5], "42,3,4,7,0,7,8,9,9,10");
  const std::vector<std::string> logged = log.linesStartingWith("[registration-pnp-dump] path=\"");
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_NE(logged[0].find(name + "\" image=42 attempt=3 corr=5 inliers=4 solver=opencv_owned_serial iterations=0 "
                                  "hypotheses=0 failure=INSUFFICIENT_INLIERS\n"),
            std::string::npos)
      << logged[0];
  EXPECT_THROW(dumpPnpCandidateIfRequested(42, 4, std::vector<std::int32_t>{1}, points, pixels, pnp), RuntimeAssertError);
  EXPECT_THROW(dumpPnpCandidateIfRequested(42, 4, ids, points, std::vector<Point2>{{1, 2}}, pnp), RuntimeAssertError);
}

// A dump directory that cannot be made is reported and the dump skipped; nothing is thrown.
TEST(PnpCandidateDump, UncreatableDirectorySkipsTheDump) {
  const ScopedTempDir temp;
  { std::ofstream blocker(temp / "file"); }
  const std::filesystem::path below_a_file = temp / "file" / "dumps";
  const ScopedEnvironment dump("HALVESTRA_DEBUG_PNP_CANDIDATE_DUMP", "all");
  const ScopedEnvironment dir("HALVESTRA_DEBUG_PNP_CANDIDATE_DUMP_DIR", below_a_file.c_str());
  const LogLines log;
  const geometry::PnpResult pnp = geometry::freshPnpResult(geometry::PnpSolver::OpenCvCurrent);
  EXPECT_NO_THROW(dumpPnpCandidateIfRequested(-3, 1, std::vector<std::int32_t>{}, {}, {}, pnp));
  EXPECT_EQ(log.linesStartingWith("[registration-pnp-dump] failed_create_directories path=\"").size(), 1U);
  EXPECT_EQ(filesIn(temp.path()).size(), 1U);
}

// The file name is made of numbers only: a negative image id stays a plain name inside the directory.
TEST(PnpCandidateDump, FileNamesStayInsideTheDirectory) {
  const ScopedTempDir temp;
  const ScopedEnvironment dump("HALVESTRA_DEBUG_PNP_CANDIDATE_DUMP", "all");
  const ScopedEnvironment dir("HALVESTRA_DEBUG_PNP_CANDIDATE_DUMP_DIR", temp.path().c_str());
  const LogLines log;
  const geometry::PnpResult pnp = geometry::freshPnpResult(geometry::PnpSolver::OpenCvCurrent);
  dumpPnpCandidateIfRequested(-3, 12345, std::vector<std::int32_t>{}, {}, {}, pnp);
  const std::vector<std::filesystem::path> files = filesIn(temp.path());
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(files[0].parent_path(), temp.path());
  EXPECT_EQ(files[0].filename().string().substr(23), "_img_-003_attempt_12345.csv");
  EXPECT_EQ(linesOf(files[0]), (std::vector<std::string>{"image_id,attempt,row,track_id,inlier,x,y,z,u,v"}));
  EXPECT_EQ(log.linesStartingWith("[registration-pnp-dump] path=").size(), 1U);
}

// --- Registration on synthetic scenes --------------------------------------------------------------------

class CameraRegistrationScene : public ::testing::Test {
 protected:
  static constexpr std::int32_t kRegistered = 10;  // cameras 0 .. 9 are registered, 10 and 11 are not

  void build(double noise) {
    testing::SyntheticSceneConfig config;
    config.camera_count = 12;
    config.point_count = 500;
    config.noise_sigma_pixels = noise;
    config.p1 = 0.0;  // the pinhole variant models k1 and k2 only
    config.p2 = 0.0;
    config.seed = 11;
    scene_ = testing::makeSyntheticScene(config);
    data_ = std::make_unique<testing::SyntheticSfmDataset>(scene_);
    cameras_.clear();
    for (std::int32_t i = 0; i < kRegistered; ++i) {
      cameras_.push_back(RegisteredCamera{i, scene_.poses[static_cast<std::size_t>(i)]});
    }
    TrackTriangulationConfig triangulation;
    triangulation.maximum_workers = 4;
    const TrackTriangulationResult grown = triangulateNewTracksWithKeypointsMetashape(
        cameras_, data_->tracks, {}, data_->keypoints, data_->adapters.frame_by_image, triangulation);
    points_ = buildGoodTrackPointsForIncrementalPnp(grown.points, cameras_, data_->tracks, data_->keypoints,
                                                    data_->adapters.pinhole_by_image, data_->adapters.frame_by_image, 4);
    keypoints_ = makeRegistrationKeypointMap(data_->keypoints);
  }

  double rotationErrorDeg(const CameraRegistrationResult& result) const {
    const testing::Pose& truth = scene_.poses[static_cast<std::size_t>(result.image_id)];
    return testing::rotationAngleDegrees({result.pose[0], result.pose[1], result.pose[2], result.pose[3]},
                                         {truth[0], truth[1], truth[2], truth[3]});
  }

  double centreError(const CameraRegistrationResult& result) const {
    const testing::Pose& truth = scene_.poses[static_cast<std::size_t>(result.image_id)];
    return std::hypot(result.pose[4] - truth[4], result.pose[5] - truth[5], result.pose[6] - truth[6]);
  }

  testing::SyntheticScene scene_;
  std::unique_ptr<testing::SyntheticSfmDataset> data_;
  std::vector<RegisteredCamera> cameras_;
  std::vector<TrackPoint> points_;
  RegistrationKeypointMap keypoints_;
  LogLines log_;
};

// The 11th camera at 0.5 px noise: both variants pose it within 0.1 degree; the pinhole variant gives the
// same result with and without the registration track index.
TEST_F(CameraRegistrationScene, EleventhCameraAtHalfAPixelOfNoise) {
  build(0.5);
  ASSERT_GT(points_.size(), 300U);
  CameraRegistrationConfig config;
  const CameraRegistrationResult frame = registerNextCameraWithKeypointsMetashape(
      cameras_, points_, data_->tracks, {10}, data_->adapters.compatibility_intrinsics, keypoints_,
      data_->adapters.frame_by_image, config);
  ASSERT_TRUE(frame.success) << frame.failure_reason;
  EXPECT_EQ(frame.image_id, 10);
  EXPECT_EQ(frame.result_code, 0);
  EXPECT_LT(rotationErrorDeg(frame), 0.1);
  EXPECT_LT(centreError(frame), 0.05);
  ASSERT_EQ(frame.candidates.size(), 1U);
  EXPECT_TRUE(frame.candidates[0].selected);
  EXPECT_GT(frame.candidates[0].inliers, 100);
  EXPECT_EQ(frame.candidates[0].pnp_in, frame.candidates[0].und);
  EXPECT_EQ(log_.linesStartingWith("[registration-metashape] selected img=10 corr=").size(), 1U);

  const RegistrationTrackIndex index = buildRegistrationTrackIndex(data_->tracks);
  const CameraRegistrationResult pinhole = registerNextCameraWithKeypointsPerImage(
      cameras_, points_, data_->tracks, {10, 3}, data_->adapters.pinhole_by_image, keypoints_, config, &index);
  ASSERT_TRUE(pinhole.success) << pinhole.failure_reason;
  EXPECT_EQ(pinhole.image_id, 10);
  EXPECT_LT(rotationErrorDeg(pinhole), 0.1);
  ASSERT_EQ(pinhole.candidates.size(), 2U);
  EXPECT_EQ(pinhole.candidates[1].reject_reason, "ALREADY_REGISTERED");
  const CameraRegistrationResult scanned = registerNextCameraWithKeypointsPerImage(
      cameras_, points_, data_->tracks, {10, 3}, data_->adapters.pinhole_by_image, keypoints_, config, nullptr);
  EXPECT_EQ(scanned.pose, pinhole.pose);
  EXPECT_EQ(scanned.candidates[0].corr, pinhole.candidates[0].corr);
  EXPECT_EQ(scanned.candidates[0].eligible, pinhole.candidates[0].eligible);
  EXPECT_EQ(scanned.candidates[0].inliers, pinhole.candidates[0].inliers);
  EXPECT_EQ(log_.linesStartingWith("[registration] selected img=10 ").size(), 2U);
}

// Both unregistered cameras are valid: the frame-model variant tries both and keeps the one with more
// inliers; the pinhole variant stops at the first success in eligible order.
TEST_F(CameraRegistrationScene, FrameModelTriesAllPinholeStopsAtTheFirstSuccess) {
  build(0.0);
  CameraRegistrationConfig config;
  const CameraRegistrationResult frame = registerNextCameraWithKeypointsMetashape(
      cameras_, points_, data_->tracks, {11, 10}, data_->adapters.compatibility_intrinsics, keypoints_,
      data_->adapters.frame_by_image, config);
  ASSERT_TRUE(frame.success);
  ASSERT_EQ(frame.candidates.size(), 2U);
  const CameraRegistrationCandidate& a = frame.candidates[0];
  const CameraRegistrationCandidate& b = frame.candidates[1];
  EXPECT_GE(a.inliers, 12);
  EXPECT_GE(b.inliers, 12);
  const bool first_wins =
      a.inliers > b.inliers || (a.inliers == b.inliers && (a.eligible > b.eligible || (a.eligible == b.eligible && a.image_id < b.image_id)));
  EXPECT_EQ(frame.image_id, first_wins ? 11 : 10);
  EXPECT_EQ(a.selected, first_wins);
  EXPECT_EQ(b.selected, !first_wins);
  EXPECT_LT(rotationErrorDeg(frame), 1e-6);

  const CameraRegistrationResult pinhole = registerNextCameraWithKeypointsPerImage(
      cameras_, points_, data_->tracks, {11, 10}, data_->adapters.pinhole_by_image, keypoints_, config, nullptr);
  ASSERT_TRUE(pinhole.success);
  const bool eleven_first = pinhole.candidates[0].eligible > pinhole.candidates[1].eligible;
  EXPECT_EQ(pinhole.image_id, eleven_first ? 11 : 10);
  const CameraRegistrationCandidate& untried = pinhole.candidates[eleven_first ? 1 : 0];
  EXPECT_EQ(untried.inliers, 0);  // never attempted: it keeps its scoring values
  EXPECT_EQ(untried.pnp_in, 0);
  EXPECT_TRUE(untried.reject_reason.empty());
}

// With the dump on, every attempt is written; a frame calibration with f = 0 takes an attempt number but
// writes no file and the registration carries on.
TEST_F(CameraRegistrationScene, DumpFollowsTheAttemptNumbers) {
  build(0.0);
  const ScopedTempDir temp;
  const ScopedEnvironment dump("HALVESTRA_DEBUG_PNP_CANDIDATE_DUMP", "1");
  const ScopedEnvironment dir("HALVESTRA_DEBUG_PNP_CANDIDATE_DUMP_DIR", temp.path().c_str());
  std::unordered_map<std::int32_t, CentralCameraCalibration> calibrations = data_->adapters.frame_by_image;
  CameraRegistrationConfig config;
  // Find which candidate goes first (more eligible points) and break its calibration.
  const CameraRegistrationResult probe = registerNextCameraWithKeypointsMetashape(
      cameras_, points_, data_->tracks, {10, 11}, data_->adapters.compatibility_intrinsics, keypoints_, calibrations,
      config);
  const bool ten_first = probe.candidates[0].eligible >= probe.candidates[1].eligible;  // ties: lower id first
  const std::int32_t first = ten_first ? 10 : 11;
  const std::int32_t second = ten_first ? 11 : 10;
  for (const std::filesystem::path& file : filesIn(temp.path())) {
    std::filesystem::remove(file);
  }
  calibrations[first].f = 0.0;
  const CameraRegistrationResult result = registerNextCameraWithKeypointsMetashape(
      cameras_, points_, data_->tracks, {10, 11}, data_->adapters.compatibility_intrinsics, keypoints_, calibrations,
      config);
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.image_id, second);
  EXPECT_EQ(result.candidates[ten_first ? 0 : 1].reject_reason, "INVALID_METASHAPE_CALIBRATION");
  EXPECT_EQ(result.candidates[ten_first ? 0 : 1].inliers, -1);
  const std::vector<std::filesystem::path> files = filesIn(temp.path());
  ASSERT_EQ(files.size(), 1U);
  EXPECT_NE(files[0].filename().string().find("_img_00" + std::to_string(second) + "_attempt_0002.csv"),
            std::string::npos)
      << files[0];
  const std::vector<std::string> rows = linesOf(files[0]);
  const CameraRegistrationCandidate& chosen = result.candidates[ten_first ? 1 : 0];
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(chosen.pnp_in) + 1U);
  std::int32_t inliers = 0;
  for (std::size_t row = 1; row < rows.size(); ++row) {
    std::vector<std::string> fields;
    std::istringstream stream(rows[row]);
    for (std::string field; std::getline(stream, field, ',');) {
      fields.push_back(field);
    }
    ASSERT_EQ(fields.size(), 10U) << rows[row];
    EXPECT_EQ(fields[0], std::to_string(second));
    EXPECT_EQ(fields[1], "2");
    EXPECT_EQ(fields[2], std::to_string(row - 1U));
    ASSERT_TRUE(fields[4] == "0" || fields[4] == "1") << rows[row];
    inliers += fields[4] == "1" ? 1 : 0;
  }
  EXPECT_EQ(inliers, chosen.inliers);
  EXPECT_EQ(log_.linesStartingWith("[registration] Metashape calibration invalid for img=" + std::to_string(first)).size(),
            1U);
}

// --- Registration on a hand-made world ------------------------------------------------------------------

// Tracks 0 .. n-1, one point each; image i observes a chosen set of them at keypoint id = track id with
// pixels that fit no pose (so PnP fails unless a test gives real data).
class CameraRegistrationWorld : public ::testing::Test {
 protected:
  void addTracks(std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
      Track track;
      track.track_id = static_cast<std::uint64_t>(i);
      track.observations.push_back({0, static_cast<std::uint64_t>(i)});  // image 0 is registered
      tracks_.push_back(track);
      points_.push_back(TrackPoint{i, 0.1 * i, std::sin(i), 5.0 + std::cos(3.0 * i)});
    }
  }

  void observe(std::int32_t image, std::int32_t first_track, std::int32_t count) {
    for (std::int32_t t = first_track; t < first_track + count; ++t) {
      tracks_[static_cast<std::size_t>(t)].observations.push_back(
          {static_cast<std::uint64_t>(image), static_cast<std::uint64_t>(t)});
      keypoints_[image][static_cast<std::uint64_t>(t)] = Point2{100.0 + 37.0 * ((t * 7) % 11), 50.0 + 13.0 * t};
    }
    pinholes_[image] = PinholeIntrinsics{500.0, 320.0, 240.0, 0.0, 0.0};
  }

  CameraRegistrationResult frame(const std::vector<std::int32_t>& candidates, const CameraRegistrationConfig& config) {
    return registerNextCameraWithKeypointsMetashape(cameras_, points_, tracks_, candidates,
                                                    PinholeIntrinsics{500.0, 320.0, 240.0, 0.0, 0.0}, keypoints_, {},
                                                    config);
  }

  CameraRegistrationResult pinhole(const std::vector<std::int32_t>& candidates, const CameraRegistrationConfig& config,
                                   bool with_index) {
    const RegistrationTrackIndex index = buildRegistrationTrackIndex(tracks_);
    return registerNextCameraWithKeypointsPerImage(cameras_, points_, tracks_, candidates, pinholes_, keypoints_, config,
                                                   with_index ? &index : nullptr);
  }

  std::vector<std::int32_t> failedOrder() const {
    std::vector<std::int32_t> order;
    for (const std::string& line : log_.linesStartingWith("[registration] PnP failed for img=")) {
      order.push_back(std::stoi(line.substr(std::string("[registration] PnP failed for img=").size())));
    }
    return order;
  }

  std::vector<RegisteredCamera> cameras_{RegisteredCamera{0, {1, 0, 0, 0, 0, 0, 0}}};
  std::vector<Track> tracks_;
  std::vector<TrackPoint> points_;
  RegistrationKeypointMap keypoints_;
  std::unordered_map<std::int32_t, PinholeIntrinsics> pinholes_;
  LogLines log_;
};

TEST_F(CameraRegistrationWorld, IterationCapIsCheckedFirst) {
  addTracks(4);
  for (const std::int32_t cap : {0, 101, -5}) {
    CameraRegistrationConfig config;
    config.pnp_max_iterations = cap;
    EXPECT_THROW(frame({}, config), RuntimeAssertError) << cap;
    EXPECT_THROW(pinhole({}, config, true), RuntimeAssertError) << cap;
  }
  for (const std::int32_t cap : {1, 100}) {
    CameraRegistrationConfig config;
    config.pnp_max_iterations = cap;
    EXPECT_EQ(frame({}, config).failure_reason, "NO_CANDIDATES");
  }
}

TEST_F(CameraRegistrationWorld, NothingToRegister) {
  addTracks(20);
  observe(5, 0, 20);
  CameraRegistrationConfig config;
  // Frame model: every candidate registered gives no records and code 3.
  const CameraRegistrationResult all_registered = frame({0, 0}, config);
  EXPECT_EQ(all_registered.failure_reason, "NO_VALID_CANDIDATES");
  EXPECT_EQ(all_registered.result_code, 3);
  EXPECT_TRUE(all_registered.candidates.empty());
  // Pinhole: records with ALREADY_REGISTERED, code 2, and one line per record.
  const CameraRegistrationResult listed = pinhole({0, 0}, config, true);
  EXPECT_EQ(listed.failure_reason, "NO_VALID_CANDIDATES");
  EXPECT_EQ(listed.result_code, 2);
  ASSERT_EQ(listed.candidates.size(), 2U);
  EXPECT_EQ(listed.candidates[1].reject_reason, "ALREADY_REGISTERED");
  EXPECT_EQ(log_.linesStartingWith("[registration] no valid candidates among 2 images\n").size(), 1U);
  EXPECT_EQ(log_.linesStartingWith("[registration]   img=0 corr=0 eligible=0 behind=0 conflict=0 nonfin=0 "
                            "reject=ALREADY_REGISTERED\n")
                .size(),
            2U);
  EXPECT_EQ(pinhole({}, config, false).failure_reason, "NO_VALID_CANDIDATES");
  const std::vector<TrackPoint> none;
  const CameraRegistrationResult no_points =
      registerNextCameraWithKeypointsPerImage(cameras_, none, tracks_, {5}, pinholes_, keypoints_, config, nullptr);
  EXPECT_EQ(no_points.failure_reason, "NO_3D_POINTS");
  EXPECT_EQ(no_points.result_code, 2);
}

// Three fiducial correspondences of weight 40 are not enough however heavy; four pass the scoring.
TEST_F(CameraRegistrationWorld, FrameModelNeedsFourCorrespondencesWhateverTheirWeight) {
  addTracks(4);
  for (Track& track : tracks_) {
    track.evidence = CorrespondenceEvidence{CorrespondenceEvidenceSource::FiducialGeometry, 40.0, 1U};
  }
  observe(5, 0, 3);
  observe(6, 0, 4);
  CameraRegistrationConfig config;
  const CameraRegistrationResult result = frame({5, 6}, config);
  ASSERT_EQ(result.candidates.size(), 2U);
  EXPECT_EQ(result.candidates[0].reject_reason, "INSUFFICIENT_WEIGHTED_CORRESPONDENCES");
  EXPECT_NE(result.candidates[1].reject_reason, "INSUFFICIENT_WEIGHTED_CORRESPONDENCES");
  EXPECT_EQ(result.candidates[1].pnp_in, 4);  // attempted
  // The failed result zeroes the weights of every record.
  EXPECT_EQ(result.candidates[0].weighted_corr, 0.0);
  EXPECT_EQ(result.candidates[1].eligible_weight, 0.0);
  EXPECT_EQ(result.candidates[1].corr, 4);
}

// The coordinate bound of 100000 counts in frame-model scoring and in the good-point filter, never in
// pinhole scoring; a conflicted track counts as conflict in both.
TEST_F(CameraRegistrationWorld, CoordinateBoundAndConflicts) {
  addTracks(14);
  observe(5, 0, 14);
  points_[0].x = 100000.0;
  points_[1].y = -100000.5;
  points_[2].z = std::numeric_limits<double>::infinity();
  tracks_[3].observations.push_back({0, 99});  // image 0 (registered) at two keypoints
  tracks_[4].observations.push_back({0, 4});   // the same keypoint again: no conflict
  tracks_[5].observations.push_back({8, 1});   // unregistered images never conflict
  tracks_[5].observations.push_back({8, 2});
  CameraRegistrationConfig config;
  config.min_corr = 4;
  const CameraRegistrationCandidate scored_frame = frame({5}, config).candidates[0];
  EXPECT_EQ(scored_frame.corr, 14);
  EXPECT_EQ(scored_frame.nonfin, 2);
  EXPECT_EQ(scored_frame.conflict, 1);
  EXPECT_EQ(scored_frame.eligible, 11);
  const CameraRegistrationCandidate scored_pinhole = pinhole({5}, config, true).candidates[0];
  EXPECT_EQ(scored_pinhole.nonfin, 1);
  EXPECT_EQ(scored_pinhole.conflict, 1);
  EXPECT_EQ(scored_pinhole.eligible, 12);
  EXPECT_EQ(scored_pinhole.pnp_in, 14);
  config.pnp_good_point_filter = true;
  EXPECT_EQ(frame({5}, config).candidates[0].pnp_in, 11);
  EXPECT_EQ(pinhole({5}, config, true).candidates[0].pnp_in, 11);
  EXPECT_EQ(pinhole({5}, config, false).candidates[0].pnp_in, 11);
}

// Candidates go by eligible count, then image id; the last failure decides the reason and the code.
TEST_F(CameraRegistrationWorld, AttemptOrderAndTheLastFailure) {
  addTracks(32);
  observe(7, 0, 10);
  observe(3, 10, 10);
  observe(9, 20, 12);
  CameraRegistrationConfig config;
  config.min_corr = 4;
  config.min_inliers = 40;  // no pose can succeed
  const CameraRegistrationResult frame_result = frame({7, 3, 9}, config);
  EXPECT_EQ(failedOrder(), (std::vector<std::int32_t>{9, 3, 7}));
  EXPECT_FALSE(frame_result.success);
  EXPECT_EQ(frame_result.result_code, 2);
  EXPECT_EQ(frame_result.failure_reason.rfind("PNP_FAILED: ", 0), 0U) << frame_result.failure_reason;
  EXPECT_EQ(frame_result.candidates[0].reject_reason, frame_result.failure_reason.substr(12));

  // A candidate without keypoints attempted last: NO_KEYPOINTS_FOR_IMAGE with code 3.
  keypoints_.erase(7);
  EXPECT_EQ(frame({7, 3, 9}, config).failure_reason, "NO_KEYPOINTS_FOR_IMAGE");
  EXPECT_EQ(frame({7, 3, 9}, config).result_code, 3);
  EXPECT_EQ(pinhole({7, 3, 9}, config, true).result_code, 3);
  // ... attempted first: the PnP failure after it decides.
  config.min_corr = 4;
  keypoints_.erase(9);
  const CameraRegistrationResult frame_first = frame({3, 9}, config);
  EXPECT_EQ(frame_first.result_code, 2);
  EXPECT_EQ(frame_first.failure_reason.rfind("PNP_FAILED: ", 0), 0U);
  EXPECT_EQ(frame_first.candidates[1].inliers, -1);

  // Pinhole with every valid candidate lacking keypoints: zero attempts.
  keypoints_.clear();
  config.min_corr = 10;
  const CameraRegistrationResult nothing = pinhole({7, 3, 9}, config, false);
  EXPECT_EQ(nothing.failure_reason, "NO_KEYPOINTS_FOR_IMAGE");
  EXPECT_EQ(nothing.result_code, 3);
  EXPECT_EQ(log_.linesStartingWith("[registration] all 0 PnP attempts failed (last: NO_KEYPOINTS_FOR_IMAGE)\n").size(), 1U);

  // Missing pinhole intrinsics are the last failure too.
  observe(3, 10, 10);
  pinholes_.erase(3);
  EXPECT_EQ(pinhole({3}, config, true).failure_reason, "NO_PINHOLE_INTRINSICS_FOR_IMAGE");
  EXPECT_EQ(pinhole({3}, config, true).result_code, 2);
}

TEST_F(CameraRegistrationWorld, PinholePointsMustBeStrictlyIncreasing) {
  addTracks(3);
  std::swap(points_[1], points_[2]);
  CameraRegistrationConfig config;
  try {
    pinhole({5}, config, false);
    ADD_FAILURE() << "no assertion";
  } catch (const RuntimeAssertError& error) {
    EXPECT_EQ(error.condition(), "pt.track_id >= 0 && pt.track_id > previous_track_id");
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
