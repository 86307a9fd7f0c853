#include "project/project_format/xml_text.h"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

namespace halvestra::format {

namespace {

constexpr std::string_view kWhitespace = " \t\n\r";

constexpr std::array<bool, 256> makeTable(std::string_view members) {
  std::array<bool, 256> table{};
  for (const char c : members) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}

constexpr std::array<bool, 256> kIsWhitespace = makeTable(kWhitespace);
constexpr std::array<bool, 256> kEndsName = makeTable(" \t\n\r/>");

bool isWhitespace(char c) { return kIsWhitespace[static_cast<unsigned char>(c)]; }

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

struct TagSpan {
  std::size_t lessThan;
  std::size_t greaterThan;
};

// The closing tag that ends an element of `name` whose opening tag ends just before `from`, counting
// nested elements of the same name; self-closing tags, declarations and processing instructions are
// skipped.
std::optional<TagSpan> findClosingTag(std::string_view text, std::string_view name, std::size_t from) {
  std::size_t depth = 1;
  std::size_t position = from;
  while (true) {
    const std::size_t lessThan = text.find('<', position);
    if (lessThan == std::string_view::npos) {
      return std::nullopt;
    }
    const std::size_t greaterThan = text.find('>', lessThan);
    if (greaterThan == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view inner = text.substr(lessThan + 1, greaterThan - lessThan - 1);
    if (!inner.empty() && inner.front() == '/') {
      if (trim(inner.substr(1)) == name && --depth == 0) {
        return TagSpan{lessThan, greaterThan};
      }
    } else if (!(inner.empty() || inner.back() == '/' || inner.front() == '?' || inner.front() == '!')) {
      std::size_t begin = 0;
      while (begin < inner.size() && isWhitespace(inner[begin])) {
        ++begin;
      }
      std::size_t end = begin;
      while (end < inner.size() && !kEndsName[static_cast<unsigned char>(inner[end])]) {
        ++end;
      }
      if (inner.substr(begin, end - begin) == name) {
        ++depth;
      }
    }
    position = greaterThan + 1;
  }
}

}  // namespace

void appendEscapedXmlText(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
        break;
    }
  }
}

std::string escapeXmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  appendEscapedXmlText(out, text);
  return out;
}

namespace {

// A character that XML text may hold: tab, line feed, carriage return and the code points from space
// up, without the surrogates, U+FFFE and U+FFFF.
bool isXmlCharacter(std::uint32_t codePoint) {
  return codePoint == 0x9U || codePoint == 0xAU || codePoint == 0xDU || (codePoint >= 0x20U && codePoint <= 0xD7FFU) ||
         (codePoint >= 0xE000U && codePoint <= 0xFFFDU) || (codePoint >= 0x10000U && codePoint <= 0x10FFFFU);
}

void appendUtf8(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80U) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800U) {
    out += static_cast<char>(0xC0U | (codePoint >> 6U));
    out += static_cast<char>(0x80U | (codePoint & 0x3FU));
  } else if (codePoint < 0x10000U) {
    out += static_cast<char>(0xE0U | (codePoint >> 12U));
    out += static_cast<char>(0x80U | ((codePoint >> 6U) & 0x3FU));
    out += static_cast<char>(0x80U | (codePoint & 0x3FU));
  } else {
    out += static_cast<char>(0xF0U | (codePoint >> 18U));
    out += static_cast<char>(0x80U | ((codePoint >> 12U) & 0x3FU));
    out += static_cast<char>(0x80U | ((codePoint >> 6U) & 0x3FU));
    out += static_cast<char>(0x80U | (codePoint & 0x3FU));
  }
}

// The character a reference name (between '&' and ';') stands for, appended to out; false when the
// name is none of the five entities and no character reference to an XML character.
bool appendReference(std::string& out, std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> kEntities = {
      {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}}};
  const auto known =
      std::find_if(kEntities.begin(), kEntities.end(), [name](const auto& pair) { return pair.first == name; });
  if (known != kEntities.end()) {
    out += known->second;
    return true;
  }
  if (name.size() < 2U || name[0] != '#') {
    return false;
  }
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2U : 1U);
  const bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [hex](char c) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  });
  std::uint32_t codePoint = 0;
  if (!allDigits ||
      std::from_chars(digits.data(), digits.data() + digits.size(), codePoint, hex ? 16 : 10).ec != std::errc() ||
      !isXmlCharacter(codePoint)) {
    return false;
  }
  appendUtf8(out, codePoint);
  return true;
}

}  // namespace

std::string unescapeXmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t semicolon = text[i] == '&' ? text.find(';', i + 1) : std::string_view::npos;
    if (semicolon != std::string_view::npos && appendReference(out, text.substr(i + 1, semicolon - i - 1))) {
      i = semicolon;
    } else {
      out += text[i];
    }
  }
  return out;
}

void appendXmlAttribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  appendEscapedXmlText(out, value);
  out += '"';
}

std::optional<std::string> findXmlAttribute(std::string_view text, std::string_view name) {
  if (text.size() < name.size() || name.empty()) {
    return std::nullopt;
  }
  // Only text outside double-quoted values is searched: written values hold no double quote, so a
  // value that ends in " name=" never passes for the attribute together with its closing quote.
  const char stops[] = {'"', name.front()};
  bool inValue = false;
  for (std::size_t at = text.find_first_of(std::string_view(stops, 2)); at != std::string_view::npos;
       at = text.find_first_of(std::string_view(stops, 2), at + 1)) {
    if (text[at] == '"') {
      inValue = !inValue;
      continue;
    }
    const std::size_t equals = at + name.size();
    if (inValue || (at != 0 && !isWhitespace(text[at - 1])) || equals + 1 >= text.size() ||
        text.compare(at, name.size(), name) != 0 || text[equals] != '=' || text[equals + 1] != '"') {
      continue;
    }
    const std::size_t valueStart = equals + 2;
    if (valueStart >= text.size()) {
      return std::nullopt;
    }
    const std::size_t valueEnd = text.find('"', valueStart);
    if (valueEnd == std::string_view::npos) {
      return std::nullopt;
    }
    return unescapeXmlText(text.substr(valueStart, valueEnd - valueStart));
  }
  return std::nullopt;
}

std::optional<bool> findXmlBoolAttribute(std::string_view text, std::string_view name) {
  const auto value = findXmlAttribute(text, name);
  if (value == "true") {
    return true;
  }
  if (value == "false") {
    return false;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> findXmlU64Attribute(std::string_view text, std::string_view name) {
  const auto value = findXmlAttribute(text, name);
  if (!value || value->empty() || value->front() < '0' || value->front() > '9') {
    return std::nullopt;
  }
  std::uint64_t result = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') {
      break;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    result = result * 10 + digit;
  }
  return result;
}

std::optional<double> findXmlDoubleAttribute(std::string_view text, std::string_view name) {
  const auto value = findXmlAttribute(text, name);
  if (!value) {
    return std::nullopt;
  }
  double result = 0.0;
  const auto parsed =
      fast_float::from_chars(value->data(), value->data() + value->size(), result, fast_float::chars_format::general);
  if (parsed.ec != std::errc()) {
    return std::nullopt;
  }
  return result;
}

std::size_t findXmlStartTag(std::string_view text, std::string_view name, std::size_t from) {
  if (name.empty()) {
    return std::string_view::npos;
  }
  for (std::size_t at = text.find(name, from); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const std::size_t after = at + name.size();
    if (at > from && text[at - 1] == '<' && after < text.size() && kEndsName[static_cast<unsigned char>(text[after])]) {
      return at - 1;
    }
  }
  return std::string_view::npos;
}

std::optional<XmlElementView> findXmlElement(std::string_view text, std::string_view name, std::size_t start) {
  if (start > text.size()) {
    return std::nullopt;
  }
  const std::size_t openAt = findXmlStartTag(text, name, start);
  if (openAt == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t close = text.find('>', openAt + 1 + name.size());
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  const auto closing = findClosingTag(text, name, close + 1);
  if (!closing) {
    return std::nullopt;
  }
  return XmlElementView{text.substr(openAt, close - openAt + 1), text.substr(close + 1, closing->lessThan - close - 1)};
}

std::optional<std::string_view> findXmlElementContent(std::string_view text, std::string_view name, std::size_t start) {
  const auto element = findXmlElement(text, name, start);
  if (!element) {
    return std::nullopt;
  }
  return element->content;
}

std::vector<XmlElementView> findXmlElements(std::string_view text, std::string_view name) {
  std::vector<XmlElementView> elements;
  std::size_t position = 0;
  while (true) {
    const std::size_t openAt = findXmlStartTag(text, name, position);
    if (openAt == std::string_view::npos) {
      break;
    }
    const std::size_t close = text.find('>', openAt + 1 + name.size());
    if (close == std::string_view::npos) {
      break;
    }
    if (text[close - 1] == '/') {
      position = close + 1;
      continue;
    }
    const auto closing = findClosingTag(text, name, close + 1);
    if (!closing) {
      break;
    }
    elements.push_back(
        {text.substr(openAt, close - openAt + 1), text.substr(close + 1, closing->lessThan - close - 1)});
    position = closing->greaterThan + 1;
  }
  return elements;
}

namespace {

// The first self-closing element of the name whose tag starts at or after `from`: from its '<' through
// the first "/>" after the name.
std::optional<std::string_view> emptyElementFrom(std::string_view text, std::string_view name, std::size_t from) {
  const std::size_t openAt = findXmlStartTag(text, name, from);
  if (openAt == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t end = text.find("/>", openAt + 1 + name.size());
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  return text.substr(openAt, end + 2 - openAt);
}

}  // namespace

std::vector<std::string_view> findXmlEmptyElements(std::string_view text, std::string_view name) {
  std::vector<std::string_view> elements;
  std::size_t position = 0;
  while (const auto element = emptyElementFrom(text, name, position)) {
    elements.push_back(*element);
    position = static_cast<std::size_t>(element->data() - text.data()) + element->size();
  }
  return elements;
}

std::optional<std::string_view> findFirstXmlEmptyElement(std::string_view text, std::string_view name) {
  return emptyElementFrom(text, name, 0);
}

}  // namespace halvestra::format
