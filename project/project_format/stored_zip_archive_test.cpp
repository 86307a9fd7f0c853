#include "project/project_format/stored_zip_archive.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/testing/command.h"
#include "base/testing/temp_dir.h"
#include "project/project_format/pack_test_util.h"

namespace halvestra::format {
namespace {

using halvestra::testing::readFileBytes;
using halvestra::testing::runCommand;
using halvestra::testing::ScopedTempDir;
using halvestra::testing::shellQuote;
using halvestra::testing::writeFileBytes;
using test::peek;
using test::poke;

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> patterned(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  return bytes;
}

// The archive tools are test-time dependencies that CI must have.
bool toolAvailable(const char* tool) {
  return runCommand("command -v " + shellQuote(tool) + " >/dev/null 2>&1").status == 0;
}

#define REQUIRE_TOOL(tool)                                                          \
  do {                                                                              \
    if (!toolAvailable(tool)) {                                                     \
      const char* ci = std::getenv("CI");                                           \
      if (ci != nullptr && std::string(ci) == "true") {                             \
        FAIL() << tool << " is missing (scripts/packages/project.txt installs it)"; \
      }                                                                             \
      GTEST_SKIP() << tool << " is not installed";                                  \
    }                                                                               \
  } while (false)

TEST(Crc32Test, MatchesTheZipChecksum) {
  EXPECT_EQ(crc32(bytesOf("hello")), 0x3610A686U);
  EXPECT_EQ(crc32({}), 0U);
  const std::vector<std::uint8_t> bytes = patterned(1000);
  std::uint32_t running = 0xFFFFFFFFU;
  running = crc32Update(running, std::span(bytes).first(300));
  running = crc32Update(running, std::span(bytes).subspan(300));
  EXPECT_EQ(~running, crc32(bytes));
  EXPECT_EQ(ZipArchiveReader::hex8(0x3610A686U), "3610A686");
  EXPECT_EQ(ZipArchiveReader::hex8(0xAU), "0000000A");
}

TEST(StoredZipWriterTest, RecordLayout) {
  StoredZipWriter writer;
  ASSERT_TRUE(writer.addEntry("a.txt", bytesOf("hello")));
  const std::vector<std::uint8_t> zip = writer.finish();
  ASSERT_EQ(zip.size(), 40U + 51U + 22U);
  // Local header.
  EXPECT_EQ(peek<std::uint32_t>(zip, 0), 0x04034B50U);
  EXPECT_EQ(peek<std::uint16_t>(zip, 4), 20);
  EXPECT_EQ(peek<std::uint16_t>(zip, 6), 0);
  EXPECT_EQ(peek<std::uint16_t>(zip, 8), 0);
  EXPECT_EQ(peek<std::uint32_t>(zip, 10), 0U);  // time and date
  EXPECT_EQ(peek<std::uint32_t>(zip, 14), 0x3610A686U);
  EXPECT_EQ(peek<std::uint32_t>(zip, 18), 5U);
  EXPECT_EQ(peek<std::uint32_t>(zip, 22), 5U);
  EXPECT_EQ(peek<std::uint16_t>(zip, 26), 5);
  EXPECT_EQ(peek<std::uint16_t>(zip, 28), 0);
  EXPECT_EQ(std::string(zip.begin() + 30, zip.begin() + 40), "a.txthello");
  // Central directory header.
  EXPECT_EQ(peek<std::uint32_t>(zip, 40), 0x02014B50U);
  EXPECT_EQ(peek<std::uint16_t>(zip, 44), 20);
  EXPECT_EQ(peek<std::uint16_t>(zip, 46), 20);
  EXPECT_EQ(peek<std::uint16_t>(zip, 48), 0);
  EXPECT_EQ(peek<std::uint16_t>(zip, 50), 0);
  EXPECT_EQ(peek<std::uint32_t>(zip, 52), 0U);
  EXPECT_EQ(peek<std::uint32_t>(zip, 56), 0x3610A686U);
  EXPECT_EQ(peek<std::uint32_t>(zip, 60), 5U);
  EXPECT_EQ(peek<std::uint32_t>(zip, 64), 5U);
  EXPECT_EQ(peek<std::uint16_t>(zip, 68), 5);
  for (const std::size_t zero : {70U, 72U, 74U, 76U}) {
    EXPECT_EQ(peek<std::uint16_t>(zip, zero), 0) << zero;
  }
  EXPECT_EQ(peek<std::uint32_t>(zip, 78), 0U);  // external attributes
  EXPECT_EQ(peek<std::uint32_t>(zip, 82), 0U);  // local header offset
  EXPECT_EQ(std::string(zip.begin() + 86, zip.begin() + 91), "a.txt");
  // End record.
  EXPECT_EQ(peek<std::uint32_t>(zip, 91), 0x06054B50U);
  EXPECT_EQ(peek<std::uint32_t>(zip, 95), 0U);
  EXPECT_EQ(peek<std::uint16_t>(zip, 99), 1);
  EXPECT_EQ(peek<std::uint16_t>(zip, 101), 1);
  EXPECT_EQ(peek<std::uint32_t>(zip, 103), 51U);
  EXPECT_EQ(peek<std::uint32_t>(zip, 107), 40U);
  EXPECT_EQ(peek<std::uint16_t>(zip, 111), 0);
}

TEST(StoredZipWriterTest, RefusesWhatAStoredArchiveCannotHold) {
  StoredZipWriter writer;
  EXPECT_FALSE(writer.addEntry("", bytesOf("x")));
  EXPECT_TRUE(writer.addEntry("a", bytesOf("x")));
  EXPECT_FALSE(writer.addEntry("a", bytesOf("y")));
  EXPECT_FALSE(writer.addEntry(std::string(0x10000, 'n'), {}));

  // An entry of 4 GiB: the bytes are never touched, so unbacked pages suffice.
  const std::size_t huge = std::size_t{1} << 32U;
  void* pages = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  EXPECT_FALSE(writer.addEntry("huge", std::span(static_cast<const std::uint8_t*>(pages), huge - 1)));
  ::munmap(pages, huge);

  for (std::size_t i = 1; i < kMaxZipEntries; ++i) {
    ASSERT_TRUE(writer.addEntry("e" + std::to_string(i), {})) << i;
  }
  EXPECT_FALSE(writer.addEntry("one too many", {}));
  const std::vector<std::uint8_t> zip = writer.finish();
  EXPECT_FALSE(writer.addEntry("late", {}));
  const ZipArchiveReader reader(zip.data(), zip.size());
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(reader.entries().size(), kMaxZipEntries);
}

TEST(StoredZipWriterTest, EmptyArchiveIsTheEndRecord) {
  const std::vector<std::uint8_t> zip = StoredZipWriter().finish();
  ASSERT_EQ(zip.size(), 22U);
  EXPECT_EQ(peek<std::uint32_t>(zip, 0), 0x06054B50U);
  const ScopedTempDir dir;
  writeFileBytes(dir / "empty.zip", zip);
  for (const ZipArchiveReader& reader :
       {ZipArchiveReader(zip.data(), zip.size()), ZipArchiveReader(dir / "empty.zip")}) {
    EXPECT_TRUE(reader.valid());
    EXPECT_TRUE(reader.entries().empty());
  }
}

class ZipArchiveReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StoredZipWriter writer;
    writer.addEntry("img_0.qvdesc", bytesOf("first"));
    writer.addEntry("img_1.qvdesc", patterned(65537));
    writer.addEntry("empty", {});
    writer.addEntry("exact", patterned(65536));
    zip_ = writer.finish();
    writeFileBytes(dir_ / "a.zip", zip_);
  }

  ScopedTempDir dir_;
  std::vector<std::uint8_t> zip_;
};

TEST_F(ZipArchiveReaderTest, ReadsEntriesFromFileAndMemory) {
  ZipArchiveReader fromFile(dir_ / "a.zip");
  ZipArchiveReader fromMemory(zip_.data(), zip_.size());
  // The tail searched for the end record, the central directory and four local headers.
  EXPECT_EQ(fromFile.bytesRead(),
            std::min<std::size_t>(zip_.size(), 65557) + peek<std::uint32_t>(zip_, zip_.size() - 10) + 4 * 30);
  EXPECT_EQ(fromMemory.bytesRead(), 0U);
  for (ZipArchiveReader* reader : {&fromFile, &fromMemory}) {
    ASSERT_TRUE(reader->valid());
    ASSERT_EQ(reader->entries().size(), 4U);
    reader->verifyCrc32 = true;
    EXPECT_EQ(reader->readEntry("img_0.qvdesc"), bytesOf("first"));
    EXPECT_EQ(reader->readEntry("img_1.qvdesc"), patterned(65537));
    EXPECT_EQ(reader->readEntry("empty"), std::vector<std::uint8_t>{});
    const auto info = reader->findEntry("img_0.qvdesc");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->localHeaderOffset, 0U);
    EXPECT_EQ(info->dataOffset, 30U + 12U);
    EXPECT_EQ(info->crc32, crc32(bytesOf("first")));

    for (const auto& [name, expected] : std::vector<std::pair<std::string, std::vector<std::uint64_t>>>{
             {"exact", {0}}, {"img_1.qvdesc", {0, 65536}}, {"empty", {}}}) {
      std::vector<std::uint64_t> offsets;
      std::vector<std::uint8_t> collected;
      std::uint64_t counter = 99;
      EXPECT_TRUE(reader->visitEntry(
          name,
          [&](std::uint64_t offset, std::span<const std::uint8_t> chunk) {
            offsets.push_back(offset);
            collected.insert(collected.end(), chunk.begin(), chunk.end());
            return true;
          },
          &counter))
          << name << ": " << reader->lastError();
      EXPECT_EQ(offsets, expected) << name;
      EXPECT_EQ(collected, reader->readEntry(name)) << name;
      EXPECT_EQ(counter, reader == &fromFile ? collected.size() : 0U) << name;
    }

    EXPECT_FALSE(reader->readEntry("missing").has_value());
    EXPECT_EQ(reader->lastError(), "entry not found: \"missing\"");
    EXPECT_FALSE(reader->visitEntry("img_0.qvdesc", [](auto, auto) { return false; }));
    EXPECT_EQ(reader->lastError(), "entry visitor rejected payload");
    EXPECT_FALSE(reader->visitEntry("img_0.qvdesc", {}));
    EXPECT_EQ(reader->lastError(), "invalid archive, entry or visitor");
  }
  std::filesystem::remove(dir_ / "a.zip");
  EXPECT_FALSE(fromFile.readEntry("empty").has_value());
  EXPECT_EQ(fromFile.lastError(), "failed to open archive: \"" + (dir_ / "a.zip").string() + "\" for entry \"empty\"");
}

TEST_F(ZipArchiveReaderTest, CrcMismatch) {
  std::vector<std::uint8_t> bytes = zip_;
  bytes[30 + 12] ^= 0xFF;  // first byte of "first"
  ZipArchiveReader reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.valid());
  EXPECT_TRUE(reader.readEntry("img_0.qvdesc").has_value());
  reader.verifyCrc32 = true;
  EXPECT_FALSE(reader.readEntry("img_0.qvdesc").has_value());
  EXPECT_EQ(reader.lastError(), "CRC32 mismatch for entry \"img_0.qvdesc\": expected 0x" +
                                    ZipArchiveReader::hex8(crc32(bytesOf("first"))) + " actual 0x" +
                                    ZipArchiveReader::hex8(crc32(std::span(bytes).subspan(42, 5))) + " in <memory>");
  int chunks = 0;
  EXPECT_FALSE(reader.visitEntry("img_0.qvdesc", [&](auto, auto) { return ++chunks > 0; }));
  EXPECT_EQ(chunks, 1);
  EXPECT_EQ(reader.lastError(), "entry CRC32 mismatch");
}

TEST_F(ZipArchiveReaderTest, UnsupportedFeaturesInvalidateTheWholeArchive) {
  const std::size_t central = peek<std::uint32_t>(zip_, zip_.size() - 6);  // directory offset
  const std::size_t end = zip_.size() - 22;
  struct Case {
    const char* name;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"deflated entry", central + 10, {8, 0}},
      {"encrypted entry", central + 8, {1, 0}},
      {"data descriptor", central + 8, {8, 0}},
      {"ZIP64 size", central + 20, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"ZIP64 local header offset", central + 42, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"ZIP64 entry count", end + 10, {0xFF, 0xFF}},
      {"ZIP64 directory offset", end + 16, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"directory past the end", end + 12, {0xFF, 0xFF, 0xFF, 0x00}},
      {"central signature", central, {0}},
      {"local signature", 0, {0}},
      {"sizes differ", central + 24, {6}},
      {"name past the directory", central + 28, {0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = zip_;
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.offset));
    ZipArchiveReader reader(bytes.data(), bytes.size());
    EXPECT_FALSE(reader.valid()) << c.name;
    EXPECT_FALSE(reader.readEntry("empty").has_value()) << c.name;
    EXPECT_EQ(reader.lastError(), "invalid archive: parse failed or unsupported features") << c.name;
    writeFileBytes(dir_ / "bad.zip", bytes);
    EXPECT_FALSE(ZipArchiveReader(dir_ / "bad.zip").valid()) << c.name;
  }
  EXPECT_FALSE(ZipArchiveReader(zip_.data(), 21).valid());
}

TEST_F(ZipArchiveReaderTest, CommentsUpToTheLongestAreTolerated) {
  std::vector<std::uint8_t> bytes = zip_;
  poke<std::uint16_t>(bytes, bytes.size() - 2, 0xFFFF);
  bytes.resize(bytes.size() + 0xFFFF, 'c');
  EXPECT_TRUE(ZipArchiveReader(bytes.data(), bytes.size()).valid());
  bytes.push_back('c');  // the end record is now 65,558 bytes from the end
  EXPECT_FALSE(ZipArchiveReader(bytes.data(), bytes.size()).valid());
}

TEST(ZipArchiveReaderLayoutTest, LocalLengthsLocateTheDataAndRepeatedNamesResolveToTheLast) {
  // Two entries written by hand: "a" with a 4-byte local extra field the directory does not mention,
  // then a second "a".
  std::vector<std::uint8_t> zip;
  const auto put16 = [&zip](std::uint16_t v) {
    zip.push_back(v & 0xFF);
    zip.push_back(v >> 8);
  };
  const auto put32 = [&](std::uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  // From the flags to the extra length, local and central headers agree.
  const auto common = [&](const std::string& data, std::uint16_t extra) {
    put16(0);  // flags
    put16(0);  // method
    put32(0);  // time and date
    put32(crc32(bytesOf(data)));
    put32(static_cast<std::uint32_t>(data.size()));
    put32(static_cast<std::uint32_t>(data.size()));
    put16(1);  // name length
    put16(extra);
  };
  const auto local = [&](const std::string& data, std::uint16_t extra) {
    put32(0x04034B50);
    put16(20);
    common(data, extra);
    zip.push_back('a');
    zip.insert(zip.end(), extra, 0);
    zip.insert(zip.end(), data.begin(), data.end());
  };
  const auto central = [&](const std::string& data, std::uint32_t offset) {
    put32(0x02014B50);
    put16(20);
    put16(20);
    common(data, 0);
    put16(0);  // comment length
    put16(0);  // disk number start
    put16(0);  // internal attributes
    put32(0);  // external attributes
    put32(offset);
    zip.push_back('a');
  };
  local("one", 4);
  const auto second = static_cast<std::uint32_t>(zip.size());
  local("two", 0);
  const auto directory = static_cast<std::uint32_t>(zip.size());
  central("one", 0);
  central("two", second);
  const auto directorySize = static_cast<std::uint32_t>(zip.size() - directory);
  put32(0x06054B50);
  put16(0);
  put16(0);
  put16(2);
  put16(2);
  put32(directorySize);
  put32(directory);
  put16(0);

  ZipArchiveReader reader(zip.data(), zip.size());
  ASSERT_TRUE(reader.valid());
  ASSERT_EQ(reader.entries().size(), 2U);
  EXPECT_EQ(reader.entries()[0].dataOffset, 30U + 1U + 4U);
  reader.verifyCrc32 = true;
  EXPECT_EQ(reader.readEntry("a"), bytesOf("two"));
  EXPECT_EQ(reader.findEntry("a")->localHeaderOffset, second);
}

class ZipToolsTest : public ::testing::Test {
 protected:
  // Runs `command` in the test directory and returns its exit status.
  int run(const std::string& command) {
    return runCommand("cd " + shellQuote(dir_.path().string()) + " && " + command + " >/dev/null 2>&1").status;
  }
  ScopedTempDir dir_;
};

TEST_F(ZipToolsTest, UnzipAcceptsOurArchives) {
  REQUIRE_TOOL("unzip");
  StoredZipWriter writer;
  writer.addEntry("img_0.qvdesc", patterned(100000));
  writer.addEntry("img_7.qvdesc", {});
  writer.addEntry("notes.txt", bytesOf("plain text\n"));
  writeFileBytes(dir_ / "ours.zip", writer.finish());
  EXPECT_EQ(run("unzip -t ours.zip"), 0);
  EXPECT_EQ(run("unzip -q ours.zip -d out"), 0);
  EXPECT_EQ(readFileBytes(dir_ / "out" / "img_0.qvdesc"), patterned(100000));
}

TEST_F(ZipToolsTest, ReadsStoredArchivesOfZipAndRefusesOthers) {
  REQUIRE_TOOL("zip");
  writeFileBytes(dir_ / "a.txt", bytesOf("hello"));
  writeFileBytes(dir_ / "z.bin", std::vector<std::uint8_t>(70000, 0));
  ASSERT_EQ(run("zip -q -0 -X stored.zip a.txt z.bin"), 0);
  ASSERT_EQ(run("zip -q -X deflated.zip a.txt z.bin"), 0);
  ASSERT_EQ(run("zip -q -0 -X -fz zip64.zip a.txt"), 0);

  ZipArchiveReader stored(dir_ / "stored.zip");
  ASSERT_TRUE(stored.valid());
  stored.verifyCrc32 = true;
  EXPECT_EQ(stored.readEntry("a.txt"), bytesOf("hello"));
  EXPECT_EQ(stored.readEntry("z.bin"), std::vector<std::uint8_t>(70000, 0));
  EXPECT_TRUE(stored.visitEntry("z.bin", [](auto, auto) { return true; }));

  for (const char* refused : {"deflated.zip", "zip64.zip"}) {
    ZipArchiveReader reader(dir_ / refused);
    EXPECT_FALSE(reader.valid()) << refused;
    EXPECT_FALSE(reader.readEntry("a.txt").has_value()) << refused;
    EXPECT_EQ(reader.lastError(), "invalid archive: parse failed or unsupported features") << refused;
  }
}

}  // namespace
}  // namespace halvestra::format
