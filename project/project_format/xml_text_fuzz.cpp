// libFuzzer target: the XML text scanners on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "project/project_format/uuid.h"
#include "project/project_format/xml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvestra::format;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)unescapeXmlText(text);
  (void)escapeXmlText(text);
  for (const std::string_view name : {"id", "Camera", "v", "A"}) {
    (void)findXmlAttribute(text, name);
    (void)findXmlU64Attribute(text, name);
    (void)findXmlDoubleAttribute(text, name);
    (void)findXmlBoolAttribute(text, name);
    (void)findXmlElementContent(text, name, size / 2);
    for (const XmlElementView& element : findXmlElements(text, name)) {
      (void)findXmlAttribute(element.tag, "id");
      (void)findXmlElementContent(element.content, name);
    }
    for (const std::string_view tag : findXmlEmptyElements(text, name)) {
      (void)findXmlAttribute(tag, "id");
    }
  }
  (void)parseUuid(text);
  return 0;
}
