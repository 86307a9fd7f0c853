#include "algorithms/keypoints_matching/testing/in_memory_matching_store.h"

#include <stdexcept>
#include <string>

namespace halvestra::algorithms::testing {

InMemoryMatchingStore::InMemoryMatchingStore(std::vector<MatchingSourceImage> raw,
                                             std::vector<std::pair<std::int32_t, std::int32_t>> sizes)
    : raw_(std::move(raw)), sizes_(std::move(sizes)) {
  if (raw_.size() != sizes_.size()) {
    throw std::invalid_argument("one size per raw image");
  }
  for (const MatchingSourceImage& image : raw_) {
    counts_.push_back(image.keypoints.size());
  }
}

MatchingSources InMemoryMatchingStore::sources(bool with_training_rows) {
  MatchingSources sources;
  sources.source_read_bytes = [this] { return read_bytes_.load(); };
  sources.raw_image = [this](std::size_t image) {
    raw_reads_.fetch_add(1);
    const MatchingSourceImage& stored = raw_.at(image);
    read_bytes_.fetch_add(292U * stored.keypoints.size());
    return stored;
  };
  if (with_training_rows) {
    sources.training_rows = [this](std::size_t image, std::span<const std::uint64_t> rows) {
      training_reads_.fetch_add(1);
      std::vector<StoredDescriptorTrainingRow> out;
      for (const std::uint64_t row : rows) {
        out.push_back({row, raw_.at(image).descriptors.at(row)});
      }
      read_bytes_.fetch_add(256U * rows.size());
      return out;
    };
  }
  sources.stage_image_sink = [this](std::size_t image, std::array<MatchingStageImage, 3>&& stages) {
    const std::lock_guard lock(mutex_);
    stages_[image] = std::move(stages);
  };
  sources.stage_image = [this](MatchingDataStage stage, std::size_t image) { return stageImage(stage, image); };
  sources.pair_sink = [this](MatchingDataStage stage, PairwiseMatches&& pair) {
    const std::lock_guard lock(mutex_);
    if (stage == MatchingDataStage::Coarse) {
      coarse_[{pair.image_index_a, pair.image_index_b}] = pair;
    }
    sunk_.push_back({stage, std::move(pair)});
  };
  sources.coarse_pair = [this](std::size_t a, std::size_t b) {
    const std::lock_guard lock(mutex_);
    const auto found = coarse_.find({a, b});
    if (found == coarse_.end()) {
      throw std::out_of_range("no stored coarse pair " + std::to_string(a) + "-" + std::to_string(b));
    }
    return found->second;
  };
  sources.stage_done = [this](MatchingDataStage stage) {
    const std::lock_guard lock(mutex_);
    done_.push_back(stage);
  };
  return sources;
}

std::vector<SunkPair> InMemoryMatchingStore::sunk() const {
  const std::lock_guard lock(mutex_);
  return sunk_;
}

std::vector<MatchingDataStage> InMemoryMatchingStore::doneStages() const {
  const std::lock_guard lock(mutex_);
  return done_;
}

MatchingStageImage InMemoryMatchingStore::stageImage(MatchingDataStage stage, std::size_t image) const {
  const std::lock_guard lock(mutex_);
  return stages_.at(image).at(static_cast<std::size_t>(stage));
}

std::size_t InMemoryMatchingStore::storedImages() const {
  const std::lock_guard lock(mutex_);
  return stages_.size();
}

void InMemoryMatchingStore::clearRecords() {
  const std::lock_guard lock(mutex_);
  sunk_.clear();
  done_.clear();
}

}  // namespace halvestra::algorithms::testing
