// Writes small valid inputs of the interchange fuzz targets into a directory, as their starting corpus:
//   halvestra_interchange_fuzz_seeds <colmap_binary|colmap_text|bundler> <directory>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "project/project_format/bundler_model.h"
#include "project/project_format/colmap_model_files.h"
#include "project/project_format/interchange_fuzz_input.h"
#include "project/project_format/pack_fuzz_input.h"

namespace {

using namespace halvestra::format;

std::vector<ColmapModel> colmapModels() {
  ColmapModel small;
  small.cameras = {{1, "PINHOLE", 640, 480, {500.0, 501.0, 320.0, 240.0}},
                   {2, "OPENCV_FISHEYE", 100, 80, {60.0, 61.0, 50.0, 40.0, 0.1, -0.01, 0.001, 0.0}}};
  small.images = {{1, {1.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 1, "a.jpg", {{10.5, 20.25, 5}, {30.0, 40.0, 7}}},
                  {2, {0.5, 0.5, 0.5, 0.5}, {1.0, -2.0, 0.1}, 2, "dir/b.jpg",
                   {{11.0, 21.0, kColmapInvalidPoint3DId}, {12.0, 22.0, 5}, {13.0, 23.0, 7}}}};
  small.points3D = {{5, {1.0, 2.0, 3.0}, {255, 0, 0}, 0.5, {{1, 0}, {2, 1}}},
                    {7, {-1.0, 0.25, 1e-20}, {0, 128, 255}, 0.0, {{2, 2}, {1, 1}}},
                    {0, {0.0, 0.0, 10.0}, {1, 2, 3}, 1.25, {}}};
  ColmapModel oneOfEach;
  for (const ColmapCameraModelInfo& info : kColmapCameraModels) {
    oneOfEach.cameras.push_back({static_cast<std::uint32_t>(info.modelId + 1), std::string(info.name), 10, 10,
                                 std::vector<double>(info.parameterCount, 1.5)});
  }
  return {small, oneOfEach, ColmapModel{}};
}

// The three files of a model in one form, packed as one input; `mode` picks the reader.
std::vector<std::vector<std::uint8_t>> colmapSeeds(ColmapStorageFormat format, const std::filesystem::path& scratch) {
  const auto names = format == ColmapStorageFormat::Binary
                         ? std::vector<std::string>{"cameras.bin", "images.bin", "points3D.bin"}
                         : std::vector<std::string>{"cameras.txt", "images.txt", "points3D.txt"};
  std::vector<std::vector<std::uint8_t>> seeds;
  int index = 0;
  for (const ColmapModel& model : colmapModels()) {
    const std::filesystem::path directory = scratch / ("model" + std::to_string(index++));
    publishColmapModel(directory, model, format);
    std::vector<std::string> files;
    for (const std::string& name : names) {
      files.push_back(fuzz::readFuzzFile(directory / name));
    }
    const std::vector<std::uint8_t> joined = fuzz::joinFuzzParts(files);
    for (const std::uint8_t mode : {3, 0, 1, 2}) {
      std::vector<std::uint8_t> seed{mode};
      seed.insert(seed.end(), joined.begin(), joined.end());
      seeds.push_back(std::move(seed));
    }
  }
  return seeds;
}

std::vector<std::vector<std::uint8_t>> bundlerSeeds(const std::filesystem::path& scratch) {
  BundlerModel model;
  model.imageNames = {"a.jpg", "b.jpg", "c.jpg"};
  model.cameras = {{1200.5, -0.1, 0.01, {0.0, -1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0}, {0.1, 0.2, 0.3}},
                   {900.0, 0.0, 0.0, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}, {-1.0, 2.0, 1e-20}},
                   {0.0, 0.0, 0.0, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}};
  model.points = {{{1.0, 2.0, 3.0}, {255, 0, 17}, {{0, 4, 10.5, -20.25}, {1, 4, 0.1, 0.2}}},
                  {{-0.5, 0.0, 7.0}, {0, 0, 0}, {}}};
  std::vector<std::vector<std::uint8_t>> seeds;
  int index = 0;
  for (const BundlerModel& seedModel : {model, BundlerModel{}}) {
    const std::filesystem::path directory = scratch / ("bundle" + std::to_string(index++));
    writeBundlerModel(directory, seedModel);
    seeds.push_back(fuzz::joinFuzzParts({fuzz::readFuzzFile(directory / "bundle.out"),
                                         fuzz::readFuzzFile(directory / "list.txt")}));
  }
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  return fuzz::writeSeedCorpus(argc, argv, [](const std::string& target, const std::filesystem::path& scratch) {
    if (target == "colmap_binary") {
      return colmapSeeds(ColmapStorageFormat::Binary, scratch);
    }
    if (target == "colmap_text") {
      return colmapSeeds(ColmapStorageFormat::Text, scratch);
    }
    if (target == "bundler") {
      return bundlerSeeds(scratch);
    }
    return std::vector<std::vector<std::uint8_t>>{};
  });
}
