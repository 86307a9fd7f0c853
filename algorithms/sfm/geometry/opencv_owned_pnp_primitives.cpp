// The building blocks shared by our PnP RANSAC and its evidence-weighted variant: the random stream,
// the sample hash, the minimal solve, the two scorers, the iteration bound and the pose conversion.

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "algorithms/sfm/geometry/opencv_owned_epnp.h"
#include "algorithms/sfm/geometry/opencv_owned_pnp_ransac.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::geometry {
namespace {

// Shared decision of both scorers: a mask byte per correspondence, 1 when the float squared distance
// between ray and projection is at most the threshold (NaN never is).
std::int32_t markInliers(const std::vector<cv::Point2f>& rays, const std::vector<cv::Point2f>& projected,
                         float squared_threshold, std::vector<std::uint8_t>* mask) {
  mask->resize(rays.size());
  std::int32_t count = 0;
  for (std::size_t i = 0; i < rays.size(); ++i) {
    const float dx = rays[i].x - projected[i].x;
    const float dy = rays[i].y - projected[i].y;
    const float squared = dx * dx + dy * dy;
    const bool inlier = squared <= squared_threshold;
    (*mask)[i] = inlier ? 1U : 0U;
    count += inlier ? 1 : 0;
  }
  return count;
}

// A 3-vector of any depth as doubles.
std::array<double, 3> vector3(const cv::Mat& vector) {
  cv::Mat converted;
  vector.convertTo(converted, CV_64F);
  const double* values = converted.ptr<double>();
  return {values[0], values[1], values[2]};
}

}  // namespace

std::int32_t uniform(std::uint64_t* state, std::int32_t lower, std::int32_t upper) {
  RASSERT(state != nullptr, 0xa1c47e93d5b2086fULL);
  RASSERT(lower >= 0 && upper > lower, 0x5e0b8d2f7c96a143ULL, lower, upper);
  const std::uint64_t current = *state;
  const std::uint64_t next = static_cast<std::uint64_t>(static_cast<std::uint32_t>(current)) * 4164903690ULL +
                             (current >> 32U);
  *state = next;
  const auto span = static_cast<std::uint32_t>(upper - lower);
  return lower + static_cast<std::int32_t>(static_cast<std::uint32_t>(next) % span);
}

void mixSampleIndex(std::uint64_t* hash, std::int32_t index) {
  RASSERT(hash != nullptr && index >= 0, 0x2d97f1a0c6e83b54ULL, index);
  base::Fnv1a64 folded(*hash);
  const auto value = static_cast<std::uint32_t>(index);
  for (int shift = 0; shift < 32; shift += 8) {
    folded.addByte(static_cast<std::uint8_t>(value >> shift));
  }
  *hash = folded.value();
}

OwnedPnpSample drawOwnedPnpSample(std::uint64_t* state, std::int32_t n) {
  RASSERT(n >= kOpenCvLegacyModelPointCount, 0x84f2c6d1b09e3a57ULL, n);
  OwnedPnpSample sample{};
  for (std::size_t slot = 0; slot < sample.size(); ++slot) {
    for (;;) {
      const std::int32_t drawn = uniform(state, 0, n);
      if (std::find(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(slot), drawn) ==
          sample.begin() + static_cast<std::ptrdiff_t>(slot)) {
        sample[slot] = drawn;
        break;
      }
    }
  }
  return sample;
}

bool solveHypothesisEpnp(const std::vector<cv::Point3f>& all_points, const std::vector<cv::Point2f>& all_rays,
                         const OwnedPnpSample& sample, bool use_symmetric_mtm, cv::Mat* rotation_vector,
                         cv::Mat* translation_vector) {
  RASSERT(rotation_vector != nullptr && translation_vector != nullptr, 0x3f5a92c7e1d046b8ULL);
  std::array<cv::Point3f, kOpenCvLegacyModelPointCount> points{};
  std::array<cv::Point2f, kOpenCvLegacyModelPointCount> rays{};
  for (std::size_t k = 0; k < sample.size(); ++k) {
    const std::int32_t correspondence = sample[k];
    RASSERT(correspondence >= 0 && static_cast<std::size_t>(correspondence) < all_points.size() &&
                static_cast<std::size_t>(correspondence) < all_rays.size(),
            0xc8e1037b4a96d25fULL, correspondence, all_points.size(), all_rays.size());
    points[k] = all_points[static_cast<std::size_t>(correspondence)];
    rays[k] = all_rays[static_cast<std::size_t>(correspondence)];
  }
  OpenCvOwnedEpnpResult solved;
  if (!solveOpenCvOwnedEpnp(points, rays, &solved, use_symmetric_mtm)) {
    return false;
  }
  *rotation_vector = cv::Mat(3, 1, CV_64F);
  *translation_vector = cv::Mat(3, 1, CV_64F);
  for (int i = 0; i < 3; ++i) {
    rotation_vector->at<double>(i) = solved.rotation_vector[static_cast<std::size_t>(i)];
    translation_vector->at<double>(i) = solved.translation[static_cast<std::size_t>(i)];
  }
  return true;
}

std::int32_t scoreHypothesis(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& rays,
                             const cv::Mat& rotation_vector, const cv::Mat& translation_vector,
                             float squared_threshold, std::vector<std::uint8_t>* mask) {
  RASSERT(points.size() == rays.size() && mask != nullptr && std::isfinite(squared_threshold) &&
              squared_threshold > 0.0F,
          0x7b26d4e0f913ac58ULL, points.size(), rays.size(), squared_threshold);
  std::vector<cv::Point2f> projected;
  if (!points.empty()) {
    cv::projectPoints(points, rotation_vector, translation_vector, cv::Mat::eye(3, 3, CV_64F), cv::noArray(),
                      projected);
  }
  RASSERT(projected.size() == rays.size(), 0x1e94a7c3b5d20f86ULL, projected.size(), rays.size());
  return markInliers(rays, projected, squared_threshold, mask);
}

std::int32_t scoreHypothesisDirectNormalized(const std::vector<cv::Point3f>& points,
                                             const std::vector<cv::Point2f>& rays, const cv::Mat& rotation_vector,
                                             const cv::Mat& translation_vector, float squared_threshold,
                                             std::vector<std::uint8_t>* mask) {
  RASSERT(points.size() == rays.size() && mask != nullptr, 0x64c0e2b9a1f7d385ULL, points.size(), rays.size());
  cv::Mat rotation;
  cv::Rodrigues(rotation_vector, rotation);
  RASSERT(rotation.rows == 3 && rotation.cols == 3 && rotation.type() == CV_64F && translation_vector.total() == 3U,
          0xd05f3b8e27c41a96ULL, rotation.rows, rotation.cols, translation_vector.total());
  const std::array<double, 3> t = vector3(translation_vector);
  const double* r = rotation.ptr<double>();
  std::vector<cv::Point2f> projected(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double x = points[i].x;
    const double y = points[i].y;
    const double z = points[i].z;
    const double xc = r[0] * x + r[1] * y + r[2] * z + t[0];
    const double yc = r[3] * x + r[4] * y + r[5] * z + t[1];
    const double zc = r[6] * x + r[7] * y + r[8] * z + t[2];
    const double depth = zc == 0.0 ? 1.0 : zc;
    projected[i] = cv::Point2f(static_cast<float>(xc / depth), static_cast<float>(yc / depth));
  }
  return markInliers(rays, projected, squared_threshold, mask);
}

std::int32_t updateIterationLimit(double confidence, double outlier_ratio, std::int32_t model_points,
                                  std::int32_t maximum_iterations) {
  RASSERT(model_points > 0 && maximum_iterations > 0, 0x9a3e71c5d08b24f6ULL, model_points, maximum_iterations);
  const double p = std::clamp(confidence, 0.0, 1.0);
  const double ep = std::clamp(outlier_ratio, 0.0, 1.0);
  const double denominator_argument = 1.0 - std::pow(1.0 - ep, model_points);
  if (denominator_argument < DBL_MIN) {
    return 0;
  }
  const double numerator = std::log(std::max(1.0 - p, DBL_MIN));
  const double denominator = std::log(denominator_argument);
  if (denominator >= 0 || -numerator >= maximum_iterations * (-denominator)) {
    return maximum_iterations;
  }
  return static_cast<std::int32_t>(std::lrint(numerator / denominator));
}

void convertPose(const cv::Mat& rotation_vector, const cv::Mat& translation_vector, PnpResult* result) {
  RASSERT(result != nullptr && !rotation_vector.empty() && !translation_vector.empty(), 0x40b7d9e2a6c1f358ULL);
  cv::Mat rotation_world_to_camera;
  cv::Rodrigues(rotation_vector, rotation_world_to_camera);
  RASSERT(rotation_world_to_camera.rows == 3 && rotation_world_to_camera.cols == 3 &&
              rotation_world_to_camera.type() == CV_64F && translation_vector.total() == 3U,
          0xe6a2c08f3d5b9174ULL, rotation_world_to_camera.rows, rotation_world_to_camera.cols,
          translation_vector.total());
  const std::array<double, 3> t = vector3(translation_vector);
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      result->rotation[static_cast<std::size_t>(col * 3 + row)] = rotation_world_to_camera.at<double>(row, col);
    }
  }
  for (int i = 0; i < 3; ++i) {
    result->center[static_cast<std::size_t>(i)] = -(rotation_world_to_camera.at<double>(0, i) * t[0] +
                                                    rotation_world_to_camera.at<double>(1, i) * t[1] +
                                                    rotation_world_to_camera.at<double>(2, i) * t[2]);
  }
}

}  // namespace halvestra::algorithms::sfm::geometry
