// libFuzzer target: the match pack reader on arbitrary files.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "project/project_format/match_pack_format.h"
#include "project/project_format/pack_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvestra::format;
  const auto path = fuzz::writeFuzzInput(data, size);
  const MatchPackReader reader(path, std::numeric_limits<std::uint64_t>::max());
  for (const MatchPairIndexEntry& entry : reader.entries()) {
    (void)reader.readPair(entry.imageOrdinalA, entry.imageOrdinalB);
    (void)reader.readPair(entry.imageOrdinalB, entry.imageOrdinalA);
  }
  std::uint64_t matches = 0;
  (void)reader.visitPairs([&](halvestra::domain::MatchPair&& pair) { matches += pair.indicesA.size(); });
  (void)reader.visitPairs([](halvestra::domain::MatchPair&&) { return false; });
  return 0;
}
