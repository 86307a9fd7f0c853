// libFuzzer targets colmap_binary and colmap_text: the COLMAP readers of one form on arbitrary bytes.
// The first byte picks one file reader (0 to 2) or the whole directory reader with its validation (3);
// the rest holds the three files (interchange_fuzz_input.h). A model that reads and validates is
// published again in both forms and must read back equal.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "project/project_format/colmap_binary_io.h"
#include "project/project_format/colmap_model_files.h"
#include "project/project_format/colmap_text_io.h"
#include "project/project_format/interchange_fuzz_input.h"
#include "project/project_format/interchange_text.h"

#ifndef HALVESTRA_FUZZ_COLMAP_TEXT
#define HALVESTRA_FUZZ_COLMAP_TEXT 0
#endif

namespace {

using namespace halvestra::format;

constexpr bool kText = HALVESTRA_FUZZ_COLMAP_TEXT != 0;
constexpr std::array<const char*, 3> kNames = kText ? std::array<const char*, 3>{"cameras.txt", "images.txt", "points3D.txt"}
                                                    : std::array<const char*, 3>{"cameras.bin", "images.bin", "points3D.bin"};

void roundTrip(const ColmapModel& model, const std::filesystem::path& directory) {
  for (const ColmapStorageFormat format : {ColmapStorageFormat::Binary, ColmapStorageFormat::Text}) {
    const bool blankName = std::any_of(model.images.begin(), model.images.end(), [](const ColmapImage& image) {
      return std::any_of(image.name.begin(), image.name.end(), isClassicSpace);
    });
    const std::filesystem::path out = directory / (format == ColmapStorageFormat::Binary ? "out-bin" : "out-txt");
    if (format == ColmapStorageFormat::Text && blankName) {
      bool refused = false;
      try {
        publishColmapModel(out, model, format);
      } catch (const std::runtime_error&) {
        refused = true;
      }
      fuzz::requireFuzzInvariant(refused && !std::filesystem::exists(out));
      continue;
    }
    publishColmapModel(out, model, format);
    ColmapModel expected = model;
    expected.storageFormat = format;
    fuzz::requireFuzzInvariant(readColmapModel(out) == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::filesystem::path directory = fuzz::freshFuzzDirectory();
  const auto parts = fuzz::splitFuzzParts(data + 1, size - 1, 3);
  for (std::size_t i = 0; i < 3; ++i) {
    fuzz::writeFuzzFile(directory / kNames[i], parts[i]);
  }
  ColmapModel model;
  try {
    switch (data[0] % 4) {
      case 0:
        (void)(kText ? readColmapCamerasText(directory / kNames[0]) : readColmapCamerasBinary(directory / kNames[0]));
        return 0;
      case 1:
        (void)(kText ? readColmapImagesText(directory / kNames[1]) : readColmapImagesBinary(directory / kNames[1]));
        return 0;
      case 2:
        (void)(kText ? readColmapPoints3DText(directory / kNames[2]) : readColmapPoints3DBinary(directory / kNames[2]));
        return 0;
      default:
        model = readColmapModel(directory);
        break;
    }
  } catch (const std::runtime_error&) {
    return 0;  // refused input: the readers' errors are the expected outcome
  }
  // Outside the catch: a failure of the round trip is a finding.
  roundTrip(model, directory);
  return 0;
}
