#include "project/project_store/working_session_deletion.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/testing/private_tmpfs.h"
#include "base/testing/temp_dir.h"
#include "project/project_format/working_session_xml.h"

namespace halvestra::store {
namespace {

namespace fs = std::filesystem;
using Status = WorkingSessionDeletionStatus;

constexpr const char* kProjectUuid = "6f1c2a4e-93b7-4d05-8e2a-1b3c5d7e9f01";

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

WorkingSession sessionRecord(const std::string& sessionId, const std::string& state) {
  WorkingSession session;
  session.projectUuid = kProjectUuid;
  session.sessionId = sessionId;
  session.state = state;
  session.createdUtc = "2026-03-14T08:00:06Z";
  session.lastUpdatedUtc = "2026-03-14T09:20:11Z";
  return session;
}

// A working-session directory with its manifests, a nested roots directory and an asset.
void makeSessionDirectory(const fs::path& directory, const std::string& sessionId, const std::string& state) {
  fs::create_directories(directory / "roots");
  fs::create_directories(directory / "assets" / "a");
  writeText(directory / "session.xml", format::workingSessionToXml(sessionRecord(sessionId, state)));
  writeText(directory / "assets" / "a" / "a_0123_v4.xml", "<Alignment/>\n");
}

TEST(WorkingSessionDeletionTest, StatusTexts) {
  const char* texts[] = {"deleted",
                         "not_found",
                         "rejected_active_session",
                         "rejected_outside_containment",
                         "rejected_missing_session_xml",
                         "rejected_invalid_session_xml",
                         "rejected_unexpected_session_id",
                         "rejected_unexpected_project_uuid",
                         "rejected_unexpected_state",
                         "delete_failed"};
  for (int value = 0; value < 10; ++value) {
    EXPECT_EQ(workingSessionDeletionText(static_cast<Status>(value)), texts[value]);
  }
  EXPECT_EQ(workingSessionDeletionText(static_cast<Status>(10)), "unknown");
}

// Each check on a real directory tree; a rejected directory keeps everything in it.
TEST(WorkingSessionDeletionTest, EveryCheckOnRealDirectoryTrees) {
  const halvestra::testing::ScopedTempDir dir;
  const fs::path root = dir / "tmp_root";
  const fs::path projectDir = root / "project";
  const fs::path session = projectDir / "0c9e41d7";
  const fs::path outside = dir / "elsewhere" / "0c9e41d7";

  const auto fullRequest = [&] {
    WorkingSessionDeletionRequest request;
    request.directory = session;
    request.containmentRoot = root;
    request.expectedSessionId = "0c9e41d7";
    request.expectedProjectUuid = kProjectUuid;
    request.expectedState = "discarded";
    request.activeSessionDirectory = projectDir / "1f00aa00";
    return request;
  };
  const struct {
    const char* why;
    std::function<void()> prepare;
    std::function<void(WorkingSessionDeletionRequest&)> change;
    Status status;
  } cases[] = {
      {"no directory given", [] {}, [](auto& request) { request.directory.clear(); }, Status::NotFound},
      {"a directory that does not exist", [] {},
       [&](auto& request) { request.directory = projectDir / "0000dead"; }, Status::NotFound},
      {"a regular file", [&] { writeText(projectDir / "file", "x"); },
       [&](auto& request) { request.directory = projectDir / "file"; }, Status::NotFound},
      {"the active session's directory", [] {},
       [&](auto& request) { request.activeSessionDirectory = session; }, Status::RejectedActiveSession},
      {"inside the active session's directory", [] {},
       [&](auto& request) { request.activeSessionDirectory = projectDir; }, Status::RejectedActiveSession},
      {"the active directory named through '..'", [] {},
       [&](auto& request) { request.activeSessionDirectory = session / "roots" / ".."; },
       Status::RejectedActiveSession},
      {"equal to the containment root", [] {}, [&](auto& request) { request.containmentRoot = session; },
       Status::RejectedOutsideContainment},
      {"equal to the containment root written with a trailing slash", [] {},
       [&](auto& request) { request.containmentRoot = session.string() + "/"; },
       Status::RejectedOutsideContainment},
      {"outside the containment root", [] {}, [&](auto& request) { request.containmentRoot = root / "other"; },
       Status::RejectedOutsideContainment},
      {"a link inside the containment root to a session outside it",
       [&] { fs::create_symlink(outside, projectDir / "link"); },
       [&](auto& request) { request.directory = projectDir / "link"; }, Status::RejectedOutsideContainment},
      {"no session.xml", [&] { fs::remove(session / "session.xml"); }, [](auto&) {},
       Status::RejectedMissingSessionXml},
      {"an empty session.xml", [&] { writeText(session / "session.xml", ""); }, [](auto&) {},
       Status::RejectedMissingSessionXml},
      {"session.xml is a directory",
       [&] {
         fs::remove(session / "session.xml");
         fs::create_directory(session / "session.xml");
       },
       [](auto&) {}, Status::RejectedMissingSessionXml},
      {"session.xml of format version 2",
       [&] {
         writeText(session / "session.xml",
                   "<WorkingSession fileType=\"quorvine.working.session\" formatVersion=\"2\" projectUuid=\"u\" "
                   "sessionId=\"0c9e41d7\" state=\"discarded\" />\n");
       },
       [](auto&) {}, Status::RejectedInvalidSessionXml},
      {"session.xml of a recovery state",
       [&] {
         RecoveryState state;
         state.projectUuid = kProjectUuid;
         state.sessionId = "0c9e41d7";
         state.state = "discarded";
         writeText(session / "session.xml", format::recoveryStateToXml(state));
       },
       [](auto&) {}, Status::RejectedInvalidSessionXml},
      {"another session", [] {}, [](auto& request) { request.expectedSessionId = "0c9e41d8"; },
       Status::RejectedUnexpectedSessionId},
      {"another project", [] {},
       [](auto& request) { request.expectedProjectUuid = "6F1C2A4E-93B7-4D05-8E2A-1B3C5D7E9F01"; },
       Status::RejectedUnexpectedProjectUuid},
      {"another state", [] {}, [](auto& request) { request.expectedState = "promoted"; },
       Status::RejectedUnexpectedState},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::remove_all(dir / "elsewhere");
    makeSessionDirectory(session, "0c9e41d7", "discarded");
    makeSessionDirectory(outside, "0c9e41d7", "discarded");
    c.prepare();
    WorkingSessionDeletionRequest request = fullRequest();
    c.change(request);
    std::error_code error = std::make_error_code(std::errc::device_or_resource_busy);
    const Status status = deleteWorkingSessionDirectory(request, error);
    EXPECT_EQ(workingSessionDeletionText(status), workingSessionDeletionText(c.status)) << c.why;
    EXPECT_EQ(error, std::make_error_code(std::errc::device_or_resource_busy)) << c.why << ": the caller's code";
    EXPECT_TRUE(fs::exists(session / "roots")) << c.why;
    EXPECT_TRUE(fs::exists(session / "assets" / "a" / "a_0123_v4.xml")) << c.why;
    EXPECT_TRUE(fs::exists(outside / "session.xml")) << c.why;
  }
}

TEST(WorkingSessionDeletionTest, DeletesOnlyThatDirectory) {
  const halvestra::testing::ScopedTempDir dir;
  const fs::path root = dir / "tmp_root";
  const fs::path session = root / "project" / "0c9e41d7";
  const fs::path sibling = root / "project" / "0c9e41d8";
  makeSessionDirectory(session, "0c9e41d7", "promoted");
  makeSessionDirectory(sibling, "0c9e41d8", "promoted");
  // A link inside the session directory to a file outside it: the link goes, the file stays.
  writeText(dir / "keep.txt", "keep");
  fs::create_symlink(dir / "keep.txt", session / "assets" / "keep_link");

  WorkingSessionDeletionRequest request;
  request.directory = session;
  request.containmentRoot = root;
  request.expectedSessionId = "0c9e41d7";
  request.expectedProjectUuid = kProjectUuid;
  request.expectedState = "promoted";
  request.activeSessionDirectory = sibling;
  std::error_code error = std::make_error_code(std::errc::io_error);
  EXPECT_EQ(deleteWorkingSessionDirectory(request, error), Status::Deleted);
  EXPECT_FALSE(error);
  EXPECT_FALSE(fs::exists(session));
  EXPECT_TRUE(fs::exists(sibling / "session.xml"));
  EXPECT_TRUE(fs::exists(root / "project"));
  EXPECT_TRUE(fs::exists(dir / "keep.txt"));

  // With every expected text empty, any readable working session inside the containment root goes.
  WorkingSessionDeletionRequest loose;
  loose.directory = sibling;
  loose.containmentRoot = root;
  EXPECT_EQ(deleteWorkingSessionDirectory(loose, error), Status::Deleted);
  EXPECT_FALSE(fs::exists(sibling));

  // Directly inside the containment root passes that check; a link to a session inside it removes
  // the session it leads to.
  makeSessionDirectory(root / "direct", "d1", "discarded");
  fs::create_symlink(root / "direct", dir / "link_to_direct");
  loose.directory = dir / "link_to_direct";
  EXPECT_EQ(deleteWorkingSessionDirectory(loose, error), Status::Deleted);
  EXPECT_FALSE(fs::exists(root / "direct"));
  EXPECT_TRUE(fs::exists(root));
}

// A removal the file system refuses: the session lies on a file system that is then made read-only.
TEST(WorkingSessionDeletionTest, RefusedRemovalIsDeleteFailed) {
  const halvestra::testing::ScopedTempDir dir;
  const fs::path mount = dir / "mnt";
  fs::create_directories(mount);
  const auto run = halvestra::testing::runOnPrivateTmpfs(mount, "1m", [&](int report) {
    const fs::path session = mount / "project" / "0c9e41d7";
    makeSessionDirectory(session, "0c9e41d7", "discarded");
    if (::mount(nullptr, mount.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      const std::string reason = "remount refused";
      (void)::write(report, reason.data(), reason.size());
      return 3;
    }
    WorkingSessionDeletionRequest request;
    request.directory = session;
    request.containmentRoot = mount;
    request.expectedState = "discarded";
    std::error_code error;
    const Status status = deleteWorkingSessionDirectory(request, error);
    std::string text(workingSessionDeletionText(status));
    text += error ? " error" : " no-error";
    text += fs::exists(session / "session.xml") ? " kept" : " lost";
    (void)::write(report, text.data(), text.size());
    return 0;
  });
  if (!run.ran) {
    GTEST_SKIP() << run.reason;
  }
  ASSERT_EQ(run.exit_status, 0) << run.report;
  EXPECT_EQ(run.report, "delete_failed error kept");
}

}  // namespace
}  // namespace halvestra::store
