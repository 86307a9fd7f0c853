// libFuzzer target: the dense cloud pack reader on arbitrary files. Hierarchy and node faults raise
// RuntimeAssertError by design; anything else (a crash, a sanitizer report, an oversized allocation) is
// a finding.
#include <cstddef>
#include <cstdint>

#include "base/core/rassert.h"
#include "project/project_format/dense_cloud_pack_format.h"
#include "project/project_format/pack_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvestra::format;
  using halvestra::base::rassert::RuntimeAssertError;
  const auto path = fuzz::writeFuzzInput(data, size);
  try {
    DenseCloudPackReader reader = DenseCloudPackReader::open(path);
    if (!reader.valid()) {
      return 0;
    }
    for (std::uint64_t i = 0; i < reader.nodeIndex().size(); ++i) {
      for (const DenseCloudAttributeSelection& selection :
           {DenseCloudAttributeSelection{}, DenseCloudAttributeSelection{true, true, false, false, false, false}}) {
        try {
          (void)reader.readNode(i, selection);
        } catch (const RuntimeAssertError&) {
        }
      }
    }
    try {
      (void)reader.validateAllNodes();
    } catch (const RuntimeAssertError&) {
    }
    std::uint64_t visited = 0;
    reader.visitIntersecting({{-1e300, -1e300, -1e300}, {1e300, 1e300, 1e300}},
                             [&](const DenseCloudTraversalNode&) {
                               ++visited;
                               return DenseCloudTraversalDecision::Descend;
                             });
  } catch (const RuntimeAssertError&) {
  }
  return 0;
}
