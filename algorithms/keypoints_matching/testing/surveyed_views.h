#pragma once

// Real photos with surveyed cameras (the multiview folder of the shared test data) for matcher tests
// and benchmarks: the camera files, the photos (optionally downscaled, with the camera scaled to
// match), the true epipolar geometry of two views and the distance of a match from it, and OpenCV's
// SIFT as a yardstick (its keypoints and descriptors, and L2 matching with a ratio test and a mutual
// check). Header-only; the user links OpenCV (core, imgproc, features2d, imgcodecs) and Eigen.
//
// Camera files: K (3 lines), radial distortion (1 line, zero), R camera-to-world (3 lines, its columns
// are the camera axes in the world), C the camera centre (1 line); a world point X projects to
// x ~ K R^T (X - C), pixel (0, 0) being the centre of the top-left pixel.

#include <Eigen/Core>
#include <Eigen/LU>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvestra::algorithms::testing {

struct SurveyedCamera {
  std::array<double, 9> k{};                // intrinsic matrix, row-major
  std::array<double, 9> camera_to_world{};  // row-major
  std::array<double, 3> centre{};           // camera centre, world coordinates
};

inline SurveyedCamera readSurveyedCamera(const std::filesystem::path& path) {
  std::ifstream in(path);
  SurveyedCamera camera;
  double distortion[3] = {};
  for (double& value : camera.k) in >> value;
  for (double& value : distortion) in >> value;
  for (double& value : camera.camera_to_world) in >> value;
  for (double& value : camera.centre) in >> value;
  if (!in) {
    throw std::runtime_error("cannot read the camera file " + path.string());
  }
  return camera;
}

// The camera of a photo resized by `scale` (pixel centres map as x' = (x + 0.5) scale - 0.5).
inline SurveyedCamera scaledCamera(SurveyedCamera camera, double scale) {
  for (int column = 0; column < 3; ++column) {
    camera.k[column] *= scale;
    camera.k[3 + column] *= scale;
  }
  camera.k[2] += 0.5 * scale - 0.5;
  camera.k[5] += 0.5 * scale - 0.5;
  return camera;
}

// One photo of a set and its camera, downscaled by an integer factor (1: as stored).
struct SurveyedView {
  cv::Mat gray;           // 8-bit grey photo
  SurveyedCamera camera;  // its camera, at the photo's size
};

inline SurveyedView readSurveyedView(const std::filesystem::path& data_dir, const std::string& set,
                                     const std::string& name, int downscale = 1) {
  const std::filesystem::path root = data_dir / "multiview" / set;
  SurveyedView view;
  view.camera = readSurveyedCamera(root / "cameras" / (name + ".jpg.camera"));
  const cv::Mat full = cv::imread((root / "images" / (name + ".jpg")).string(), cv::IMREAD_GRAYSCALE);
  if (full.empty()) {
    throw std::runtime_error("cannot read the photo " + set + "/" + name);
  }
  if (downscale <= 1) {
    view.gray = full;
    return view;
  }
  cv::resize(full, view.gray, cv::Size(full.cols / downscale, full.rows / downscale), 0.0, 0.0, cv::INTER_AREA);
  view.camera = scaledCamera(view.camera, 1.0 / downscale);
  return view;
}

// F with x_b^T F x_a = 0 for pixels x_a of a and x_b of b (homogeneous).
inline Eigen::Matrix3d fundamentalMatrix(const SurveyedCamera& a, const SurveyedCamera& b) {
  using Matrix = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;
  const Matrix ka = Eigen::Map<const Matrix>(a.k.data());
  const Matrix kb = Eigen::Map<const Matrix>(b.k.data());
  const Matrix ra = Eigen::Map<const Matrix>(a.camera_to_world.data());
  const Matrix rb = Eigen::Map<const Matrix>(b.camera_to_world.data());
  const Eigen::Vector3d ca(a.centre[0], a.centre[1], a.centre[2]);
  const Eigen::Vector3d cb(b.centre[0], b.centre[1], b.centre[2]);
  // X_b = R_b^T R_a X_a + R_b^T (C_a - C_b).
  const Eigen::Matrix3d rotation = rb.transpose() * ra;
  const Eigen::Vector3d t = rb.transpose() * (ca - cb);
  Eigen::Matrix3d skew;
  skew << 0.0, -t.z(), t.y(), t.z(), 0.0, -t.x(), -t.y(), t.x(), 0.0;
  return kb.inverse().transpose() * skew * rotation * ka.inverse();
}

// The larger of the distances of x_b from the epipolar line of x_a and of x_a from that of x_b, pixels.
inline double epipolarDistance(const Eigen::Matrix3d& f, double xa, double ya, double xb, double yb) {
  const Eigen::Vector3d pa(xa, ya, 1.0);
  const Eigen::Vector3d pb(xb, yb, 1.0);
  const Eigen::Vector3d line_b = f * pa;
  const Eigen::Vector3d line_a = f.transpose() * pb;
  const double residual = std::abs(pb.dot(line_b));
  return std::max(residual / std::hypot(line_b.x(), line_b.y()), residual / std::hypot(line_a.x(), line_a.y()));
}

// OpenCV's SIFT keypoints and float descriptors of a photo (at most feature_count, strongest first).
struct OpenCvSiftFeatures {
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;  // one CV_32F row of 128 values per keypoint
};

inline OpenCvSiftFeatures detectOpenCvSift(const cv::Mat& gray, int feature_count) {
  OpenCvSiftFeatures features;
  cv::SIFT::create(feature_count)->detectAndCompute(gray, cv::noArray(), features.keypoints, features.descriptors);
  return features;
}

// L2 matching of a against b: the nearest row of b passing the ratio test, kept only when that row's
// nearest row in a is the query (mutual check). queryIdx rows of a, trainIdx rows of b.
inline std::vector<cv::DMatch> matchOpenCvL2RatioMutual(const cv::Mat& a, const cv::Mat& b, float ratio) {
  std::vector<std::vector<cv::DMatch>> forward;
  std::vector<std::vector<cv::DMatch>> reverse;
  const cv::BFMatcher matcher(cv::NORM_L2);
  matcher.knnMatch(a, b, forward, 2);
  matcher.knnMatch(b, a, reverse, 1);
  std::vector<cv::DMatch> kept;
  for (const std::vector<cv::DMatch>& candidates : forward) {
    if (candidates.size() < 2 || !(candidates[0].distance < ratio * candidates[1].distance)) {
      continue;
    }
    const cv::DMatch& best = candidates[0];
    const std::vector<cv::DMatch>& back = reverse[static_cast<std::size_t>(best.trainIdx)];
    if (!back.empty() && back[0].trainIdx == best.queryIdx) {
      kept.push_back(best);
    }
  }
  return kept;
}

}  // namespace halvestra::algorithms::testing
