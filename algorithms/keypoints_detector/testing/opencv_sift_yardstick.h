#pragma once

// OpenCV as a yardstick of the SIFT tests: its detector at a keypoint budget, its descriptors at given
// keypoints, image warps and the ground-truth homographies of its example data. OpenCV's headers stay
// inside the .cpp file.

#include <array>
#include <filesystem>
#include <span>
#include <vector>

#include "algorithms/keypoints_detector/sift_features.h"
#include "base/image/image.h"

namespace halvestra::algorithms::testing {

// A 3 x 3 homography, row-major, mapping (x, y, 1) of one image to the other.
using Homography = std::array<double, 9>;

// OpenCV's SIFT keypoints of a Gray8 image, at most `budget` of them, as SiftKeypoint (scale = size / 2,
// orientation = angle, octave as OpenCV packs it).
std::vector<SiftKeypoint> opencvSiftKeypoints(const base::image::Image& gray8, int budget);

// OpenCV's SIFT descriptors of a Gray8 image at the given keypoints, computed on Gaussian layer
// `layers[i]` (1 to 3) of the keypoint's octave, rearranged into this system's component order and
// RootSIFT-normalised.
std::vector<std::array<float, kSiftDescriptorDimension>> opencvRootSiftDescriptorsAt(
    const base::image::Image& gray8, std::span<const SiftKeypoint> keypoints, std::span<const int> layers);

// The Gray8 image warped by h (source to destination), bilinear, black outside the source.
base::image::Image warpGray(const base::image::Image& gray8, const Homography& h, int width, int height);

// The homography stored in one of OpenCV's example files (e.g. "H1to3p.xml" of the graf pair).
Homography readOpenCvHomography(const std::filesystem::path& path);

}  // namespace halvestra::algorithms::testing
