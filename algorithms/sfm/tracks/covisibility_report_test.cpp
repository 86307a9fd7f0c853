#include "algorithms/sfm/tracks/covisibility_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "algorithms/sfm/tracks/testing/track_test_support.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm {
namespace {

using halvestra::testing::expectRaise;
using testing::CapturedLog;

using Warnings = std::vector<CovisibilityWarning>;
constexpr auto kBelow = CovisibilityWarning::LargestComponentBelowThreshold;
constexpr auto kIsolated = CovisibilityWarning::IsolatedImages;
constexpr auto kWeak = CovisibilityWarning::WeakEdges;
constexpr CovisibilityStorage kStorages[] = {CovisibilityStorage::Dense, CovisibilityStorage::Sparse};

Track trackOn(std::initializer_list<std::uint64_t> images, CorrespondenceEvidence evidence = {}) {
  Track track;
  for (const std::uint64_t image : images) {
    track.observations.push_back({image, 0});
  }
  track.evidence = evidence;
  return track;
}

// Every cell of both matrices, row by row.
std::vector<std::uint64_t> cells(const CovisibilityMatrix& matrix) {
  std::vector<std::uint64_t> result;
  for (std::uint64_t index = 0; index < matrix.size(); ++index) {
    result.push_back(matrix.at(index));
  }
  return result;
}

void expectSameContent(const CovisibilityReport& a, const CovisibilityReport& b, const std::string& context) {
  EXPECT_EQ(a.image_count, b.image_count) << context;
  EXPECT_EQ(cells(a.raw_support), cells(b.raw_support)) << context;
  EXPECT_EQ(cells(a.weighted_support), cells(b.weighted_support)) << context;
  EXPECT_EQ(a.components, b.components) << context;
  EXPECT_EQ(a.largest_component_size, b.largest_component_size) << context;
  EXPECT_EQ(a.largest_component_percent, b.largest_component_percent) << context;
  EXPECT_EQ(a.isolated_images, b.isolated_images) << context;
  EXPECT_EQ(a.isolated_image_count, b.isolated_image_count) << context;
  EXPECT_EQ(a.weak_edge_count, b.weak_edge_count) << context;
  EXPECT_EQ(a.warnings, b.warnings) << context;
}

TEST(CovisibilityReportTest, NoImages) {
  for (const CovisibilityStorage storage : kStorages) {
    const CovisibilityReport report = computeCovisibilityReport({}, 0, storage);
    EXPECT_EQ(report.raw_support.size(), 0U);
    EXPECT_TRUE(report.components.empty());
    EXPECT_EQ(report.largest_component_percent, 0.0);
    EXPECT_EQ(report.warnings, Warnings{kBelow});
  }
}

TEST(CovisibilityReportTest, OneTrackOverTwoOfThreeImages) {
  const std::vector<Track> tracks = {trackOn({0, 2})};
  for (const CovisibilityStorage storage : kStorages) {
    const CovisibilityReport report = computeCovisibilityReport(tracks, 3, storage);
    EXPECT_EQ(report.raw_support.storage(), storage);
    const std::vector<std::uint64_t> expected = {1, 0, 1,  //
                                                 0, 0, 0,  //
                                                 1, 0, 1};
    EXPECT_EQ(cells(report.raw_support), expected);
    EXPECT_EQ(cells(report.weighted_support), expected);
    EXPECT_EQ(report.components, (std::vector<std::vector<std::uint64_t>>{{0, 2}, {1}}));
    EXPECT_EQ(report.largest_component_size, 2U);
    EXPECT_DOUBLE_EQ(report.largest_component_percent, 200.0 / 3.0);
    EXPECT_EQ(report.isolated_images, std::vector<std::uint64_t>{1});
    EXPECT_EQ(report.weak_edge_count, 1U);
    EXPECT_EQ(report.warnings, (Warnings{kBelow, kIsolated, kWeak}));
  }
  const CovisibilityReport sparse = computeCovisibilityReport(tracks, 3, CovisibilityStorage::Sparse);
  EXPECT_EQ(sparse.raw_support.storedCellCount(), 4U);
}

TEST(CovisibilityReportTest, FiveSharedTracksAreNoWeakEdge) {
  const std::vector<Track> tracks(5, trackOn({0, 1}));
  for (const CovisibilityStorage storage : kStorages) {
    const CovisibilityReport report = computeCovisibilityReport(tracks, 2, storage);
    EXPECT_EQ(cells(report.weighted_support), (std::vector<std::uint64_t>{5, 5, 5, 5}));
    EXPECT_EQ(report.components, (std::vector<std::vector<std::uint64_t>>{{0, 1}}));
    EXPECT_EQ(report.largest_component_percent, 100.0);
    EXPECT_TRUE(report.warnings.empty());
  }
}

TEST(CovisibilityReportTest, FiducialWeightsAddInWholeUnits) {
  const CorrespondenceEvidence heavy{CorrespondenceEvidenceSource::FiducialGeometry, 20.0, 4};
  const CorrespondenceEvidence third{CorrespondenceEvidenceSource::FiducialGeometry, 1.0 / 3.0, 9};
  for (const CovisibilityStorage storage : kStorages) {
    const CovisibilityReport report = computeCovisibilityReport(std::vector<Track>{trackOn({0, 1}, heavy)}, 2, storage);
    EXPECT_EQ(report.raw_support.at(1), 1U);
    EXPECT_EQ(report.weighted_support.at(1), 20U);

    // Three thirds of one tag meet in one cell: one whole unit of support.
    const std::vector<Track> thirds(3, trackOn({0, 1}, third));
    EXPECT_EQ(computeCovisibilityReport(thirds, 2, storage).weighted_support.at(1), 1U);
    const std::vector<Track> two_thirds(2, trackOn({0, 1}, third));
    expectRaise([&] { computeCovisibilityReport(two_thirds, 2, storage); },
                "units % kCorrespondenceWeightUnitScale == 0U && units / kCorrespondenceWeightUnitScale <= "
                "std::numeric_limits<std::size_t>::max()");
  }
}

TEST(CovisibilityReportTest, RefusesBrokenTracksAndArguments) {
  Track twice;
  twice.observations = {{1, 4}, {1, 9}};
  Track unknown_evidence = trackOn({0, 1});
  unknown_evidence.evidence.weight = 2.0;
  for (const CovisibilityStorage storage : kStorages) {
    expectRaise([&] { computeCovisibilityReport(std::vector<Track>{twice}, 2, storage); },
                "img_b < image_count && img_a != img_b");
    expectRaise([&] { computeCovisibilityReport(std::vector<Track>{trackOn({0, 2})}, 2, storage); },
                "img_a < image_count");
    expectRaise([&] { computeCovisibilityReport(std::vector<Track>{unknown_evidence}, 2, storage); },
                "validCorrespondenceEvidence(track.evidence)");
  }
  expectRaise([] { computeCovisibilityReport({}, 2, static_cast<CovisibilityStorage>(2)); },
              "storage == CovisibilityStorage::Dense || storage == CovisibilityStorage::Sparse");
  expectRaise([] { computeCovisibilityReport({}, std::uint64_t{1} << 32U, CovisibilityStorage::Sparse); },
              "image_count == 0U || image_count <= std::numeric_limits<std::size_t>::max() / image_count");

  CovisibilityMatrix sparse = CovisibilityMatrix::sparse(4);
  expectRaise([&] { sparse.resize(9); }, "storage_ == CovisibilityStorage::Dense");
  expectRaise([&] { sparse.at(4) = 1; }, "index < size()");
  EXPECT_EQ(std::as_const(sparse).at(3), 0U);
  EXPECT_EQ(sparse.storedCellCount(), 0U);
}

TEST(CovisibilityReportTest, SparseAndDenseAgreeOnRandomTracks) {
  std::mt19937 random(2391);
  for (int trial = 0; trial < 60; ++trial) {
    const std::uint64_t n = std::uniform_int_distribution<std::uint64_t>(1, 14)(random);
    std::vector<std::uint64_t> images(n);
    std::iota(images.begin(), images.end(), 0U);
    std::vector<Track> tracks;
    const int track_count = std::uniform_int_distribution<int>(0, 25)(random);
    for (int t = 0; t < track_count; ++t) {
      std::shuffle(images.begin(), images.end(), random);
      const std::size_t length = std::uniform_int_distribution<std::size_t>(1, std::min<std::size_t>(n, 5))(random);
      Track track;
      for (std::size_t i = 0; i < length; ++i) {
        track.observations.push_back({images[i], static_cast<std::uint64_t>(t)});
      }
      std::sort(track.observations.begin(), track.observations.end());
      if (t % 7 == 3) {
        track.evidence = {CorrespondenceEvidenceSource::FiducialGeometry, 3.0, 1};
      }
      tracks.push_back(std::move(track));
    }
    const CovisibilityReport dense = computeCovisibilityReport(tracks, n, CovisibilityStorage::Dense);
    const CovisibilityReport sparse = computeCovisibilityReport(tracks, n, CovisibilityStorage::Sparse);
    ASSERT_EQ(dense.raw_support.storage(), CovisibilityStorage::Dense);
    ASSERT_EQ(sparse.raw_support.storage(), CovisibilityStorage::Sparse);
    expectSameContent(dense, sparse, "trial " + std::to_string(trial));
  }
}

TEST(CovisibilityReportTest, LargeDenseRequestsAreBuiltSparse) {
  // Three images over a 64-byte limit need 216 bytes dense: the report comes back sparse, same content.
  const std::vector<Track> tracks = {trackOn({0, 2}), trackOn({0, 1, 2})};
  CapturedLog log;
  const CovisibilityReport limited = computeCovisibilityReport(tracks, 3, CovisibilityStorage::Dense, 64);
  EXPECT_EQ(limited.raw_support.storage(), CovisibilityStorage::Sparse);
  EXPECT_EQ(limited.weighted_support.storage(), CovisibilityStorage::Sparse);
  expectSameContent(limited, computeCovisibilityReport(tracks, 3, CovisibilityStorage::Dense), "limited");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[sfm-covisibility] WARN dense_storage_refused images=3 "
                                                  "dense_bytes=216 dense_byte_limit=64 storage=sparse\n"});

  // At the limit the dense build stays dense.
  EXPECT_EQ(computeCovisibilityReport(tracks, 3, CovisibilityStorage::Dense, 216).raw_support.storage(),
            CovisibilityStorage::Dense);

  // 30,000 images would need 21.6 GB dense; with the default limit the report stores only touched cells.
  std::vector<Track> chain;
  for (std::uint64_t image = 0; image + 1 < 30000; image += 2) {
    chain.push_back(trackOn({image, image + 1}));
  }
  const CovisibilityReport large = computeCovisibilityReport(chain, 30000, CovisibilityStorage::Dense);
  EXPECT_EQ(large.raw_support.storage(), CovisibilityStorage::Sparse);
  EXPECT_EQ(large.raw_support.size(), 900000000U);
  EXPECT_EQ(large.raw_support.storedCellCount(), 60000U);
  EXPECT_EQ(large.components.size(), 15000U);
  EXPECT_EQ(large.weak_edge_count, 15000U);
  EXPECT_EQ(large.raw_support.at(29998U * 30000U + 29999U), 1U);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
