// Writes small valid inputs of one fuzz target (a pack, an archive, manifest text) into a directory, as
// the starting corpus of the target:
//   halvestra_pack_fuzz_seeds <target> <directory>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "project/project_format/compact_coordinate_pack_format.h"
#include "project/project_format/deleted_mask_pack_format.h"
#include "project/project_format/gaussian_pack_format.h"
#include "project/project_format/keypoint_pack_format.h"
#include "project/project_format/match_pack_format.h"
#include "project/project_format/points3d_format.h"
#include "project/project_format/stored_zip_archive.h"
#include "project/project_format/track_pack_format.h"

namespace {

using namespace halvestra;
using namespace halvestra::format;

std::vector<domain::KeypointRecord> keypoints(std::uint32_t count, std::uint32_t flags) {
  std::vector<domain::KeypointRecord> result(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    result[i].x = static_cast<float>(i);
    result[i].robustG = 0.5F;
    result[i].semanticFlags = i == 0 ? flags : 0;
  }
  return result;
}

std::vector<std::uint8_t> bytesOf(const std::ostringstream& out) {
  const std::string text = out.str();
  return {text.begin(), text.end()};
}

std::vector<std::vector<std::uint8_t>> seedsFor(const std::string& target, const std::filesystem::path& directory) {
  if (target == "keypoint_pack") {
    KeypointPackWriter plain;
    plain.addImage(1, keypoints(3, 0));
    plain.addImage(4, {});
    KeypointPackWriter semantic;
    semantic.addImage(2, keypoints(5, 1));
    return {plain.finish(), semantic.finish()};
  }
  if (target == "match_pack") {
    MatchPackWriter writer;
    const std::vector<std::uint32_t> a = {1, 2, 3};
    const std::vector<std::uint32_t> b = {4, 5, 6};
    writer.addPair(3, 1, a, b, 0);
    writer.addPair(0, 2, {}, {}, 0);
    return {writer.finish()};
  }
  if (target == "points3d_pack") {
    Points3DPackBuilder builder;
    for (int i = 0; i < 5; ++i) {
      builder.addPoint(static_cast<float>(i), 1.0F, 2.0F, 3, 4, 5, i % 2 == 0);
    }
    return {builder.finish(), Points3DPackBuilder().finish()};
  }
  if (target == "track_pack") {
    std::ostringstream out;
    const std::vector<TrackImageSpan> images = {{7, 3}, {2, 0}, {9, 1}};
    writeTrackPackFromChunks(out, images,
                             [](std::uint64_t, std::uint64_t first, std::span<domain::TrackObservation> rows) {
                               for (std::size_t i = 0; i < rows.size(); ++i) {
                                 rows[i] = {static_cast<std::uint32_t>(first + i), 1};
                               }
                             });
    return {bytesOf(out)};
  }
  if (target == "gaussian_pack") {
    const auto ply = directory / "seed.ply.tmp";
    std::ofstream(ply, std::ios::binary) << "ply\nformat binary_little_endian 1.0\nend_header\n";
    const auto pack = directory / "seed.qvgauss.tmp";
    writeGaussianPack(ply, pack, 1, 0);
    std::ifstream in(pack, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(ply);
    std::filesystem::remove(pack);
    return {bytes};
  }
  if (target == "deleted_mask_pack") {
    return {makeDeletedMaskPack(std::vector<std::uint8_t>{0, 1, 1, 0})};
  }
  if (target == "compact_coordinate_pack") {
    std::ostringstream out;
    CompactCoordinatePackWriter writer(out, 3, 2);
    std::vector<SelectedKeypointRow> rows(2);
    rows[0].keypointIndex = 1;
    rows[1].keypointIndex = 5;
    rows[1].keypoint.semanticFlags = 1;
    writer.addImage(0, 8, rows);
    writer.addImage(6, 0, {});
    writer.finish();
    return {bytesOf(out)};
  }
  if (target == "stored_zip") {
    StoredZipWriter writer;
    writer.addEntry("img_0.qvdesc", std::vector<std::uint8_t>{1, 2, 3});
    writer.addEntry("empty", {});
    return {writer.finish(), StoredZipWriter().finish()};
  }
  if (target == "xml_text") {
    const std::string text =
        R"(<Root version="3"><Cameras><Camera id="1" v="0.5" A="true">x &amp; y</Camera><Camera id="2"/></Cameras>)"
        R"(<Uuid>01234567-89ab-cdef-fedc-ba9876543210</Uuid></Root>)";
    return {std::vector<std::uint8_t>(text.begin(), text.end())};
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: halvestra_pack_fuzz_seeds <target> <directory>\n";
    return 2;
  }
  const std::filesystem::path directory = argv[2];
  std::filesystem::create_directories(directory);
  const auto seeds = seedsFor(argv[1], directory);
  if (seeds.empty()) {
    std::cerr << "no seeds for target " << argv[1] << "\n";
    return 2;
  }
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream out(directory / ("seed_" + std::to_string(i)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
  }
  return 0;
}
