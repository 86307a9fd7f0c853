// The incremental SfM engine on synthetic aerial grids of 50, 200 and 1,000 cameras (legacy PnP
// insertion, 0.5 px noise), against COLMAP's incremental `colmap mapper` on the same tracks, in the same
// run: wall time, peak resident memory, registered cameras and the median rotation error after the
// similarity fit, and the ratios ours / COLMAP. Each reconstruction runs in a child process so that its
// peak resident set is its own (the child inherits the scene, COLMAP loads it from its database).
//
//   build/bench/halvestra_sfm_engine_bench                  50, 200 and 1,000 cameras
//   build/bench/halvestra_sfm_engine_bench --small          only 50 cameras
//   build/bench/halvestra_sfm_engine_bench --threads 4      thread budget of both (default 4)
//   build/bench/halvestra_sfm_engine_bench --no-colmap      ours only
//
// COLMAP gets the scene's observations as keypoints and every image pair sharing at least 15 tracks as
// verified matches (written with the sqlite3 command into a database made by `colmap database_creator`),
// the true lens as its OPENCV camera, and starts from a pair of its own choosing. Ours starts from the
// true seed pair (images 0 and 1). The per-round covisibility scan of the engine is quadratic in the
// number of images per round, which the 1,000-camera scene shows.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/sfm/core/testing/sfm_metrics.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"
#include "algorithms/sfm/engine/incremental_sfm.h"
#include "algorithms/sfm/registration/testing/synthetic_true_seed.h"

namespace {

namespace sfm = halvestra::algorithms::sfm;
namespace st = halvestra::algorithms::sfm::testing;

struct RunFigures {
  bool ran = false;
  double seconds = -1.0;
  double peak_rss_mib = -1.0;
  int registered = 0;
  double rotation_median_deg = -1.0;
};

st::SyntheticScene gridScene(int cameras) {
  st::SyntheticSceneConfig config;
  config.camera_layout = st::SyntheticCameraLayout::Grid;
  config.camera_count = cameras;
  config.point_count = 25 * cameras;
  config.min_observations = 3;
  config.grid_altitude = 6.0;  // about nine cameras see each point
  config.noise_sigma_pixels = 0.5;
  config.seed = 23;
  return st::makeSyntheticScene(config);
}

double rotationMedian(const st::SyntheticScene& scene, const std::vector<std::optional<st::Pose>>& poses) {
  const st::PoseErrors errors = st::comparePoses(scene.poses, poses);
  return errors.aligned ? errors.rotation_median_deg : -1.0;
}

// Runs body in a child; the child writes its figures as one text line to a pipe.
RunFigures inChild(const std::function<RunFigures()>& body) {
  int channel[2];
  if (pipe(channel) != 0) {
    std::perror("pipe");
    return {};
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    const RunFigures figures = body();
    const std::string line = std::to_string(figures.ran) + " " + std::to_string(figures.registered) + " " +
                             std::to_string(figures.rotation_median_deg) + "\n";
    (void)!write(channel[1], line.data(), line.size());
    _exit(0);
  }
  close(channel[1]);
  std::string text;
  char buffer[256];
  ssize_t got = 0;
  while ((got = read(channel[0], buffer, sizeof(buffer))) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(channel[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  RunFigures figures;
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  int ran = 0;
  std::istringstream(text) >> ran >> figures.registered >> figures.rotation_median_deg;
  figures.ran = ran != 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return figures;
}

RunFigures runOurs(const st::SyntheticScene& scene, int threads) {
  return inChild([&scene, threads] {
    // The engine's lines go nowhere.
    std::ofstream null_stream("/dev/null");
    std::cout.rdbuf(null_stream.rdbuf());
    std::cerr.rdbuf(null_stream.rdbuf());
    const st::SyntheticSfmDataset data(scene);
    const st::SyntheticSeed seed = st::syntheticTrueSeed(scene, data, 0, 1);
    sfm::IncrementalSfmInput input;
    input.dataset = data.dataset();
    input.seed_image_a = 0;
    input.seed_image_b = 1;
    input.seed_cameras = seed.cameras;
    input.seed_points = seed.points;
    sfm::IncrementalSfmConfig options = sfm::makeStandaloneQualityIncrementalSfmExecutionProfile(threads).config;
    options.camera_insertion_mode = sfm::CameraInsertionMode::LegacyPnp;
    const sfm::IncrementalSfmResult result = sfm::runIncrementalSfm(input, options);
    std::vector<std::optional<st::Pose>> poses(scene.poses.size());
    for (const sfm::RegisteredCamera& camera : result.cameras) {
      poses[static_cast<std::size_t>(camera.image_id)] = camera.pose;
    }
    RunFigures figures;
    figures.ran = result.success;
    figures.registered = static_cast<int>(result.cameras.size());
    figures.rotation_median_deg = rotationMedian(scene, poses);
    return figures;
  });
}

std::string hexBlob(const void* data, std::size_t bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text = "X'";
  const auto* byte = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < bytes; ++i) {
    text += digits[byte[i] >> 4U];
    text += digits[byte[i] & 15U];
  }
  return text + "'";
}

// The scene as a COLMAP database: one OPENCV camera per image, keypoints in observation order, and the
// shared tracks of every pair with at least 15 of them as verified matches.
bool writeColmapDatabase(const std::filesystem::path& database, const st::SyntheticScene& scene) {
  if (std::system(("colmap database_creator --database_path " + database.string() + " > /dev/null 2>&1").c_str()) !=
      0) {
    return false;
  }
  const std::filesystem::path sql = database.string() + ".sql";
  std::ofstream out(sql);
  out << "BEGIN TRANSACTION;\n";
  const sfm::CentralCameraCalibration& lens = scene.lens_calibrations[0];
  const double cx = lens.cx + 0.5 * lens.width;
  const double cy = lens.cy + 0.5 * lens.height;
  const std::vector<double> params{lens.f, lens.f, cx, cy, lens.k1, lens.k2, lens.p1, lens.p2};
  std::vector<std::vector<float>> keypoints(scene.poses.size());
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>> pair_matches;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> by_point(scene.points.size());
  for (const st::SyntheticObservation& observation : scene.observations) {
    const auto index = static_cast<std::uint32_t>(keypoints[observation.camera].size() / 2);
    keypoints[observation.camera].push_back(static_cast<float>(observation.u + 0.5));
    keypoints[observation.camera].push_back(static_cast<float>(observation.v + 0.5));
    by_point[observation.point].emplace_back(observation.camera, index);
  }
  for (const auto& seen : by_point) {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      for (std::size_t j = i + 1; j < seen.size(); ++j) {
        auto a = seen[i];
        auto b = seen[j];
        if (a.first > b.first) {
          std::swap(a, b);
        }
        std::vector<std::uint32_t>& matches = pair_matches[{a.first, b.first}];
        matches.push_back(a.second);
        matches.push_back(b.second);
      }
    }
  }
  for (std::size_t image = 0; image < scene.poses.size(); ++image) {
    const int id = static_cast<int>(image) + 1;
    out << "INSERT INTO cameras VALUES(" << id << ",4," << lens.width << "," << lens.height << ","
        << hexBlob(params.data(), params.size() * sizeof(double)) << ",1);\n";
    out << "INSERT INTO images (image_id, name, camera_id) VALUES(" << id << ",'image" << id << ".jpg'," << id
        << ");\n";
    out << "INSERT INTO keypoints VALUES(" << id << "," << keypoints[image].size() / 2 << ",2,"
        << hexBlob(keypoints[image].data(), keypoints[image].size() * sizeof(float)) << ");\n";
  }
  for (const auto& [pair, matches] : pair_matches) {
    if (matches.size() / 2 < 15) {
      continue;
    }
    const std::uint64_t a = pair.first + 1;
    const std::uint64_t b = pair.second + 1;
    const std::uint64_t pair_id = 2147483647ULL * a + b;
    const std::string blob = hexBlob(matches.data(), matches.size() * sizeof(std::uint32_t));
    out << "INSERT INTO matches VALUES(" << pair_id << "," << matches.size() / 2 << ",2," << blob << ");\n";
    out << "INSERT INTO two_view_geometries (pair_id, rows, cols, data, config) VALUES(" << pair_id << ","
        << matches.size() / 2 << ",2," << blob << ",2);\n";
  }
  out << "COMMIT;\n";
  out.close();
  return std::system(("sqlite3 " + database.string() + " < " + sql.string()).c_str()) == 0;
}

RunFigures runColmap(const std::filesystem::path& folder, const st::SyntheticScene& scene, int threads) {
  std::filesystem::create_directories(folder / "images");
  std::filesystem::create_directories(folder / "sparse");
  const std::filesystem::path database = folder / "scene.db";
  if (!writeColmapDatabase(database, scene)) {
    std::fprintf(stderr, "could not write the COLMAP database\n");
    return {};
  }
  const std::string command = "colmap mapper --database_path " + database.string() + " --image_path " +
                              (folder / "images").string() + " --output_path " + (folder / "sparse").string() +
                              " --Mapper.num_threads " + std::to_string(threads) +
                              " --Mapper.ba_refine_focal_length 1 --Mapper.ba_refine_extra_params 1 > " +
                              (folder / "mapper.log").string() + " 2>&1";
  RunFigures figures = inChild([&command] {
    RunFigures child;
    child.ran = std::system(command.c_str()) == 0;
    return child;
  });
  // The largest model, read back as text.
  const std::filesystem::path model = folder / "sparse" / "0";
  const std::string convert = "colmap model_converter --input_path " + model.string() + " --output_path " +
                              model.string() + " --output_type TXT > /dev/null 2>&1";
  if (!figures.ran || std::system(convert.c_str()) != 0) {
    figures.ran = false;
    return figures;
  }
  std::ifstream images(model / "images.txt");
  std::vector<std::optional<st::Pose>> poses(scene.poses.size());
  std::string line;
  bool pose_line = true;
  while (std::getline(images, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    if (pose_line) {
      std::istringstream fields(line);
      int image_id = 0;
      double qw, qx, qy, qz, tx, ty, tz;
      fields >> image_id >> qw >> qx >> qy >> qz >> tx >> ty >> tz;
      // COLMAP stores world to camera (R, t); the camera-to-world pose is R^T with centre -R^T t.
      const std::array<double, 9> r = st::rotationFromQuaternion({qw, qx, qy, qz});
      st::Pose pose{qw, -qx, -qy, -qz, 0.0, 0.0, 0.0};
      for (int row = 0; row < 3; ++row) {
        pose[static_cast<std::size_t>(4 + row)] = -(r[static_cast<std::size_t>(row)] * tx +
                                                    r[static_cast<std::size_t>(3 + row)] * ty +
                                                    r[static_cast<std::size_t>(6 + row)] * tz);
      }
      poses[static_cast<std::size_t>(image_id - 1)] = pose;
      figures.registered += 1;
    }
    pose_line = !pose_line;
  }
  figures.rotation_median_deg = rotationMedian(scene, poses);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  bool small_only = false;
  bool with_colmap = true;
  int threads = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--small") {
      small_only = true;
    } else if (argument == "--no-colmap") {
      with_colmap = false;
    } else if (argument == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--small] [--no-colmap] [--threads N]\n", argv[0]);
      return 2;
    }
  }
  char pattern[] = "/tmp/halvestra_sfm_engine_bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path work(pattern);
  std::vector<int> sizes{50, 200, 1000};
  if (small_only) {
    sizes.resize(1);
  }
  std::printf("%-8s %8s %8s %10s %12s %10s %12s %10s %10s\n", "cameras", "points", "solver", "time_s", "peak_MiB",
              "registered", "rot_med_deg", "time_x", "memory_x");
  int status = 0;
  for (const int cameras : sizes) {
    const st::SyntheticScene scene = gridScene(cameras);
    const RunFigures ours = runOurs(scene, threads);
    RunFigures colmap;
    if (with_colmap) {
      colmap = runColmap(work / std::to_string(cameras), scene, threads);
    }
    if (!ours.ran || (with_colmap && !colmap.ran)) {
      status = 1;
    }
    const auto row = [&](const char* name, const RunFigures& figures, bool ratios) {
      std::printf("%-8d %8zu %8s %10.2f %12.1f %10d %12.4f", cameras, scene.points.size(), name, figures.seconds,
                  figures.peak_rss_mib, figures.registered, figures.rotation_median_deg);
      if (ratios && colmap.ran) {
        std::printf(" %10.2f %10.2f", figures.seconds / colmap.seconds, figures.peak_rss_mib / colmap.peak_rss_mib);
      }
      std::printf("\n");
    };
    if (with_colmap) {
      row("colmap", colmap, false);
    }
    row("ours", ours, true);
    std::fflush(stdout);
  }
  std::printf("threads: %d each; time and peak resident memory of the child process that reconstructs\n", threads);
  std::filesystem::remove_all(work);
  return status;
}
