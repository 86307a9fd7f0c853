#include "project/project_format/manifest_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <string>

namespace halvestra::format {
namespace {

TEST(ManifestTextTest, IntegersAreBareDecimalDigits) {
  EXPECT_EQ(manifestInteger(0U).view(), "0");
  EXPECT_EQ(manifestInteger(std::uint32_t{4294967295U}).view(), "4294967295");
  EXPECT_EQ(manifestInteger(std::numeric_limits<std::uint64_t>::max()).view(), "18446744073709551615");
  EXPECT_EQ(manifestInteger(std::int32_t{-7}).view(), "-7");
  EXPECT_EQ(manifestInteger(std::numeric_limits<std::int64_t>::min()).view(), "-9223372036854775808");
  EXPECT_EQ(manifestInteger(std::uint8_t{200}).view(), "200");
}

TEST(ManifestTextTest, RealsHaveSeventeenSignificantDigits) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.10000000000000001"},
      {1.0, "1"},
      {2.5, "2.5"},
      {1e-05, "1.0000000000000001e-05"},
      {1e-4, "0.0001"},
      {-0.0, "-0"},
      {123456789.0, "123456789"},
      {1e16, "10000000000000000"},
      {1e17, "1e+17"},
      {-3.0e300, "-3.0000000000000002e+300"},
      {std::numeric_limits<double>::denorm_min(), "4.9406564584124654e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manifestReal(c.value).view(), c.text) << c.text;
  }
  // Seventeen digits keep every double: the text reads back as the same value.
  for (const double value : {0.1, 1.0 / 3.0, 6.02214076e23, -2.2250738585072014e-308, 0.30000000000000004}) {
    const std::string tag = " v=\"" + std::string(manifestReal(value).view()) + "\"";
    EXPECT_EQ(findXmlDoubleAttribute(tag, "v"), value) << tag;
  }
}

// The program runs in the user's locale; a locale with a decimal comma and digit grouping changes
// nothing here.
TEST(ManifestTextTest, NumbersIgnoreTheGlobalLocale) {
  struct CommaPunctuation : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunctuation));
  const std::string cLocale = std::setlocale(LC_ALL, nullptr);
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      break;
    }
  }
  const std::string real(manifestReal(1234567.25).view());
  const std::string integer(manifestInteger(1234567U).view());
  std::setlocale(LC_ALL, cLocale.c_str());
  std::locale::global(previous);
  EXPECT_EQ(real, "1234567.25");
  EXPECT_EQ(integer, "1234567");
}

TEST(ManifestTextTest, UtcTimes) {
  EXPECT_EQ(manifestUtcTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(manifestUtcTime(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(manifestUtcTime(1773480413), "2026-03-14T09:26:53Z");
  EXPECT_EQ(manifestUtcTime(4107542399), "2100-02-28T23:59:59Z");
  EXPECT_EQ(manifestUtcTime(4107542400), "2100-03-01T00:00:00Z");
  EXPECT_EQ(manifestUtcTime(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(manifestUtcTime(-62135596800), "0001-01-01T00:00:00Z");
  EXPECT_EQ(manifestUtcTime(253402300800), "10000-01-01T00:00:00Z");
}

TEST(ManifestTextTest, PathsAndDigests) {
  EXPECT_EQ(manifestPathText("assets/c/c_0123_v3.xml"), "assets/c/c_0123_v3.xml");
  EXPECT_EQ(manifestPathText(""), "");
  EXPECT_EQ(manifestTextPath("assets/c/x.xml"), std::filesystem::path("assets") / "c" / "x.xml");
#ifndef _WIN32
  // On POSIX a backslash is part of a file name, not a separator.
  EXPECT_EQ(manifestPathText("a\\b/c"), "a\\b/c");
  EXPECT_EQ(manifestTextPath("a\\b").filename(), "a\\b");
#endif

  EXPECT_TRUE(isSha256DigestText("c764744d4eabe121b8deb04cf6bb12fedac3d7c971c638417f57fb4953093651"));
  EXPECT_FALSE(isSha256DigestText("C764744d4eabe121b8deb04cf6bb12fedac3d7c971c638417f57fb4953093651"));
  EXPECT_FALSE(isSha256DigestText("c764744d4eabe121b8deb04cf6bb12fedac3d7c971c638417f57fb495309365"));
  EXPECT_FALSE(isSha256DigestText("c764744d4eabe121b8deb04cf6bb12fedac3d7c971c638417f57fb4953093651a"));
  EXPECT_FALSE(isSha256DigestText("g764744d4eabe121b8deb04cf6bb12fedac3d7c971c638417f57fb4953093651"));
  EXPECT_FALSE(isSha256DigestText(""));
}

TEST(ManifestTextTest, AssetLocationTexts) {
  using domain::AssetLocationKind;
  EXPECT_EQ(assetLocationKindText(AssetLocationKind::Project), "project");
  EXPECT_EQ(assetLocationKindText(AssetLocationKind::TempWorkingSession), "temp-session");
  EXPECT_EQ(assetLocationKindText(static_cast<AssetLocationKind>(7)), "project");
  EXPECT_EQ(parseAssetLocationKind("project"), AssetLocationKind::Project);
  EXPECT_EQ(parseAssetLocationKind("temp-session"), AssetLocationKind::TempWorkingSession);
  for (const char* other : {"Project", "temp_session", "project ", "", "1"}) {
    EXPECT_EQ(parseAssetLocationKind(other), std::nullopt) << other;
  }
}

TEST(ManifestTextTest, WriterLayouts) {
  ManifestWriter out;
  out.beginElement(0, "Root", ManifestWriter::Layout::AttributeLines);
  out.attribute("fileType", "x.root");
  out.attribute("name", "a<b & \"c\" > d's");
  out.endOpeningTag();
  out.emptyLine();
  out.openingTagLine(1, "List");
  out.beginElement(2, "Item", ManifestWriter::Layout::AttributeLines);
  out.attribute("id", "1");
  out.inlineAttribute("extra", "e");
  out.endEmptyElement();
  out.beginElement(2, "Item", ManifestWriter::Layout::OneLine);
  out.attribute("id", "2");
  out.attribute("size", manifestInteger(12U));
  out.endEmptyElement();
  out.closingTag(1, "List");
  out.emptyLine();
  out.closingTag(0, "Root");
  EXPECT_EQ(out.take(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Root\n"
            "    fileType=\"x.root\"\n"
            "    name=\"a&lt;b &amp; &quot;c&quot; &gt; d's\">\n"
            "\n"
            "    <List>\n"
            "        <Item\n"
            "            id=\"1\" extra=\"e\" />\n"
            "        <Item id=\"2\" size=\"12\" />\n"
            "    </List>\n"
            "\n"
            "</Root>\n");

  ManifestWriter bare(ManifestWriter::Declaration::Omitted);
  bare.beginElement(0, "PointCloud", ManifestWriter::Layout::OneLine);
  bare.endEmptyElement();
  EXPECT_EQ(bare.text(), "<PointCloud />\n");
}

TEST(ManifestTextTest, RootElementIsFoundDelimitedAndChecked) {
  const ManifestRootSpec withBody{"Doc", "t.doc", ManifestRootShape::WithBody, 1, 3};
  const ManifestRootSpec selfClosing{"Doc", "t.doc", ManifestRootShape::SelfClosing, 1, 1};
  const ManifestRootSpec either{"Doc", "t.doc", ManifestRootShape::SelfClosingOrOpenTag, 1, 1};

  const auto body = readManifestRoot("<?xml?>\n<Doc fileType=\"t.doc\" formatVersion=\"3\">\n<A/>\n</Doc>\n", withBody);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->tag, "<Doc fileType=\"t.doc\" formatVersion=\"3\">");
  EXPECT_EQ(body->body, "\n<A/>\n");
  EXPECT_EQ(body->formatVersion, 3U);

  const auto element = readManifestRoot("<Doc\n fileType=\"t.doc\"\n formatVersion=\"1\" />\n", selfClosing);
  ASSERT_TRUE(element.has_value());
  EXPECT_EQ(element->tag, "<Doc\n fileType=\"t.doc\"\n formatVersion=\"1\" />");
  EXPECT_TRUE(element->body.empty());
  // Ending with '>' instead of "/>" is accepted only by the shape that allows it.
  EXPECT_TRUE(readManifestRoot("<Doc fileType=\"t.doc\" formatVersion=\"1\">", either).has_value());
  EXPECT_FALSE(readManifestRoot("<Doc fileType=\"t.doc\" formatVersion=\"1\">", selfClosing).has_value());

  // Attributes of children and the name inside values or longer names are never taken for the root's.
  EXPECT_FALSE(readManifestRoot("<Doc formatVersion=\"1\"><C fileType=\"t.doc\"/></Doc>", withBody).has_value());
  EXPECT_TRUE(readManifestRoot("<Docs a=\"<Doc\"/><Doc fileType=\"t.doc\" formatVersion=\"1\"></Doc>", withBody)
                  .has_value());

  const struct {
    const char* text;
    const char* why;
  } rejected[] = {
      {"", "empty"},
      {"Doc", "shorter than a tag"},
      {"Doc fileType=\"t.doc\" formatVersion=\"1\"></Doc>", "no '<' before the name"},
      {"<Doc fileType=\"t.doc\" formatVersion=\"1\">", "no closing tag"},
      {"<Doc fileType=\"t.doc\" formatVersion=\"1\"", "opening tag does not end"},
      {"<Doc fileType=\"T.doc\" formatVersion=\"1\"></Doc>", "file type in another case"},
      {"<Doc fileType=\"t.doc \" formatVersion=\"1\"></Doc>", "file type with a trailing blank"},
      {"<Doc fileType=\"t.doc\"></Doc>", "no version"},
      {"<Doc fileType=\"t.doc\" formatVersion=\"0\"></Doc>", "version below the range"},
      {"<Doc fileType=\"t.doc\" formatVersion=\"4\"></Doc>", "version above the range"},
      {"<Doc fileType=\"t.doc\" formatVersion=\"x1\"></Doc>", "version not a number"},
      {"<Doc formatVersion=\"1\"></Doc>", "no file type"},
  };
  for (const auto& r : rejected) {
    EXPECT_FALSE(readManifestRoot(r.text, withBody).has_value()) << r.why;
  }
}

TEST(ManifestTextTest, OptionalAttributesKeepTheirDefaults) {
  const std::string tag = R"(<E text="a &amp; b" empty="" number="4294967297" bad="x1" />)";
  std::string text = "default";
  readOptionalXmlText(tag, "text", text);
  EXPECT_EQ(text, "a & b");
  readOptionalXmlText(tag, "empty", text);
  EXPECT_EQ(text, "");
  text = "kept";
  readOptionalXmlText(tag, "absent", text);
  EXPECT_EQ(text, "kept");

  std::uint32_t low = 9;
  readOptionalXmlNumber(tag, "number", low);
  EXPECT_EQ(low, 1U);  // the low 32 bits
  std::uint64_t wide = 9;
  readOptionalXmlNumber(tag, "bad", wide);
  readOptionalXmlNumber(tag, "absent", wide);
  EXPECT_EQ(wide, 9U);
}

}  // namespace
}  // namespace halvestra::format
