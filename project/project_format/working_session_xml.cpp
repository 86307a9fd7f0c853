#include "project/project_format/working_session_xml.h"

#include <utility>

#include "project/project_format/manifest_text.h"

namespace halvestra::format {

namespace {

constexpr std::string_view kWorkingSessionElement = "WorkingSession";
constexpr std::string_view kRecoveryStateElement = "RecoveryState";

using Layout = ManifestWriter::Layout;

}  // namespace

std::string workingSessionToXml(const store::WorkingSession& session) {
  ManifestWriter out;
  out.beginElement(0, kWorkingSessionElement, Layout::AttributeLines);
  out.attribute("fileType", session.fileType);
  out.attribute("formatVersion", manifestInteger(session.formatVersion));
  out.attribute("projectUuid", session.projectUuid);
  out.attribute("sessionId", session.sessionId);
  out.attribute("state", session.state);
  out.attribute("createdUtc", session.createdUtc);
  out.attribute("lastUpdatedUtc", session.lastUpdatedUtc);
  out.attribute("hvxPath", session.hvxPath);
  out.attribute("filesPath", session.filesPath);
  out.attribute("baseSavedGeneration", manifestInteger(session.baseSavedGeneration));
  out.attribute("latestWorkingGeneration", manifestInteger(session.latestWorkingGeneration));
  out.endEmptyElement();
  return out.take();
}

std::string recoveryStateToXml(const store::RecoveryState& state) {
  ManifestWriter out;
  out.beginElement(0, kRecoveryStateElement, Layout::AttributeLines);
  out.attribute("fileType", state.fileType);
  out.attribute("formatVersion", manifestInteger(state.formatVersion));
  out.attribute("projectUuid", state.projectUuid);
  out.attribute("sessionId", state.sessionId);
  out.attribute("state", state.state);
  out.attribute("baseSavedGeneration", manifestInteger(state.baseSavedGeneration));
  out.attribute("latestWorkingRoot", state.latestWorkingRoot);
  out.attribute("latestWorkingUtc", state.latestWorkingUtc);
  out.endEmptyElement();
  return out.take();
}

std::optional<store::WorkingSession> parseWorkingSessionXml(std::string_view text) {
  const auto element = readManifestRoot(
      text, {kWorkingSessionElement, store::kWorkingSessionFileType, ManifestRootShape::SelfClosing, 1, 1});
  if (!element) {
    return std::nullopt;
  }
  auto projectUuid = findXmlAttribute(element->tag, "projectUuid");
  auto sessionId = findXmlAttribute(element->tag, "sessionId");
  auto state = findXmlAttribute(element->tag, "state");
  if (!projectUuid || !sessionId || !state) {
    return std::nullopt;
  }
  store::WorkingSession session;
  session.projectUuid = std::move(*projectUuid);
  session.sessionId = std::move(*sessionId);
  session.state = std::move(*state);
  readOptionalXmlText(element->tag, "createdUtc", session.createdUtc);
  readOptionalXmlText(element->tag, "lastUpdatedUtc", session.lastUpdatedUtc);
  readOptionalXmlText(element->tag, "hvxPath", session.hvxPath);
  readOptionalXmlText(element->tag, "filesPath", session.filesPath);
  readOptionalXmlNumber(element->tag, "baseSavedGeneration", session.baseSavedGeneration);
  readOptionalXmlNumber(element->tag, "latestWorkingGeneration", session.latestWorkingGeneration);
  return session;
}

std::optional<store::RecoveryState> parseRecoveryStateXml(std::string_view text) {
  const auto element = readManifestRoot(
      text, {kRecoveryStateElement, store::kRecoveryStateFileType, ManifestRootShape::SelfClosing, 1, 1});
  if (!element) {
    return std::nullopt;
  }
  auto projectUuid = findXmlAttribute(element->tag, "projectUuid");
  auto sessionId = findXmlAttribute(element->tag, "sessionId");
  auto state = findXmlAttribute(element->tag, "state");
  auto latestWorkingRoot = findXmlAttribute(element->tag, "latestWorkingRoot");
  if (!projectUuid || !sessionId || !state || !latestWorkingRoot) {
    return std::nullopt;
  }
  store::RecoveryState recovery;
  recovery.projectUuid = std::move(*projectUuid);
  recovery.sessionId = std::move(*sessionId);
  recovery.state = std::move(*state);
  recovery.latestWorkingRoot = std::move(*latestWorkingRoot);
  readOptionalXmlNumber(element->tag, "baseSavedGeneration", recovery.baseSavedGeneration);
  readOptionalXmlText(element->tag, "latestWorkingUtc", recovery.latestWorkingUtc);
  return recovery;
}

}  // namespace halvestra::format
