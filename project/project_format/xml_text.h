#pragma once

// The text scanners on which every XML manifest of a project is built. Writers emit each attribute as a
// blank, its name, '=' and the escaped value in double quotes (appendXmlAttribute); readers narrow the
// text to one element or tag and read attributes from it. Nothing here throws for malformed text: a
// missing or unreadable item gives an empty result. Found elements are views into the caller's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvestra::format {

struct XmlElementView {
  std::string_view tag;      // the opening tag from '<' through '>'
  std::string_view content;  // everything between that '>' and the '<' of the matching closing tag
};

// Replaces '"', '&', '<' and '>' by their entities; everything else, the apostrophe included, is copied.
std::string escapeXmlText(std::string_view text);
// The same, appended to `out`.
void appendEscapedXmlText(std::string& out, std::string_view text);

// Decodes the entities lt, gt, amp, quot and apos, and the character references &#decimal; and
// &#xhex; of characters that XML text may hold (as UTF-8). Anything else from an ampersand on, such as
// an unknown entity, &#X41;, &#0; or an ampersand without a later semicolon, is copied unchanged and
// the scan goes on with the next character. Text escaped with escapeXmlText comes back unchanged.
std::string unescapeXmlText(std::string_view text);

// Appends ` name="escaped value"`.
void appendXmlAttribute(std::string& out, std::string_view name, std::string_view value);

// The unescaped value of the attribute written name="value". The name must start the text or follow
// whitespace, so "id" is not found inside "uuid" or "imageId", and must stand outside every
// double-quoted value, so a value never passes for an attribute; no whitespace around '=' and no
// single quotes.
std::optional<std::string> findXmlAttribute(std::string_view text, std::string_view name);
// Exactly "true" or "false".
std::optional<bool> findXmlBoolAttribute(std::string_view text, std::string_view name);
// Leading decimal digits (at least one, at most 2^64 - 1); later characters are ignored.
std::optional<std::uint64_t> findXmlU64Attribute(std::string_view text, std::string_view name);
// A decimal number in fixed or scientific form, nan or inf; later characters are ignored.
std::optional<double> findXmlDoubleAttribute(std::string_view text, std::string_view name);

// The element searches below recognise an element only by a tag: '<' directly followed by the name and
// then whitespace, '/' or '>'. The name standing anywhere else (inside an attribute value, in text, as
// the start of a longer name) is not an element, so a value can never pass for an element: written
// values hold no '<'.

// The position of the '<' of the first tag named `name` that starts at or after `start`; npos when
// there is none.
std::size_t findXmlStartTag(std::string_view text, std::string_view name, std::size_t start = 0);

// The first element named `name` whose tag starts at or after `start`: its opening tag (through the
// first '>') and its content up to the matching closing tag, nested elements of the same name
// included.
std::optional<XmlElementView> findXmlElement(std::string_view text, std::string_view name, std::size_t start = 0);
// The content of that element.
std::optional<std::string_view> findXmlElementContent(std::string_view text, std::string_view name,
                                                      std::size_t start = 0);
// Every outermost element of that name with its opening tag and content, in document order;
// self-closing tags of the name are passed over.
std::vector<XmlElementView> findXmlElements(std::string_view text, std::string_view name);
// Every self-closing tag of that name, from '<' through the first "/>" after the name; meant for a
// section that holds only such elements.
std::vector<std::string_view> findXmlEmptyElements(std::string_view text, std::string_view name);
// The first of them, or nothing.
std::optional<std::string_view> findFirstXmlEmptyElement(std::string_view text, std::string_view name);

}  // namespace halvestra::format
