#include "project/project_domain/depth_maps_camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace halvestra::domain {
namespace {

DepthMapRasterContract contract(std::string projection, std::string sampling, std::string semantics) {
  DepthMapRasterContract result;
  result.projection = std::move(projection);
  result.rasterSampling = std::move(sampling);
  result.depthSemantics = std::move(semantics);
  return result;
}

TEST(DepthMapsCameraTest, RasterContractCombinations) {
  const struct {
    DepthMapRasterContract contract;
    bool valid;
  } cases[] = {
      {DepthMapRasterContract{}, true},
      {contract("frame", "virtual_pinhole", "camera_z"), true},
      {contract("frame", "native_camera", "camera_z"), true},
      {contract("frame", "native_camera", "radial_range"), false},
      {contract("equidistant", "native_camera", "radial_range"), true},
      {contract("equisolid", "native_camera", "radial_range"), true},
      {contract("equidistant", "virtual_pinhole", "radial_range"), false},
      {contract("equisolid", "virtual_pinhole", "radial_range"), false},
      {contract("equisolid", "native_camera", "camera_z"), false},
      {contract("Frame", "virtual_pinhole", "camera_z"), false},
      {contract("frame", "virtual_pinhole ", "camera_z"), false},
      {contract("", "", ""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validDepthMapRasterContract(c.contract), c.valid)
        << c.contract.projection << " " << c.contract.rasterSampling << " " << c.contract.depthSemantics;
  }
}

TEST(DepthMapsCameraTest, RasterContractCoefficients) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    DepthMapRasterContract contract;
    std::function<void(DepthMapRasterContract&)> change;
    bool valid;
    const char* why;
  } cases[] = {
      {contract("frame", "native_camera", "camera_z"), [](auto& c) { c.k1 = 0.1; }, true, "native frame with k1"},
      {contract("frame", "virtual_pinhole", "camera_z"), [](auto& c) { c.k1 = 0.1; }, false, "pinhole with k1"},
      {contract("frame", "virtual_pinhole", "camera_z"), [](auto& c) { c.p4 = 1e-300; }, false, "pinhole with tiny p4"},
      {contract("frame", "virtual_pinhole", "camera_z"), [](auto& c) { c.b2 = -0.0; }, true, "pinhole with -0"},
      {contract("equisolid", "native_camera", "radial_range"), [nan](auto& c) { c.k4 = nan; }, false, "a NaN k4"},
      {contract("frame", "native_camera", "camera_z"), [inf](auto& c) { c.b2 = inf; }, false, "an infinite b2"},
      {contract("frame", "virtual_pinhole", "camera_z"), [nan](auto& c) { c.p1 = nan; }, false, "pinhole with NaN"},
  };
  for (const auto& c : cases) {
    DepthMapRasterContract changed = c.contract;
    c.change(changed);
    EXPECT_EQ(validDepthMapRasterContract(changed), c.valid) << c.why;
  }
}

}  // namespace
}  // namespace halvestra::domain
