// The hand-written manifests of testdata/manifests against the writers and readers: writing each
// record gives the file's bytes, reading the file gives the record, and writing that again gives the
// same bytes; xmllint accepts every file; and every file cut short or with a byte changed reads as
// nothing or as a record that writes and reads back unchanged, never crashing.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/command.h"
#include "project/project_format/manifest_golden_records.h"
#include "project/project_format/project_root_xml.h"
#include "project/project_format/project_shortcut_xml.h"
#include "project/project_format/session_xml.h"
#include "project/project_format/thumbnail_index_xml.h"
#include "project/project_format/working_session_xml.h"

namespace halvestra::format {
namespace {

using namespace halvestra::format::testing;

// One hand-written manifest and what the code must make of it. Without a writer, only reading is
// checked.
struct Golden {
  std::string file;
  // Reads the text: nothing when rejected; otherwise whether the record equals the expected one.
  std::function<std::optional<bool>(std::string_view)> readsAsExpected;
  // The text the writer gives for the expected record; empty without a writer.
  std::function<std::string()> writeExpected;
  // Reads the text and writes the record again; nothing when the text is rejected or without a writer.
  std::function<std::optional<std::string>(std::string_view)> rewrite;
};

void PrintTo(const Golden& golden, std::ostream* out) { *out << golden.file; }

template <typename Record, typename Parse, typename Write>
Golden writtenGolden(std::string file, Record expected, Parse parse, Write write) {
  return {std::move(file),
          [expected, parse](std::string_view text) -> std::optional<bool> {
            const auto read = parse(text);
            if (!read) {
              return std::nullopt;
            }
            return *read == expected;
          },
          [expected, write] { return write(expected); },
          [parse, write](std::string_view text) -> std::optional<std::string> {
            const auto read = parse(text);
            if (!read) {
              return std::nullopt;
            }
            return write(*read);
          }};
}

std::vector<Golden> goldens() {
  return {
      writtenGolden("project_root_v4.xml", goldenRootV4(), parseProjectRootXml, projectRootToXml),
      writtenGolden("project_root_v5.xml", goldenRootV5(), parseProjectRootXml, projectRootToXml),
      writtenGolden("project_root_v7.xml", goldenRootV7(), parseProjectRootXml, projectRootToXml),
      writtenGolden("project_with_files_dir.hvx", goldenShortcutWithFilesDir(), parseProjectShortcutXml,
                    projectShortcutToXml),
      writtenGolden("project_default_files_dir.hvx", goldenShortcutDefaultFilesDir(), parseProjectShortcutXml,
                    projectShortcutToXml),
      writtenGolden("session_closed.xml", goldenClosedSession(), parseSessionXml, sessionToXml),
      writtenGolden("session_active.xml", goldenStaleSession(), parseSessionXml, sessionToXml),
      writtenGolden("recovery_session_state.xml", goldenRecoverySessionState(), parseRecoverySessionStateXml,
                    recoverySessionStateToXml),
      writtenGolden("working_session.xml", goldenWorkingSession(), parseWorkingSessionXml, workingSessionToXml),
      writtenGolden("recovery_state.xml", goldenRecoveryState(), parseRecoveryStateXml, recoveryStateToXml),
      Golden{"thumbnail_index.xml",
             [](std::string_view text) -> std::optional<bool> {
               const auto read = parseThumbnailIndexXml(text);
               if (!read) {
                 return std::nullopt;
               }
               return *read == goldenThumbnailIndex();
             },
             nullptr, nullptr},
  };
}

class ManifestGoldenTest : public ::testing::TestWithParam<Golden> {};

TEST_P(ManifestGoldenTest, WritesAndReadsTheGoldenBytes) {
  const Golden& golden = GetParam();
  const std::string text = readManifestFixture(golden.file);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(golden.readsAsExpected(text), std::optional<bool>(true));
  if (golden.writeExpected) {
    EXPECT_EQ(golden.writeExpected(), text);
    EXPECT_EQ(golden.rewrite(text), text);
  }
  // Only LF line ends, a final LF and no byte-order mark.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
}

TEST_P(ManifestGoldenTest, XmllintAcceptsTheGoldenFile) {
  const std::string path = manifestFixturePath(GetParam().file).string();
  const auto result = halvestra::testing::runCommand("xmllint --noout " + halvestra::testing::shellQuote(path) + " 2>&1");
  EXPECT_EQ(result.status, 0) << result.output << " (xmllint comes with libxml2-utils)";
}

// A damaged text reads as nothing or as a record; a record read from it writes a text that reads back
// as the same record (the reader enforces everything the writer checks, so the writer never refuses).
// Whether the text was read.
bool checkDamagedText(const Golden& golden, std::string_view damaged, const std::string& what) {
  if (!golden.rewrite) {
    return golden.readsAsExpected(damaged).has_value();
  }
  const auto written = golden.rewrite(damaged);
  if (!written) {
    return false;
  }
  EXPECT_EQ(golden.rewrite(*written), written) << what;
  return true;
}

TEST_P(ManifestGoldenTest, CutShortOrChangedTextsNeverCrashTheReader) {
  const Golden& golden = GetParam();
  const std::string text = readManifestFixture(golden.file);
  for (std::size_t length = 0; length < text.size(); ++length) {
    // A copy of exactly that length, so that a read past its end is caught by the sanitizers.
    const std::string cut = text.substr(0, length);
    checkDamagedText(golden, cut, golden.file + " cut at " + std::to_string(length));
  }
  std::size_t accepted = 0;
  for (std::size_t position = 0; position < text.size(); ++position) {
    for (const unsigned mask : {0x01U, 0x20U, 0x80U, 0xFFU}) {
      std::string changed = text;
      changed[position] = static_cast<char>(static_cast<unsigned char>(changed[position]) ^ mask);
      const std::string what = golden.file + " byte " + std::to_string(position) + " ^ " + std::to_string(mask);
      accepted += checkDamagedText(golden, changed, what) ? 1 : 0;
    }
  }
  // Changes inside free text keep the manifest readable; changes of the structure do not.
  EXPECT_GT(accepted, 0U);
  EXPECT_LT(accepted, 4 * text.size());
}

INSTANTIATE_TEST_SUITE_P(Manifests, ManifestGoldenTest, ::testing::ValuesIn(goldens()),
                         [](const ::testing::TestParamInfo<Golden>& param) {
                           std::string name = param.param.file;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) {
                               c = '_';
                             }
                           }
                           return name;
                         });

}  // namespace
}  // namespace halvestra::format
