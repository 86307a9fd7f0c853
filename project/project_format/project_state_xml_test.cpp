// The small manifests of a project's state: the project file, session markers, recovery session
// states, working sessions, recovery states and the thumbnail index.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "project/project_format/manifest_golden_records.h"
#include "project/project_format/project_shortcut_xml.h"
#include "project/project_format/session_xml.h"
#include "project/project_format/thumbnail_index_xml.h"
#include "project/project_format/working_session_xml.h"

namespace halvestra::format {
namespace {

using namespace halvestra::format::testing;

TEST(ProjectShortcutXmlTest, VersionsAndUuids) {
  const std::string text = readManifestFixture("project_with_files_dir.hvx");
  const std::string uuid = "6f1c2a4e-93b7-4d05-8e2a-1b3c5d7e9f01";
  for (const std::string& rejected :
       {replaced(text, "formatVersion=\"1\"", "formatVersion=\"2\""),
        replaced(text, "formatVersion=\"1\"", "formatVersion=\"0\""),
        replaced(text, "formatVersion=\"1\"", "formatVersion=\"4294967296\""),
        replaced(text, "formatVersion=\"1\"", "formatVersion=\"+1\""),
        replaced(text, "formatVersion=\"1\"", ""),
        replaced(text, uuid, "00000000-0000-0000-0000-000000000000"), replaced(text, uuid, uuid.substr(1)),
        replaced(text, uuid, uuid + "f"), replaced(text, "projectUuid=", "uuid="),
        replaced(text, "quorvine.project.shortcut", "quorvine.project.root"), replaced(text, "<Quorvine", "<quorvine"),
        text.substr(0, 23), std::string()}) {
    EXPECT_EQ(parseProjectShortcutXml(rejected), std::nullopt) << rejected;
  }
  const auto letters = parseProjectShortcutXml(replaced(text, "formatVersion=\"1\"", "formatVersion=\"1abc\""));
  ASSERT_TRUE(letters.has_value());
  EXPECT_EQ(letters->formatVersion, 1U);
}

TEST(ProjectShortcutXmlTest, OneLineElementAndFilesDir) {
  const auto oneLine = parseProjectShortcutXml(
      "<QuorvineProjectShortcut fileType=\"quorvine.project.shortcut\" formatVersion=\"1\" "
      "projectUuid=\"0D3B7E58-2C41-4F9A-B6E0-7A18C92F4D35\">");
  ASSERT_TRUE(oneLine.has_value());
  EXPECT_EQ(*oneLine, goldenShortcutDefaultFilesDir());

  // A files directory with an ampersand and a double quote is escaped and reads back unchanged; an
  // empty one is not written.
  store::ProjectShortcut shortcut = goldenShortcutWithFilesDir();
  shortcut.filesDir = "sub/A&B \"x\".files";
  EXPECT_EQ(parseProjectShortcutXml(projectShortcutToXml(shortcut)), shortcut);
  shortcut.filesDir.clear();
  const std::string fiveLines = projectShortcutToXml(shortcut);
  EXPECT_EQ(std::count(fiveLines.begin(), fiveLines.end(), '\n'), 5);
  EXPECT_EQ(fiveLines.find("filesDir"), std::string::npos);
  EXPECT_EQ(parseProjectShortcutXml(fiveLines), shortcut);
}

TEST(SessionXmlTest, StatesAndDefaults) {
  const std::string text = readManifestFixture("session_closed.xml");
  for (const char* stateText : {"unknown", "Closed", "ACTIVE", ""}) {
    const auto read = parseSessionXml(replaced(text, "state=\"closed\"", std::string("state=\"") + stateText + "\""));
    ASSERT_TRUE(read.has_value()) << stateText;
    EXPECT_EQ(read->state, store::SessionState::Active) << stateText;
  }
  EXPECT_EQ(parseSessionXml(replaced(text, "state=\"closed\"", ""))->state, store::SessionState::Active);
  EXPECT_EQ(sessionStateText(static_cast<store::SessionState>(9)), "unknown");
  EXPECT_EQ(recoveryDecisionText(static_cast<store::RecoveryDecision>(9)), "unknown");

  const auto notANumber = parseSessionXml(replaced(text, "processId=\"48213\"", "processId=\"pid\""));
  ASSERT_TRUE(notANumber.has_value());
  EXPECT_EQ(notANumber->processId, 0U);

  for (const std::string& rejected :
       {replaced(text, "formatVersion=\"1\"", "formatVersion=\"2\""),
        replaced(text, "quorvine.project.session", "quorvine.recovery.session.state"),
        replaced(text, "sessionId=\"3fa2\"", ""), replaced(text, " />\n", " >\n"), text.substr(0, 6)}) {
    EXPECT_EQ(parseSessionXml(rejected), std::nullopt) << rejected;
  }
  // The recovery state's reader does not take a marker, nor the marker's reader a working session.
  EXPECT_EQ(parseRecoverySessionStateXml(text), std::nullopt);
  EXPECT_EQ(parseSessionXml(readManifestFixture("working_session.xml")), std::nullopt);

  // Without closedUtc the last generation line carries the self-closing end.
  store::SessionMarker marker = goldenClosedSession();
  marker.closedUtc.clear();
  const std::string open = sessionToXml(marker);
  EXPECT_TRUE(open.ends_with("    latestRecoveryGeneration=\"7\" />\n")) << open;
  EXPECT_EQ(parseSessionXml(open), marker);
}

TEST(SessionXmlTest, RecoverySessionStateDefaults) {
  const auto minimal = parseRecoverySessionStateXml(
      "<RecoverySessionState fileType=\"quorvine.recovery.session.state\" formatVersion=\"1\" sessionId=\"ab12\" />");
  ASSERT_TRUE(minimal.has_value());
  store::RecoverySessionState expected;
  expected.sessionId = "ab12";
  EXPECT_EQ(*minimal, expected);

  const std::string text = readManifestFixture("recovery_session_state.xml");
  for (const char* decision : {"unknown", "Accepted", "resolved"}) {
    EXPECT_EQ(parseRecoverySessionStateXml(replaced(text, "state=\"accepted\"", std::string("state=\"") + decision + "\""))
                  ->state,
              store::RecoveryDecision::Unresolved);
  }
  for (const auto decision : {store::RecoveryDecision::Unresolved, store::RecoveryDecision::Accepted,
                              store::RecoveryDecision::Promoted, store::RecoveryDecision::Discarded}) {
    store::RecoverySessionState state = goldenRecoverySessionState();
    state.state = decision;
    EXPECT_EQ(parseRecoverySessionStateXml(recoverySessionStateToXml(state)), state);
  }
  EXPECT_EQ(parseRecoverySessionStateXml(text.substr(0, 19)), std::nullopt);
  EXPECT_EQ(parseRecoverySessionStateXml(replaced(text, "sessionId=\"3fa2\"", "")), std::nullopt);
}

TEST(WorkingSessionXmlTest, RequiredAndOptionalAttributes) {
  const std::string session = readManifestFixture("working_session.xml");
  for (const std::string& rejected :
       {replaced(session, "formatVersion=\"1\"", "formatVersion=\"2\""), replaced(session, "projectUuid=", "uuid="),
        replaced(session, "sessionId=", "id="), replaced(session, "state=\"active\"", ""),
        replaced(session, "quorvine.working.session", "quorvine.recovery.state"), session.substr(0, 13)}) {
    EXPECT_EQ(parseWorkingSessionXml(rejected), std::nullopt) << rejected;
  }
  // Empty required texts are present; numbers that do not parse keep 0.
  const auto loose = parseWorkingSessionXml(replaced(
      replaced(replaced(session, "state=\"active\"", "state=\"\""), "baseSavedGeneration=\"41\"", "baseSavedGeneration=\"x\""),
      "createdUtc=\"2026-03-14T08:00:06Z\"", ""));
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(loose->state, "");
  EXPECT_EQ(loose->baseSavedGeneration, 0U);
  EXPECT_EQ(loose->createdUtc, "");

  store::WorkingSession written = goldenWorkingSession();
  written.hvxPath.clear();
  written.state = "discarded";
  EXPECT_EQ(parseWorkingSessionXml(workingSessionToXml(written)), written);

  const std::string recovery = readManifestFixture("recovery_state.xml");
  EXPECT_EQ(parseRecoveryStateXml(replaced(recovery, "latestWorkingRoot=\"roots/working_root_000012.xml\"", "")),
            std::nullopt);
  EXPECT_EQ(parseRecoveryStateXml(recovery.substr(0, 12)), std::nullopt);
  EXPECT_EQ(parseRecoveryStateXml(session), std::nullopt);
  const auto noTime = parseRecoveryStateXml(replaced(recovery, "latestWorkingUtc=\"2026-03-14T09:20:11Z\"", ""));
  ASSERT_TRUE(noTime.has_value());
  EXPECT_EQ(noTime->latestWorkingUtc, "");
  EXPECT_EQ(noTime->latestWorkingRoot, "roots/working_root_000012.xml");
}

TEST(ThumbnailIndexXmlTest, DefaultsAndRejections) {
  const auto bare = parseThumbnailIndexXml(
      "<ThumbnailIndex fileType=\"quorvine.thumbnail.index\" formatVersion=\"1\"></ThumbnailIndex>");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, domain::ThumbnailIndex{});
  EXPECT_EQ(bare->thumbnailMaxSide, 320);
  EXPECT_EQ(bare->jpegQuality, 82);

  const std::string text = readManifestFixture("thumbnail_index.xml");
  for (const std::string& rejected :
       {replaced(text, "formatVersion=\"1\"", "formatVersion=\"2\""), replaced(text, "</ThumbnailIndex>", ""),
        replaced(text, "quorvine.thumbnail.index", "quorvine.thumbnail.index "), text.substr(0, 14)}) {
    EXPECT_EQ(parseThumbnailIndexXml(rejected), std::nullopt) << rejected;
  }
  // Without imageOrdinal a thumbnail is dropped; a number that does not parse takes the default.
  const auto dropped = parseThumbnailIndexXml(replaced(text, "imageOrdinal=\"1\"", "imageOrdinal=\"one\""));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->thumbnails.size(), 1U);
  const auto defaulted = parseThumbnailIndexXml(replaced(text, "width=\"256\"", "width=\"wide\""));
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_EQ(defaulted->thumbnails[0].width, 0U);
}

}  // namespace
}  // namespace halvestra::format
