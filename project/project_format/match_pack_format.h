#pragma once

// The match pack ("QVMATPK"): the keypoint matches of image pairs.
//
//   header (128)  version 1, packValue 0
//   index         at 128, one MatchPairIndexEntry per pair in the order the pairs were added
//   payload       one block per pair: imageOrdinalA, imageOrdinalB, matchCount, pairTag (u32 each), then
//                 indicesA and indicesB (matchCount u32 each)
//
// A pair is stored once, normalised so that imageOrdinalA < imageOrdinalB.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "project/project_domain/match_pair.h"

namespace halvestra::format {

inline constexpr std::size_t kMatchBlockHeaderSize = 16;

struct MatchPairIndexEntry {
  std::uint32_t imageOrdinalA = 0;  // the smaller image ordinal
  std::uint32_t imageOrdinalB = 0;  // the larger image ordinal
  std::uint32_t matchCount = 0;     // matches n
  std::uint32_t pairTag = 0;        // caller-supplied word stored with the pair
  std::uint64_t dataOffset = 0;     // absolute offset of the block
  std::uint64_t dataSize = 0;       // 16 + 8 n
};
static_assert(sizeof(MatchPairIndexEntry) == 32);

// The key of a normalised pair: (imageOrdinalA << 32) | imageOrdinalB.
constexpr std::uint64_t matchPairKey(std::uint32_t imageOrdinalA, std::uint32_t imageOrdinalB) noexcept {
  return (static_cast<std::uint64_t>(imageOrdinalA) << 32U) | imageOrdinalB;
}

// Builds a whole match pack in memory.
class MatchPackWriter {
 public:
  // Adds one pair; given with imageOrdinalB < imageOrdinalA it is stored swapped with its lists.
  void addPair(std::uint32_t imageOrdinalA, std::uint32_t imageOrdinalB, std::span<const std::uint32_t> indicesA,
               std::span<const std::uint32_t> indicesB, std::uint32_t pairTag);
  std::vector<std::uint8_t> finish() const;

 private:
  struct Pair {
    std::uint32_t ordinalA = 0;
    std::uint32_t ordinalB = 0;
    std::uint32_t matchCount = 0;
    std::uint32_t pairTag = 0;
    std::vector<std::uint32_t> indicesA;
    std::vector<std::uint32_t> indicesB;
  };

  std::vector<Pair> m_pairs;
  std::unordered_set<std::uint64_t> m_pairKeys;
  std::uint64_t m_totalMatches = 0;
};

// Validates a match pack at construction; reads pairs afresh from the file on every call, so one
// reader may serve several threads. Bad contents never throw.
class MatchPackReader {
 public:
  using PairVisitor = std::function<bool(domain::MatchPair&&)>;  // false stops the visit
  using PairConsumer = std::function<void(domain::MatchPair&&)>;

  MatchPackReader(std::filesystem::path path, std::uint64_t maxFileLength);

  bool valid() const noexcept { return valid_; }
  std::span<const MatchPairIndexEntry> entries() const noexcept { return entries_; }
  std::uint64_t totalMatches() const noexcept { return totalMatches_; }

  // The pair's matches oriented as asked: the result's first ordinal is `a` and its first list holds
  // a's keypoint indices.
  std::optional<domain::MatchPair> readPair(std::uint32_t a, std::uint32_t b) const;

  // Hands every pair, smaller ordinal first, to the visitor in index order; false when the reader is not
  // valid, a block fails, or the visitor answers false.
  bool visitPairs(const PairVisitor& visitor) const;
  bool visitPairs(const PairConsumer& consumer) const;

  // Lambdas go to the overload their result selects.
  template <class Callback>
  requires(!std::same_as<std::decay_t<Callback>, PairVisitor> && !std::same_as<std::decay_t<Callback>, PairConsumer> &&
           std::invocable<Callback&, domain::MatchPair&&>) bool visitPairs(Callback&& callback) const {
    if constexpr (std::is_void_v<std::invoke_result_t<Callback&, domain::MatchPair&&>>) {
      return visitPairs(PairConsumer(std::forward<Callback>(callback)));
    } else {
      return visitPairs(PairVisitor(std::forward<Callback>(callback)));
    }
  }

 private:
  std::filesystem::path path_;
  bool valid_ = false;
  std::vector<MatchPairIndexEntry> entries_;
  std::uint64_t totalMatches_ = 0;
  std::uint64_t fileSize_ = 0;
  std::uint64_t payloadOffset_ = 0;
  std::uint64_t payloadSize_ = 0;
};

}  // namespace halvestra::format
