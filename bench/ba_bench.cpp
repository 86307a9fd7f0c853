// Bundle adjustment of synthetic aerial-grid scenes (1 px noise, f, principal point, k1 and k2 free,
// squared loss) by our Ceres back end and by COLMAP's `colmap bundle_adjuster` on the same starting
// model, in the same run: wall time and final cost of each and their ratios.
//
//   build/bench/halvestra_ba_bench                 30 cameras / 5k points and 300 / 100k points
//   build/bench/halvestra_ba_bench --small         only the first problem
//   build/bench/halvestra_ba_bench --threads 4     solver threads of ours (COLMAP always uses every core)
//
// Our time is the dispatcher call (problem translation included); COLMAP's is its own solver time from
// its report and, in brackets, the wall time of the whole command (model text I/O included). Costs are
// 1/2 the sum of squared pixel residuals of the refined models, evaluated the same way for both.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/sfm/ba/ba_solve.h"
#include "algorithms/sfm/ba/testing/colmap_text_model.h"
#include "algorithms/sfm/ba/testing/scene_problem.h"

namespace {

namespace sfm = halvestra::algorithms::sfm;
namespace ba = halvestra::algorithms::sfm::ba;

struct ProblemSize {
  int cameras;
  int points;
};

double costOf(const sfm::testing::SyntheticScene& scene, const sfm::testing::SyntheticEstimate& estimate) {
  const ba::testing::ReprojectionStats stats = ba::testing::reprojectionStats(scene, estimate);
  return 0.5 * stats.rmse_all * stats.rmse_all * 2.0 * static_cast<double>(scene.observations.size());
}

// COLMAP's own "Time : <seconds> [s]" line of its bundle adjustment report, or -1.
double colmapSolverSeconds(const std::string& output) {
  const std::size_t at = output.find("Time :");
  if (at == std::string::npos) {
    return -1.0;
  }
  return std::strtod(output.c_str() + at + 6, nullptr);
}

struct OursRun {
  double seconds = 0.0;
  double cost = 0.0;
  int iterations = 0;
  bool usable = false;
};

OursRun runOurs(const sfm::testing::SyntheticScene& scene, const sfm::testing::SyntheticEstimate& initial,
                const ba::BaSolveOptions& options) {
  ba::testing::SceneProblemConfig config;
  config.free_intrinsics = ba::testing::benchmarkFreeIntrinsics();
  const ba::testing::SceneProblem built = ba::testing::buildSceneProblem(scene, initial, config);
  // The back end's configuration lines go to a sink while it runs.
  std::ostringstream sink;
  std::streambuf* previous = std::cerr.rdbuf(sink.rdbuf());
  const auto start = std::chrono::steady_clock::now();
  const ba::BaSolveResult result = ba::solveBaProblem(built.problem, options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cerr.rdbuf(previous);
  OursRun run;
  run.seconds = seconds;
  run.usable = result.solution_usable;
  run.iterations = result.iterations;
  run.cost = run.usable ? costOf(scene, ba::testing::estimateFromResult(built, result)) : -1.0;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  bool small_only = false;
  int threads = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--small") {
      small_only = true;
    } else if (argument == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--small] [--threads N]\n", argv[0]);
      return 2;
    }
  }
  char pattern[] = "/tmp/halvestra_ba_bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path work(pattern);

  std::vector<ProblemSize> sizes{{30, 5000}, {300, 100000}};
  if (small_only) {
    sizes.resize(1);
  }
  std::printf("%-16s %10s %9s %14s %14s %10s %14s %10s %10s\n", "problem", "obs", "solver", "time_s", "final_cost",
              "iters", "colmap_time_s", "time_x", "cost_x");
  int status = 0;
  for (const ProblemSize& size : sizes) {
    const sfm::testing::SyntheticScene scene = ba::testing::benchmarkGridScene(size.cameras, size.points);
    const sfm::testing::SyntheticEstimate initial = ba::testing::benchmarkGridStart(scene);

    ba::BaSolveOptions options;
    options.max_iterations = 100;
    options.num_threads = threads;

    const std::filesystem::path folder = work / (std::to_string(size.cameras) + "_" + std::to_string(size.points));
    const ba::testing::ColmapRun colmap =
        ba::testing::runColmapBundleAdjuster(folder, scene, initial, options.max_iterations, options.function_tolerance,
                                             options.gradient_tolerance, options.parameter_tolerance);
    const double colmap_cost = colmap.refined ? costOf(scene, *colmap.refined) : -1.0;
    const double colmap_solver = colmapSolverSeconds(colmap.output);
    const std::string name = std::to_string(size.cameras) + "/" + std::to_string(size.points);
    if (!colmap.ran || !colmap.refined) {
      std::fprintf(stderr, "colmap bundle_adjuster failed:\n%s\n", colmap.output.c_str());
      status = 1;
    }
    std::printf("%-16s %10zu %9s %14.3f %14.6g %10s %14s %10s %10s   (command %.3f s)\n", name.c_str(),
                scene.observations.size(), "colmap", colmap_solver, colmap_cost, "-", "-", "-", "-", colmap.seconds);
    for (const bool chart : {false, true}) {
      options.point_euclidean_chart = chart;
      const OursRun ours = runOurs(scene, initial, options);
      if (!ours.usable) {
        status = 1;
      }
      std::printf("%-16s %10zu %9s %14.3f %14.6g %10d %14.3f %10.3f %10.6f\n", name.c_str(), scene.observations.size(),
                  chart ? "ours_xyz" : "ours", ours.seconds, ours.cost, ours.iterations, colmap_solver,
                  ours.seconds / colmap_solver, ours.cost / colmap_cost);
    }
    std::fflush(stdout);
  }
  std::printf("threads: ours %d, colmap all %u cores; ours_xyz steps points in world XYZ (the Euclidean point chart)\n",
              threads, std::thread::hardware_concurrency());
  std::filesystem::remove_all(work);
  return status;
}
