#include "algorithms/sfm/ba/ba_problem.h"

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {

void InlineParameterIds::assign(const std::vector<ParameterBlockId>& values) {
  RASSERT(values.size() <= kInlineCapacity, 0x01670af81744b748ULL, values.size(), kInlineCapacity);
  for (std::size_t i = 0; i < values.size(); ++i) {
    ids_[i] = values[i];
  }
  size_ = static_cast<std::uint8_t>(values.size());
}

ParameterBlockId InlineParameterIds::operator[](std::size_t index) const {
  RASSERT(index < size_, 0xfaa160ff8c1a6c45ULL, index, static_cast<int>(size_));
  return ids_[index];
}

ManifoldId BaProblem::registerManifold(std::unique_ptr<Manifold> manifold, std::string name) {
  RASSERT(manifold != nullptr, 0x9dcd87c88e860405ULL);
  BaManifold entry;
  entry.id = static_cast<ManifoldId>(manifolds_.size());
  entry.manifold = std::move(manifold);
  entry.name = std::move(name);
  manifolds_.push_back(std::move(entry));
  return manifolds_.back().id;
}

ParameterBlockId BaProblem::addParameterBlock(BaParameterBlockType type, ManifoldId manifold, const double* values,
                                              std::size_t data_size, bool constant, std::string name) {
  const auto gs = static_cast<std::size_t>(baParameterBlockTypeSize(type));
  RASSERT(data_size == gs, 0xda31db2c76886ea3ULL, data_size, gs);
  BaParameterBlock block;
  block.id = static_cast<ParameterBlockId>(param_blocks_.size());
  block.type = type;
  block.manifold = manifold;
  block.constant = constant;
  block.name = std::move(name);
  block.values.assign(values, values + gs);
  param_blocks_.push_back(std::move(block));
  return param_blocks_.back().id;
}

FactorId BaProblem::addFactor(std::unique_ptr<Factor> implementation,
                              const std::vector<ParameterBlockId>& parameter_blocks,
                              std::shared_ptr<const LossFunction> loss, std::string name) {
  RASSERT(implementation != nullptr, 0xffd02990baffdf5bULL);
  BaFactor entry;
  entry.id = static_cast<FactorId>(factors_.size());
  entry.kind = implementation->kind();
  entry.implementation = std::move(implementation);
  entry.parameter_blocks.assign(parameter_blocks);
  entry.name = std::move(name);
  entry.loss = std::move(loss);
  factors_.push_back(std::move(entry));
  return factors_.back().id;
}

FactorId BaProblem::addFactor(std::unique_ptr<Factor> implementation,
                              const std::vector<ParameterBlockId>& parameter_blocks, std::string name) {
  return addFactor(std::move(implementation), parameter_blocks, nullptr, std::move(name));
}

const BaParameterBlock& BaProblem::parameterBlock(ParameterBlockId id) const {
  RASSERT(id < static_cast<ParameterBlockId>(param_blocks_.size()), 0x04144dc1429c810dULL, id, param_blocks_.size());
  return param_blocks_[id];
}

BaParameterBlock& BaProblem::parameterBlock(ParameterBlockId id) {
  RASSERT(id < static_cast<ParameterBlockId>(param_blocks_.size()), 0x611c09d6522482aeULL, id, param_blocks_.size());
  return param_blocks_[id];
}

const BaFactor& BaProblem::factor(FactorId id) const {
  RASSERT(id < static_cast<FactorId>(factors_.size()), 0x00c7e10f5462fb14ULL, id, factors_.size());
  return factors_[id];
}

BaFactor& BaProblem::factor(FactorId id) {
  RASSERT(id < static_cast<FactorId>(factors_.size()), 0x8f27536a49d2605cULL, id, factors_.size());
  return factors_[id];
}

const Manifold& BaProblem::manifold(ManifoldId id) const {
  RASSERT(id < static_cast<ManifoldId>(manifolds_.size()), 0x5d7d4881c640e772ULL, id, manifolds_.size());
  return *manifolds_[id].manifold;
}

void BaProblem::reserve(std::size_t parameter_blocks, std::size_t factors, std::size_t manifolds) {
  param_blocks_.reserve(parameter_blocks);
  factors_.reserve(factors);
  manifolds_.reserve(manifolds);
}

void BaProblem::clear() {
  factors_.clear();
  param_blocks_.clear();
  manifolds_.clear();
}

std::string BaProblem::validate() const {
  std::string text;
  for (const BaFactor& entry : factors_) {
    for (const ParameterBlockId id : entry.parameter_blocks) {
      if (id >= param_blocks_.size()) {
        text += "Factor " + std::to_string(entry.id) + " references invalid param " + std::to_string(id) + "; ";
      }
    }
  }
  for (std::size_t index = 0; index < param_blocks_.size(); ++index) {
    const BaParameterBlock& block = param_blocks_[index];
    const auto expected = static_cast<std::size_t>(baParameterBlockTypeSize(block.type));
    if (block.values.size() != expected) {
      text += "Param " + std::to_string(index) + " type=" + baParameterBlockTypeName(block.type) +
              " has data_size=" + std::to_string(block.values.size()) + " expected=" + std::to_string(expected) + "; ";
    }
  }
  return text;
}

std::string BaProblem::schurCompatibilityIssue() const {
  std::uint64_t count = 0;
  for (const BaFactor& entry : factors_) {
    int points = 0;
    for (const ParameterBlockId id : entry.parameter_blocks) {
      if (id < param_blocks_.size() && param_blocks_[id].type == BaParameterBlockType::PointHomogeneous3D) {
        ++points;
      }
    }
    if (points > 1) {
      ++count;
    }
  }
  if (count == 0) {
    return {};
  }
  return "Schur violation: " + std::to_string(count) + " factor(s) couple two point blocks (not Schur-compatible). ";
}

BaProblemSummary BaProblem::summary() const {
  BaProblemSummary result;
  for (const BaParameterBlock& block : param_blocks_) {
    switch (block.type) {
      case BaParameterBlockType::PoseSE3:
        ++result.pose_blocks;
        break;
      case BaParameterBlockType::PointHomogeneous3D:
        ++result.point_blocks;
        break;
      case BaParameterBlockType::IntrinsicsPinhole:
      case BaParameterBlockType::IntrinsicsMetashapeFrame:
        ++result.intrinsics_blocks;
        break;
    }
    if (block.constant) {
      ++result.constant_blocks;
    }
  }
  for (const BaFactor& entry : factors_) {
    ++result.factors;
    if (isReprojectionKind(entry.kind)) {
      ++result.reprojection_factors;
    } else {
      ++result.prior_factors;
    }
    if (entry.implementation != nullptr) {
      result.residuals += static_cast<std::uint64_t>(entry.implementation->residualCount());
    }
  }
  std::string issues = validate();
  if (!issues.empty()) {
    result.issues.push_back(std::move(issues));
  }
  std::string schur = schurCompatibilityIssue();
  if (!schur.empty()) {
    result.issues.push_back(std::move(schur));
  }
  return result;
}

}  // namespace halvestra::algorithms::sfm::ba
