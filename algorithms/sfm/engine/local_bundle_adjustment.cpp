#include "algorithms/sfm/engine/local_bundle_adjustment.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include "algorithms/sfm/ba/ba_solve.h"
#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/reprojection_factor.h"
#include "algorithms/sfm/ba/staged_ba_distortion_stages.h"
#include "algorithms/sfm/ba/staged_ba_problem.h"
#include "algorithms/sfm/ba/weighted_ba_loss.h"
#include "algorithms/sfm/core/sfm_log_line.h"

namespace halvestra::algorithms::sfm {

namespace {

using ba::BaParameterBlockType;
using ba::BaSolveResult;
using ba::BaSolveStatus;
using ba::ManifoldId;
using ba::ParameterBlockId;

using Clock = std::chrono::steady_clock;

constexpr double kBehindCameraDepth = 1e-10;
constexpr double kPi = 3.141592653589793;
constexpr std::uint64_t kMaxInt32 = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

using Matrix3 = std::array<std::array<double, 3>, 3>;

// The rotation of the unit-quaternion formula applied to the four values as given.
Matrix3 rotationOf(const double* q) {
  double R[3][3];
  quaternionRotationMatrix(q, R);
  Matrix3 out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      out[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = R[i][j];
    }
  }
  return out;
}

// R^T v.
std::array<double, 3> transposeTimes(const Matrix3& R, const std::array<double, 3>& v) {
  std::array<double, 3> out{};
  for (std::size_t k = 0; k < 3; ++k) {
    out[k] = R[0][k] * v[0] + R[1][k] * v[1] + R[2][k] * v[2];
  }
  return out;
}

RowMajorRotation rowMajor(const Matrix3& R) {
  return {R[0][0], R[0][1], R[0][2], R[1][0], R[1][1], R[1][2], R[2][0], R[2][1], R[2][2]};
}

// a * b, a^T * b and a * b^T of row-major rotations.
RowMajorRotation product(const RowMajorRotation& a, const RowMajorRotation& b, bool transpose_a, bool transpose_b) {
  RowMajorRotation out{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (std::size_t k = 0; k < 3; ++k) {
        const double left = transpose_a ? a[k * 3 + i] : a[i * 3 + k];
        const double right = transpose_b ? b[j * 3 + k] : b[k * 3 + j];
        sum += left * right;
      }
      out[i * 3 + j] = sum;
    }
  }
  return out;
}

const char* solverStatusText(BaSolveStatus status) {
  switch (status) {
    case BaSolveStatus::Converged:
      return "CONVERGED";
    case BaSolveStatus::NoConvergence:
      return "NO_CONVERGENCE";
    default:
      return "FAILURE";
  }
}

// A scope camera: its input record, its pose block and its depth plane.
struct ScopeCamera {
  std::int32_t image_id = 0;
  const RegisteredCamera* record = nullptr;
  ParameterBlockId block = 0;
  std::array<double, 3> depth_axis{};
  double depth_offset = 0.0;
};

struct ScopePoint {
  std::size_t input_index = 0;
  const Track* track = nullptr;
  ParameterBlockId block = 0;
};

template <class T>
std::string joined(const T& values) {
  std::string text;
  for (const auto& value : values) {
    if (!text.empty()) {
      text += ",";
    }
    text += std::to_string(value);
  }
  return text;
}

template <std::size_t N>
void printBracketed(SfmLogLine& line, const std::array<double, N>& values) {
  line << "[";
  for (std::size_t i = 0; i < N; ++i) {
    line << (i == 0 ? "" : ",") << values[i];
  }
  line << "]";
}

class LocalBundleAdjustment {
 public:
  LocalBundleAdjustment(const LocalBaInput& input, const LocalBaConfig& config,
                        const local_ba_detail::LocalBaSolver& solve)
      : input_(input), config_(config), solve_(solve), frame_model_(config.camera_model == 1) {}

  LocalBaResult run() {
    result_.new_image_id = input_.new_image_id;
    if (!selectScope()) {
      return finishEarly();
    }
    buildProblem();
    if (!result_.code.empty() || !addFactors()) {
      return finishEarly();
    }
    fixGauge();
    solveAndWriteBack();
    reportNewCamera();
    result_.elapsed_ms = millisecondsSinceStart();
    logLine();
    return std::move(result_);
  }

 private:
  double millisecondsSinceStart() const {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count()) /
           1e6;
  }

  LocalBaResult finishEarly() {
    result_.success = false;
    result_.elapsed_ms = millisecondsSinceStart();
    return std::move(result_);
  }

  bool fail(const std::string& code, std::int32_t status_code) {
    result_.code = code;
    result_.status_code = status_code;
    return false;
  }

  // Scope cameras (the new camera and its covisible registered cameras) and scope points.
  bool selectScope() {
    for (const RegisteredCamera& camera : input_.cameras) {
      camera_by_image_.emplace(camera.image_id, &camera);
    }
    for (const Track& track : input_.tracks) {
      track_by_id_.emplace(track.track_id, &track);
    }
    const bool new_registered = camera_by_image_.contains(input_.new_image_id);
    std::set<std::int32_t> scope;
    if (new_registered) {
      scope.insert(input_.new_image_id);
    }
    if (new_registered && config_.include_neighbors >= 1) {
      for (const TriangulatedPoint& point : input_.points) {
        const Track* track = trackOf(point);
        if (track == nullptr || !observes(*track, input_.new_image_id)) {
          continue;
        }
        for (const Observation& observation : track->observations) {
          if (observation.image_index <= kMaxInt32 &&
              camera_by_image_.contains(static_cast<std::int32_t>(observation.image_index))) {
            scope.insert(static_cast<std::int32_t>(observation.image_index));
          }
        }
      }
    }
    result_.scope_image_ids.assign(scope.begin(), scope.end());
    if (static_cast<std::int64_t>(scope.size()) < config_.min_cameras) {
      return fail("INSUFFICIENT_CAMERAS_IN_SCOPE", kLocalBaScopeRefused);
    }
    for (std::size_t index = 0; index < input_.points.size(); ++index) {
      const Track* track = trackOf(input_.points[index]);
      if (track == nullptr) {
        continue;
      }
      std::int32_t in_scope = 0;
      for (const Observation& observation : track->observations) {
        in_scope += inScope(observation) ? 1 : 0;
      }
      if (in_scope >= 2) {
        points_.push_back(ScopePoint{index, track, 0});
      }
    }
    result_.scope_points = static_cast<std::int32_t>(points_.size());
    if (result_.scope_points < config_.min_points) {
      return fail("INSUFFICIENT_POINTS_IN_SCOPE", kLocalBaScopeRefused);
    }
    return true;
  }

  const Track* trackOf(const TriangulatedPoint& point) const {
    if (point.track_id < 0) {
      return nullptr;
    }
    const auto found = track_by_id_.find(static_cast<std::uint64_t>(point.track_id));
    return found == track_by_id_.end() ? nullptr : found->second;
  }

  static bool observes(const Track& track, std::int32_t image_id) {
    return image_id >= 0 && std::any_of(track.observations.begin(), track.observations.end(), [&](const Observation& o) {
             return o.image_index == static_cast<std::uint64_t>(image_id);
           });
  }

  bool inScope(const Observation& observation) const {
    return observation.image_index <= kMaxInt32 &&
           std::binary_search(result_.scope_image_ids.begin(), result_.scope_image_ids.end(),
                              static_cast<std::int32_t>(observation.image_index));
  }

  void buildProblem() {
    const ManifoldId pose_manifold = problem_.registerManifold(std::make_unique<ba::SE3Manifold>(), "pose_SE3");
    const ManifoldId point_manifold =
        problem_.registerManifold(std::make_unique<ba::HomogeneousPoint3DManifold>(), "pt_homog");
    const ManifoldId intrinsics_manifold =
        problem_.registerManifold(std::make_unique<ba::EuclideanManifold>(5), "intr_pinhole");
    const geometry::PinholeIntrinsics& k = input_.intrinsics;
    const double intrinsics[5] = {k.f, k.cx, k.cy, k.k1, k.k2};
    intrinsics_block_ = problem_.addParameterBlock(BaParameterBlockType::IntrinsicsPinhole, intrinsics_manifold,
                                                   intrinsics, 5, true, "intrinsics");
    for (const std::int32_t image_id : result_.scope_image_ids) {
      ScopeCamera camera;
      camera.image_id = image_id;
      camera.record = camera_by_image_.at(image_id);
      const auto& pose = camera.record->pose;
      const Matrix3 R = rotationOf(pose.data());
      const std::array<double, 3> centre{pose[4], pose[5], pose[6]};
      std::array<double, 7> values = pose;
      if (!frame_model_) {
        const std::array<double, 3> t = transposeTimes(R, centre);
        values = {pose[0], -pose[1], -pose[2], -pose[3], -t[0], -t[1], -t[2]};
      }
      camera.depth_axis = {R[0][2], R[1][2], R[2][2]};
      camera.depth_offset =
          -(camera.depth_axis[0] * centre[0] + camera.depth_axis[1] * centre[1] + camera.depth_axis[2] * centre[2]);
      camera.block = problem_.addParameterBlock(BaParameterBlockType::PoseSE3, pose_manifold, values.data(),
                                                values.size(), false, "cam_" + std::to_string(image_id));
      scope_index_by_image_[image_id] = cameras_.size();
      cameras_.push_back(camera);
    }
    for (ScopePoint& point : points_) {
      const TriangulatedPoint& p = input_.points[point.input_index];
      const double norm = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z + 1.0);
      const double values[4] = {p.x / norm, p.y / norm, p.z / norm, 1.0 / norm};
      point.block = problem_.addParameterBlock(BaParameterBlockType::PointHomogeneous3D, point_manifold, values, 4,
                                               false, "pt_" + std::to_string(p.track_id));
    }
    if (frame_model_) {
      std::vector<RegisteredCamera> scope_cameras;
      scope_cameras.reserve(cameras_.size());
      for (const ScopeCamera& camera : cameras_) {
        scope_cameras.push_back(*camera.record);
      }
      const std::string error =
          ba::addImageFrameCalibrationBlocks(problem_, scope_cameras, input_.frame_calibrations, calibration_blocks_);
      if (!error.empty()) {
        fail(error, kLocalBaScopeRefused);
        return;
      }
      for (const auto& [image_id, block] : calibration_blocks_) {
        problem_.parameterBlock(block).constant = true;
      }
    }
  }

  bool addFactors() {
    const WeightedBaLoss loss(std::make_shared<ba::HuberLoss>(config_.huber_delta));
    std::int32_t behind = 0;
    for (const ScopePoint& point : points_) {
      const TriangulatedPoint& p = input_.points[point.input_index];
      for (const Observation& observation : point.track->observations) {
        if (!inScope(observation)) {
          continue;
        }
        const auto image_id = static_cast<std::int32_t>(observation.image_index);
        const SfmKeypointCoordinate* pixel =
            findObservationKeypoint(input_.keypoints, observation.image_index, observation.keypoint_index);
        if (pixel == nullptr || !std::isfinite(pixel->first) || !std::isfinite(pixel->second)) {
          continue;
        }
        const ScopeCamera& camera = cameras_[scope_index_by_image_.at(image_id)];
        const CentralCameraCalibration* calibration =
            frame_model_ ? &input_.frame_calibrations.at(image_id) : nullptr;
        if (calibration == nullptr || calibration->projection == CentralCameraProjection::Frame) {
          const double depth = camera.depth_axis[0] * p.x + camera.depth_axis[1] * p.y + camera.depth_axis[2] * p.z +
                               camera.depth_offset;
          if (depth <= kBehindCameraDepth) {
            ++behind;
            continue;
          }
        }
        const std::shared_ptr<const ba::LossFunction>& observation_loss = loss.forWeight(
            ba::correspondenceWeight(input_.keypoints.weights, observation.image_index, observation.keypoint_index));
        const std::string suffix = std::to_string(image_id) + "_p" + std::to_string(p.track_id);
        if (calibration == nullptr) {
          problem_.addFactor(std::make_unique<ba::ReprojectionFactor>(pixel->first, pixel->second, 1.0),
                             {camera.block, point.block, intrinsics_block_}, observation_loss, "r_c" + suffix);
        } else {
          problem_.addFactor(std::make_unique<ba::MetashapeReprojectionFactor>(
                                 pixel->first, pixel->second, 1.0, static_cast<double>(calibration->width),
                                 static_cast<double>(calibration->height), calibration->projection),
                             {camera.block, point.block, calibration_blocks_.at(image_id)}, observation_loss,
                             "mr_c" + suffix);
        }
        ++result_.observations;
      }
    }
    if (behind >= 1) {
      result_.notes.push_back("BEHIND_CAMERA_SKIPPED=" + std::to_string(behind));
    }
    if (result_.observations == 0) {
      return fail("ZERO_OBSERVATIONS", kLocalBaNoObservation);
    }
    return true;
  }

  void fixCamera(std::int32_t image_id) {
    problem_.parameterBlock(cameras_[scope_index_by_image_.at(image_id)].block).constant = true;
    if (std::find(result_.fixed_image_ids.begin(), result_.fixed_image_ids.end(), image_id) ==
        result_.fixed_image_ids.end()) {
      result_.fixed_image_ids.push_back(image_id);
    }
  }

  void fixGauge() {
    const std::vector<std::int32_t>& scope = result_.scope_image_ids;
    const std::int32_t new_id = input_.new_image_id;
    if (config_.admission) {
      const auto other = std::find_if(scope.begin(), scope.end(), [&](std::int32_t id) { return id != new_id; });
      if (other != scope.end()) {
        fixCamera(*other);
        result_.gauge = "fixed " + std::to_string(*other) + " (admission)";
      } else {
        fixCamera(new_id);
        result_.gauge = "fixed " + std::to_string(new_id) + " (admission-only-new)";
        result_.notes.emplace_back("WARN_ADMISSION_GAUGE: only new camera in scope");
      }
    } else {
      fixCamera(scope.front());
      result_.gauge = "fixed " + std::to_string(scope.front());
    }
    double best = 0.0;
    std::int32_t best_a = -1;
    std::int32_t best_b = -1;
    for (std::size_t i = 0; i < cameras_.size(); ++i) {
      for (std::size_t j = i + 1; j < cameras_.size(); ++j) {
        if (config_.admission && (cameras_[i].image_id == new_id || cameras_[j].image_id == new_id)) {
          continue;
        }
        double squared = 0.0;
        for (std::size_t k = 4; k < 7; ++k) {
          const double d = cameras_[i].record->pose[k] - cameras_[j].record->pose[k];
          squared += d * d;
        }
        if (squared > best) {
          best = squared;
          best_a = cameras_[i].image_id;
          best_b = cameras_[j].image_id;
        }
      }
    }
    if (best_a >= 0 && best > 1e-12) {
      fixCamera(best_a);
      fixCamera(best_b);
      result_.gauge += " + baseline " + std::to_string(best_a) + "-" + std::to_string(best_b);
    } else {
      result_.notes.emplace_back("WARN_WEAK_GAUGE: no valid baseline pair found");
    }
    result_.new_camera_fixed = std::find(result_.fixed_image_ids.begin(), result_.fixed_image_ids.end(), new_id) !=
                               result_.fixed_image_ids.end();
    if (result_.new_camera_fixed) {
      result_.notes.emplace_back("WARN_ADMISSION_GAUGE_NEW_CAMERA_FIXED");
    }
  }

  const std::vector<double>* solvedValues(ParameterBlockId block, std::size_t size) const {
    if (block >= solved_.parameter_values.size() || solved_.parameter_values[block].size() != size) {
      return nullptr;
    }
    return &solved_.parameter_values[block];
  }

  void solveAndWriteBack() {
    ba::BaSolveOptions options;
    options.backend = config_.backend;
    options.max_iterations = config_.max_iterations;
    options.num_threads = 1;
    options.allow_uphill_steps = false;
    options.function_tolerance = config_.function_tolerance;
    options.gradient_tolerance = 1e-6;
    options.parameter_tolerance = 1e-8;
    options.linear_solver = ba::BaLinearSolverKind::SparseSchur;
    options.trust_region_strategy = 0;
    options.verbose = false;
    options.schur_jacobi_diagnostic = false;
    options.lapack_diagnostic = false;
    options.point_euclidean_chart = false;
    solved_ = solve_(problem_, options);
    result_.initial_cost = solved_.initial_cost;
    result_.final_cost = solved_.final_cost;
    result_.solver_status = solverStatusText(solved_.status);
    result_.notes.push_back("BA_" + result_.solver_status);

    // Only a usable solution is adopted: a solve that reports convergence with unusable values leaves the
    // input state in the result.
    const bool finished = solved_.status == BaSolveStatus::Converged || solved_.status == BaSolveStatus::NoConvergence;
    result_.success = finished && solved_.solution_usable;
    if (result_.success) {
      result_.status_code = kLocalBaSuccess;
      result_.code.clear();
    } else {
      result_.status_code = kLocalBaSolveFailed;
      result_.code = finished ? "BA_FAILED: SOLUTION_UNUSABLE" : "BA_FAILED: " + result_.solver_status;
    }

    result_.cameras = input_.cameras;
    result_.points = input_.points;
    if (!result_.success) {
      return;
    }
    for (const ScopeCamera& camera : cameras_) {
      const std::vector<double>* values = solvedValues(camera.block, 7);
      if (values == nullptr) {
        continue;
      }
      const std::vector<double>& v = *values;
      std::array<double, 7> pose{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
      if (!frame_model_) {
        const Matrix3 R = rotationOf(v.data());
        const std::array<double, 3> centre = transposeTimes(R, {v[4], v[5], v[6]});
        pose = {v[0], -v[1], -v[2], -v[3], -centre[0], -centre[1], -centre[2]};
      }
      for (RegisteredCamera& out : result_.cameras) {
        if (out.image_id == camera.image_id) {
          out.pose = pose;
          written_back_.insert(camera.image_id);
        }
      }
    }
    for (const ScopePoint& point : points_) {
      const std::vector<double>* values = solvedValues(point.block, 4);
      if (values == nullptr) {
        continue;
      }
      const std::vector<double>& v = *values;
      TriangulatedPoint& out = result_.points[point.input_index];
      const double w = v[3];
      out.x = w != 0.0 ? v[0] / w : v[0];
      out.y = w != 0.0 ? v[1] / w : v[1];
      out.z = w != 0.0 ? v[2] / w : v[2];
    }
  }

  void reportNewCamera() {
    LocalBaNewCameraReport& report = result_.new_camera;
    const std::int32_t new_id = input_.new_image_id;
    report.image_id = new_id;
    const auto before = camera_by_image_.find(new_id);
    const auto after = std::find_if(result_.cameras.begin(), result_.cameras.end(),
                                    [&](const RegisteredCamera& camera) { return camera.image_id == new_id; });
    if (before != camera_by_image_.end() && after != result_.cameras.end()) {
      const auto& b = before->second->pose;
      const auto& a = after->pose;
      report.pose_delta_t = std::sqrt((a[4] - b[4]) * (a[4] - b[4]) + (a[5] - b[5]) * (a[5] - b[5]) +
                                      (a[6] - b[6]) * (a[6] - b[6]));
      const RowMajorRotation rb = rowMajor(normalisedRotation(b));
      const RowMajorRotation ra = rowMajor(normalisedRotation(a));
      report.trace = 0.0;
      for (std::size_t i = 0; i < 9; ++i) {
        report.trace += rb[i] * ra[i];
      }
      report.pose_delta_R = std::acos(std::clamp((report.trace - 1.0) / 2.0, -1.0, 1.0)) * (180.0 / kPi);
      report.before_q = {b[0], b[1], b[2], b[3]};
      report.before_t = {b[4], b[5], b[6]};
    }
    const auto scope = scope_index_by_image_.find(new_id);
    if (scope != scope_index_by_image_.end()) {
      const ScopeCamera& camera = cameras_[scope->second];
      report.pose_constant = problem_.parameterBlock(camera.block).constant;
      if (const std::vector<double>* values = solvedValues(camera.block, 7)) {
        report.after_q = {(*values)[0], (*values)[1], (*values)[2], (*values)[3]};
        report.after_t = {(*values)[4], (*values)[5], (*values)[6]};
      }
    }
    if (!written_back_.contains(new_id)) {
      return;
    }
    const auto& pose = after->pose;
    report.up_q = {pose[0], pose[1], pose[2], pose[3]};
    const Matrix3 R = rotationOf(pose.data());
    const geometry::PinholeIntrinsics& k = input_.intrinsics;
    std::vector<double> errors;
    for (const ScopePoint& point : points_) {
      const TriangulatedPoint& p = result_.points[point.input_index];
      for (const Observation& observation : point.track->observations) {
        if (observation.image_index != static_cast<std::uint64_t>(new_id)) {
          continue;
        }
        const SfmKeypointCoordinate* pixel =
            findObservationKeypoint(input_.keypoints, observation.image_index, observation.keypoint_index);
        if (pixel == nullptr) {
          continue;
        }
        const std::array<double, 3> c = transposeTimes(R, {p.x - pose[4], p.y - pose[5], p.z - pose[6]});
        if (!(c[2] > kBehindCameraDepth)) {
          ++report.behind;
          continue;
        }
        ++report.new_cam_obs;
        errors.push_back(std::hypot(pixel->first - (k.f * c[0] / c[2] + k.cx), pixel->second - (k.f * c[1] / c[2] + k.cy)));
      }
    }
    if (!errors.empty()) {
      std::sort(errors.begin(), errors.end());
      const std::size_t n = errors.size();
      report.median_px = errors[n / 2];
      report.p95 = errors[static_cast<std::size_t>(std::floor(0.95 * static_cast<double>(n)))];
    }
  }

  static Matrix3 normalisedRotation(const std::array<double, 7>& pose) {
    const double norm = std::sqrt(pose[0] * pose[0] + pose[1] * pose[1] + pose[2] * pose[2] + pose[3] * pose[3]);
    const double q[4] = {pose[0] / norm, pose[1] / norm, pose[2] / norm, pose[3] / norm};
    return rotationOf(q);
  }

  void logLine() const {
    SfmLogLine line(std::cerr);
    line << "[local-ba] new=" << input_.new_image_id << " admission=" << (config_.admission ? 1 : 0)
         << " scope=" << result_.scope_image_ids.size() << " pts=" << result_.scope_points
         << " obs=" << result_.observations << " cost:" << result_.initial_cost << "->" << result_.final_cost
         << " fixed_cameras=" << joined(result_.fixed_image_ids)
         << " new_camera_fixed=" << (result_.new_camera_fixed ? 1 : 0) << " " << result_.gauge << " "
         << result_.elapsed_ms << "ms";
    const LocalBaNewCameraReport& report = result_.new_camera;
    if (config_.admission && report.image_id >= 0) {
      line << " new_cam_obs=" << report.new_cam_obs << " behind=" << report.behind << " p95=" << report.p95 << "px"
           << " pose_delta_t=" << report.pose_delta_t << " pose_delta_R=" << report.pose_delta_R << "deg"
           << " trace=" << report.trace << " const=" << (report.pose_constant ? 1 : 0) << " before_q=";
      printBracketed(line, report.before_q);
      line << " after_q=";
      printBracketed(line, report.after_q);
      line << " up_q=";
      printBracketed(line, report.up_q);
      line << " before_t=";
      printBracketed(line, report.before_t);
      line << " after_t=";
      printBracketed(line, report.after_t);
    }
    line << '\n';
  }

  const LocalBaInput& input_;
  const LocalBaConfig& config_;
  const local_ba_detail::LocalBaSolver& solve_;
  const bool frame_model_;
  const Clock::time_point start_ = Clock::now();
  LocalBaResult result_;
  std::unordered_map<std::int32_t, const RegisteredCamera*> camera_by_image_;
  std::unordered_map<std::uint64_t, const Track*> track_by_id_;
  ba::BaProblem problem_;
  ParameterBlockId intrinsics_block_ = 0;
  std::vector<ScopeCamera> cameras_;  // ascending image id
  std::unordered_map<std::int32_t, std::size_t> scope_index_by_image_;
  std::vector<ScopePoint> points_;  // input order
  std::unordered_map<std::int32_t, ParameterBlockId> calibration_blocks_;
  BaSolveResult solved_;
  std::unordered_set<std::int32_t> written_back_;
};

}  // namespace

LocalBaResult runLocalBundleAdjustment(const LocalBaInput& input, const LocalBaConfig& config) {
  return local_ba_detail::runLocalBundleAdjustmentWithSolver(input, config, &ba::solveBaProblem);
}

namespace local_ba_detail {

LocalBaResult runLocalBundleAdjustmentWithSolver(const LocalBaInput& input, const LocalBaConfig& config,
                                                 const LocalBaSolver& solve) {
  return LocalBundleAdjustment(input, config, solve).run();
}

AdmissionPairwiseEstimate pairwiseEstimate(const RowMajorRotation& new_rotation, const RegisteredCamera& other,
                                           const RelativePoseResult& two_view, std::int32_t correspondences) {
  AdmissionPairwiseEstimate estimate;
  estimate.other_image_id = other.image_id;
  estimate.correspondences = correspondences;
  if (!two_view.success) {
    return estimate;
  }
  // The two-view rotation maps the other camera's coordinates into the new camera's, so the poses imply
  // R_new^T R_other (camera-to-world rotations); the edge predicts the new camera's rotation
  // R_other * estimated^T.
  const RowMajorRotation other_rotation = rowMajor(rotationOf(other.pose.data()));
  estimate.inliers = two_view.inlier_count;
  estimate.inlier_ratio = two_view.inlier_ratio;
  estimate.estimated_rotation = two_view.rotation;
  estimate.pose_rotation = product(new_rotation, other_rotation, true, false);
  estimate.estimated = true;
  estimate.rotation_hypothesis = product(other_rotation, two_view.rotation, false, true);
  return estimate;
}

}  // namespace local_ba_detail

PairwiseConsistencySupport checkAdmissionPairwiseConsistency(std::int32_t new_image_id,
                                                             const std::array<double, 4>& new_rotation,
                                                             const std::vector<RegisteredCamera>& cameras,
                                                             const std::vector<Track>& tracks,
                                                             const SfmKeypointMap& keypoints,
                                                             const geometry::PinholeIntrinsics& intrinsics,
                                                             const AdmissionPairwiseOptions& options) {
  const RowMajorRotation rotation_new = rowMajor(rotationOf(new_rotation.data()));
  std::vector<AdmissionPairwiseEstimate> estimates;
  estimates.reserve(cameras.size());
  std::vector<NormalizedCorrespondence> correspondences;
  std::vector<CorrespondenceEvidence> evidence;
  for (const RegisteredCamera& other : cameras) {
    if (other.image_id == new_image_id) {
      continue;
    }
    correspondences.clear();
    evidence.clear();
    for (const Track& track : tracks) {
      const Observation* other_observation = nullptr;
      const Observation* new_observation = nullptr;
      for (const Observation& observation : track.observations) {
        if (other.image_id >= 0 && observation.image_index == static_cast<std::uint64_t>(other.image_id)) {
          other_observation = &observation;
        }
        if (new_image_id >= 0 && observation.image_index == static_cast<std::uint64_t>(new_image_id)) {
          new_observation = &observation;
        }
      }
      if (other_observation == nullptr || new_observation == nullptr) {
        continue;
      }
      const SfmKeypointCoordinate* a =
          findObservationKeypoint(keypoints, other_observation->image_index, other_observation->keypoint_index);
      if (a == nullptr) {
        continue;
      }
      const SfmKeypointCoordinate* b =
          findObservationKeypoint(keypoints, new_observation->image_index, new_observation->keypoint_index);
      if (b == nullptr) {
        continue;
      }
      NormalizedCorrespondence correspondence;
      correspondence.a = {(a->first - intrinsics.cx) / intrinsics.f, (a->second - intrinsics.cy) / intrinsics.f};
      correspondence.b = {(b->first - intrinsics.cx) / intrinsics.f, (b->second - intrinsics.cy) / intrinsics.f};
      correspondences.push_back(correspondence);
      evidence.push_back(track.evidence);
    }
    const RelativePoseResult two_view = estimateRelativePose(correspondences, options.relative_pose, evidence);
    estimates.push_back(local_ba_detail::pairwiseEstimate(rotation_new, other, two_view,
                                                          static_cast<std::int32_t>(correspondences.size())));
  }
  return classifyPairwiseConsistencySupport(new_image_id, estimates, options);
}

void writeAdmissionPairwiseLines(const PairwiseConsistencySupport& verdict, std::int32_t neighbors) {
  SfmLogLine(std::cerr) << "[admission-pairwise] candidate=" << verdict.image_id << " neighbors=" << neighbors
                        << " strong_edges=" << verdict.strong_edges << " contradictions=" << verdict.contradictions
                        << " median_disagree=" << verdict.median_disagree << " max_disagree=" << verdict.max_disagree
                        << " dispersion=" << verdict.dispersion << '\n';
  for (const PairwiseConsistencyEdge& edge : verdict.edges) {
    if (edge.strong || edge.contradicts) {
      SfmLogLine(std::cerr) << "[admission-pairwise] edge " << verdict.image_id << "-" << edge.other_image_id
                            << " matches=" << edge.matches << " inliers=" << edge.inliers
                            << " rot_disagree=" << edge.rot_disagree << "deg status=" << edge.status << '\n';
    }
  }
}

}  // namespace halvestra::algorithms::sfm
