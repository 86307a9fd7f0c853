// Bundle adjustment of synthetic aerial-grid scenes (1 px noise, f, principal point, k1 and k2 free,
// squared loss) by the native Levenberg-Marquardt back end and by the Ceres back end on the same
// problem, in the same run: time per solve, final cost, iterations and the native/Ceres ratios.
//
//   build/bench/halvestra_ba_native_bench                 30 cameras / 5k points and 300 / 100k points
//   build/bench/halvestra_ba_native_bench --small         only the first problem
//   build/bench/halvestra_ba_native_bench --threads 4     solver threads of both (default: every core)
//
// Times are the dispatcher call. Costs are 1/2 the sum of squared residuals that the post-solve
// evaluation of each result computes (the same code for both); the solvers' own final costs agree with
// it for this squared loss.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/sfm/ba/ba_solve.h"
#include "algorithms/sfm/ba/testing/scene_problem.h"

namespace {

namespace sfm = halvestra::algorithms::sfm;
namespace ba = halvestra::algorithms::sfm::ba;

struct ProblemSize {
  int cameras;
  int points;
};

struct Run {
  double seconds = 0.0;
  double cost = -1.0;
  int iterations = 0;
  bool usable = false;
  std::string solver;
  std::string message;  // termination text
  std::string phases;   // native: where the time went
};

// The value after a "; key=" item of the native solver's message.
std::string diagnostic(const std::string& message, const std::string& key) {
  const std::size_t at = message.find("; " + key + "=");
  if (at == std::string::npos) {
    return "?";
  }
  const std::size_t begin = at + key.size() + 3;
  return message.substr(begin, message.find(';', begin) - begin);
}

Run solve(const ba::BaProblem& problem, const ba::BaSolveOptions& options) {
  // The Ceres back end's configuration lines go to a sink while it runs.
  std::ostringstream sink;
  std::streambuf* previous = std::cerr.rdbuf(sink.rdbuf());
  const auto start = std::chrono::steady_clock::now();
  const ba::BaSolveResult result = ba::solveBaProblem(problem, options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cerr.rdbuf(previous);
  Run run;
  run.seconds = seconds;
  run.usable = result.solution_usable;
  run.iterations = result.iterations;
  run.cost = run.usable ? 0.5 * result.reprojection_squared_sum : -1.0;
  run.solver = result.linear_solver_used;
  run.message = result.message.substr(0, result.message.find(';'));
  for (const char* key :
       {"full_linearizations", "cost_only_evaluations", "factor_parallel_seconds", "sparse_merge_distribution_seconds",
        "schur_point_accumulation_seconds", "schur_reduction_seconds", "schur_retained_solve_seconds",
        "maximum_retained_dimension", "maximum_point_schur_workers", "structured_worker_value_bytes"}) {
    run.phases += std::string(run.phases.empty() ? "" : " ") + key + "=" + diagnostic(result.message, key);
  }
  run.phases += " residual_seconds=" + std::to_string(result.residual_seconds) +
                " linear_solver_seconds=" + std::to_string(result.linear_solver_seconds);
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
  std::vector<ProblemSize> sizes{{30, 5000}, {300, 100000}};
  if (small_only) {
    sizes.resize(1);
  }
  std::printf("%-14s %9s %7s %26s %10s %16s %6s %10s %12s\n", "problem", "obs", "backend", "linear_solver", "time_s",
              "final_cost", "iters", "time_x", "cost_x");
  int status = 0;
  for (const ProblemSize& size : sizes) {
    const sfm::testing::SyntheticScene scene = ba::testing::benchmarkGridScene(size.cameras, size.points);
    ba::testing::SceneProblemConfig problem_config;
    problem_config.free_intrinsics = ba::testing::benchmarkFreeIntrinsics();
    const ba::testing::SceneProblem built =
        ba::testing::buildSceneProblem(scene, ba::testing::benchmarkGridStart(scene), problem_config);

    ba::BaSolveOptions options;
    options.max_iterations = 100;
    options.num_threads = threads;
    const Run ceres = solve(built.problem, options);
    options.backend = ba::BaBackendKind::Native;
    const Run native = solve(built.problem, options);
    const std::string name = std::to_string(size.cameras) + "/" + std::to_string(size.points);
    for (const Run* run : {&ceres, &native}) {
      const bool is_native = run == &native;
      if (!run->usable) {
        std::fprintf(stderr, "%s %s: no usable solution: %s\n", name.c_str(), is_native ? "native" : "ceres",
                     run->message.c_str());
        status = 1;
      }
      std::printf("%-14s %9zu %7s %26s %10.3f %16.9g %6d", name.c_str(), scene.observations.size(),
                  is_native ? "native" : "ceres", run->solver.c_str(), run->seconds, run->cost, run->iterations);
      if (is_native) {
        std::printf(" %10.3f %12.9f\n", native.seconds / ceres.seconds, native.cost / ceres.cost);
      } else {
        std::printf(" %10s %12s\n", "-", "-");
      }
    }
    std::printf("%-14s native: %s\n%-14s %s\n", "", native.message.c_str(), "", native.phases.c_str());
    std::fflush(stdout);
  }
  std::printf("threads: %d for both back ends; time_x and cost_x are native / Ceres\n", threads);
  return status;
}
