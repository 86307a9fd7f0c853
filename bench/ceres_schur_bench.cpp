// Eliminate on a bundle-adjustment shaped problem (cameras of 6, points of 3, 2-row observations: the
// variant <2,3,6>; with --intrinsics N every observation also references one shared f block of N, as a
// shared calibration does: <2,3,d>) in the same run by three eliminators at 1, 2, 4 and 8 threads:
//   private  the program's eliminator with private right-hand sides and private hot cells (both
//            switches "1", the default)
//   shared   the program's eliminator with both switches "0": Ceres's shared accumulation under locks
//   ceres    Ceres's own eliminator (the pristine copy built from the same Ceres source)
// For each: the median wall time and the median processor time of the process (all threads); then the
// ratios private/shared and private/ceres of the wall times, as the median over the runs of the ratio
// of neighbouring runs with its smallest and largest value (the spread: the machine may be shared), and
// whether one thread gives the same bits for all three; and whether every run of each eliminator gave
// the bits of its first run ("repeats", private/shared/ceres). Runs of the three rotate so that all see
// the same machine load.
//
//   build/bench/halvestra_ceres_schur_bench                  2,000 cameras, 200,000 points
//   build/bench/halvestra_ceres_schur_bench --intrinsics 4   the same with a shared 4-parameter block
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

#include <fcntl.h>
#include <unistd.h>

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
  std::fprintf(stderr,
               "usage: %s [--small] [--cameras N] [--points N] [--intrinsics N] [--runs N] [--threads 1,2,4,8]\n",
               program);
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
    } else if (arg == "--intrinsics" && has_value) {
      settings.problem.shared_block_size = positive(argv[++i], argv[0]);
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
  const char* name = "";
  std::unique_ptr<ci::SchurEliminatorBase> eliminator;
  std::unique_ptr<ci::BlockRandomAccessSparseMatrix> lhs;
  std::vector<double> rhs;
  std::vector<double> times_ms;      // wall
  std::vector<double> cpu_times_ms;  // processor time of the whole process
  std::vector<double> first_result;  // lhs values and rhs of the first timed run
  bool repeats = true;               // every timed run gave the bits of the first

  void run(const schur::testing::BlockSparseProblem& problem, const ci::BlockSparseMatrixData& A) {
    const double cpu_start = processCpuMs();
    const auto start = std::chrono::steady_clock::now();
    eliminator->Eliminate(A, problem.b.data(), problem.D.data(), lhs.get(), rhs.data());
    times_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu_times_ms.push_back(processCpuMs() - cpu_start);
  }
  // Compares the result of the last run with that of the first timed run.
  void checkRepeat() {
    const ci::TripletSparseMatrix* values = lhs->matrix();
    std::vector<double> result(values->values(), values->values() + values->num_nonzeros());
    result.insert(result.end(), rhs.begin(), rhs.end());
    if (first_result.empty()) {
      first_result = std::move(result);
    } else if (std::memcmp(result.data(), first_result.data(), sizeof(double) * result.size()) != 0) {
      repeats = false;
    }
  }
  void clear() {
    times_ms.clear();
    cpu_times_ms.clear();
    first_result.clear();
    repeats = true;
  }
  static double processCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return 1e3 * static_cast<double>(now.tv_sec) + 1e-6 * static_cast<double>(now.tv_nsec);
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The ratio a/b of each run's wall times: median, smallest, largest.
struct RatioSpread {
  double median = 0.0;
  double low = 0.0;
  double high = 0.0;
};

RatioSpread ratioSpread(const Side& a, const Side& b) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < a.times_ms.size(); ++i) {
    ratios.push_back(a.times_ms[i] / b.times_ms[i]);
  }
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  return {median(ratios), *low, *high};
}

// The switches are read by Init, which makeSide calls: each side gets its own setting.
Side makeSide(const char* name, std::unique_ptr<ci::SchurEliminatorBase> eliminator,
              const schur::testing::BlockSparseProblem& problem, const char* switches) {
  setenv("HALVESTRA_CERES_PRIVATE_RHS", switches, 1);
  setenv("HALVESTRA_CERES_PRIVATE_HOT_LHS", switches, 1);
  Side side;
  side.name = name;
  side.eliminator = std::move(eliminator);
  side.eliminator->Init(problem.num_eliminate_blocks, true, problem.A->block_structure());
  side.lhs = std::make_unique<ci::BlockRandomAccessSparseMatrix>(schur::testing::retainedBlockSizes(problem),
                                                                 schur::testing::schurBlockPairs(problem));
  side.rhs.assign(static_cast<std::size_t>(side.lhs->num_rows()), 0.0);
  unsetenv("HALVESTRA_CERES_PRIVATE_RHS");
  unsetenv("HALVESTRA_CERES_PRIVATE_HOT_LHS");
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
  const int f_size = settings.problem.shared_block_size > 0 ? -1 : 6;
  std::printf("problem: %d cameras, %d points, shared block %d, %d row blocks (<2,3,%s>), built in %.1f s; "
              "%d runs each, median\n",
              settings.problem.cameras, settings.problem.points, settings.problem.shared_block_size,
              static_cast<int>(problem.A->block_structure()->rows.size()), f_size < 0 ? "d" : "6",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - built_at).count(), settings.runs);
  std::printf("%7s %10s %10s %10s %9s %9s %9s %22s %22s %9s %9s\n", "threads", "private_ms", "shared_ms", "ceres_ms",
              "priv_cpu", "shar_cpu", "cer_cpu", "private/shared [spread]", "private/ceres [spread]", "same_bits",
              "repeats");

  for (const int threads : settings.threads) {
    ci::ContextImpl context;
    context.EnsureMinimumThreads(threads);
    const ci::LinearSolver::Options options = schur::testing::eliminatorOptions({2, 3, f_size}, threads, &context);
    // The eliminators' set-up lines are not part of the figures.
    std::fflush(stderr);
    const int saved_stderr = dup(2);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    std::vector<Side> sides;
    sides.push_back(makeSide("private", schur::CreateSchurEliminator(options), problem, "1"));
    sides.push_back(makeSide("shared", schur::CreateSchurEliminator(options), problem, "0"));
    sides.push_back(makeSide("ceres", schur::testing::createPristineSchurEliminator(options), problem, "0"));
    // One untimed run each (the private stores are allocated here), then rotating timed runs.
    for (Side& side : sides) {
      side.run(problem, A);
      side.clear();
    }
    std::fflush(stderr);
    dup2(saved_stderr, 2);
    close(saved_stderr);
    close(null_fd);
    for (int run = 0; run < settings.runs; ++run) {
      for (std::size_t k = 0; k < sides.size(); ++k) {
        Side& side = sides[(k + static_cast<std::size_t>(run)) % sides.size()];
        side.run(problem, A);
        side.checkRepeat();
      }
    }
    const RatioSpread vs_shared = ratioSpread(sides[0], sides[1]);
    const RatioSpread vs_ceres = ratioSpread(sides[0], sides[2]);
    char shared_text[64];
    char ceres_text[64];
    std::snprintf(shared_text, sizeof(shared_text), "%.3f [%.3f-%.3f]", vs_shared.median, vs_shared.low,
                  vs_shared.high);
    std::snprintf(ceres_text, sizeof(ceres_text), "%.3f [%.3f-%.3f]", vs_ceres.median, vs_ceres.low, vs_ceres.high);
    const auto yesNo = [](bool value) { return value ? "yes" : "no"; };
    char repeats_text[32];
    std::snprintf(repeats_text, sizeof(repeats_text), "%s/%s/%s", yesNo(sides[0].repeats), yesNo(sides[1].repeats),
                  yesNo(sides[2].repeats));
    std::printf("%7d %10.2f %10.2f %10.2f %9.1f %9.1f %9.1f %22s %22s %9s %9s\n", threads, median(sides[0].times_ms),
                median(sides[1].times_ms), median(sides[2].times_ms), median(sides[0].cpu_times_ms),
                median(sides[1].cpu_times_ms), median(sides[2].cpu_times_ms), shared_text, ceres_text,
                threads == 1 ? (sameBits(sides[0], sides[1]) && sameBits(sides[0], sides[2]) ? "yes" : "NO") : "-",
                repeats_text);
    std::fflush(stdout);
  }
  return 0;
}
