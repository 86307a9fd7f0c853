#include "project/project_domain/depth_maps_camera.h"

#include <algorithm>
#include <cmath>

namespace halvestra::domain {

bool validDepthMapRasterContract(const DepthMapRasterContract& contract) noexcept {
  const bool virtualPinhole = contract.rasterSampling == "virtual_pinhole";
  const bool frame = contract.projection == "frame" && contract.depthSemantics == "camera_z" &&
                     (virtualPinhole || contract.rasterSampling == "native_camera");
  const bool fisheye = (contract.projection == "equidistant" || contract.projection == "equisolid") &&
                       contract.depthSemantics == "radial_range" && contract.rasterSampling == "native_camera";
  if (!frame && !fisheye) {
    return false;
  }
  const std::array<double, 9> coefficients = {contract.b2, contract.k1, contract.k2, contract.k3, contract.k4,
                                              contract.p1, contract.p2, contract.p3, contract.p4};
  if (!std::all_of(coefficients.begin(), coefficients.end(), [](double c) { return std::isfinite(c); })) {
    return false;
  }
  return !virtualPinhole ||
         std::all_of(coefficients.begin(), coefficients.end(), [](double c) { return c == 0.0; });
}

}  // namespace halvestra::domain
