// Depth-map fusion on Blender renders of the box-on-a-plane scene, beside Open3D's TSDF integration of
// the same depth maps (the peer a user would pick to merge posed depth maps into one cloud):
//   - the committed 6-view 640 × 480 render of the tests;
//   - a 12-view 1536 × 1024 render, made with Blender on first use in the build folder (skipped with a
//     note when Blender is missing).
// For each: fuseDepthMaps, StreamingFusion replaying a Belady plan of capacity 3, and Open3D's
// ScalableTSDFVolume (integrate every view, extract the point cloud) on 1 and on 3 threads. Printed per
// method: median time of the runs, points, points per second, median and 95th-percentile distance of
// the points to the true surface, and the peak resident memory the step added.
//
//   halvestra_mvs_fusion_bench [--runs N] [--small-only]
//
// Open3D runs with OMP_WAIT_POLICY=passive (the program sets it for itself when it is not set).
#include <malloc.h>
#include <omp.h>
#include <unistd.h>
#include <open3d/camera/PinholeCameraIntrinsic.h>
#include <open3d/geometry/Image.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/RGBDImage.h>
#include <open3d/pipelines/integration/ScalableTSDFVolume.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/mvs/cumvs/fusion.h"
#include "algorithms/mvs/testing/rendered_box_scene.h"
#include "algorithms/mvs/testing/streaming_replay.h"
#include "bench/process_memory.h"

#ifndef HALVESTRA_BENCH_RENDER_DIR
#error "HALVESTRA_BENCH_RENDER_DIR names the folder of the large render"
#endif

namespace {

namespace mvs = halvestra::algorithms::mvs;
namespace fs = std::filesystem;

struct Measure {
  std::string method;
  double seconds = 0.0;
  std::size_t points = 0;
  double median_distance = 0.0;
  double p95_distance = 0.0;
  double peak_mib = 0.0;
};

double quantile(std::vector<double> values, double q) {
  if (values.empty()) {
    return 0.0;
  }
  const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// Runs the step `runs` times and keeps the median time; the last run's result gives the points. The
// peak is the resident high-water mark of the first run above the resident size before it (the points'
// conversion for scoring comes after it).
template <class Step, class Points>
Measure measure(const std::string& method, int runs, const mvs::testing::BoxOnPlaneScene& scene, Step&& step,
                Points&& points_of) {
  Measure result;
  result.method = method;
  std::vector<double> times;
  std::vector<std::array<double, 3>> points;
  for (int run = 0; run < runs; ++run) {
    const bool first = run == 0;
    points.clear();
    points.shrink_to_fit();
    malloc_trim(0);  // memory freed by an earlier step must not hide this step's peak
    const double before = halvestra::bench::statusMiB("VmRSS");
    if (first) {
      halvestra::bench::resetPeakResident();
    }
    const auto start = std::chrono::steady_clock::now();
    auto output = step();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (first) {
      result.peak_mib = halvestra::bench::statusMiB("VmHWM") - before;
    }
    points = points_of(output);
  }
  result.seconds = quantile(times, 0.5);
  result.points = points.size();
  std::vector<double> distances;
  distances.reserve(points.size());
  for (const auto& point : points) {
    distances.push_back(scene.distanceToSurface(point));
  }
  result.median_distance = quantile(distances, 0.5);
  result.p95_distance = quantile(distances, 0.95);
  std::fprintf(stderr, "  %s: %.3f s\n", method.c_str(), result.seconds);
  return result;
}

std::vector<std::array<double, 3>> positions(const std::vector<mvs::cumvs::FusedPoint>& points) {
  std::vector<std::array<double, 3>> result;
  result.reserve(points.size());
  for (const auto& point : points) {
    result.push_back({point.position[0], point.position[1], point.position[2]});
  }
  return result;
}

std::shared_ptr<open3d::geometry::PointCloud> tsdfCloud(const std::vector<mvs::testing::OwnedFusionView>& views,
                                                        double voxel, int threads) {
  omp_set_num_threads(threads);
  using open3d::pipelines::integration::ScalableTSDFVolume;
  using open3d::pipelines::integration::TSDFVolumeColorType;
  ScalableTSDFVolume volume(voxel, 4.0 * voxel, TSDFVolumeColorType::RGB8);
  for (const mvs::testing::OwnedFusionView& view : views) {
    const int width = static_cast<int>(view.camera.width);
    const int height = static_cast<int>(view.camera.height);
    open3d::geometry::Image depth;
    depth.Prepare(width, height, 1, 4);
    std::memcpy(depth.data_.data(), view.depth.data(), view.depth.size() * sizeof(float));
    open3d::geometry::Image colour;
    colour.Prepare(width, height, 3, 1);
    std::memcpy(colour.data_.data(), view.rgb.data(), view.rgb.size());
    const auto rgbd = open3d::geometry::RGBDImage::CreateFromColorAndDepth(colour, depth, 1.0, 1000.0, false);
    // Open3D puts pixel centres at integer coordinates.
    const open3d::camera::PinholeCameraIntrinsic intrinsic(width, height, view.camera.fx, view.camera.fy,
                                                           view.camera.cx - 0.5, view.camera.cy - 0.5);
    Eigen::Matrix4d world_to_camera = Eigen::Matrix4d::Identity();
    for (int r = 0; r < 3; ++r) {
      double translation = 0.0;
      for (int c = 0; c < 3; ++c) {
        // Rᵀ, with R the camera-to-world rotation stored row-major.
        world_to_camera(r, c) = view.camera_to_world[static_cast<std::size_t>(c * 3 + r)];
        translation -= world_to_camera(r, c) * view.center[static_cast<std::size_t>(c)];
      }
      world_to_camera(r, 3) = translation;
    }
    volume.Integrate(*rgbd, intrinsic, world_to_camera);
  }
  return volume.ExtractPointCloud();
}

std::vector<std::array<double, 3>> cloudPoints(const std::shared_ptr<open3d::geometry::PointCloud>& cloud) {
  std::vector<std::array<double, 3>> result;
  result.reserve(cloud->points_.size());
  for (const Eigen::Vector3d& point : cloud->points_) {
    result.push_back({point.x(), point.y(), point.z()});
  }
  return result;
}

void benchSet(const std::string& name, const mvs::testing::RenderedBoxScene& rendered, int runs, double voxel) {
  const std::vector<mvs::cumvs::FusionView> views = mvs::testing::viewsOf(rendered.views);
  const std::vector<mvs::cumvs::FusionProblem> problems = mvs::testing::ringProblems(rendered.views.size(), 1);
  std::size_t pixels = 0;
  for (const auto& view : rendered.views) {
    pixels += view.depth.size();
  }
  std::printf("\n%s: %zu views, %u x %u, %.1f Mpixel of depth; problems: each view with its two ring neighbours\n",
              name.c_str(), rendered.views.size(), rendered.views[0].camera.width, rendered.views[0].camera.height,
              static_cast<double>(pixels) / 1e6);
  std::vector<Measure> rows;
  rows.push_back(measure(
      "fuseDepthMaps", runs, rendered.scene, [&] { return mvs::cumvs::fuseDepthMaps(views, problems, {}, {}); },
      [](const mvs::cumvs::FusionResult& result) { return positions(result.points); }));
  rows.push_back(measure(
      "StreamingFusion, Belady capacity 3", runs, rendered.scene,
      [&] { return mvs::testing::replayStreamingFusion(rendered.views, problems, {}, 3); },
      [](const mvs::testing::StreamingReplay& replay) { return positions(replay.result.points); }));
  for (const int threads : {1, 3}) {
    char label[96];
    std::snprintf(label, sizeof(label), "Open3D ScalableTSDF voxel %.3g m, %d thread%s", voxel, threads,
                  threads == 1 ? "" : "s");
    rows.push_back(measure(
        label, runs, rendered.scene, [&] { return tsdfCloud(rendered.views, voxel, threads); }, cloudPoints));
  }
  std::printf("%-44s %9s %10s %12s %14s %14s %10s\n", "method", "seconds", "points", "points/s", "median dist m",
              "p95 dist m", "peak MiB");
  for (const Measure& row : rows) {
    std::printf("%-44s %9.3f %10zu %12.0f %14.3e %14.3e %10.1f\n", row.method.c_str(), row.seconds, row.points,
                static_cast<double>(row.points) / row.seconds, row.median_distance, row.p95_distance, row.peak_mib);
  }
  const Measure& ours = rows[0];
  for (std::size_t i = 2; i < rows.size(); ++i) {
    std::printf("ratio fuseDepthMaps / %s: time %.3f, p95 distance %.3g\n", rows[i].method.c_str(),
                ours.seconds / rows[i].seconds, ours.p95_distance / rows[i].p95_distance);
  }
  std::printf("ratio StreamingFusion / fuseDepthMaps: time %.3f\n", rows[1].seconds / ours.seconds);
}

// Renders the large set with Blender when it is not there yet; false when that cannot be done.
bool ensureLargeRender(const fs::path& folder) {
  if (fs::exists(folder / "cameras.txt")) {
    return true;
  }
  if (std::system("command -v blender > /dev/null 2>&1") != 0) {
    std::printf("\nlarge set skipped: blender is not installed (Debian package blender)\n");
    return false;
  }
  const fs::path partial = folder.string() + ".partial";
  fs::remove_all(partial);
  const std::string command = "blender -b --factory-startup -P '" + mvs::testing::boxRenderScript().string() +
                              "' -- '" + partial.string() +
                              "' --views 12 --width 1536 --height 1024 --threads 3 > '" + folder.string() +
                              ".log' 2>&1";
  std::printf("\nrendering the large set with Blender into %s (a few minutes, once)\n", folder.c_str());
  std::fflush(stdout);
  if (std::system(command.c_str()) != 0 || !fs::exists(partial / "cameras.txt")) {
    std::printf("large set skipped: the render failed, see %s.log\n", folder.c_str());
    return false;
  }
  fs::rename(partial, folder);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Open3D's integration opens an OpenMP parallel region per volume unit; with spinning idle threads on
  // a busy machine that is many times slower than the work. The wait policy is read when the OpenMP
  // runtime loads, so the program starts itself again with it set.
  if (std::getenv("OMP_WAIT_POLICY") == nullptr) {
    setenv("OMP_WAIT_POLICY", "passive", 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  int runs = 3;
  bool small_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--small-only") == 0) {
      small_only = true;
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--small-only]\n", argv[0]);
      return 2;
    }
  }
  benchSet("Blender box on a plane", mvs::testing::loadRenderedBoxScene(mvs::testing::committedBoxRenderFolder(), false),
           runs, 0.01);
  const fs::path large = fs::path(HALVESTRA_BENCH_RENDER_DIR) / "box_on_plane_1536x1024";
  if (!small_only && ensureLargeRender(large)) {
    benchSet("Blender box on a plane, large", mvs::testing::loadRenderedBoxScene(large, false), runs, 0.005);
  }
  return 0;
}
