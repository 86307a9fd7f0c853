#pragma once

// Images for the SIFT tests: synthetic blobs and edges, and the real photos of the shared test data.

#include <filesystem>
#include <string>

#include "base/image/image.h"

namespace halvestra::algorithms::testing {

// A Gray32f image of the given value with a Gaussian blob of the given sigma and amplitude added at
// (centre_x, centre_y).
base::image::Image gaussianBlobImage(int width, int height, double centre_x, double centre_y, double sigma,
                                     float background, float amplitude);

// A Gray32f image holding `left` where x < edge_x + slope * y and `right` elsewhere.
base::image::Image stepEdgeImage(int width, int height, double edge_x, double slope, float left, float right);

// A Gray32f image of `background` with a bright Gaussian ridge of the given sigma along the line
// x = line_x + slope * y.
base::image::Image ridgeImage(int width, int height, double line_x, double slope, double sigma, float background,
                              float amplitude);

// A Gray8 image of one value.
base::image::Image constantImage(int width, int height, std::uint8_t value);

// The Gray32f copy of a Gray8 image.
base::image::Image toGray32f(const base::image::Image& gray8);

// A photo of the shared multi-view data (1536 x 1024), e.g. multiviewPhoto("fountain-p11", 5).
std::filesystem::path multiviewPhotoPath(const std::string& set, int index);
base::image::Image multiviewPhotoGray(const std::string& set, int index);
base::image::Image multiviewPhotoRgb(const std::string& set, int index);

// The Gray8 rectangle of a multiview photo with its top-left corner at (x, y).
base::image::Image photoCrop(const std::string& set, int index, int x, int y, int width, int height);

// A file of OpenCV's example data (opencv-doc), e.g. "graf1.png".
std::filesystem::path opencvSamplePath(const std::string& name);

}  // namespace halvestra::algorithms::testing
