// libFuzzer target bundler: the Bundler reader on arbitrary bytes, cut into "bundle.out" and "list.txt"
// (interchange_fuzz_input.h). A model that reads and validates is written again and must read back
// equal.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "project/project_format/bundler_model.h"
#include "project/project_format/interchange_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvestra::format;
  const std::filesystem::path directory = fuzz::freshFuzzDirectory();
  const auto parts = fuzz::splitFuzzParts(data, size, 2);
  fuzz::writeFuzzFile(directory / "bundle.out", parts[0]);
  fuzz::writeFuzzFile(directory / "list.txt", parts[1]);
  BundlerModel model;
  try {
    model = readBundlerModel(directory);
  } catch (const std::runtime_error&) {
    return 0;  // refused input
  }
  writeBundlerModel(directory / "out", model);
  fuzz::requireFuzzInvariant(readBundlerModel(directory / "out") == model);
  return 0;
}
