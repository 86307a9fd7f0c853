// libFuzzer target: the readers of the project-state manifests (project root, project file, session
// markers, recovery session states, working sessions, recovery states, thumbnail indexes) on arbitrary
// text. A record any of them returns must write a text that reads back as the same record: the
// readers enforce everything the writers check, so no writer may refuse it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "project/project_format/project_root_xml.h"
#include "project/project_format/project_shortcut_xml.h"
#include "project/project_format/session_xml.h"
#include "project/project_format/thumbnail_index_xml.h"
#include "project/project_format/working_session_xml.h"

namespace {

template <typename Parse, typename Write>
void checkRoundTrip(std::string_view text, Parse parse, Write write) {
  const auto read = parse(text);
  if (read && parse(write(*read)) != read) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvestra::format;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkRoundTrip(text, parseProjectRootXml, projectRootToXml);
  checkRoundTrip(text, parseProjectShortcutXml, projectShortcutToXml);
  checkRoundTrip(text, parseSessionXml, sessionToXml);
  checkRoundTrip(text, parseRecoverySessionStateXml, recoverySessionStateToXml);
  checkRoundTrip(text, parseWorkingSessionXml, workingSessionToXml);
  checkRoundTrip(text, parseRecoveryStateXml, recoveryStateToXml);
  (void)parseThumbnailIndexXml(text);
  return 0;
}
