/*
 * Tests the XML reader directly and through DecodeEnvelope and Unmarshal. The hostile cases feed
 * whole answers in and compare the start of the resulting error text; the others check lookups,
 * integer limits, charset conversion and the split between faults and ordinary bodies. Elements
 * are read while the Document they came from is still held by a local variable, which they depend
 * on.
 */
#include "soap/xml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soap/client.hpp"

namespace trel::soap {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

std::string envelope(std::string_view body) {
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" +
         std::string(body) + "</s:Body></s:Envelope>";
}

// Hostile or broken answers end as errors, at the envelope or at the body, never as a crash or a
// tree that grows without bound.
TEST(HostileAnswers, GiveErrors) {
  struct Case {
    std::string name;
    std::string answer;
    std::string error;  // expected start of the error text of DecodeEnvelope + Unmarshal
  };
  // Each level multiplies by ten: &lol3; stands for 10 &lol2;, each of those for 10 &lol;, so 100
  // copies or 300 characters if entities were expanded. The expected error shows that the doctype
  // is refused instead.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>" +
      envelope("<r>&lol3;</r>");
  // Sizes are chosen so that the intended bound fires first. 20000 nested elements exceed
  // kMaxDepth but have only about 40000 '<', far below kMaxNodes. The repeated elements and
  // attributes take about 4 and 5 MiB, well under the byte limit. The huge text equals
  // kMaxDocumentBytes by itself, so the tags around it push it over. The truncated case stops
  // after "</s" of the closing Body tag, leaving Body and Envelope open.
  std::vector<Case> cases = {
      {"empty", "", "EOF"},
      {"blanks only", " \n\t ", "EOF"},
      {"not xml", "this is not xml", "EOF"},
      {"truncated", envelope("<r><a>1</a></r>").substr(0, 90), "XML syntax error on line 1: "},
      {"mismatched tags", envelope("<r><a></b></r>"), "XML syntax error on line 1: "},
      {"other root", "<html><body>502 Bad Gateway</body></html>",
       "expected element type <Envelope> but have <html>"},
      {"entity expansion", laughs,
       "XML syntax error on line 1: document type declarations are not accepted"},
      {"external entity",
       "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + envelope("<r>&e;</r>"),
       "XML syntax error on line 1: document type declarations are not accepted"},
      {"deep nesting", envelope(repeat("<a>", 20000) + repeat("</a>", 20000)),
       "exceeded max depth"},
      {"too many elements", envelope(repeat("<a/>", kMaxNodes + 1)),
       "xml: too many elements and attributes"},
      {"too many attributes", envelope("<a " + repeat("b=\"\" ", kMaxNodes + 1) + "/>"),
       "xml: too many elements and attributes"},
      {"huge", envelope("<a>" + std::string(kMaxDocumentBytes, 'x') + "</a>"),
       "xml: document larger than 64 MiB"},
      {"unknown charset", "<?xml version=\"1.0\" encoding=\"x-no-such\"?>" + envelope("<r/>"),
       "xml: opening charset \"x-no-such\": unsupported charset"},
      {"envelope without body", "<Envelope><Header/></Envelope>", "Body is empty"},
      {"body with text only", envelope("just text"), "error unmarshalling the body to Fault: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = DecodeEnvelope(c.answer);
    // An error from decoding the envelope is used as it is; otherwise the body is unmarshalled
    // with a callback that accepts anything. A case that nothing rejects thus ends in success and
    // fails the assertion below.
    base::Status st = resp ? resp->Unmarshal([](const Element&) { return base::Ok(); })
                           : base::Status(base::Fail(resp.error()));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What().substr(0, c.error.size()), c.error) << st.error().What();
  }
}

TEST(Document, MatchesByLocalNameAndResolvesNamespaces) {
  // Both x elements share a local name but sit in different namespaces, and the first carries k
  // both with and without a prefix, so a lookup that mixes up name and namespace shows.
  auto doc = Document::Parse(
      "<a:root xmlns:a=\"urn:a\" xmlns=\"urn:d\"><b:x xmlns:b=\"urn:b\" b:k=\"1\" k=\"2\">"
      "t<![CDATA[<c>]]><y>inner</y>u</b:x><x>second</x><n> 42 </n><bad>4x</bad></a:root>");
  ASSERT_TRUE(doc) << doc.error().What();
  Element root = (*doc)->Root();
  EXPECT_EQ(root.Name(), "root");
  EXPECT_EQ(root.Namespace(), "urn:a");
  Element x = root.Child("x");
  EXPECT_EQ(x.Namespace(), "urn:b");
  EXPECT_EQ(x.Text(), "t<c>u");  // direct character data only
  // The unprefixed k="2" must not match, since an attribute without a prefix has no namespace.
  EXPECT_EQ(x.AttrNS("urn:b", "k"), "1");
  EXPECT_EQ(root.Children("x").size(), 2u);
  // The second x has no prefix and takes the default namespace declared on the root.
  EXPECT_EQ(root.Children("x")[1].Namespace(), "urn:d");
  EXPECT_EQ(*root.Child("n").Int(), 42);
  // An absent element has empty text, and empty text parses as 0, so a missing number is not an
  // error.
  EXPECT_EQ(*root.Child("missing").Int(), 0);
  EXPECT_EQ(root.Child("bad").Int().error().What(),
            "strconv.ParseInt: parsing \"4x\": invalid syntax");
  // Lookups can be chained through an absent element without testing each step.
  EXPECT_FALSE(root.Child("missing").Child("deeper").Present());
  EXPECT_EQ(root.Child("missing").Text(), "");
}

TEST(Document, IntegerBounds) {
  struct Case {
    std::string text;
    int bits;
    bool isSigned;
    std::string want;  // value, or error text
  };
  // Covers both sides of the 32-bit limits: 4294967295 is the largest unsigned value and
  // 4294967296 the first refused, while 2147483648 is one past the signed maximum. A minus on an
  // unsigned value is a syntax error, not a range error, and so is a blank between digits.
  std::vector<Case> cases = {
      {"-5", 64, true, "-5"},
      {"+7", 32, true, "7"},
      {"2147483648", 32, true, "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"4294967295", 32, false, "4294967295"},
      {"4294967296", 32, false, "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"-1", 32, false, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"1 2", 64, true, "strconv.ParseInt: parsing \"1 2\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Document::Parse("<v>" + c.text + "</v>");
    ASSERT_TRUE(doc);
    Element v = (*doc)->Root();
    std::string got;
    if (c.isSigned) {
      auto r = v.Int(c.bits);
      got = r ? std::to_string(*r) : r.error().What();
    } else {
      auto r = v.Uint(c.bits);
      got = r ? std::to_string(*r) : r.error().What();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Charset, DeclaredCharsetsAreConverted) {
  // "Café" in Latin-1 and in UTF-16 little endian with its byte order mark.
  std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><t>Caf\xE9</t>";
  // The byte E9 must become C3 A9 exactly once; converting again because the declaration still
  // says ISO-8859-1 would garble it.
  auto doc = Document::Parse(latin1);
  ASSERT_TRUE(doc) << doc.error().What();
  EXPECT_EQ((*doc)->Root().Text(), "Caf\xC3\xA9");

  // Byte 80 is the euro sign in windows-1252, U+20AC, which is E2 82 AC in UTF-8. The single
  // quotes also exercise the other quoting style of the declaration.
  auto windows = Document::Parse("<?xml version='1.0' encoding='windows-1252'?><t>\x80</t>");
  ASSERT_TRUE(windows) << windows.error().What();
  EXPECT_EQ((*windows)->Root().Text(), "\xE2\x82\xAC");

  auto utf8 = Document::Parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?><t>Caf\xC3\xA9</t>");
  ASSERT_TRUE(utf8);
  EXPECT_EQ((*utf8)->Root().Text(), "Caf\xC3\xA9");

  // The offset counts from zero: the declaration takes 41 bytes and <t> 3 more, so the bad byte is
  // at 44.
  auto broken = ToUTF8("<?xml version=\"1.0\" encoding=\"US-ASCII\"?><t>\xFF</t>");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().What(), "xml: invalid \"US-ASCII\" text at byte 44");
}

TEST(Unmarshal, FaultsAndBodies) {
  const std::string fault =
      "<soap:Fault xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<faultcode>soap:Client</faultcode><faultstring>not authenticated</faultstring>"
      "<detail>session 12 expired</detail></soap:Fault>";
  auto resp = DecodeEnvelope(envelope(fault));
  ASSERT_TRUE(resp);
  bool called = false;
  // A fault must become the error of the call without the callback being run, which `called`
  // records.
  base::Status st = resp->Unmarshal([&](const Element&) {
    called = true;
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(called);
  EXPECT_EQ(st.error().What(), "[soap:Client]: not authenticated | Detail: session 12 expired");
  // The typed fault can be recovered from the general error, so callers need not take its text
  // apart.
  const Fault* f = base::As<Fault>(st.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Description, "not authenticated");

  // A fault element without a code is an ordinary answer.
  auto plain =
      DecodeEnvelope(envelope("<ns:R xmlns:ns=\"urn:x\"><faultstring>no</faultstring>"
                              "<v>1 &lt; 2</v></ns:R>"));
  ASSERT_TRUE(plain);
  std::string v;
  // The callback receives the element inside Body, not the envelope, and &lt; reaches it already
  // decoded.
  ASSERT_TRUE(plain->Unmarshal([&](const Element& r) {
    EXPECT_EQ(r.Name(), "R");
    v = r.Child("v").Text();
    return base::Ok();
  }));
  EXPECT_EQ(v, "1 < 2");

  // The decoder's error is the call's.
  base::Status bad =
      plain->Unmarshal([](const Element&) { return base::Fail(base::Error::New("bad field")); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "bad field");
}

}  // namespace
}  // namespace trel::soap
