#include "algorithms/keypoints_detector/testing/opencv_sift_yardstick.h"

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "base/core/rassert.h"

namespace halvestra::algorithms::testing {

namespace {

cv::Mat asMat(const base::image::Image& gray8) {
  RASSERT(gray8.format() == base::image::PixelFormat::Gray8, 0x4a0d3e91c5b7f268ULL);
  return cv::Mat(static_cast<int>(gray8.height()), static_cast<int>(gray8.width()), CV_8UC1,
                 const_cast<std::uint8_t*>(gray8.data()), gray8.strideBytes());
}

}  // namespace

std::vector<SiftKeypoint> opencvSiftKeypoints(const base::image::Image& gray8, int budget) {
  cv::Ptr<cv::SIFT> sift = cv::SIFT::create(budget);
  std::vector<cv::KeyPoint> found;
  sift->detect(asMat(gray8), found);
  std::vector<SiftKeypoint> keypoints;
  for (const cv::KeyPoint& point : found) {
    SiftKeypoint keypoint;
    keypoint.x = point.pt.x;
    keypoint.y = point.pt.y;
    keypoint.scale = point.size * 0.5F;
    keypoint.orientation = point.angle;
    keypoint.response = point.response;
    keypoint.octave = point.octave;
    keypoints.push_back(keypoint);
  }
  return keypoints;
}

std::vector<std::array<float, kSiftDescriptorDimension>> opencvRootSiftDescriptorsAt(
    const base::image::Image& gray8, std::span<const SiftKeypoint> keypoints, std::span<const int> layers) {
  RASSERT(layers.size() == keypoints.size(), 0x27b5e0c8d13f9a46ULL);
  std::vector<cv::KeyPoint> points;
  for (std::size_t i = 0; i < keypoints.size(); ++i) {
    cv::KeyPoint point;
    point.pt = cv::Point2f(keypoints[i].x, keypoints[i].y);
    point.size = 2.0F * keypoints[i].scale;
    point.angle = keypoints[i].orientation;
    point.octave = (keypoints[i].octave & 255) | (layers[i] << 8);
    points.push_back(point);
  }
  cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
  cv::Mat descriptors;
  const std::size_t requested = points.size();
  sift->compute(asMat(gray8), points, descriptors);
  RASSERT(points.size() == requested && descriptors.rows == static_cast<int>(requested) && descriptors.type() == CV_32F,
          0x6c91f4a2e0d5b837ULL, points.size(), descriptors.rows);
  std::vector<std::array<float, kSiftDescriptorDimension>> result(requested);
  for (std::size_t i = 0; i < requested; ++i) {
    const float* row = descriptors.ptr<float>(static_cast<int>(i));
    double l1 = 0.0;
    for (std::size_t k = 0; k < kSiftDescriptorDimension; ++k) {
      l1 += row[k];
    }
    // OpenCV measures gradient angles with y pointing up, so its orientation bins run the other way
    // round: its bin (8 - o) mod 8 is this system's bin o. Spatial cells share the layout.
    for (std::size_t cell = 0; cell < 16; ++cell) {
      for (std::size_t o = 0; o < 8; ++o) {
        const float value = row[cell * 8 + (8 - o) % 8];
        result[i][cell * 8 + o] = l1 > 0.0 ? static_cast<float>(std::sqrt(value / l1)) : 0.0F;
      }
    }
  }
  return result;
}

base::image::Image warpGray(const base::image::Image& gray8, const Homography& h, int width, int height) {
  base::image::Image warped(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                            base::image::PixelFormat::Gray8);
  cv::Mat out(height, width, CV_8UC1, warped.data(), warped.strideBytes());
  const cv::Mat matrix(3, 3, CV_64F, const_cast<double*>(h.data()));
  cv::warpPerspective(asMat(gray8), out, matrix, out.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
  return warped;
}

Homography readOpenCvHomography(const std::filesystem::path& path) {
  cv::FileStorage storage(path.string(), cv::FileStorage::READ);
  RASSERT(storage.isOpened(), 0x91e3c0b6a4d27f58ULL, path.string());
  cv::Mat matrix;
  storage.getFirstTopLevelNode() >> matrix;
  RASSERT(matrix.rows == 3 && matrix.cols == 3, 0x0f5b8d27c3e19a64ULL, matrix.rows, matrix.cols);
  matrix.convertTo(matrix, CV_64F);
  Homography h{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      h[static_cast<std::size_t>(r * 3 + c)] = matrix.at<double>(r, c);
    }
  }
  return h;
}

}  // namespace halvestra::algorithms::testing
