#include "project/project_format/match_pack_format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "base/core/rassert.h"
#include "project/project_format/pack_bytes.h"
#include "project/project_format/pack_input_file.h"
#include "project/project_format/pack_output.h"
#include "project/project_format/quorvine_binary_header.h"

namespace halvestra::format {

namespace {

using domain::MatchPair;

constexpr std::uint64_t kHeaderSize = sizeof(QuorvineBinaryHeader);
constexpr std::uint64_t kEntrySize = sizeof(MatchPairIndexEntry);
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t blockSize(std::uint64_t matchCount) { return kMatchBlockHeaderSize + 8 * matchCount; }

// Reads the block of `entry`; swapped delivers (B, A) with the lists exchanged.
std::optional<MatchPair> readBlock(PackInputFile& file, const MatchPairIndexEntry& entry, bool swapped) {
  std::array<std::uint8_t, kMatchBlockHeaderSize> head{};
  if (!file.readAt(entry.dataOffset, head.data(), head.size()) ||
      loadLe<std::uint32_t>(head.data()) != entry.imageOrdinalA ||
      loadLe<std::uint32_t>(head.data() + 4) != entry.imageOrdinalB ||
      loadLe<std::uint32_t>(head.data() + 8) != entry.matchCount ||
      loadLe<std::uint32_t>(head.data() + 12) != entry.pairTag || entry.dataSize != blockSize(entry.matchCount)) {
    return std::nullopt;
  }
  const std::size_t count = entry.matchCount;
  std::vector<std::uint32_t> first(count);
  std::vector<std::uint32_t> second(count);
  const std::uint64_t listOffset = entry.dataOffset + kMatchBlockHeaderSize;
  if (!file.readAt(listOffset, first.data(), 4 * count) ||
      !file.readAt(listOffset + 4ULL * count, second.data(), 4 * count)) {
    return std::nullopt;
  }
  MatchPair pair;
  pair.matchCount = entry.matchCount;
  pair.imageOrdinalA = swapped ? entry.imageOrdinalB : entry.imageOrdinalA;
  pair.imageOrdinalB = swapped ? entry.imageOrdinalA : entry.imageOrdinalB;
  pair.indicesA = swapped ? std::move(second) : std::move(first);
  pair.indicesB = swapped ? std::move(first) : std::move(second);
  return pair;
}

}  // namespace

void MatchPackWriter::addPair(std::uint32_t imageOrdinalA, std::uint32_t imageOrdinalB,
                              std::span<const std::uint32_t> indicesA, std::span<const std::uint32_t> indicesB,
                              std::uint32_t pairTag) {
  RASSERT(imageOrdinalA != imageOrdinalB, 0xcc60ab0d4bd83fa3ULL, "match pack pair needs two different images",
          imageOrdinalA);
  RASSERT((indicesA.size() == indicesB.size() && indicesA.size() <= std::numeric_limits<std::uint32_t>::max()),
          0x6ccfffaa21045b22ULL, "match pack pair lists differ in length or are too long", indicesA.size(),
          indicesB.size());
  if (imageOrdinalB < imageOrdinalA) {
    std::swap(imageOrdinalA, imageOrdinalB);
    std::swap(indicesA, indicesB);
  }
  RASSERT(m_pairKeys.insert(matchPairKey(imageOrdinalA, imageOrdinalB)).second, 0x37f44b9deb26551cULL,
          "match pack pair repeats", imageOrdinalA, imageOrdinalB);
  const std::uint64_t count = indicesA.size();
  RASSERT(count <= kU64Max - m_totalMatches, 0x2fa927b4e85ac59aULL, "match pack match total overflows");
  m_pairs.push_back(Pair{imageOrdinalA, imageOrdinalB, static_cast<std::uint32_t>(count), pairTag,
                         std::vector<std::uint32_t>(indicesA.begin(), indicesA.end()),
                         std::vector<std::uint32_t>(indicesB.begin(), indicesB.end())});
  m_totalMatches += count;
}

std::vector<std::uint8_t> MatchPackWriter::finish() const {
  const std::uint64_t pairs = m_pairs.size();
  RASSERT(pairs <= (kU64Max - kHeaderSize) / kEntrySize, 0xcedbcb8090c7023eULL, "match pack index size overflows",
          pairs);
  const std::uint64_t indexSize = kEntrySize * pairs;
  const std::uint64_t payloadOffset = kHeaderSize + indexSize;
  std::vector<MatchPairIndexEntry> index;
  index.reserve(m_pairs.size());
  std::uint64_t offset = payloadOffset;
  for (const Pair& pair : m_pairs) {
    const std::uint64_t size = blockSize(pair.matchCount);
    RASSERT(size <= kU64Max - offset, 0x7621dedb38764343ULL, "match pack size overflows", pair.ordinalA, pair.ordinalB);
    index.push_back({pair.ordinalA, pair.ordinalB, pair.matchCount, pair.pairTag, offset, size});
    offset += size;
  }

  const QuorvineHeaderBytes header = encodeQuorvineBinaryHeader(makeQuorvineBinaryHeader(
      kMatchPackMagic, 1, 0, offset, {kHeaderSize, indexSize}, {payloadOffset, offset - payloadOffset}));
  std::vector<std::uint8_t> file = startPackBytes(header, indexBytes(index), offset);
  for (std::size_t i = 0; i < m_pairs.size(); ++i) {
    const Pair& pair = m_pairs[i];
    std::uint8_t* block = file.data() + index[i].dataOffset;
    storeLe(block, pair.ordinalA);
    storeLe(block + 4, pair.ordinalB);
    storeLe(block + 8, pair.matchCount);
    storeLe(block + 12, pair.pairTag);
    const std::size_t listBytes = 4 * pair.indicesA.size();
    if (listBytes != 0) {
      std::memcpy(block + kMatchBlockHeaderSize, pair.indicesA.data(), listBytes);
      std::memcpy(block + kMatchBlockHeaderSize + listBytes, pair.indicesB.data(), listBytes);
    }
  }
  return file;
}

MatchPackReader::MatchPackReader(std::filesystem::path path, std::uint64_t maxFileLength) : path_(std::move(path)) {
  auto file = PackInputFile::open(path_);
  if (!file || file->length() > maxFileLength) {
    return;
  }
  const auto header = file->readHeader({kMatchPackMagic, 1, 1, false});
  if (!header || header->headerSize > file->length() || header->indexOffset < header->headerSize ||
      !regionInsideFile(header->indexOffset, header->indexSize, header->fileSize) ||
      header->indexSize % kEntrySize != 0 || header->payloadOffset < header->indexOffset + header->indexSize ||
      !regionInsideFile(header->payloadOffset, header->payloadSize, header->fileSize)) {
    return;
  }
  const std::uint64_t payloadEnd = header->payloadOffset + header->payloadSize;
  std::vector<MatchPairIndexEntry> entries(header->indexSize / kEntrySize);
  if (!entries.empty() && !file->readAt(header->indexOffset, entries.data(), header->indexSize)) {
    return;
  }
  std::unordered_set<std::uint64_t> keys;
  keys.reserve(entries.size());
  std::uint64_t total = 0;
  for (const MatchPairIndexEntry& entry : entries) {
    if (entry.imageOrdinalA >= entry.imageOrdinalB ||
        !keys.insert(matchPairKey(entry.imageOrdinalA, entry.imageOrdinalB)).second ||
        entry.dataOffset < header->payloadOffset || entry.dataOffset > payloadEnd ||
        entry.dataSize > payloadEnd - entry.dataOffset || entry.dataSize < kMatchBlockHeaderSize ||
        entry.dataSize != blockSize(entry.matchCount) || entry.matchCount > kU64Max - total) {
      return;
    }
    total += entry.matchCount;
  }
  entries_ = std::move(entries);
  totalMatches_ = total;
  fileSize_ = header->fileSize;
  payloadOffset_ = header->payloadOffset;
  payloadSize_ = header->payloadSize;
  valid_ = true;
}

std::optional<MatchPair> MatchPackReader::readPair(std::uint32_t a, std::uint32_t b) const {
  if (!valid_) {
    return std::nullopt;
  }
  const std::uint32_t low = std::min(a, b);
  const std::uint32_t high = std::max(a, b);
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const MatchPairIndexEntry& entry) {
    return entry.imageOrdinalA == low && entry.imageOrdinalB == high;
  });
  if (found == entries_.end()) {
    return std::nullopt;
  }
  auto file = PackInputFile::open(path_);
  if (!file) {
    return std::nullopt;
  }
  return readBlock(*file, *found, b < a);
}

bool MatchPackReader::visitPairs(const PairVisitor& visitor) const {
  if (!valid_ || !visitor) {
    return false;
  }
  auto file = PackInputFile::open(path_);
  if (!file) {
    return false;
  }
  for (const MatchPairIndexEntry& entry : entries_) {
    auto pair = readBlock(*file, entry, false);
    if (!pair || !visitor(std::move(*pair))) {
      return false;
    }
  }
  return true;
}

bool MatchPackReader::visitPairs(const PairConsumer& consumer) const {
  if (!consumer) {
    return false;
  }
  return visitPairs(PairVisitor([&consumer](MatchPair&& pair) {
    consumer(std::move(pair));
    return true;
  }));
}

}  // namespace halvestra::format
