/*
 * Checks the XML reader in two ways: packages written by DCPBuilder are read back through
 * ParseXMLFile, and short literal documents go to ParseXML for the rules on text, integers,
 * encoding, root names and nesting. The table tests put each input in a SCOPED_TRACE, so a failure
 * shows which row caused it. Several tests compare complete messages, so the wording and line
 * numbers of errors are fixed by them too.
 */
#include "models/dcp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "testkit/dcp_builder.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::models {
namespace {

using testkit::DCPBuilder;
using testkit::Flavour;
using testkit::TempDir;

std::string pklWithSize(const std::string& size) {
  return "<PackingList><AssetList><Asset><Id>a</Id><Size>" + size +
         "</Size></Asset></AssetList></PackingList>";
}

// Takes the complete mark element rather than its text, so that an empty string can stand for an
// asset without one.
std::string assetMapWithMark(const std::string& markElement) {
  return "<AssetMap><AssetList><Asset><Id>x</Id>" + markElement + "</Asset></AssetList></AssetMap>";
}

// The asset map's file name depends on the flavour: ASSETMAP.xml for SMPTE, ASSETMAP for Interop.
struct FlavourCase {
  Flavour flavour;
  std::string prefix;
  std::string assetMapName;
};

class FlavourTest : public ::testing::TestWithParam<FlavourCase> {};

TEST_P(FlavourTest, ReadsBuilderPackage) {
  TempDir tmp;
  DCPBuilder b(tmp.Root(), GetParam().flavour);
  b.Prefix(GetParam().prefix);
  std::string cpl = b.AddCPL("Feature");
  // The blanks and the ampersand make the path need escaping in the XML; it must come back exactly
  // as given.
  std::string reel = b.AddTrack({.path = "reel 1 & 2.mxf", .size = 1000});
  ASSERT_TRUE(b.Write());

  auto am = ParseXMLFile<AssetMap>(tmp.Path(GetParam().assetMapName));
  ASSERT_TRUE(am) << am.error().What();
  EXPECT_EQ(am->VolumeCount, 1);
  EXPECT_EQ(am->Creator, "trel dcp builder");
  // The added playlist and track plus the packing list itself, which comes first and is the entry
  // marked as such.
  ASSERT_EQ(am->AssetList.size(), 3u);
  EXPECT_TRUE(am->AssetList[0].IsPKL());
  EXPECT_FALSE(am->AssetList[1].IsPKL());
  EXPECT_EQ(am->AssetList[2].ID, reel);
  ASSERT_EQ(am->AssetList[2].ChunkList.size(), 1u);
  EXPECT_EQ(am->AssetList[2].ChunkList[0].Path, "reel 1 & 2.mxf");
  EXPECT_EQ(am->AssetList[2].ChunkList[0].VolumeIndex, 1);

  auto pkl = ParseXMLFile<PackingList>(b.PackingListFiles()[0]);
  ASSERT_TRUE(pkl) << pkl.error().What();
  // The packing list does not list itself, so it has one entry fewer than the asset map and the
  // reel moves to index 1.
  ASSERT_EQ(pkl->AssetList.size(), 2u);
  EXPECT_EQ(pkl->AssetList[1].ID, reel);
  EXPECT_EQ(pkl->AssetList[1].Size, 1000);
  EXPECT_EQ(pkl->AssetList[1].Hash, b.HashOf(reel));
  EXPECT_EQ(pkl->Issuer, "trel tests");

  auto doc = ParseXMLFile<CompositionPlaylist>(b.FileOf(cpl));
  ASSERT_TRUE(doc) << doc.error().What();
  // The record holds the parsed UUID while the builder returns the URN text, so the prefix is put
  // back before comparing.
  EXPECT_EQ("urn:uuid:" + doc->Id.String(), cpl);
  EXPECT_EQ(doc->ContentTitleText, "Feature");
  // With a prefix the namespace is declared as xmlns:prefix, which Xmlns leaves out; so it is
  // empty exactly when the case has a prefix.
  EXPECT_EQ(doc->Xmlns.empty(), !GetParam().prefix.empty());
}

// Each flavour runs once with the default namespace and once with a prefix, which shows that
// elements match by local name.
INSTANTIATE_TEST_SUITE_P(Flavours, FlavourTest,
                         ::testing::Values(FlavourCase{Flavour::kSMPTE, "", "ASSETMAP.xml"},
                                           FlavourCase{Flavour::kInterop, "", "ASSETMAP"},
                                           FlavourCase{Flavour::kSMPTE, "am", "ASSETMAP.xml"},
                                           FlavourCase{Flavour::kInterop, "x", "ASSETMAP"}));

TEST(ParseXML, IntegerRules) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;  // nullopt: the document fails
  } cases[] = {
      {"", 0},
      {"42", 42},
      {" \n 42\t", 42},
      {"-5", -5},
      {"+7", 7},
      {"  ", {}},
      {"12a", {}},
      {"1 2", {}},
      {"0x10", {}},
      {"+-1", {}},
      {"1_000", {}},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", {}},
  };
  // The table holds both sides of each int64 limit: 2^63 fails without a sign but is INT64_MIN
  // with a minus. An empty text is 0, a blank one fails.
  for (const Case& c : cases) {
    SCOPED_TRACE("Size text: \"" + c.text + "\"");
    auto pkl = ParseXML<PackingList>(pklWithSize(c.text));
    // Compares only whether both hold a value; the number is looked at further down, once a record
    // is known to exist.
    ASSERT_EQ(pkl.has_value(), c.want.has_value());
    if (pkl) {
      EXPECT_EQ(pkl->AssetList.at(0).Size, *c.want);
    } else {
      EXPECT_NE(pkl.error().What().find("line 1"), std::string::npos) << pkl.error().What();
    }
  }
  // A self-closing element must read like the empty text in the table.
  EXPECT_EQ(ParseXML<PackingList>(
                "<PackingList><AssetList><Asset><Size/></Asset></AssetList></PackingList>")
                ->AssetList.at(0)
                .Size,
            0);
}

TEST(ParseXML, EncodingRules) {
  struct Case {
    std::string declaration;
    bool ok;
  } cases[] = {
      {"", true},
      {"<?xml version=\"1.0\"?>", true},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", true},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", true},
      {"<?xml version=\"1.0\" encoding=\"Utf-8\"?>", true},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", false},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?>", false},
      {"<?xml version=\"1.0\" encoding=\"utf8\"?>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declaration);
    // The é makes the accepted rows cover a multi-byte character as well as the declaration.
    auto pkl = ParseXML<PackingList>(c.declaration + "\n<PackingList><Id>é</Id></PackingList>");
    EXPECT_EQ(pkl.has_value(), c.ok) << (pkl ? "" : pkl.error().What());
    if (!c.ok) {
      EXPECT_NE(pkl.error().What().find("encoding"), std::string::npos);
    }
  }
  auto latin1 = ParseXML<PackingList>("<PackingList>\n<Id>\xE9t\xE9</Id></PackingList>");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().What(), "XML error on line 2: invalid UTF-8");
}

TEST(AssetIsPKL, Marks) {
  struct Case {
    std::string element;
    bool pkl;
  } cases[] = {
      {"", false},
      {"<PackingList/>", true},
      {"<PackingList></PackingList>", true},
      {"<PackingList>true</PackingList>", true},
      {"<am:PackingList xmlns:am=\"urn:x\">true</am:PackingList>", true},
      {"<PackingList>True</PackingList>", true},
      {"<PackingList> true </PackingList>", true},
      {"<PackingList>1</PackingList>", true},
      {"<PackingList>false</PackingList>", false},
      {"<PackingList>0</PackingList>", false},
  };
  // The first row has no element and is not a packing list; the next two have an empty one and
  // are.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    auto am = ParseXML<AssetMap>(assetMapWithMark(c.element));
    ASSERT_TRUE(am) << am.error().What();
    EXPECT_EQ(am->AssetList.at(0).IsPKL(), c.pkl);
  }
}

TEST(AssetMapIDMap, LaterDuplicateWins) {
  auto am = ParseXML<AssetMap>(
      "<AssetMap><AssetList>"
      "<Asset><Id>a</Id><ChunkList><Chunk><Path>first</Path></Chunk></ChunkList></Asset>"
      "<Asset><Id>b</Id></Asset>"
      "<Asset><Id>a</Id><ChunkList><Chunk><Path>second</Path></Chunk></ChunkList></Asset>"
      "</AssetList></AssetMap>");
  ASSERT_TRUE(am);
  auto index = am->IDMap();
  // Three entries give two keys; the chunk path then tells which of the two "a" assets was kept.
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("a").ChunkList.at(0).Path, "second");
  EXPECT_TRUE(index.at("b").ChunkList.empty());
}

TEST(ParseXML, RootAndTextRules) {
  EXPECT_TRUE(ParseXML<AssetMap>("<x:AssetMap xmlns:x=\"urn:any\"/>"));
  auto wrongRoot = ParseXML<AssetMap>("<?xml version=\"1.0\"?>\n<PackingList/>");
  ASSERT_FALSE(wrongRoot);
  EXPECT_EQ(wrongRoot.error().What(),
            "XML error on line 2: expected element type <AssetMap> but have <PackingList>");
  EXPECT_FALSE(ParseXML<PackingList>("<AssetMap/>"));

  // Text keeps blanks and CDATA, skips nested elements and comments; entities are decoded.
  auto pkl = ParseXML<PackingList>(
      "<PackingList><AnnotationText> a <b>x</b>&amp;<!-- c --><![CDATA[<d>]]> </AnnotationText>"
      "<Unknown><Id>not this</Id></Unknown><Id>p</Id></PackingList>");
  ASSERT_TRUE(pkl) << pkl.error().What();
  // The pieces are " a " before <b>, the decoded "&", the CDATA "<d>" and the last blank; the "x"
  // inside <b> is not part of it.
  EXPECT_EQ(pkl->AnnotationText, " a &<d> ");
  // The Id inside <Unknown> is not a direct child of the root and must not be taken for the list's
  // own.
  EXPECT_EQ(pkl->ID, "p");
}

TEST(ParseXML, CompositionPlaylistId) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Four spellings of one UUID must give the same canonical text, under a root name that no record
  // type asks for.
  for (const std::string& text : {canonical, "urn:uuid:" + canonical, "{" + canonical + "}",
                                  std::string("0f8fad5bd9cb469fa16570867728950e")}) {
    SCOPED_TRACE(text);
    auto cpl = ParseXML<CompositionPlaylist>("<Anything xmlns=\"urn:ns\"><Id>" + text +
                                             "</Id></Anything>");
    ASSERT_TRUE(cpl) << cpl.error().What();
    EXPECT_EQ(cpl->Id.String(), canonical);
    EXPECT_EQ(cpl->Xmlns, "urn:ns");
  }
  // An Id that is present must parse: empty text and a leading blank both fail, though blanks
  // around an integer are accepted.
  for (const std::string& text : {std::string(""), " " + canonical, std::string("not-a-uuid")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseXML<CompositionPlaylist>("<CPL><Id>" + text + "</Id></CPL>"));
  }
  // Without an Id element nothing is parsed, so the document is accepted with a nil UUID.
  EXPECT_TRUE(ParseXML<CompositionPlaylist>("<CPL/>")->Id.IsNil());
}

TEST(ParseXML, HostileDocumentsFailOrStayBounded) {
  // Each entity repeats the one before ten times, so full expansion would give 10 * 10 * 10 = 1000
  // times "lol", or 3000 bytes, far over the bound of 100 below.
  const std::string laughs =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
      "<!ENTITY lol9 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n]>\n"
      "<PackingList><AnnotationText>&lol9;</AnnotationText></PackingList>";
  auto expanded = ParseXML<PackingList>(laughs);
  // Refusing the document is fine as well; only an expanded text would fail the test.
  if (expanded) {
    EXPECT_LT(expanded->AnnotationText.size(), 100u);  // never expanded
  }

  std::string deep;
  for (int i = 0; i < 200000; i++) deep += "<a>";
  // The elements are still open here, so this input is not well-formed.
  auto nested = ParseXML<PackingList>("<PackingList>" + deep);
  EXPECT_FALSE(nested);
  // Closing every element makes the document well-formed, so that it gets past the parser and the
  // depth check has to refuse it.
  for (int i = 0; i < 200000; i++) deep += "</a>";
  auto closed = ParseXML<PackingList>("<PackingList>\n" + deep + "</PackingList>");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().What(), "XML error on line 2: elements nested deeper than 256");

  for (const std::string& cut :
       {std::string("<PackingList><Id>abc</Id"), std::string("<PackingList><Id>"), std::string(""),
        std::string("<?xml version=\"1.0\"?>"), std::string("<a></b>")}) {
    SCOPED_TRACE(cut);
    auto pkl = ParseXML<PackingList>(cut);
    ASSERT_FALSE(pkl);
    EXPECT_NE(pkl.error().What().find("line 1"), std::string::npos) << pkl.error().What();
  }
  auto line3 = ParseXML<AssetMap>("<AssetMap>\n<Id>x</Id>\n<Issuer></Creator>\n</AssetMap>");
  ASSERT_FALSE(line3);
  // rfind with position 0 tests for a prefix; the rest of the message is pugixml's own description
  // and is left open.
  EXPECT_EQ(line3.error().What().rfind("XML syntax error on line 3: ", 0), 0u)
      << line3.error().What();
}

TEST(ParseXMLFile, RefusesHugeFilesWithoutReadingThem) {
  TempDir tmp;
  std::string path = tmp.Path("big.xml");
  {
    // The inner scope closes the stream, so the file is fully written before it is read.
    std::ofstream out(path, std::ios::binary);
    out << "<PackingList><AnnotationText>";
    std::string block(1 << 20, 'x');
    // 100 blocks of 1 MiB, well past the limit of 32 MiB, which is the 33554432 in the message.
    for (int i = 0; i < 100; i++) out << block;
    out << "</AnnotationText></PackingList>";
  }
  auto start = std::chrono::steady_clock::now();
  auto pkl = ParseXMLFile<PackingList>(path);
  ASSERT_FALSE(pkl);
  EXPECT_EQ(pkl.error().What(), "read " + path + ": document larger than 33554432 bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ParseXMLFile, ReadingErrorsAsIs) {
  TempDir tmp;
  auto missing = ParseXMLFile<AssetMap>(tmp.Path("ASSETMAP"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "open " + tmp.Path("ASSETMAP") + ": no such file or directory");
  // The error must keep its identity through ParseXMLFile, so that callers can tell a missing file
  // from a bad one.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  auto dir = ParseXMLFile<AssetMap>(tmp.Root());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().What(), "read " + tmp.Root() + ": is a directory");
}

}  // namespace
}  // namespace trel::models
