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
#include "project/project_format/alignment_xml.h"
#include "project/project_format/depth_maps_xml.h"
#include "project/project_format/feature_set_xml.h"
#include "project/project_format/manifest_golden_records.h"
#include "project/project_format/match_bundle_xml.h"
#include "project/project_format/point_cloud_xml.h"
#include "project/project_format/product_manifest_golden_records.h"
#include "project/project_format/project_root_xml.h"
#include "project/project_format/project_shortcut_xml.h"
#include "project/project_format/session_xml.h"
#include "project/project_format/splat_meta_xml.h"
#include "project/project_format/thumbnail_index_xml.h"
#include "project/project_format/working_session_xml.h"

namespace halvestra::format {
namespace {

using namespace halvestra::format::testing;

// One hand-written manifest and what the code must make of it. Without a writer, only reading is
// checked; a file of an older version is read and written again as the current version, but the
// writer's text is not compared with it.
struct Golden {
  std::string file;
  // Reads the text: nothing when rejected; otherwise whether the record equals the expected one.
  std::function<std::optional<bool>(std::string_view)> readsAsExpected;
  // The text the writer gives for the expected record; empty without a writer or for an older version.
  std::function<std::string()> writeExpected;
  // Reads the text and writes the record again; nothing when the text is rejected or without a writer.
  std::function<std::optional<std::string>(std::string_view)> rewrite;
  // Whether the text begins with the XML declaration (all but the point cloud descriptor).
  bool declared = true;
};

void PrintTo(const Golden& golden, std::ostream* out) { *out << golden.file; }

// Whether a text reads as the expected record; nothing when it is rejected.
template <typename Record, typename Parse>
std::function<std::optional<bool>(std::string_view)> readsAs(Record expected, Parse parse) {
  return [expected, parse](std::string_view text) -> std::optional<bool> {
    const auto read = parse(text);
    if (!read) {
      return std::nullopt;
    }
    return *read == expected;
  };
}

template <typename Record, typename Parse, typename Write>
Golden writtenGolden(std::string file, Record expected, Parse parse, Write write) {
  return {std::move(file), readsAs(expected, parse), [expected, write] { return write(expected); },
          [parse, write](std::string_view text) -> std::optional<std::string> {
            const auto read = parse(text);
            if (!read) {
              return std::nullopt;
            }
            return write(*read);
          }};
}

template <typename Record, typename Parse>
Golden readOnlyGolden(std::string file, Record expected, Parse parse) {
  return {std::move(file), readsAs(std::move(expected), parse), nullptr, nullptr};
}

// A file of an older version: read into the expected record and written again as the current version.
template <typename Record, typename Parse, typename Write>
Golden legacyGolden(std::string file, Record expected, Parse parse, Write write) {
  Golden golden = writtenGolden(std::move(file), std::move(expected), parse, write);
  golden.writeExpected = nullptr;
  return golden;
}

Golden undeclared(Golden golden) {
  golden.declared = false;
  return golden;
}

// Depth maps read from any version are written as the current one.
std::string depthMapsAsCurrentXml(domain::DepthMaps depthMaps) {
  depthMaps.formatVersion = domain::kDepthMapsFormatVersion;
  return toXml(depthMaps);
}

std::string pointCloudXml(const domain::PointCloudDescriptor& pointCloud) { return toXml(pointCloud); }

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
      readOnlyGolden("thumbnail_index.xml", goldenThumbnailIndex(), parseThumbnailIndexXml),
      writtenGolden("feature_set_v1.xml", goldenFeatureSetV1(), parseFeatureSetXml, featureSetToXml),
      writtenGolden("feature_set_v2.xml", goldenFeatureSetV2(), parseFeatureSetXml, featureSetToXml),
      writtenGolden("descriptor_index.xml", goldenDescriptorIndex(), parseDescriptorIndexXml, descriptorIndexToXml),
      writtenGolden("match_bundle.xml", goldenMatchBundle(), parseMatchBundleXml, matchBundleToXml),
      writtenGolden("depth_maps_v4.xml", goldenDepthMapsV4(), parseDepthMapsXml, depthMapsAsCurrentXml),
      legacyGolden("depth_maps_v1.xml", goldenDepthMapsV1(), parseDepthMapsXml, depthMapsAsCurrentXml),
      legacyGolden("depth_maps_v2.xml", goldenDepthMapsV2(), parseDepthMapsXml, depthMapsAsCurrentXml),
      legacyGolden("depth_maps_v3.xml", goldenDepthMapsV3(), parseDepthMapsXml, depthMapsAsCurrentXml),
      writtenGolden("alignment_v1.xml", goldenAlignmentV1(), parseAlignmentXml, alignmentToXml),
      writtenGolden("alignment_v2.xml", goldenAlignmentV2(), parseAlignmentXml, alignmentToXml),
      writtenGolden("alignment_v3.xml", goldenAlignmentV3(), parseAlignmentXml, alignmentToXml),
      writtenGolden("alignment_v4.xml", goldenAlignmentV4(), parseAlignmentXml, alignmentToXml),
      undeclared(writtenGolden("point_cloud_v2.xml", goldenPointCloudV2(), parsePointCloudXml, pointCloudXml)),
      // The record of a version 1 descriptor has no alignment source, which the writer requires.
      undeclared(readOnlyGolden("point_cloud_v1.xml", goldenPointCloudV1(), parsePointCloudXml)),
      writtenGolden("splat_meta_v2.xml", goldenSplatMetaV2(), parseSplatMetaXml, splatMetaToXml),
      legacyGolden("splat_meta_v1.xml", goldenSplatMetaV1(), parseSplatMetaXml, splatMetaToXml),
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
  } else if (golden.rewrite) {
    // Written again as the current version, the text reads back and is written the same way.
    const auto written = golden.rewrite(text);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(golden.rewrite(*written), written);
  }
  // Only LF line ends, a final LF and no byte-order mark.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"), golden.declared);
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
