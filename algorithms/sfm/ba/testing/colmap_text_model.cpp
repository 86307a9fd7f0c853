#include "algorithms/sfm/ba/testing/colmap_text_model.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "base/testing/command.h"

namespace halvestra::algorithms::sfm::ba::testing {

namespace {

// Camera-to-world (q, C) to COLMAP's world-to-camera (q', t) with t = -R(q)^T C.
void worldToCamera(const sfm::testing::Pose& pose, double q_out[4], double t_out[3]) {
  q_out[0] = pose[0];
  q_out[1] = -pose[1];
  q_out[2] = -pose[2];
  q_out[3] = -pose[3];
  const std::array<double, 9> R = sfm::testing::rotationFromQuaternion({pose[0], pose[1], pose[2], pose[3]});
  for (int i = 0; i < 3; ++i) {
    t_out[i] = -(R[static_cast<std::size_t>(i)] * pose[4] + R[static_cast<std::size_t>(3 + i)] * pose[5] +
                 R[static_cast<std::size_t>(6 + i)] * pose[6]);
  }
}

sfm::testing::Pose cameraToWorld(const double q[4], const double t[3]) {
  const std::array<double, 9> R = sfm::testing::rotationFromQuaternion({q[0], q[1], q[2], q[3]});
  sfm::testing::Pose pose{q[0], -q[1], -q[2], -q[3], 0.0, 0.0, 0.0};
  for (int i = 0; i < 3; ++i) {
    pose[static_cast<std::size_t>(4 + i)] =
        -(R[static_cast<std::size_t>(i)] * t[0] + R[static_cast<std::size_t>(3 + i)] * t[1] +
          R[static_cast<std::size_t>(6 + i)] * t[2]);
  }
  return pose;
}

}  // namespace

void writeColmapTextModel(const std::filesystem::path& folder, const SyntheticScene& scene,
                          const SyntheticEstimate& estimate) {
  std::filesystem::create_directories(folder);
  const auto& c = scene.calibration;
  const auto& k = estimate.intrinsics;
  {
    std::ofstream out(folder / "cameras.txt");
    out.precision(17);
    out << "# Camera list\n1 RADIAL " << c.width << ' ' << c.height << ' ' << k[kFrameF] << ' '
        << (0.5 * c.width + k[kFrameCx]) << ' ' << (0.5 * c.height + k[kFrameCy]) << ' ' << k[kFrameK1] << ' '
        << k[kFrameK2] << '\n';
  }
  // Per camera its observations in order; the index of an observation in its image's list is its
  // POINT2D_IDX.
  std::vector<std::vector<std::size_t>> per_camera(estimate.poses.size());
  std::vector<std::size_t> index_in_image(scene.observations.size());
  for (std::size_t i = 0; i < scene.observations.size(); ++i) {
    auto& list = per_camera[scene.observations[i].camera];
    index_in_image[i] = list.size();
    list.push_back(i);
  }
  {
    std::ofstream out(folder / "images.txt");
    out.precision(17);
    out << "# Image list\n";
    for (std::size_t camera = 0; camera < estimate.poses.size(); ++camera) {
      double q[4];
      double t[3];
      worldToCamera(estimate.poses[camera], q, t);
      out << camera + 1 << ' ' << q[0] << ' ' << q[1] << ' ' << q[2] << ' ' << q[3] << ' ' << t[0] << ' ' << t[1] << ' '
          << t[2] << " 1 image" << camera << ".jpg\n";
      bool first = true;
      for (const std::size_t i : per_camera[camera]) {
        const auto& o = scene.observations[i];
        out << (first ? "" : " ") << o.u << ' ' << o.v << ' ' << o.point + 1;
        first = false;
      }
      out << '\n';
    }
  }
  {
    std::ofstream out(folder / "points3D.txt");
    out.precision(17);
    out << "# 3D point list\n";
    std::vector<std::vector<std::size_t>> per_point(estimate.points.size());
    for (std::size_t i = 0; i < scene.observations.size(); ++i) {
      per_point[scene.observations[i].point].push_back(i);
    }
    for (std::size_t point = 0; point < estimate.points.size(); ++point) {
      const auto& p = estimate.points[point];
      out << point + 1 << ' ' << p[0] << ' ' << p[1] << ' ' << p[2] << " 128 128 128 0";
      for (const std::size_t i : per_point[point]) {
        out << ' ' << scene.observations[i].camera + 1 << ' ' << index_in_image[i];
      }
      out << '\n';
    }
  }
}

std::optional<SyntheticEstimate> readColmapTextModel(const std::filesystem::path& folder, const SyntheticScene& scene) {
  SyntheticEstimate estimate;
  estimate.poses.resize(scene.poses.size());
  estimate.points.resize(scene.points.size());
  std::ifstream cameras(folder / "cameras.txt");
  std::ifstream images(folder / "images.txt");
  std::ifstream points(folder / "points3D.txt");
  if (!cameras || !images || !points) {
    return std::nullopt;
  }
  std::string line;
  bool have_camera = false;
  while (std::getline(cameras, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream in(line);
    int id = 0;
    std::string model;
    double width = 0.0;
    double height = 0.0;
    double f = 0.0, cx = 0.0, cy = 0.0, k1 = 0.0, k2 = 0.0;
    if (!(in >> id >> model >> width >> height >> f >> cx >> cy >> k1 >> k2) || model != "RADIAL") {
      return std::nullopt;
    }
    estimate.intrinsics = {};
    estimate.intrinsics[kFrameF] = f;
    estimate.intrinsics[kFrameCx] = cx - 0.5 * width;
    estimate.intrinsics[kFrameCy] = cy - 0.5 * height;
    estimate.intrinsics[kFrameK1] = k1;
    estimate.intrinsics[kFrameK2] = k2;
    have_camera = true;
  }
  std::size_t image_count = 0;
  bool pose_line = true;
  while (std::getline(images, line)) {
    if (!line.empty() && line[0] == '#') {
      continue;
    }
    if (!pose_line) {
      pose_line = true;  // the line of 2D points
      continue;
    }
    std::istringstream in(line);
    std::size_t id = 0;
    double q[4];
    double t[3];
    if (!(in >> id >> q[0] >> q[1] >> q[2] >> q[3] >> t[0] >> t[1] >> t[2]) || id == 0 || id > scene.poses.size()) {
      return std::nullopt;
    }
    estimate.poses[id - 1] = cameraToWorld(q, t);
    ++image_count;
    pose_line = false;
  }
  std::size_t point_count = 0;
  while (std::getline(points, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream in(line);
    std::size_t id = 0;
    double x = 0.0, y = 0.0, z = 0.0;
    if (!(in >> id >> x >> y >> z) || id == 0 || id > scene.points.size()) {
      return std::nullopt;
    }
    estimate.points[id - 1] = {x, y, z};
    ++point_count;
  }
  if (!have_camera || image_count != scene.poses.size() || point_count != scene.points.size()) {
    return std::nullopt;
  }
  return estimate;
}

ColmapRun runColmapBundleAdjuster(const std::filesystem::path& work, const SyntheticScene& scene,
                                  const SyntheticEstimate& initial, int max_iterations, double function_tolerance,
                                  double gradient_tolerance, double parameter_tolerance) {
  ColmapRun run;
  const std::filesystem::path input = work / "input";
  const std::filesystem::path refined = work / "refined";
  const std::filesystem::path text = work / "refined_text";
  std::filesystem::create_directories(refined);
  std::filesystem::create_directories(text);
  writeColmapTextModel(input, scene, initial);
  std::ostringstream command;
  command.precision(17);
  command << "colmap bundle_adjuster --input_path " << halvestra::testing::shellQuote(input.string())
          << " --output_path " << halvestra::testing::shellQuote(refined.string())
          << " --BundleAdjustment.max_num_iterations " << max_iterations << " --BundleAdjustment.function_tolerance "
          << function_tolerance << " --BundleAdjustment.gradient_tolerance " << gradient_tolerance
          << " --BundleAdjustment.parameter_tolerance " << parameter_tolerance
          << " --BundleAdjustment.refine_focal_length 1 --BundleAdjustment.refine_principal_point 1"
             " --BundleAdjustment.refine_extra_params 1 --BundleAdjustment.refine_extrinsics 1";
  command << " 2>&1";
  const auto start = std::chrono::steady_clock::now();
  const halvestra::testing::CommandResult adjusted = halvestra::testing::runCommand(command.str());
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.output = adjusted.output;
  if (adjusted.status != 0) {
    return run;
  }
  const halvestra::testing::CommandResult converted = halvestra::testing::runCommand(
      "colmap model_converter --input_path " + halvestra::testing::shellQuote(refined.string()) + " --output_path " +
      halvestra::testing::shellQuote(text.string()) + " --output_type TXT 2>&1");
  run.output += converted.output;
  if (converted.status != 0) {
    return run;
  }
  run.ran = true;
  run.refined = readColmapTextModel(text, scene);
  return run;
}

}  // namespace halvestra::algorithms::sfm::ba::testing
