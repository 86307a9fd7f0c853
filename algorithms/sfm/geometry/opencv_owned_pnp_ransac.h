#pragma once

// Our deterministic PnP RANSAC in the manner of cv::solvePnPRansac: minimal samples of five
// correspondences solved by our own EPnP, inliers by squared reprojection distance in normalized image
// units, an adaptive iteration limit, and a final cv::solvePnP (ITERATIVE) on the best consensus set.
// Every step that decides the result is ours: the random stream (OpenCV's multiply-with-carry
// generator, kept in the call), the sampler, the solver and the scoring. So a seed gives the same pose,
// consensus set, iteration count, final random state and sample hash on every run, and the parallel
// variant gives them for every thread count: hypotheses are evaluated in speculative batches of 32 on
// worker threads, but samples are drawn and results committed in iteration order on one thread.
//
// With weighted evidence (fiducials) the call goes to the evidence-weighted variant, which samples in
// proportion to weight and ranks hypotheses by the summed weight of their inliers.
//
// Includes OpenCV: for the geometry library's own sources and tests only. Callers use pnp_solver.h.

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/sfm/geometry/pnp_solver.h"
#include "base/core/fnv1a.h"

namespace halvestra::algorithms::sfm::geometry {

inline constexpr int kOpenCvLegacyModelPointCount = 5;  // minimal sample of our EPnP
inline constexpr int kDeterministicBatchSize = 32;      // speculative hypotheses per parallel batch
inline constexpr int kMaximumOwnedPnpWorkers = 32;      // threads of one parallel region at most
inline constexpr std::uint64_t kSampleHashStart = base::kFnv1aBasis;  // start of the sample hash

using OwnedPnpSample = std::array<std::int32_t, kOpenCvLegacyModelPointCount>;

// ---------------------------------------------------------------------------------------------------
// Primitives.

// One step of the random stream (state = low32 * 0xF83F630A + high32) and lower + low32 % (upper - lower).
std::int32_t uniform(std::uint64_t* state, std::int32_t lower, std::int32_t upper);

// Folds the four bytes of the index, least significant first, into the hash (FNV-1a steps).
void mixSampleIndex(std::uint64_t* hash, std::int32_t index);

// Five distinct indices in [0, n), redrawing repeats, in the order they appeared.
OwnedPnpSample drawOwnedPnpSample(std::uint64_t* state, std::int32_t n);

// Solves the sampled correspondences with our EPnP; writes new 3x1 double rotation and translation
// vectors (world to camera). Returns whether it solved (always, unless it raises).
bool solveHypothesisEpnp(const std::vector<cv::Point3f>& all_points, const std::vector<cv::Point2f>& all_rays,
                         const OwnedPnpSample& sample, bool use_symmetric_mtm, cv::Mat* rotation_vector,
                         cv::Mat* translation_vector);

// Inliers (squared float distance <= squared_threshold) through cv::projectPoints; returns the count
// and writes one mask byte per correspondence.
std::int32_t scoreHypothesis(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& rays,
                             const cv::Mat& rotation_vector, const cv::Mat& translation_vector,
                             float squared_threshold, std::vector<std::uint8_t>* mask);

// The same decision with a direct projection (camera depth 0 divides by 1).
std::int32_t scoreHypothesisDirectNormalized(const std::vector<cv::Point3f>& points,
                                             const std::vector<cv::Point2f>& rays, const cv::Mat& rotation_vector,
                                             const cv::Mat& translation_vector, float squared_threshold,
                                             std::vector<std::uint8_t>* mask);

// The iteration bound of cv::solvePnPRansac: only ever shrinks, 0 when every correspondence fits.
std::int32_t updateIterationLimit(double confidence, double outlier_ratio, std::int32_t model_points,
                                  std::int32_t maximum_iterations);

// Writes the result's rotation (world to camera, column-major) and centre -R^T t.
void convertPose(const cv::Mat& rotation_vector, const cv::Mat& translation_vector, PnpResult* result);

// ---------------------------------------------------------------------------------------------------
// The RANSAC. config.solver is OpenCvOwnedSerial or OpenCvOwnedParallel. Failures:
// "MISMATCHED_ARRAY_SIZES", "NOT_ENOUGH_POINTS" (below 4), "NON_FINITE_3D_POINT",
// "NON_FINITE_NORMALIZED_RAY", "PNP_FAILED", "INSUFFICIENT_INLIERS", and those of the weighted variant.
PnpResult solveOpenCvOwnedPnpRansacNormalized(std::span<const Point3> points_3d,
                                              std::span<const Point2> normalized_rays,
                                              const PnpRansacConfig& config, double focal_length_px,
                                              std::span<const CorrespondenceEvidence> evidence);

// The evidence-weighted variant (serial). Failures: "WEIGHTED_PNP_FAILED" (no acceptable hypothesis,
// fewer than five inliers, or fewer than five correspondences), "INSUFFICIENT_WEIGHTED_INLIERS".
PnpResult solveWeightedOwnedPnp(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& rays,
                                const PnpRansacConfig& config, double focal_length_px,
                                std::span<const CorrespondenceEvidence> evidence);

}  // namespace halvestra::algorithms::sfm::geometry
