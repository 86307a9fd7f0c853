#include "algorithms/sfm/ba/factor.h"

namespace halvestra::algorithms::sfm::ba {

const char* baParameterBlockTypeName(BaParameterBlockType type) {
  switch (type) {
    case BaParameterBlockType::PoseSE3:
      return "PoseSE3";
    case BaParameterBlockType::PointHomogeneous3D:
      return "PointHomogeneous3D";
    case BaParameterBlockType::IntrinsicsPinhole:
      return "IntrinsicsPinhole";
    case BaParameterBlockType::IntrinsicsMetashapeFrame:
      return "IntrinsicsMetashapeFrame";
  }
  return "Unknown";
}

int baParameterBlockTypeSize(BaParameterBlockType type) {
  switch (type) {
    case BaParameterBlockType::PoseSE3:
      return 7;
    case BaParameterBlockType::PointHomogeneous3D:
      return 4;
    case BaParameterBlockType::IntrinsicsPinhole:
      return 5;
    case BaParameterBlockType::IntrinsicsMetashapeFrame:
      return 13;
  }
  return 0;
}

bool isReprojectionKind(FactorKind kind) {
  return kind == FactorKind::PinholeReprojection || kind == FactorKind::MetashapeReprojection ||
         kind == FactorKind::RigReprojection;
}

std::vector<int> Factor::parameterSlots() const {
  const std::size_t count = parameterTypes().size();
  std::vector<int> slots(count);
  for (std::size_t i = 0; i < count; ++i) {
    slots[i] = static_cast<int>(i);
  }
  return slots;
}

bool Factor::observation(int /*dimension*/, double* /*out*/) const { return false; }

bool Factor::invalidProjectionResiduals(int /*count*/, double* /*residuals*/) const { return false; }

}  // namespace halvestra::algorithms::sfm::ba
