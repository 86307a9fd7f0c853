#include "algorithms/sfm/tracks/track_moment_directory.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

TEST(TrackMomentDirectoryTest, DenseAndSortedAnswerAlike) {
  const TrackMomentDirectory dense = TrackMomentDirectory::dense({0, -1, 2, 1, -1, 2}, 3);
  const TrackMomentDirectory sorted = TrackMomentDirectory::sorted({{0, 0}, {2, 2}, {3, 1}, {5, 2}}, 3);
  EXPECT_EQ(dense.originalIdExtent(), 6U);
  EXPECT_EQ(sorted.originalIdExtent(), 6U);
  EXPECT_EQ(dense.momentCount(), 3);
  EXPECT_EQ(sorted.momentCount(), 3);
  for (std::size_t id = 0; id < 6U; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(dense.momentForTrack(id), sorted.momentForTrack(id));
  }
  EXPECT_EQ(sorted.momentForTrack(4), -1);  // between two entries
  EXPECT_EQ(dense.momentForTrack(1), -1);   // inside the extent without a track
  EXPECT_THROW(dense.momentForTrack(6), RuntimeAssertError);
  EXPECT_THROW(sorted.momentForTrack(6), RuntimeAssertError);
}

TEST(TrackMomentDirectoryTest, CopiesShareOneStorageAcrossThreads) {
  const TrackMomentDirectory directory = TrackMomentDirectory::dense(std::vector<std::int32_t>(1000, 1), 2);
  const TrackMomentDirectory copy = directory;
  EXPECT_EQ(copy.storage().get(), directory.storage().get());
  std::vector<std::int32_t> sums(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < sums.size(); ++t) {
    threads.emplace_back([&, t] {
      const TrackMomentDirectory local = copy;
      for (std::size_t id = 0; id < 1000U; ++id) {
        sums[t] += local.momentForTrack(id);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(sums, (std::vector<std::int32_t>(4, 1000)));
}

TEST(TrackMomentDirectoryTest, EmptyAndDefaultDirectories) {
  const TrackMomentDirectory empty = TrackMomentDirectory::sorted({}, 2);
  EXPECT_EQ(empty.originalIdExtent(), 0U);
  EXPECT_THROW(empty.momentForTrack(0), RuntimeAssertError);
  const TrackMomentDirectory none;
  EXPECT_EQ(none.originalIdExtent(), 0U);
  EXPECT_EQ(none.momentCount(), 0);
  EXPECT_THROW(none.momentForTrack(0), RuntimeAssertError);
}

TEST(TrackMomentDirectoryTest, BrokenInputsRaise) {
  EXPECT_THROW(TrackMomentDirectory::dense({0}, 0), RuntimeAssertError);
  EXPECT_THROW(TrackMomentDirectory::dense({0, 2}, 2), RuntimeAssertError);
  EXPECT_THROW(TrackMomentDirectory::dense({-2}, 2), RuntimeAssertError);
  EXPECT_THROW(TrackMomentDirectory::sorted({{1, 0}}, 0), RuntimeAssertError);
  EXPECT_THROW(TrackMomentDirectory::sorted({{1, 0}, {1, 1}}, 2), RuntimeAssertError);
  EXPECT_THROW(TrackMomentDirectory::sorted({{2, 0}, {1, 1}}, 2), RuntimeAssertError);
  EXPECT_THROW(TrackMomentDirectory::sorted({{1, 2}}, 2), RuntimeAssertError);
  EXPECT_THROW(TrackMomentDirectory::sorted({{std::numeric_limits<std::uint64_t>::max(), 0}}, 2), RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
