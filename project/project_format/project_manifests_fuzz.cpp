// libFuzzer target: the readers of the project-state manifests (project root, project file, session
// markers, recovery session states, working sessions, recovery states, thumbnail indexes) on arbitrary
// text. A record any of them returns must write a text that reads back as the same record: the
// readers enforce everything the writers check, so no writer may refuse it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "project/project_format/manifest_fuzz_round_trip.h"
#include "project/project_format/project_root_xml.h"
#include "project/project_format/project_shortcut_xml.h"
#include "project/project_format/session_xml.h"
#include "project/project_format/thumbnail_index_xml.h"
#include "project/project_format/working_session_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvestra::format;
  using fuzz::checkRecordRoundTrip;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkRecordRoundTrip(text, parseProjectRootXml, projectRootToXml);
  checkRecordRoundTrip(text, parseProjectShortcutXml, projectShortcutToXml);
  checkRecordRoundTrip(text, parseSessionXml, sessionToXml);
  checkRecordRoundTrip(text, parseRecoverySessionStateXml, recoverySessionStateToXml);
  checkRecordRoundTrip(text, parseWorkingSessionXml, workingSessionToXml);
  checkRecordRoundTrip(text, parseRecoveryStateXml, recoveryStateToXml);
  (void)parseThumbnailIndexXml(text);
  return 0;
}
