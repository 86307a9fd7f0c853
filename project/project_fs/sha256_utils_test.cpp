#include "project/project_fs/sha256_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/core/rassert.h"
#include "base/testing/command.h"
#include "base/testing/temp_dir.h"

namespace halvestra::fs {
namespace {

using base::rassert::RuntimeAssertError;
using halvestra::testing::runCommand;
using halvestra::testing::ScopedTempDir;
using halvestra::testing::shellQuote;
using halvestra::testing::writeFileBytes;

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> randomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) {
    byte = static_cast<std::uint8_t>(random());
  }
  return bytes;
}

// The digest that coreutils' sha256sum prints for a file.
std::string sha256sumOf(const std::filesystem::path& path) {
  return runCommand("sha256sum " + shellQuote(path.string())).output.substr(0, 64);
}

TEST(Sha256Test, PublishedVectors) {
  EXPECT_EQ(Sha256::hash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256::hash(bytesOf("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256::hash(bytesOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  Sha256 million;
  const std::vector<std::uint8_t> as(1000, 'a');
  for (int i = 0; i < 1000; ++i) {
    million.update(as);
  }
  EXPECT_EQ(million.finalizeHex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Test, EqualsSha256sumAroundThePaddingBoundaries) {
  const ScopedTempDir dir;
  for (const std::size_t size : {0UL, 55UL, 56UL, 63UL, 64UL, 65UL, 10UL * 1024 * 1024}) {
    const std::vector<std::uint8_t> bytes = randomBytes(size, size + 1);
    const auto path = dir / ("input_" + std::to_string(size));
    writeFileBytes(path, bytes);
    EXPECT_EQ(Sha256::hash(bytes), sha256sumOf(path)) << size << " bytes";
  }
}

TEST(Sha256Test, SplitFeedingGivesTheSameDigest) {
  const std::vector<std::uint8_t> bytes = randomBytes(300, 7);
  const std::string whole = Sha256::hash(bytes);
  for (const std::size_t step : {1UL, 3UL, 63UL, 64UL, 65UL, 128UL}) {
    Sha256 sha;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      sha.update(bytes.data() + at, std::min(step, bytes.size() - at));
      sha.update(nullptr, 0);
    }
    EXPECT_EQ(sha.finalizeHex(), whole) << "step " << step;
  }
}

TEST(Sha256Test, FinalizedDigestIsStableAndRefusesMoreInput) {
  Sha256 sha;
  sha.update(bytesOf("abc"));
  const std::string first = sha.finalizeHex();
  EXPECT_EQ(sha.finalizeHex(), first);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  try {
    sha.update(bytesOf("d"));
    FAIL() << "update after finalizeHex was accepted";
  } catch (const RuntimeAssertError& error) {
    EXPECT_EQ(error.message(), "SHA-256 update requires an unfinished, bounded block");
    EXPECT_EQ(error.condition(), "blockPos_ < block_.size() && !finalized_");
  }
  EXPECT_EQ(sha.finalizeHex(), first);
}

TEST(Sha256Test, BackendSelection) {
  EXPECT_EQ(Sha256().backendName(), "portable");
  EXPECT_EQ(Sha256(Sha256::Backend::Portable).backendName(), "portable");
  EXPECT_TRUE(Sha256::isBackendAvailable(Sha256::Backend::Auto));
  EXPECT_FALSE(Sha256::isBackendAvailable(Sha256::Backend::X86ShaSsse3));
  EXPECT_FALSE(Sha256::isBackendAvailable(static_cast<Sha256::Backend>(7)));
  try {
    Sha256 unavailable(Sha256::Backend::X86ShaSsse3);
    FAIL() << "an unavailable back end was accepted";
  } catch (const RuntimeAssertError& error) {
    EXPECT_EQ(error.message(), "SHA-256 requested backend is unsupported or invalid");
    EXPECT_EQ(error.condition(), "isBackendAvailable(backend)");
  }
}

}  // namespace
}  // namespace halvestra::fs
