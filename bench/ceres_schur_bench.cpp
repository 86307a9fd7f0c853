// Eliminate on a bundle-adjustment shaped problem (cameras of 6, points of 3, 2-row observations: the
// variant <2,3,6>) by the program's Schur eliminator and by Ceres's own (the pristine copy built from
// the same Ceres source), in the same run, at 1, 2, 4 and 8 threads: the median wall time of each and
// their ratio, the median processor time of the process (all threads) and its ratio, and whether one
// thread gives the same bits. Runs of the two alternate so that both see the same machine load; on a
// shared machine the processor times are the steadier figures.
//
//   build/bench/halvestra_ceres_schur_bench                  2,000 cameras, 200,000 points
//   build/bench/halvestra_ceres_schur_bench --small          200 cameras, 20,000 points
//   build/bench/halvestra_ceres_schur_bench --cameras 500 --points 50000 --runs 9 --threads 1,4

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/backends/ceres/schur/schur_eliminator.h"
#include "algorithms/sfm/ba/backends/ceres/schur/testing/block_sparse_problem.h"
#include "algorithms/sfm/ba/backends/ceres/schur/testing/pristine_schur_eliminator.h"
#include "ceres/block_random_access_sparse_matrix.h"
#include "ceres/context_impl.h"

namespace {

namespace ci = ceres::internal;
namespace schur = halvestra::algorithms::sfm::ba::ceres_backend;

struct Settings {
  schur::testing::BundleShapedProblemConfig problem;
  int runs = 7;
  std::vector<int> threads = {1, 2, 4, 8};
};

[[noreturn]] void usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--small] [--cameras N] [--points N] [--runs N] [--threads 1,2,4,8]\n", program);
  std::exit(2);
}

int positive(const char* text, const char* program) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1 || value > 100000000) {
    usage(program);
  }
  return static_cast<int>(value);
}

Settings parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--small") {
      settings.problem.cameras = 200;
      settings.problem.points = 20000;
    } else if (arg == "--cameras" && has_value) {
      settings.problem.cameras = positive(argv[++i], argv[0]);
    } else if (arg == "--points" && has_value) {
      settings.problem.points = positive(argv[++i], argv[0]);
    } else if (arg == "--runs" && has_value) {
      settings.runs = positive(argv[++i], argv[0]);
    } else if (arg == "--threads" && has_value) {
      settings.threads.clear();
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) {
        settings.threads.push_back(positive(item.c_str(), argv[0]));
      }
    } else {
      usage(argv[0]);
    }
  }
  return settings;
}

// One eliminator with its own reduced system.
struct Side {
  std::unique_ptr<ci::SchurEliminatorBase> eliminator;
  std::unique_ptr<ci::BlockRandomAccessSparseMatrix> lhs;
  std::vector<double> rhs;
  std::vector<double> times_ms;      // wall
  std::vector<double> cpu_times_ms;  // processor time of the whole process

  void run(const schur::testing::BlockSparseProblem& problem, const ci::BlockSparseMatrixData& A) {
    const double cpu_start = processCpuMs();
    const auto start = std::chrono::steady_clock::now();
    eliminator->Eliminate(A, problem.b.data(), problem.D.data(), lhs.get(), rhs.data());
    times_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu_times_ms.push_back(processCpuMs() - cpu_start);
  }
  void clear() {
    times_ms.clear();
    cpu_times_ms.clear();
  }
  static double processCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return 1e3 * static_cast<double>(now.tv_sec) + 1e-6 * static_cast<double>(now.tv_nsec);
  }
  static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }
};

Side makeSide(std::unique_ptr<ci::SchurEliminatorBase> eliminator, const schur::testing::BlockSparseProblem& problem) {
  Side side;
  side.eliminator = std::move(eliminator);
  side.eliminator->Init(problem.num_eliminate_blocks, true, problem.A->block_structure());
  side.lhs = std::make_unique<ci::BlockRandomAccessSparseMatrix>(schur::testing::retainedBlockSizes(problem),
                                                                 schur::testing::schurBlockPairs(problem));
  side.rhs.assign(static_cast<std::size_t>(side.lhs->num_rows()), 0.0);
  return side;
}

bool sameBits(const Side& a, const Side& b) {
  const ci::TripletSparseMatrix* x = a.lhs->matrix();
  const ci::TripletSparseMatrix* y = b.lhs->matrix();
  return x->num_nonzeros() == y->num_nonzeros() &&
         std::memcmp(x->values(), y->values(), sizeof(double) * static_cast<std::size_t>(x->num_nonzeros())) == 0 &&
         std::memcmp(a.rhs.data(), b.rhs.data(), sizeof(double) * a.rhs.size()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  const auto built_at = std::chrono::steady_clock::now();
  const schur::testing::BlockSparseProblem problem = schur::testing::makeBundleShapedProblem(settings.problem);
  const ci::BlockSparseMatrixData A(*problem.A);
  std::printf("problem: %d cameras, %d points, %d row blocks (<2,3,6>), built in %.1f s; %d runs each, median\n",
              settings.problem.cameras, settings.problem.points, static_cast<int>(problem.A->block_structure()->rows.size()),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - built_at).count(), settings.runs);
  std::printf("%8s %10s %10s %7s %12s %12s %9s %10s\n", "threads", "ours_ms", "ceres_ms", "ratio", "ours_cpu_ms",
              "ceres_cpu_ms", "cpu_ratio", "same_bits");

  for (const int threads : settings.threads) {
    ci::ContextImpl context;
    context.EnsureMinimumThreads(threads);
    const ci::LinearSolver::Options options = schur::testing::eliminatorOptions({2, 3, 6}, threads, &context);
    Side ours = makeSide(schur::CreateSchurEliminator(options), problem);
    Side ceres = makeSide(schur::testing::createPristineSchurEliminator(options), problem);
    // One untimed run each, then alternating timed runs.
    ours.run(problem, A);
    ceres.run(problem, A);
    ours.clear();
    ceres.clear();
    for (int run = 0; run < settings.runs; ++run) {
      if (run % 2 == 0) {
        ours.run(problem, A);
        ceres.run(problem, A);
      } else {
        ceres.run(problem, A);
        ours.run(problem, A);
      }
    }
    const double ours_ms = Side::median(ours.times_ms);
    const double ceres_ms = Side::median(ceres.times_ms);
    const double ours_cpu_ms = Side::median(ours.cpu_times_ms);
    const double ceres_cpu_ms = Side::median(ceres.cpu_times_ms);
    std::printf("%8d %10.2f %10.2f %7.3f %12.2f %12.2f %9.3f %10s\n", threads, ours_ms, ceres_ms, ours_ms / ceres_ms,
                ours_cpu_ms, ceres_cpu_ms, ours_cpu_ms / ceres_cpu_ms,
                threads == 1 ? (sameBits(ours, ceres) ? "yes" : "NO") : "-");
    std::fflush(stdout);
  }
  return 0;
}
