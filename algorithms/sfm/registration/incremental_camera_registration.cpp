#include "algorithms/sfm/registration/incremental_camera_registration.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;
using geometry::Point2;
using geometry::Point3;
using geometry::PnpResult;

constexpr double kCoordinateBound = 100000.0;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The path between double quotes, every quote and backslash escaped.
std::string quotedPath(const std::filesystem::path& path) {
  const std::string text = path.string();
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted.push_back('\\');
    }
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// A number zero-padded to the width; longer numbers in full.
std::string padded(std::int64_t value, int width) {
  char text[32];
  std::snprintf(text, sizeof(text), "%0*lld", width, static_cast<long long>(value));
  return text;
}

std::atomic<std::int32_t> g_dump_sequence{0};

}  // namespace

// --- Registration track index ------------------------------------------------------------------------

RegistrationTrackIndex buildRegistrationTrackIndex(const std::vector<Track>& tracks) {
  RegistrationTrackIndex index;
  std::unordered_set<std::uint64_t> seen_tracks;
  seen_tracks.reserve(tracks.size());
  std::unordered_set<std::uint64_t> images_of_track;
  for (const Track& track : tracks) {
    // clang-format off
    RASSERT(track.track_id <= static_cast<std::size_t>(
                std::numeric_limits<int>::max()),
            0x3b7e0c59a1d4f862ULL, track.track_id);
    // clang-format on
    const auto unique_track = seen_tracks.insert(track.track_id);
    RASSERT(unique_track.second, 0xc82f4a16e9b0d573ULL, track.track_id);
    images_of_track.clear();
    for (const Observation& observation : track.observations) {
      // clang-format off
      RASSERT(observation.image_index <= static_cast<std::size_t>(
                  std::numeric_limits<int>::max()),
              0x61d9b3e7f0a25c48ULL, observation.image_index);
      // clang-format on
      if (images_of_track.insert(observation.image_index).second) {
        index[static_cast<std::int32_t>(observation.image_index)].push_back(
            RegistrationTrackEntry{static_cast<std::int32_t>(track.track_id), observation.keypoint_index, &track});
      }
    }
  }
  for (auto& [image_id, entries] : index) {
    std::sort(entries.begin(), entries.end(), [](const RegistrationTrackEntry& a, const RegistrationTrackEntry& b) {
      return a.track_id != b.track_id ? a.track_id < b.track_id : a.keypoint_id < b.keypoint_id;
    });
  }
  return index;
}

const std::vector<RegistrationTrackEntry>* findRegistrationTracks(const RegistrationTrackIndex& index,
                                                                  std::int32_t image_id) {
  const auto found = index.find(image_id);
  return found == index.end() ? nullptr : &found->second;
}

// --- PnP candidate dump --------------------------------------------------------------------------------

bool pnpCandidateDumpRequested(std::int32_t image_id) {
  const char* value = std::getenv("HALVESTRA_DEBUG_PNP_CANDIDATE_DUMP");
  if (value == nullptr) {
    return false;
  }
  const std::string_view text(value);
  if (text.empty() || text == "0") {
    return false;
  }
  if (text == "1" || text == "all") {
    return true;
  }
  return text == std::to_string(image_id) || text == padded(image_id, 4);
}

void dumpPnpCandidateIfRequested(std::int32_t image_id, std::int32_t attempt, std::span<const std::int32_t> track_ids,
                                 std::span<const Point3> points_3d, std::span<const Point2> points_2d,
                                 const PnpResult& pnp_result) {
  if (!pnpCandidateDumpRequested(image_id)) {
    return;
  }
  RASSERT(track_ids.size() == points_3d.size(), 0x0e5a93c7d2b1f468ULL, track_ids.size(), points_3d.size());
  RASSERT(points_2d.size() == points_3d.size(), 0x97c1f04e6a3d2b85ULL, points_2d.size(), points_3d.size());
  const std::size_t rows = points_3d.size();
  std::vector<std::uint8_t> inlier(rows, 0U);
  for (const std::int32_t index : pnp_result.inliers) {
    if (index >= 0 && static_cast<std::size_t>(index) < rows) {
      inlier[static_cast<std::size_t>(index)] = 1U;
    }
  }
  const std::int32_t sequence = g_dump_sequence.fetch_add(1) + 1;
  const char* configured = std::getenv("HALVESTRA_DEBUG_PNP_CANDIDATE_DUMP_DIR");
  std::error_code error;
  // An empty value counts as unset: the current directory.
  const std::filesystem::path directory = configured != nullptr && *configured != '\0'
                                              ? std::filesystem::path(configured)
                                              : std::filesystem::current_path(error);
  if (!error) {
    std::filesystem::create_directories(directory, error);
  }
  if (error) {
    // A diagnostic switch must not end a registration: report and skip this dump.
    sfmLogLine(std::cerr) << "[registration-pnp-dump] failed_create_directories path=" << quotedPath(directory)
                          << " error=" << error.message() << "\n";
    return;
  }
  // The name is made of numbers only, so it never leaves the directory.
  const std::string name = "pnp_candidate_seq_" + padded(sequence, 5) + "_img_" + padded(image_id, 4) + "_attempt_" +
                           padded(attempt, 4) + ".csv";
  const std::filesystem::path path = directory / name;
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file) {
    sfmLogLine(std::cerr) << "[registration-pnp-dump] failed_open path=" << quotedPath(path) << "\n";
    return;
  }
  std::ostringstream text;
  text << std::setprecision(17);
  text << "image_id,attempt,row,track_id,inlier,x,y,z,u,v\n";
  for (std::size_t row = 0; row < rows; ++row) {
    text << image_id << ',' << attempt << ',' << row << ',' << track_ids[row] << ',' << static_cast<int>(inlier[row])
         << ',' << points_3d[row][0] << ',' << points_3d[row][1] << ',' << points_3d[row][2] << ','
         << points_2d[row][0] << ',' << points_2d[row][1] << '\n';
  }
  file << text.str();
  file.flush();
  sfmLogLine(std::cerr) << "[registration-pnp-dump] path=" << quotedPath(path) << " image=" << image_id
                        << " attempt=" << attempt << " corr=" << rows << " inliers=" << pnp_result.inlier_count
                        << " solver=" << geometry::pnpMethodName(pnp_result.solver)
                        << " iterations=" << pnp_result.iterations << " hypotheses=" << pnp_result.hypotheses
                        << " failure=" << pnp_result.failure_reason << "\n";
}

// --- Registration -------------------------------------------------------------------------------------

RegistrationKeypointMap makeRegistrationKeypointMap(const SfmKeypointMap& keypoints) {
  RegistrationKeypointMap map;
  for (const auto& [image, by_keypoint] : keypoints.map) {
    auto& row = map[static_cast<std::int32_t>(image)];
    for (const auto& [keypoint, position] : by_keypoint) {
      row[keypoint] = Point2{position.first, position.second};
    }
  }
  for (std::size_t image = 0; image < keypoints.dense_coordinates.size(); ++image) {
    const std::vector<SfmKeypointCoordinate>& dense = keypoints.dense_coordinates[image];
    if (dense.empty()) {
      continue;
    }
    auto& row = map[static_cast<std::int32_t>(image)];
    for (std::size_t keypoint = 0; keypoint < dense.size(); ++keypoint) {
      row[keypoint] = Point2{dense[keypoint].first, dense[keypoint].second};
    }
  }
  return map;
}

namespace {

using KeypointRow = std::unordered_map<std::uint64_t, Point2>;
using Candidate = CameraRegistrationCandidate;

// A track conflicts with the registered cameras when one registered image shows it at two keypoints.
bool trackInConflict(const Track& track, const std::unordered_set<std::int32_t>& registered) {
  std::unordered_map<std::int32_t, std::uint64_t> keypoint_by_image;
  for (const Observation& observation : track.observations) {
    const auto image_id = static_cast<std::int32_t>(observation.image_index);
    if (registered.count(image_id) == 0U) {
      continue;
    }
    const auto [entry, inserted] = keypoint_by_image.emplace(image_id, observation.keypoint_index);
    if (!inserted && entry->second != observation.keypoint_index) {
      return true;
    }
  }
  return false;
}

bool withinCoordinateBound(const TrackPoint& point) {
  return std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z) &&
         std::abs(point.x) <= kCoordinateBound && std::abs(point.y) <= kCoordinateBound &&
         std::abs(point.z) <= kCoordinateBound;
}

bool usablePoint(const TrackPoint& point, const Track& track, const std::unordered_set<std::int32_t>& registered) {
  return withinCoordinateBound(point) && !trackInConflict(track, registered);
}

bool observes(const Track& track, std::int32_t image_id) {
  return std::any_of(track.observations.begin(), track.observations.end(), [image_id](const Observation& o) {
    return o.image_index == static_cast<std::uint64_t>(image_id);
  });
}

geometry::PnpRansacConfig pnpOptions(const CameraRegistrationConfig& config) {
  geometry::PnpRansacConfig options;
  options.solver = config.pnp_solver;
  options.reprojection_error_px = config.pnp_reprojection_error_px;
  options.confidence = 0.99;
  options.min_inliers = config.min_inliers;
  options.max_iterations = config.pnp_max_iterations;
  options.seed = config.pnp_seed;
  options.maximum_workers = 1;
  options.owned_parallel_serial_prefix_iterations = 4;
  options.owned_parallel_minimum_remaining_iterations = 96;
  options.owned_epnp_use_opencv_symmetric_mtm = false;
  options.owned_epnp_source_recheck_inlier_margin = 2;
  options.opencv_current_epnp = config.pnp_opencv_epnp;
  options.opencv_current_refine = config.pnp_refine_inliers;
  options.min_sample_fiducial_groups = 0;
  options.min_inlier_fiducial_groups = 0;
  return options;
}

// The camera-to-world quaternion of the PnP rotation read row-major (our PnP keeps world to camera
// column-major, which is the same array); the sign is left as it comes.
std::array<double, 7> poseOfPnpResult(const PnpResult& pnp) {
  const auto r = [&pnp](int row, int column) { return pnp.rotation[static_cast<std::size_t>(row * 3 + column)]; };
  std::array<double, 4> q{};
  const double t = r(0, 0) + r(1, 1) + r(2, 2);
  if (t > 0.0) {
    const double s = std::sqrt(t + 1.0);
    q = {s / 2.0, (r(2, 1) - r(1, 2)) / (2.0 * s), (r(0, 2) - r(2, 0)) / (2.0 * s), (r(1, 0) - r(0, 1)) / (2.0 * s)};
  } else {
    int i = r(1, 1) > r(0, 0) ? 1 : 0;
    if (r(2, 2) > r(i, i)) {
      i = 2;
    }
    const int j = (i + 1) % 3;
    const int k = (i + 2) % 3;
    const double s = std::sqrt(r(i, i) - r(j, j) - r(k, k) + 1.0);
    q[static_cast<std::size_t>(i) + 1U] = s / 2.0;
    q[0] = (r(k, j) - r(j, k)) / (2.0 * s);
    q[static_cast<std::size_t>(j) + 1U] = (r(j, i) + r(i, j)) / (2.0 * s);
    q[static_cast<std::size_t>(k) + 1U] = (r(k, i) + r(i, k)) / (2.0 * s);
  }
  return {q[0], q[1], q[2], q[3], pnp.center[0], pnp.center[1], pnp.center[2]};
}

void logPnpFailure(std::int32_t image_id, const CameraRegistrationConfig& config, const PnpResult& pnp,
                   const Candidate& record, bool with_und) {
  SfmLogLine line(std::cerr);
  line << "[registration] PnP failed for img=" << image_id << " solver=" << geometry::pnpMethodName(config.pnp_solver)
       << " seed=" << config.pnp_seed << " iterations=" << pnp.iterations << " hypotheses=" << pnp.hypotheses
       << " solve_seconds=" << pnp.solve_seconds << ": " << pnp.failure_reason << " (corr=" << record.corr
       << " pnp_in=" << record.pnp_in;
  if (with_und) {
    line << " und=" << record.und;
  }
  line << " eligible=" << record.eligible << " inliers=" << pnp.inlier_count << ")\n";
}

// The part both "selected" lines share: the chosen record and its PnP solve.
void writeSelectedPnp(SfmLogLine& line, const char* tag, const Candidate& chosen, const PnpResult& pnp,
                      std::uint64_t seed) {
  line << tag << " selected img=" << chosen.image_id << " corr=" << chosen.corr << " eligible=" << chosen.eligible
       << " pnp_inliers=" << pnp.inlier_count << " pnp_solver=" << geometry::pnpMethodName(pnp.solver)
       << " pnp_seed=" << seed << " pnp_iterations=" << pnp.iterations << " pnp_hypotheses=" << pnp.hypotheses
       << " pnp_refinement_applied=" << (pnp.refinement_applied ? 1 : 0)
       << " pnp_backend_serialized=" << (pnp.backend_serialized ? 1 : 0);
}

// A candidate dropped before its PnP: recorded as the last failure, no inliers.
void rejectBeforePnp(Candidate& record, const char* reason, std::string& last_failure) {
  record.reject_reason = reason;
  last_failure = reason;
  record.inliers = -1;
}

void copyPnpSupport(const PnpResult& pnp, Candidate& record) {
  record.inliers = pnp.inlier_count;
  record.inlier_weight = pnp.inlier_weight;
  record.inlier_groups = pnp.inlier_fiducial_groups;
}

// Valid records (empty reject_reason), most eligible first, then by image id.
std::vector<std::size_t> attemptOrder(const std::vector<Candidate>& records) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].reject_reason.empty()) {
      order.push_back(i);
    }
  }
  std::stable_sort(order.begin(), order.end(), [&records](std::size_t a, std::size_t b) {
    return records[a].eligible != records[b].eligible ? records[a].eligible > records[b].eligible
                                                      : records[a].image_id < records[b].image_id;
  });
  return order;
}

std::int32_t failureCode(const std::string& failure) { return failure == "NO_KEYPOINTS_FOR_IMAGE" ? 3 : 2; }

std::unordered_set<std::int32_t> registeredImages(const std::vector<RegisteredCamera>& cameras) {
  std::unordered_set<std::int32_t> registered;
  registered.reserve(cameras.size());
  for (const RegisteredCamera& camera : cameras) {
    registered.insert(camera.image_id);
  }
  return registered;
}

void checkIterationCap(const CameraRegistrationConfig& config) {
  RASSERT(config.pnp_max_iterations >= 1 && config.pnp_max_iterations <= kMaximumPnpRansacIterations,
          0xf26a1d0b93c4e578ULL, config.pnp_max_iterations);
}

}  // namespace

CameraRegistrationResult registerNextCameraWithKeypointsMetashape(
    const std::vector<RegisteredCamera>& registered_cameras, const std::vector<TrackPoint>& points,
    const std::vector<Track>& tracks, const std::vector<std::int32_t>& candidate_image_ids,
    const geometry::PinholeIntrinsics& fallback_pinhole, const RegistrationKeypointMap& keypoints_by_image,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& frame_calibrations,
    const CameraRegistrationConfig& config) {
  checkIterationCap(config);
  CameraRegistrationResult result;
  const Clock::time_point start = Clock::now();
  if (candidate_image_ids.empty()) {
    result.failure_reason = "NO_CANDIDATES";
    result.result_code = 3;
    result.elapsed_seconds = secondsSince(start);
    return result;
  }
  std::unordered_map<std::uint64_t, const Track*> track_by_id;
  track_by_id.reserve(tracks.size());
  for (const Track& track : tracks) {
    track_by_id.emplace(track.track_id, &track);
  }
  const auto find_track = [&track_by_id](std::int32_t track_id) -> const Track* {
    if (track_id < 0) {
      return nullptr;
    }
    const auto found = track_by_id.find(static_cast<std::uint64_t>(track_id));
    return found == track_by_id.end() ? nullptr : found->second;
  };
  const std::unordered_set<std::int32_t> registered = registeredImages(registered_cameras);

  std::vector<Candidate> records;
  records.reserve(candidate_image_ids.size());
  for (const std::int32_t image_id : candidate_image_ids) {
    if (registered.count(image_id) == 0U) {
      Candidate record;
      record.image_id = image_id;
      records.push_back(record);
    }
  }
  if (records.empty()) {
    result.failure_reason = "NO_VALID_CANDIDATES";
    result.result_code = 3;
    result.elapsed_seconds = secondsSince(start);
    return result;
  }
  for (Candidate& record : records) {
    for (const TrackPoint& point : points) {
      const Track* track = find_track(point.track_id);
      if (track == nullptr || !observes(*track, record.image_id)) {
        continue;
      }
      const double weight = track->evidence.weight;
      ++record.corr;
      record.weighted_corr += weight;
      if (withinCoordinateBound(point)) {
        if (trackInConflict(*track, registered)) {
          ++record.conflict;
        } else {
          ++record.eligible;
          record.eligible_weight += weight;
        }
      } else {
        ++record.nonfin;
      }
    }
    if (record.corr < 4 || record.weighted_corr < static_cast<double>(config.min_corr)) {
      record.reject_reason = "INSUFFICIENT_WEIGHTED_CORRESPONDENCES";
    }
  }

  const geometry::PnpRansacConfig base_options = pnpOptions(config);
  std::string last_failure = "NO_VALID_CANDIDATES";
  std::int32_t attempt = 0;
  std::size_t best = records.size();
  PnpResult best_pnp;
  const FrameUndistortOptions undistort_options{50, 1e-10};
  for (const std::size_t index : attemptOrder(records)) {
    Candidate& record = records[index];
    const auto keypoint_row = keypoints_by_image.find(record.image_id);
    if (keypoint_row == keypoints_by_image.end()) {
      rejectBeforePnp(record, "NO_KEYPOINTS_FOR_IMAGE", last_failure);
      continue;
    }
    const KeypointRow& pixels = keypoint_row->second;
    std::vector<Point3> p3d_vec;
    std::vector<Point2> p2d_vec;
    std::vector<CorrespondenceEvidence> pnp_evidence;
    std::vector<std::int32_t> track_ids;
    for (const TrackPoint& point : points) {
      const Track* track = find_track(point.track_id);
      if (track == nullptr || (config.pnp_good_point_filter && !usablePoint(point, *track, registered))) {
        continue;
      }
      for (const Observation& observation : track->observations) {
        if (observation.image_index != static_cast<std::uint64_t>(record.image_id)) {
          continue;
        }
        const auto pixel = pixels.find(observation.keypoint_index);
        if (pixel == pixels.end()) {
          continue;
        }
        p3d_vec.push_back({point.x, point.y, point.z});
        p2d_vec.push_back(pixel->second);
        pnp_evidence.push_back(track->evidence);
        track_ids.push_back(point.track_id);
        break;
      }
    }
    ++attempt;
    record.pnp_in = static_cast<std::int32_t>(p3d_vec.size());
    RASSERT(pnp_evidence.size() == p3d_vec.size() && pnp_evidence.size() == p2d_vec.size(), 0x5a0d7e93c1b6f824ULL,
            pnp_evidence.size(), p3d_vec.size(), p2d_vec.size());
    geometry::PnpRansacConfig options = base_options;
    const auto natural = std::count_if(pnp_evidence.begin(), pnp_evidence.end(), [](const CorrespondenceEvidence& e) {
      return e.source == CorrespondenceEvidenceSource::NaturalFeature;
    });
    if (natural < config.min_inliers) {
      options.min_sample_fiducial_groups = 3;
      options.min_inlier_fiducial_groups = 3;
    }
    PnpResult pnp;
    const auto calibration = frame_calibrations.find(record.image_id);
    if (calibration != frame_calibrations.end()) {
      const CentralCameraCalibration& camera = calibration->second;
      if (!std::isfinite(camera.f) || !(camera.f > 0.0)) {
        record.reject_reason = "INVALID_METASHAPE_CALIBRATION";
        last_failure = record.reject_reason;
        sfmLogLine(std::cerr) << "[registration] Metashape calibration invalid for img=" << record.image_id << "\n";
        continue;
      }
      record.und = static_cast<std::int32_t>(std::count_if(p2d_vec.begin(), p2d_vec.end(), [&](const Point2& p) {
        double x = 0.0;
        double y = 0.0;
        return undistortFramePixel(camera, p[0], p[1], undistort_options, &x, &y);
      }));
      pnp = geometry::solvePnpRansacCameraModel(p3d_vec, p2d_vec, camera, options, pnp_evidence);
    } else {
      record.und = record.pnp_in;
      pnp = geometry::solvePnpRansacPinhole(p3d_vec, p2d_vec, fallback_pinhole.f, fallback_pinhole.cx,
                                            fallback_pinhole.cy, fallback_pinhole.k1, fallback_pinhole.k2, options,
                                            pnp_evidence);
    }
    dumpPnpCandidateIfRequested(record.image_id, attempt, track_ids, p3d_vec, p2d_vec, pnp);
    copyPnpSupport(pnp, record);
    if (pnp.failure_reason.empty()) {
      record.pose = poseOfPnpResult(pnp);
      record.reject_reason.clear();
      const bool better =
          best == records.size() || record.inliers > records[best].inliers ||
          (record.inliers == records[best].inliers && record.eligible > records[best].eligible) ||
          (record.inliers == records[best].inliers && record.eligible == records[best].eligible &&
           record.image_id < records[best].image_id);
      if (better) {
        best = index;
        best_pnp = pnp;
      }
    } else {
      record.reject_reason = pnp.failure_reason;
      last_failure = "PNP_FAILED: " + pnp.failure_reason;
      logPnpFailure(record.image_id, config, pnp, record, true);
    }
  }

  if (best != records.size()) {
    Candidate& chosen = records[best];
    chosen.selected = true;
    chosen.reject_reason.clear();
    result.success = true;
    result.result_code = 0;
    result.image_id = chosen.image_id;
    result.pose = chosen.pose;
    result.candidates = records;
    result.elapsed_seconds = secondsSince(start);
    SfmLogLine line(std::cerr);
    writeSelectedPnp(line, "[registration-metashape]", chosen, best_pnp, config.pnp_seed);
    line << " pnp_solve_seconds=" << best_pnp.solve_seconds << " elapsed=" << result.elapsed_seconds << "s\n";
    return result;
  }
  result.failure_reason = last_failure;
  result.result_code = failureCode(last_failure);
  result.elapsed_seconds = secondsSince(start);
  result.candidates = records;
  for (Candidate& record : result.candidates) {
    record.weighted_corr = 0.0;
    record.eligible_weight = 0.0;
    record.inlier_weight = 0.0;
    record.inlier_groups = 0;
    record.selected = false;
  }
  return result;
}

CameraRegistrationResult registerNextCameraWithKeypointsPerImage(
    const std::vector<RegisteredCamera>& registered_cameras, const std::vector<TrackPoint>& points,
    const std::vector<Track>& tracks, const std::vector<std::int32_t>& candidate_image_ids,
    const std::unordered_map<std::int32_t, geometry::PinholeIntrinsics>& pinhole_by_image,
    const RegistrationKeypointMap& keypoints_by_image, const CameraRegistrationConfig& config,
    const RegistrationTrackIndex* registration_track_index) {
  checkIterationCap(config);
  CameraRegistrationResult result;
  const Clock::time_point start = Clock::now();
  const std::unordered_set<std::int32_t> registered = registeredImages(registered_cameras);

  std::unordered_map<std::int32_t, const TrackPoint*> point_by_track;
  point_by_track.reserve(points.size());
  std::int32_t previous_track_id = -1;
  for (const TrackPoint& pt : points) {
    RASSERT(pt.track_id >= 0 && pt.track_id > previous_track_id, 0x8d3f6b21e0c9a574ULL, pt.track_id,
            previous_track_id);
    const auto inserted = point_by_track.emplace(pt.track_id, &pt);
    RASSERT(inserted.second, 0x27e9c4a0f51b3d86ULL, pt.track_id);
    previous_track_id = pt.track_id;
  }
  if (point_by_track.empty()) {
    result.failure_reason = "NO_3D_POINTS";
    result.result_code = 2;
    result.elapsed_seconds = secondsSince(start);
    return result;
  }
  std::unordered_map<std::uint64_t, const Track*> track_by_id;
  if (registration_track_index == nullptr) {
    track_by_id.reserve(tracks.size());
    for (const Track& track : tracks) {
      track_by_id.emplace(track.track_id, &track);
    }
  }
  const double index_build_seconds = secondsSince(start);

  // Scoring.
  const Clock::time_point scoring_start = Clock::now();
  std::vector<Candidate> records;
  records.reserve(candidate_image_ids.size());
  const auto score = [&](Candidate& record, const TrackPoint& point, const Track* track) {
    ++record.corr;
    if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z)) {
      ++record.nonfin;
    } else if (trackInConflict(*track, registered)) {
      ++record.conflict;
    } else {
      ++record.eligible;
    }
  };
  for (const std::int32_t image_id : candidate_image_ids) {
    Candidate record;
    record.image_id = image_id;
    record.inliers = 0;
    if (registered.count(image_id) != 0U) {
      record.reject_reason = "ALREADY_REGISTERED";
      records.push_back(record);
      continue;
    }
    if (registration_track_index != nullptr) {
      if (const std::vector<RegistrationTrackEntry>* entries = findRegistrationTracks(*registration_track_index, image_id)) {
        for (const RegistrationTrackEntry& observation : *entries) {
          const auto point = point_by_track.find(observation.track_id);
          if (point == point_by_track.end()) {
            continue;
          }
          if (std::isfinite(point->second->x) && std::isfinite(point->second->y) && std::isfinite(point->second->z)) {
            RASSERT(observation.track != nullptr, 0xb41e7d06a93c2f58ULL, observation.track_id);
          }
          score(record, *point->second, observation.track);
        }
      }
    } else {
      for (const TrackPoint& point : points) {
        const auto track = track_by_id.find(static_cast<std::uint64_t>(point.track_id));
        if (track == track_by_id.end() || !observes(*track->second, image_id)) {
          continue;
        }
        score(record, point, track->second);
      }
    }
    if (record.corr < config.min_corr) {
      record.reject_reason = "INSUFFICIENT_CORRESPONDENCES";
    }
    records.push_back(record);
  }
  const double candidate_scoring_seconds = secondsSince(scoring_start);

  const std::vector<std::size_t> order = attemptOrder(records);
  if (order.empty()) {
    result.failure_reason = "NO_VALID_CANDIDATES";
    result.result_code = 2;
    result.candidates = records;
    result.elapsed_seconds = secondsSince(start);
    sfmLogLine(std::cerr) << "[registration] no valid candidates among " << candidate_image_ids.size() << " images\n";
    for (const Candidate& record : records) {
      sfmLogLine(std::cerr) << "[registration]   img=" << record.image_id << " corr=" << record.corr
                            << " eligible=" << record.eligible << " behind=" << record.behind
                            << " conflict=" << record.conflict << " nonfin=" << record.nonfin
                            << " reject=" << record.reject_reason << "\n";
    }
    return result;
  }

  const geometry::PnpRansacConfig options = pnpOptions(config);
  std::string last_failure = "NO_VALID_CANDIDATES";
  std::int32_t attempt = 0;
  double correspondence_build_seconds = 0.0;
  double solve_seconds = 0.0;
  std::size_t selected = records.size();
  PnpResult selected_pnp;
  for (const std::size_t index : order) {
    Candidate& record = records[index];
    const auto keypoint_row = keypoints_by_image.find(record.image_id);
    if (keypoint_row == keypoints_by_image.end()) {
      rejectBeforePnp(record, "NO_KEYPOINTS_FOR_IMAGE", last_failure);
      continue;
    }
    const auto intrinsics = pinhole_by_image.find(record.image_id);
    if (intrinsics == pinhole_by_image.end()) {
      rejectBeforePnp(record, "NO_PINHOLE_INTRINSICS_FOR_IMAGE", last_failure);
      continue;
    }
    const KeypointRow& pixels = keypoint_row->second;
    const Clock::time_point build_start = Clock::now();
    std::vector<Point3> p3d_vec;
    std::vector<Point2> p2d_vec;
    std::vector<std::int32_t> track_ids;
    const auto append = [&](const TrackPoint& point, const Track& track, std::uint64_t keypoint_id) {
      if (config.pnp_good_point_filter && !usablePoint(point, track, registered)) {
        return;
      }
      const auto pixel = pixels.find(keypoint_id);
      if (pixel == pixels.end()) {
        return;
      }
      p3d_vec.push_back({point.x, point.y, point.z});
      p2d_vec.push_back(pixel->second);
      track_ids.push_back(point.track_id);
    };
    if (registration_track_index != nullptr) {
      if (const std::vector<RegistrationTrackEntry>* entries =
              findRegistrationTracks(*registration_track_index, record.image_id)) {
        for (const RegistrationTrackEntry& observation : *entries) {
          const auto point = point_by_track.find(observation.track_id);
          if (point == point_by_track.end()) {
            continue;
          }
          RASSERT(observation.track != nullptr, 0x6c05f2e9d8a1b437ULL, observation.track_id);
          append(*point->second, *observation.track, observation.keypoint_id);
        }
      }
    } else {
      for (const TrackPoint& point : points) {
        const auto track = track_by_id.find(static_cast<std::uint64_t>(point.track_id));
        if (track == track_by_id.end()) {
          continue;
        }
        if (config.pnp_good_point_filter && !usablePoint(point, *track->second, registered)) {
          continue;
        }
        for (const Observation& observation : track->second->observations) {
          if (observation.image_index == static_cast<std::uint64_t>(record.image_id) &&
              pixels.count(observation.keypoint_index) != 0U) {
            p3d_vec.push_back({point.x, point.y, point.z});
            p2d_vec.push_back(pixels.at(observation.keypoint_index));
            track_ids.push_back(point.track_id);
            break;
          }
        }
      }
    }
    correspondence_build_seconds += secondsSince(build_start);
    ++attempt;
    record.pnp_in = static_cast<std::int32_t>(p3d_vec.size());
    record.und = record.pnp_in;
    const Clock::time_point solve_start = Clock::now();
    const PnpResult pnp = geometry::solvePnpRansacPinhole(p3d_vec, p2d_vec, intrinsics->second.f, intrinsics->second.cx,
                                                          intrinsics->second.cy, intrinsics->second.k1,
                                                          intrinsics->second.k2, options, {});
    solve_seconds += secondsSince(solve_start);
    dumpPnpCandidateIfRequested(record.image_id, attempt, track_ids, p3d_vec, p2d_vec, pnp);
    copyPnpSupport(pnp, record);
    if (pnp.failure_reason.empty()) {
      selected = index;
      selected_pnp = pnp;
      break;
    }
    record.reject_reason = pnp.failure_reason;
    last_failure = "PNP_FAILED: " + pnp.failure_reason;
    logPnpFailure(record.image_id, config, pnp, record, false);
  }

  if (selected != records.size()) {
    Candidate& chosen = records[selected];
    chosen.reject_reason.clear();
    chosen.pose = poseOfPnpResult(selected_pnp);
    chosen.selected = true;
    result.success = true;
    result.result_code = 0;
    result.image_id = chosen.image_id;
    result.pose = chosen.pose;
    result.candidates = records;
    result.elapsed_seconds = secondsSince(start);
    SfmLogLine line(std::cerr);
    writeSelectedPnp(line, "[registration]", chosen, selected_pnp, config.pnp_seed);
    line << " index_build_seconds=" << index_build_seconds << " candidate_scoring_seconds=" << candidate_scoring_seconds
         << " pnp_correspondence_build_seconds=" << correspondence_build_seconds << " pnp_solve_seconds=" << solve_seconds
         << " elapsed=" << result.elapsed_seconds << "s\n";
    return result;
  }
  result.failure_reason = last_failure;
  result.result_code = failureCode(last_failure);
  result.candidates = records;
  result.elapsed_seconds = secondsSince(start);
  sfmLogLine(std::cerr) << "[registration] all " << attempt << " PnP attempts failed (last: " << last_failure << ")\n";
  return result;
}

}  // namespace halvestra::algorithms::sfm
