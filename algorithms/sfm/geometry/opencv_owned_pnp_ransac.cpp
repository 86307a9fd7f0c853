#include "algorithms/sfm/geometry/opencv_owned_pnp_ransac.h"

#include <omp.h>
#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <string>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::geometry {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// One hypothesis: a serial iteration or one speculative job of a parallel batch.
struct HypothesisJob {
  bool solved = false;
  cv::Mat rotation_vector;
  cv::Mat translation_vector;
  std::vector<std::uint8_t> mask;  // one byte per correspondence
  std::int32_t inlier_count = 0;
  double seconds = 0.0;
};

// The state of one call of the RANSAC: the random stream, the sample hash, the iteration counter and
// limit, the best model and the result being filled.
struct OwnedRansacRun {
  OwnedRansacRun(const std::vector<cv::Point3f>& points_in, const std::vector<cv::Point2f>& rays_in,
                 const PnpRansacConfig& config_in, float squared_threshold_in, PnpResult& result_in)
      : points(points_in), rays(rays_in), config(config_in), squared_threshold(squared_threshold_in),
        result(result_in), n(static_cast<std::int32_t>(points_in.size())) {}

  const std::vector<cv::Point3f>& points;
  const std::vector<cv::Point2f>& rays;
  const PnpRansacConfig& config;
  float squared_threshold = 0.0F;
  PnpResult& result;

  std::int32_t n = 0;
  std::uint64_t rng_state = 0;
  std::uint64_t sample_hash = kSampleHashStart;
  std::int32_t iteration = 0;
  std::int32_t iteration_limit = 0;
  std::int32_t best_count = 0;
  cv::Mat best_rotation_vector;
  cv::Mat best_translation_vector;
  std::vector<std::uint8_t> best_mask;

  void mixSample(const OwnedPnpSample& sample) {
    for (const std::int32_t index : sample) {
      mixSampleIndex(&sample_hash, index);
    }
  }

  // A solved hypothesis with k inliers wins when k > max(best, 4); ties keep the earlier model.
  void accept(HypothesisJob& job) {
    const std::int32_t k = job.inlier_count;
    if (k <= std::max(best_count, 4)) {
      return;
    }
    best_count = k;
    best_rotation_vector = job.rotation_vector.clone();
    best_translation_vector = job.translation_vector.clone();
    best_mask = job.mask;
    iteration_limit = updateIterationLimit(config.confidence, static_cast<double>(n - k) / static_cast<double>(n),
                                           kOpenCvLegacyModelPointCount, iteration_limit);
  }

  // Solve with the configured null-space path and score by direct projection.
  void evaluate(const OwnedPnpSample& sample, HypothesisJob* job) const {
    const Clock::time_point started = Clock::now();
    job->solved = solveHypothesisEpnp(points, rays, sample, config.owned_epnp_use_opencv_symmetric_mtm,
                                      &job->rotation_vector, &job->translation_vector);
    if (job->solved) {
      job->inlier_count = scoreHypothesisDirectNormalized(points, rays, job->rotation_vector,
                                                          job->translation_vector, squared_threshold, &job->mask);
    }
    job->seconds = secondsSince(started);
  }

  // With the symmetric path, a hypothesis that could win or nearly win is solved again on the source
  // path, so that every accepted model and every limit update rests on it. Returns the seconds spent.
  double recheck(const OwnedPnpSample& sample, HypothesisJob* job) {
    if (!config.owned_epnp_use_opencv_symmetric_mtm || !job->solved ||
        job->inlier_count + config.owned_epnp_source_recheck_inlier_margin <= std::max(best_count, 4)) {
      return 0.0;
    }
    const Clock::time_point started = Clock::now();
    job->solved = solveHypothesisEpnp(points, rays, sample, false, &job->rotation_vector, &job->translation_vector);
    if (job->solved) {
      job->inlier_count = scoreHypothesisDirectNormalized(points, rays, job->rotation_vector,
                                                          job->translation_vector, squared_threshold, &job->mask);
    } else {
      job->inlier_count = 0;
      job->mask.clear();
    }
    ++result.owned_epnp_source_rechecks;
    return secondsSince(started);
  }

  void runSerial() {
    while (iteration < iteration_limit) {
      const OwnedPnpSample sample = drawOwnedPnpSample(&rng_state, n);
      mixSample(sample);
      const Clock::time_point started = Clock::now();
      HypothesisJob job;
      job.solved = solveHypothesisEpnp(points, rays, sample, config.owned_epnp_use_opencv_symmetric_mtm,
                                       &job.rotation_vector, &job.translation_vector);
      if (job.solved) {
        job.inlier_count = scoreHypothesis(points, rays, job.rotation_vector, job.translation_vector,
                                           squared_threshold, &job.mask);
        result.hypothesis_cumulative_seconds += secondsSince(started);
        ++result.hypotheses;
        accept(job);
      }
      ++iteration;
    }
    result.hypothesis_wall_seconds = result.hypothesis_cumulative_seconds;
    result.workers = 1;
  }

  // One iteration of OpenCvOwnedParallel on the calling thread (the prefix and the serial fallback).
  void serialStep() {
    RASSERT(iteration < iteration_limit, 0x6d1e94b07a3fc258ULL, iteration, iteration_limit);
    const OwnedPnpSample sample = drawOwnedPnpSample(&rng_state, n);
    mixSample(sample);
    const Clock::time_point started = Clock::now();
    HypothesisJob job;
    evaluate(sample, &job);
    recheck(sample, &job);
    const double seconds = secondsSince(started);
    result.hypothesis_cumulative_seconds += seconds;
    result.hypothesis_wall_seconds += seconds;
    ++result.speculative_iterations_executed;
    ++result.batches;
    ++result.serial_prefix_iterations;
    if (job.solved) {
      ++result.hypotheses;
      accept(job);
    }
    ++iteration;
  }

  // The speculative batch of the next iterations, drawn in order from a copy of the random state.
  struct Batch {
    std::vector<OwnedPnpSample> samples;
    std::vector<std::uint64_t> sample_states_after;
    std::vector<HypothesisJob> jobs;
  };

  void prepareBatch(Batch* batch) const {
    const std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(iteration) + kDeterministicBatchSize,
                                                    iteration_limit);
    const auto batch_job_count = static_cast<std::size_t>(end - iteration);
    RASSERT(batch_job_count >= 1U && batch_job_count <= static_cast<std::size_t>(
                                                             kDeterministicBatchSize),
            0xb2f08c61e4d7a395ULL, batch_job_count);
    std::uint64_t state = rng_state;
    batch->samples.clear();
    batch->sample_states_after.clear();
    for (std::size_t k = 0; k < batch_job_count; ++k) {
      batch->samples.push_back(drawOwnedPnpSample(&state, n));
      batch->sample_states_after.push_back(state);
    }
    batch->jobs.assign(batch_job_count, HypothesisJob{});
  }

  // Commits the jobs in sample order while the (possibly falling) limit allows; the random state ends
  // after the last committed sample, and uncommitted jobs leave no trace but the discard count.
  void commitBatch(Batch& batch) {
    const std::vector<OwnedPnpSample>& samples = batch.samples;
    const std::vector<std::uint64_t>& sample_states_after = batch.sample_states_after;
    std::vector<HypothesisJob>& jobs = batch.jobs;
    RASSERT(!samples.empty() && samples.size() == jobs.size() && samples.size() == sample_states_after.size() &&
                iteration < iteration_limit,
            0x0c7e3a5fd9b18264ULL, samples.size(), jobs.size(), sample_states_after.size(), iteration,
            iteration_limit);
    result.speculative_iterations_executed += static_cast<std::int32_t>(jobs.size());
    for (const HypothesisJob& job : jobs) {
      result.hypothesis_cumulative_seconds += job.seconds;
    }
    std::size_t committed_count = 0;
    for (std::size_t k = 0; k < jobs.size() && iteration < iteration_limit; ++k) {
      mixSample(samples[k]);
      rng_state = sample_states_after[k];
      result.hypothesis_cumulative_seconds += recheck(samples[k], &jobs[k]);
      if (jobs[k].solved) {
        ++result.hypotheses;
        accept(jobs[k]);
      }
      ++iteration;
      ++committed_count;
    }
    RASSERT(committed_count >= 1U && committed_count <= jobs.size(), 0x93a6f2d0c81e5b47ULL, committed_count,
            jobs.size());
    result.speculative_iterations_discarded += static_cast<std::int32_t>(jobs.size() - committed_count);
    ++result.batches;
  }

  void runParallelRegion(int thread_count) {
    Batch batch;
    std::exception_ptr stored;
    std::mutex stored_mutex;
    const auto store = [&](std::exception_ptr error) {
      const std::lock_guard<std::mutex> lock(stored_mutex);
      if (!stored) {
        stored = std::move(error);
      }
    };
    bool stop = false;
    // The next batch, or the end: after the last commit, when the limit is reached or a job failed.
    const auto prepare_or_stop = [&] {
      if (stored || iteration >= iteration_limit) {
        stop = true;
        return;
      }
      try {
        prepareBatch(&batch);
      } catch (...) {
        store(std::current_exception());
        stop = true;
      }
    };
    // Shared state changes only inside the single sections; their implicit barriers separate them from
    // the job phase, in which every thread writes only the job it took.
#pragma omp parallel num_threads(thread_count) default(shared)
    {
#pragma omp single
      {
        result.workers = omp_get_num_threads();
        prepare_or_stop();
      }
      while (!stop) {
        const std::vector<OwnedPnpSample>& samples = batch.samples;
        std::vector<HypothesisJob>& jobs = batch.jobs;
        const auto job_count = static_cast<std::int64_t>(jobs.size());
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t job_index = 0; job_index < job_count; ++job_index) {
          try {
            const auto job = static_cast<std::size_t>(job_index);
            RASSERT(job < samples.size() && job < jobs.size(), 0x2e58b1c4f70a9d63ULL, job, samples.size(),
                    jobs.size());
            evaluate(samples[job], &jobs[job]);
          } catch (...) {
            store(std::current_exception());
          }
        }
#pragma omp single
        {
          if (!stored) {
            try {
              commitBatch(batch);
            } catch (...) {
              store(std::current_exception());
            }
          }
          prepare_or_stop();
        }
      }
    }
    if (stored) {
      std::rethrow_exception(stored);
    }
  }

  void runParallel() {
    result.batch_size = kDeterministicBatchSize;
    result.minimum_parallel_remaining_iterations = config.owned_parallel_minimum_remaining_iterations;
    const int thread_count = std::clamp(config.maximum_workers, 1, kMaximumOwnedPnpWorkers);
    std::int32_t prefix_steps = 0;
    while (iteration < iteration_limit && prefix_steps < config.owned_parallel_serial_prefix_iterations) {
      serialStep();
      ++prefix_steps;
    }
    const std::int32_t remaining = std::max(0, iteration_limit - iteration);
    result.parallel_activation_remaining_iterations = remaining;
    if (thread_count < 2 || remaining < config.owned_parallel_minimum_remaining_iterations) {
      result.parallel_execution_used = false;
      while (iteration < iteration_limit) {
        serialStep();
      }
      result.workers = 1;
      return;
    }
    result.parallel_execution_used = true;
    const Clock::time_point started = Clock::now();
    try {
      runParallelRegion(thread_count);
    } catch (...) {
      result.hypothesis_wall_seconds += secondsSince(started);
      throw;
    }
    result.hypothesis_wall_seconds += secondsSince(started);
  }

  // The best consensus set, refined by cv::solvePnP.
  void finish() {
    result.iterations = iteration;
    result.rng_final_state = rng_state;
    if (best_count == 0 || best_rotation_vector.empty() || best_translation_vector.empty()) {
      result.failure_reason = "PNP_FAILED";
      return;
    }
    RASSERT(best_mask.size() == points.size(), 0x5c3f7a2e90d1b648ULL, best_mask.size(), points.size());
    std::vector<cv::Point3d> inlier_points;
    std::vector<cv::Point2d> inlier_rays;
    for (std::size_t index = 0; index < best_mask.size(); ++index) {
      if (best_mask[index] == 0U) {
        continue;
      }
      RASSERT(index < points.size() && index < rays.size() &&
                  index <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
              0xf81d64b3a07c2e95ULL, index, points.size(), rays.size());
      inlier_points.emplace_back(points[index].x, points[index].y, points[index].z);
      inlier_rays.emplace_back(rays[index].x, rays[index].y);
      result.inliers.push_back(static_cast<std::int32_t>(index));
    }
    const auto maximum_good_count = best_count;
    RASSERT(inlier_points.size() == inlier_rays.size() &&
                inlier_points.size() == static_cast<std::size_t>(maximum_good_count),
            0x17b9e5d2c4a03f86ULL, inlier_points.size(), inlier_rays.size(), maximum_good_count);
    result.inlier_count = best_count;

    result.refinement_attempted = true;
    cv::Mat rotation_vector;
    cv::Mat translation_vector;
    bool refined = false;
    try {
      refined = cv::solvePnP(inlier_points, inlier_rays, cv::Mat::eye(3, 3, CV_64F), cv::noArray(), rotation_vector,
                             translation_vector, false, cv::SOLVEPNP_ITERATIVE);
    } catch (const cv::Exception& error) {
      // Five non-coplanar inliers are too few for the DLT start of the iterative solver: keep the
      // hypothesis, as cv::solvePnPRansac does.
      const std::string text = error.what();
      if (inlier_points.size() != 5U || text.find("DLT algorithm needs at least 6 points") == std::string::npos) {
        throw;
      }
      rotation_vector = best_rotation_vector.clone();
      translation_vector = best_translation_vector.clone();
      refined = true;
    }
    if (!refined || rotation_vector.empty() || translation_vector.empty()) {
      result.failure_reason = "PNP_FAILED";
      return;
    }
    result.refinement_applied = true;
    convertPose(rotation_vector, translation_vector, &result);
    if (result.inlier_count < config.min_inliers) {
      result.failure_reason = "INSUFFICIENT_INLIERS";
    }
  }
};

}  // namespace

PnpResult solveOpenCvOwnedPnpRansacNormalized(std::span<const Point3> points_3d,
                                              std::span<const Point2> normalized_rays,
                                              const PnpRansacConfig& config, double focal_length_px,
                                              std::span<const CorrespondenceEvidence> evidence) {
  PnpResult result = freshPnpResult(config.solver);
  result.owned_epnp_opencv_eigen_mtm = config.owned_epnp_use_opencv_symmetric_mtm;
  result.rng_owned = true;
  result.rng_seed = config.seed;
  result.sample_ordered_hash = kSampleHashStart;
  if (points_3d.size() != normalized_rays.size()) {
    result.failure_reason = "MISMATCHED_ARRAY_SIZES";
    return result;
  }
  const std::size_t n = points_3d.size();
  if (n < 4U) {
    result.failure_reason = "NOT_ENOUGH_POINTS";
    return result;
  }
  RASSERT(n <= static_cast<std::size_t>(std::numeric_limits<int>::max()) && config.max_iterations > 0 &&
              config.min_inliers >= 0 && config.maximum_workers >= 1 &&
              config.owned_parallel_serial_prefix_iterations >= 1 &&
              config.owned_parallel_minimum_remaining_iterations >= 1 &&
              config.owned_epnp_source_recheck_inlier_margin >= 0 &&
              (config.solver == PnpSolver::OpenCvOwnedSerial || config.solver == PnpSolver::OpenCvOwnedParallel) &&
              (!config.owned_epnp_use_opencv_symmetric_mtm || config.solver == PnpSolver::OpenCvOwnedParallel) &&
              std::isfinite(config.confidence) && config.confidence > 0.0 && config.confidence < 1.0 &&
              std::isfinite(config.reprojection_error_px) && config.reprojection_error_px > 0.0 &&
              std::isfinite(focal_length_px) && focal_length_px > 0.0,
          0x8e52d1f3a6b07c49ULL, n, pnpMethodName(config.solver), config.max_iterations, config.min_inliers,
          config.maximum_workers, config.owned_parallel_serial_prefix_iterations,
          config.owned_parallel_minimum_remaining_iterations, config.owned_epnp_source_recheck_inlier_margin,
          config.owned_epnp_use_opencv_symmetric_mtm, config.confidence, config.reprojection_error_px,
          focal_length_px);

  std::vector<cv::Point3f> points;
  std::vector<cv::Point2f> rays;
  points.reserve(n);
  rays.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Point3& point = points_3d[i];
    if (!std::isfinite(point[0]) || !std::isfinite(point[1]) || !std::isfinite(point[2])) {
      result.failure_reason = "NON_FINITE_3D_POINT";
      return result;
    }
    const Point2& ray = normalized_rays[i];
    if (!std::isfinite(ray[0]) || !std::isfinite(ray[1])) {
      result.failure_reason = "NON_FINITE_NORMALIZED_RAY";
      return result;
    }
    points.emplace_back(static_cast<float>(point[0]), static_cast<float>(point[1]), static_cast<float>(point[2]));
    rays.emplace_back(static_cast<float>(ray[0]), static_cast<float>(ray[1]));
  }
  const auto threshold = static_cast<float>(config.reprojection_error_px / focal_length_px);
  const auto squared_threshold =
      static_cast<float>(static_cast<double>(threshold) * static_cast<double>(threshold));

  if (!evidence.empty()) {
    RASSERT(evidence.size() == points.size(), 0x4b0e97c2d5a31f68ULL, evidence.size(), points.size());
    if (hasWeightedCorrespondenceEvidence(evidence) || config.min_sample_fiducial_groups != 0U ||
        config.min_inlier_fiducial_groups != 0U) {
      return solveWeightedOwnedPnp(points, rays, config, focal_length_px, evidence);
    }
  }

  if (n <= 5U) {
    // The sample is the whole set: one direct solve, as cv::solvePnPRansac does.
    cv::Mat rotation_vector;
    cv::Mat translation_vector;
    const bool solved = cv::solvePnP(points, rays, cv::Mat::eye(3, 3, CV_64F), cv::noArray(), rotation_vector,
                                     translation_vector, false, n == 4U ? cv::SOLVEPNP_P3P : cv::SOLVEPNP_EPNP);
    if (!solved) {
      result.failure_reason = "PNP_FAILED";
      return result;
    }
    for (std::size_t i = 0; i < n; ++i) {
      result.inliers.push_back(static_cast<std::int32_t>(i));
    }
    result.inlier_count = static_cast<std::int32_t>(n);
    result.iterations = 1;
    result.hypotheses = 1;
    convertPose(rotation_vector, translation_vector, &result);
    if (result.inlier_count < config.min_inliers) {
      result.failure_reason = "INSUFFICIENT_INLIERS";
    }
    return result;
  }

  OwnedRansacRun run(points, rays, config, squared_threshold, result);
  run.rng_state = config.seed != 0U ? config.seed : 0xFFFFFFFFULL;
  run.iteration_limit = std::max(1, config.max_iterations);
  if (config.solver == PnpSolver::OpenCvOwnedParallel) {
    run.runParallel();
  } else {
    run.runSerial();
  }
  result.sample_ordered_hash = run.sample_hash;
  run.finish();
  return result;
}

}  // namespace halvestra::algorithms::sfm::geometry
