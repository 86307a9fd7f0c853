#include "project/project_format/xml_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace halvestra::format {
namespace {

TEST(XmlTextTest, EscapeAndUnescape) {
  const std::string text = "a<b & \"c\" > d's";
  const std::string escaped = escapeXmlText(text);
  EXPECT_EQ(escaped, "a&lt;b &amp; &quot;c&quot; &gt; d's");
  EXPECT_EQ(unescapeXmlText(escaped), text);
  EXPECT_EQ(escapeXmlText("&amp;"), "&amp;amp;");
  EXPECT_EQ(unescapeXmlText("&lt;&gt;&amp;&quot;&apos;"), "<>&\"'");
  EXPECT_EQ(unescapeXmlText("fish & chips"), "fish & chips");
  EXPECT_EQ(unescapeXmlText("&LT; &nbsp;x"), "&LT; &nbsp;x");
  EXPECT_EQ(unescapeXmlText("&amp;lt;"), "&lt;");
}

TEST(XmlTextTest, CharacterReferencesOfXmlCharactersAreDecoded) {
  EXPECT_EQ(unescapeXmlText("&#65;&#x42;&#x63;&#9;&#xA;&#13;"), "ABc\t\n\r");
  EXPECT_EQ(unescapeXmlText("caf&#233; &#x20AC; &#x1F600;"), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
  EXPECT_EQ(unescapeXmlText("&#x10FFFF;"), "\xF4\x8F\xBF\xBF");
  // Not XML characters, not references, or not written the way XML writes them: copied unchanged.
  for (const char* kept : {"&#0;", "&#1;", "&#xD800;", "&#xDFFF;", "&#xFFFE;", "&#x110000;", "&#99999999999;", "&#;",
                           "&#x;", "&#X41;", "&#12a;", "&#-5;", "&#+5;", "&# 65;", "&#x-1;"}) {
    EXPECT_EQ(unescapeXmlText(kept), kept) << kept;
  }
  // After an ampersand that starts no reference the scan goes on with the next character.
  EXPECT_EQ(unescapeXmlText("&a&amp;"), "&a&");
  EXPECT_EQ(unescapeXmlText("&#x41&#x42;"), "&#x41B");
  EXPECT_EQ(unescapeXmlText("a & b &lt; c"), "a & b < c");
}

// Stored manifests were written with escapeXmlText, which writes no character references: every
// value, references spelled out by the user included, reads back as it was written.
TEST(XmlTextTest, EscapedValuesReadBackUnchanged) {
  for (const std::string value :
       {"", "plain", "a<b & \"c\" > d's", "&#65; is A", "&amp;", "&&;;", "&#x1F600;", "R&D; &lt;tag&gt;",
        "caf\xC3\xA9 \xF0\x9F\x98\x80", "&", ";&", "x&#;y"}) {
    EXPECT_EQ(unescapeXmlText(escapeXmlText(value)), value) << value;
    std::string tag = "<Item";
    appendXmlAttribute(tag, "name", value);
    tag += "/>";
    EXPECT_EQ(findXmlAttribute(tag, "name"), value) << tag;
  }
}

TEST(XmlTextTest, AttributesMatchOnlyWholeNames) {
  const std::string tag = R"(<Image uuid="U-1" imageId="7" id="42" name="a &amp; b" empty="">)";
  EXPECT_EQ(findXmlAttribute(tag, "id"), "42");
  EXPECT_EQ(findXmlAttribute(tag, "uuid"), "U-1");
  EXPECT_EQ(findXmlAttribute(tag, "imageId"), "7");
  EXPECT_EQ(findXmlAttribute(tag, "Id"), std::nullopt);
  EXPECT_EQ(findXmlAttribute(tag, "name"), "a & b");
  EXPECT_EQ(findXmlAttribute(tag, "empty"), "");
  EXPECT_EQ(findXmlAttribute(R"(id="1")", "id"), "1");
  EXPECT_EQ(findXmlAttribute("<A\tid=\"tab\">", "id"), "tab");
  EXPECT_EQ(findXmlAttribute(R"(<A id = "1">)", "id"), std::nullopt);
  EXPECT_EQ(findXmlAttribute(R"(<A id='1'>)", "id"), std::nullopt);
  EXPECT_EQ(findXmlAttribute(R"(<A id="1)", "id"), std::nullopt);
  EXPECT_EQ(findXmlAttribute(R"(<A id=")", "id"), std::nullopt);
  EXPECT_EQ(findXmlAttribute("x", "long"), std::nullopt);
  // Names inside values are values: a value ending in " id=" and its closing quote are no attribute.
  EXPECT_EQ(findXmlAttribute(R"(<A name="x id=" id="2">)", "id"), "2");
  EXPECT_EQ(findXmlAttribute(R"(<A name="x id=">)", "id"), std::nullopt);
  EXPECT_EQ(findXmlAttribute(R"(<A name=" id=&quot;1&quot;" id="2">)", "id"), "2");
}

TEST(XmlTextTest, WrittenAttributesReadBack) {
  std::string tag = "<Camera";
  appendXmlAttribute(tag, "uuid", "u\"1");
  appendXmlAttribute(tag, "id", "<2>");
  tag += "/>";
  EXPECT_EQ(tag, R"(<Camera uuid="u&quot;1" id="&lt;2&gt;"/>)");
  EXPECT_EQ(findXmlAttribute(tag, "id"), "<2>");
  EXPECT_EQ(findXmlAttribute(tag, "uuid"), "u\"1");
}

TEST(XmlTextTest, TypedAttributes) {
  const auto u64 = [](const std::string& value) { return findXmlU64Attribute(" v=\"" + value + "\"", "v"); };
  EXPECT_EQ(u64("18446744073709551615"), 18446744073709551615ULL);
  EXPECT_EQ(u64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(u64(""), std::nullopt);
  EXPECT_EQ(u64("+1"), std::nullopt);
  EXPECT_EQ(u64("-1"), std::nullopt);
  EXPECT_EQ(u64(" 1"), std::nullopt);
  EXPECT_EQ(u64("007"), 7U);
  EXPECT_EQ(u64("12ab"), 12U);

  const auto boolean = [](const std::string& value) { return findXmlBoolAttribute(" v=\"" + value + "\"", "v"); };
  EXPECT_EQ(boolean("true"), true);
  EXPECT_EQ(boolean("false"), false);
  EXPECT_EQ(boolean("True"), std::nullopt);
  EXPECT_EQ(boolean("1"), std::nullopt);

  const auto real = [](const std::string& value) { return findXmlDoubleAttribute(" v=\"" + value + "\"", "v"); };
  EXPECT_EQ(real("-0.5"), -0.5);
  EXPECT_EQ(real("1e-3"), 1e-3);
  EXPECT_EQ(real("2.5E2"), 250.0);
  ASSERT_TRUE(real("nan").has_value());
  EXPECT_TRUE(std::isnan(*real("NaN")));
  EXPECT_TRUE(std::isinf(*real("Infinity")));
  EXPECT_EQ(real("+1"), std::nullopt);
  EXPECT_EQ(real(" 1"), std::nullopt);
  EXPECT_EQ(real("0x1p3"), 0.0);
  EXPECT_EQ(real("abc"), std::nullopt);
}

TEST(XmlTextTest, ElementContentCountsNestedElements) {
  const std::string text = "<Root><Camera id=\"1\"><Camera id=\"2\"/><Camera></Camera></Camera><Tail/></Root>";
  EXPECT_EQ(findXmlElementContent(text, "Camera"), R"(<Camera id="2"/><Camera></Camera>)");
  EXPECT_EQ(findXmlElementContent(text, "Root"), text.substr(6, text.size() - 13));
  EXPECT_EQ(findXmlElementContent("<A><!-- c --><?p?><B/></A>", "A"), "<!-- c --><?p?><B/>");
  EXPECT_EQ(findXmlElementContent("<A>< /A ></A>", "A"), "< /A >");  // not a closing tag: '<' then a blank
  EXPECT_EQ(findXmlElementContent("<A>text</ A >", "A"), "text");
  EXPECT_EQ(findXmlElementContent("<A><B></B>", "A"), std::nullopt);
  EXPECT_EQ(findXmlElementContent("<A>x</A><A>y</A>", "A", 8), "y");
  EXPECT_EQ(findXmlElementContent("<A>x</A>", "A", 100), std::nullopt);
}

TEST(XmlTextTest, ElementLists) {
  // Lists are read from a section narrowed first, as the manifest readers do.
  const std::string document = R"(<Root><Videos><Video id="1"><S/></Video><Video id="2">two</Video></Videos></Root>)";
  const auto videos = findXmlElementContent(document, "Videos");
  ASSERT_TRUE(videos.has_value());
  const auto elements = findXmlElements(*videos, "Video");
  ASSERT_EQ(elements.size(), 2U);
  EXPECT_EQ(elements[0].tag, R"(<Video id="1">)");
  EXPECT_EQ(elements[0].content, "<S/>");
  EXPECT_EQ(elements[1].tag, R"(<Video id="2">)");
  EXPECT_EQ(elements[1].content, "two");
  EXPECT_TRUE(findXmlElements("<Video/>", "Video").empty());

  const std::string archives = R"(<Archive path="a"/>
  <Archive path="b" />)";
  const auto empties = findXmlEmptyElements(archives, "Archive");
  ASSERT_EQ(empties.size(), 2U);
  EXPECT_EQ(empties[0], R"(<Archive path="a"/>)");
  EXPECT_EQ(empties[1], R"(<Archive path="b" />)");
  EXPECT_EQ(findXmlAttribute(empties[1], "path"), "b");
}

// An element is recognised by its tag only: the name inside a value, in text, or as the start of a
// longer name is no element.
TEST(XmlTextTest, ElementsAreRecognisedByTheirTags) {
  const std::string text = R"(<Root note="see Assets"><AssetsX/>Assets <Assets id="a"><Asset id="1"/>)"
                           R"(<Asset id="2" /></Assets><Asset id="3"/></Root>)";
  EXPECT_EQ(findXmlStartTag(text, "Assets"), text.find("<Assets "));
  EXPECT_EQ(findXmlStartTag(text, "Assets", text.find("<Assets ") + 1), std::string::npos);
  EXPECT_EQ(findXmlStartTag(text, "Root"), 0U);
  EXPECT_EQ(findXmlStartTag(text, "Root", 1), std::string::npos);
  EXPECT_EQ(findXmlStartTag("<A", "A"), std::string::npos);  // a name without its end is no tag

  const auto assets = findXmlElement(text, "Assets");
  ASSERT_TRUE(assets.has_value());
  EXPECT_EQ(assets->tag, R"(<Assets id="a">)");
  EXPECT_EQ(assets->content, R"(<Asset id="1"/><Asset id="2" />)");
  EXPECT_EQ(findXmlEmptyElements(assets->content, "Asset").size(), 2U);
  EXPECT_EQ(findXmlEmptyElements(text, "Asset").size(), 3U);
  EXPECT_EQ(findXmlElements(text, "Assets").size(), 1U);
  // An escaped value never holds a tag.
  std::string tag = "<E";
  appendXmlAttribute(tag, "v", "<Assets><Asset id=\"9\"/></Assets>");
  tag += "/>";
  EXPECT_EQ(findXmlElement(tag, "Assets"), std::nullopt);
  EXPECT_TRUE(findXmlEmptyElements(tag, "Asset").empty());
}

}  // namespace
}  // namespace halvestra::format
