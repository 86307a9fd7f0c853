// libFuzzer target: the alignment manifest reader on arbitrary text. An alignment it returns must be
// written (its writer refuses only what the reader rejects) into a text that reads back and is written
// again unchanged. Records are compared by their text, since a pose may hold NaN.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "project/project_format/alignment_xml.h"
#include "project/project_format/manifest_fuzz_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvestra::format;
  fuzz::checkTextRoundTrip(std::string_view(reinterpret_cast<const char*>(data), size), parseAlignmentXml,
                           alignmentToXml);
  return 0;
}
