/*
 * Checks two things: the exact text BuildEnvelope produces from a method name, parameter values
 * and an optional header, and what ParseDefinitions reads from a service description. The two meet
 * in the namespace, because the request element takes its xmlns from the description's schema, so
 * most envelope tests first build a small Definitions by hand. Results are compared as whole
 * strings, so indentation, attribute order and line ends are part of what is checked. Failures are
 * compared by their full message text wherever the project itself words them.
 */
#include "soap/envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soap/wsdl.hpp"

namespace trel::soap {
namespace {

// Builds the least a description needs for RequestNamespace to answer: one `types` section holding
// one schema. With an empty `importNamespace` the schema gets no import at all, which differs from
// an import whose namespace is empty.
wsdl::Definitions withNamespace(std::string targetNamespace,
                                const std::string& importNamespace = "") {
  wsdl::Definitions d;
  wsdl::Schema schema;
  schema.TargetNamespace = std::move(targetNamespace);
  if (!importNamespace.empty()) schema.Imports.push_back({"other.xsd", importNamespace});
  d.Types.push_back({{schema}});
  return d;
}

// Start of every envelope expected here, up to and including the line break after the opening tag.
// Whole-string comparisons depend on this attribute order.
const std::string kOpen =
    "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n";

// The body part of an envelope for method M in namespace urn:ns, with `inner` between.
std::string body(const std::string& inner) {
  // `inner` brings its own layout. Child elements start with a line break and 12 blanks and end
  // with a line break and 8 blanks, so that `</M>` lines up; an empty `inner` leaves the two tags
  // touching, as in `<M xmlns="urn:ns"></M>`.
  return kOpen + "    <soap:Body>\n        <M xmlns=\"urn:ns\">" + inner +
         "</M>\n    </soap:Body>\n</soap:Envelope>";
}

TEST(Envelope, EncodesValues) {
  struct Case {
    std::string name;
    Value params;
    std::string want;
  };
  // Order is part of the contract: Params given as count, ratio, on come out by name as count, on,
  // ratio, while a Value::List keeps z before a. A pair is a two-element array, so arrays of one
  // or three elements leave no trace. In text, tab and carriage return become character references
  // but a line feed stays as it is, and a byte that XML cannot hold becomes U+FFFD, written in
  // UTF-8 as EF BF BD. Raw start and end tokens stay on the line they begin, unlike elements made
  // from maps and pairs.
  std::vector<Case> cases = {
      {"no parameters", Value(), body("")},
      {"empty map", Params{}, body("")},
      {"text", Params{{"uri", "ftp://h/x"}}, body("\n            <uri>ftp://h/x</uri>\n        ")},
      {"numbers and booleans give empty elements",
       Params{{"count", 3}, {"ratio", 0.5}, {"on", true}},
       body("\n            <count></count>\n            <on></on>\n            <ratio></ratio>\n"
            "        ")},
      {"nested maps",
       Params{{"taskParameters", Params{{"uri", "u"}, {"username", ""}}},
              {"taskProperties", Params{}}},
       body("\n            <taskParameters>\n                <uri>u</uri>\n"
            "                <username></username>\n            </taskParameters>\n"
            "            <taskProperties></taskProperties>\n        ")},
      {"pairs keep their order",
       Value::List{Pair("z", "1"), Pair("a", Value::List{Pair("y", "2"), Pair("b", "3")})},
       body("\n            <z>1</z>\n            <a>\n                <y>2</y>\n"
            "                <b>3</b>\n            </a>\n        ")},
      {"arrays of other lengths write nothing",
       Value::List{Value::Array{{"a"}}, Value::Array{{"a", "b", "c"}}}, body("")},
      {"text is escaped", Params{{"content", "a<b & \"c\" 'd' >\t\r\n"}},
       body("\n            <content>a&lt;b &amp; &#34;c&#34; &#39;d&#39; "
            "&gt;&#x9;&#xD;\n</content>\n"
            "        ")},
      {"invalid characters are replaced", Params{{"t", std::string("a\x01z\xff")}},
       body("\n            <t>a\xEF\xBF\xBDz\xEF\xBF\xBD</t>\n        ")},
      {"raw tokens",
       Value::List{StartElement{"x:item", {{"xsi:type", "a&b"}}}, ProcInst{"pi", "data"}, "v",
                   EndElement{"x:item"}},
       body("\n            <x:item xsi:type=\"a&amp;b\"><?pi data?>v</x:item>\n        ")},
      {"text then child", Value::List{"lead", Pair("c", "")},
       body("lead\n            <c></c>\n        ")},
  };
  wsdl::Definitions defs = withNamespace("urn:ns");
  for (const Case& c : cases) {
    // Adds the case name to each failure message inside this loop round, since all cases share the
    // same assertion lines.
    SCOPED_TRACE(c.name);
    auto got = BuildEnvelope(&defs, "", std::nullopt, {"M", c.params});
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // good result. A failure here leaves the whole test, while the EXPECT below lets the remaining
    // cases run.
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
}

// The header has three shapes: a named value is wrapped in an element that carries the same
// namespace as the method, an unnamed value sits directly inside soap:Header, and no value means
// no header element.
TEST(Envelope, Header) {
  wsdl::Definitions defs = withNamespace("urn:ns");
  auto got = BuildEnvelope(&defs, "Auth", Value(Params{{"token", "t"}}), {"M", Value()});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, kOpen +
                      "    <soap:Header>\n        <Auth xmlns=\"urn:ns\">\n"
                      "            <token>t</token>\n        </Auth>\n    </soap:Header>\n"
                      "    <soap:Body>\n        <M xmlns=\"urn:ns\"></M>\n    </soap:Body>\n"
                      "</soap:Envelope>");
  auto unnamed = BuildEnvelope(&defs, "", Value("h"), {"M", Value()});
  ASSERT_TRUE(unnamed);
  EXPECT_NE(unnamed->find("<soap:Header>h</soap:Header>"), std::string::npos) << *unnamed;
  // The name alone does not create a header: with std::nullopt as the value, "Auth" is ignored and
  // the word Header appears nowhere in the output.
  auto none = BuildEnvelope(&defs, "Auth", std::nullopt, {"M", Value()});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->find("Header"), std::string::npos);
}

TEST(Envelope, Namespace) {
  // An empty target namespace makes the lookup fall through to the schema's first import.
  auto imported = withNamespace("", "urn:imported");
  auto got = BuildEnvelope(&imported, "", std::nullopt, {"M", Value()});
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("<M xmlns=\"urn:imported\"></M>"), std::string::npos) << *got;
  // With both present the target namespace wins over the import; with no `types` section the
  // answer is an empty string, which BuildEnvelope turns into an error in the next test.
  EXPECT_EQ(wsdl::RequestNamespace(withNamespace("urn:first", "urn:imported")), "urn:first");
  EXPECT_EQ(wsdl::RequestNamespace(wsdl::Definitions{}), "");
}

TEST(Envelope, Errors) {
  struct Case {
    std::string name;
    // A pointer, so that the case without any description can pass nullptr.
    const wsdl::Definitions* defs;
    Request req;
    std::string error;
  };
  wsdl::Definitions defs = withNamespace("urn:ns");
  // Without a `types` section RequestNamespace gives "", so a request with a valid method still
  // fails for want of a namespace.
  wsdl::Definitions noTypes;
  // The method element is already open when the parameters are encoded, so a lone end token for x
  // is compared with M, and an end token after a start token is compared with the innermost one,
  // a. The two-element array {1, "v"} counts as a pair and fails on its name, where arrays of
  // other lengths are skipped without an error.
  std::vector<Case> cases = {
      {"no description", nullptr, {"M", Value()}, "definitions is nil"},
      {"no method", &defs, {"", Value()}, "method or namespace is empty"},
      {"no namespace", &noTypes, {"M", Value()}, "method or namespace is empty"},
      {"end without start",
       &defs,
       {"M", Value(EndElement{"x"})},
       "xml: end tag </x> does not match start tag <M>"},
      {"mismatched end",
       &defs,
       {"M", Value::List{StartElement{"a"}, EndElement{"b"}}},
       "xml: end tag </b> does not match start tag <a>"},
      {"other record",
       &defs,
       {"M", Value::Record(std::string("chardata"))},
       "xml: EncodeToken of invalid token type"},
      {"pair name not text", &defs, {"M", Value::Array{{1, "v"}}}, "xml: pair name must be text"},
      {"empty element name", &defs, {"M", Params{{"", "v"}}}, "xml: start tag with no name"},
      {"xml instruction",
       &defs,
       {"M", Value(ProcInst{"xml", "version=\"1.0\""})},
       "xml: EncodeToken of ProcInst xml target only valid for xml declaration, first token "
       "encoded"},
      {"instruction with end marker",
       &defs,
       {"M", Value(ProcInst{"pi", "a?>b"})},
       "xml: EncodeToken of ProcInst containing ?> marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BuildEnvelope(c.defs, "", std::nullopt, c.req);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().What(), c.error);
  }
}

TEST(Description, ReadsTheSubsetByNamespace) {
  // The binding holds near misses for SoapAction: another operation comes first, Login appears
  // once without a SOAP operation and then with one, and the last `operation` has no prefix. As no
  // default namespace is declared, that last one belongs to no namespace.
  const std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<wsdl:definitions name="Svc" targetNamespace="urn:svc/"
    xmlns:wsdl="http://schemas.xmlsoap.org/wsdl/" xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/"
    xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:wsaw="http://www.w3.org/2006/05/addressing/wsdl">
  <wsdl:types>
    <xs:schema targetNamespace="urn:types" elementFormDefault="qualified">
      <xs:import schemaLocation="a.xsd" namespace="urn:a"/>
      <xs:element name="Login">
        <xs:complexType><xs:sequence>
          <xs:element name="username" type="xs:string" nillable="true" minOccurs="0"/>
          <xs:element name="code"><xs:simpleType name="c"><xs:restriction base="xs:int">
            <xs:minInclusive value="1"/><xs:maxInclusive value="9"/></xs:restriction></xs:simpleType>
          </xs:element>
        </xs:sequence></xs:complexType>
      </xs:element>
    </xs:schema>
  </wsdl:types>
  <wsdl:message name="LoginIn"><wsdl:part name="p" element="tns:Login"/></wsdl:message>
  <wsdl:portType name="PT"><wsdl:operation name="Login">
    <wsdl:input message="tns:LoginIn" wsaw:Action="urn:login"/></wsdl:operation></wsdl:portType>
  <wsdl:binding name="B" type="tns:PT">
    <soap:binding transport="http://schemas.xmlsoap.org/soap/http"/>
    <wsdl:operation name="Other"><soap:operation soapAction="urn:other"/></wsdl:operation>
    <wsdl:operation name="Login"/>
    <wsdl:operation name="Login"><soap:operation soapAction="urn:svc/Login" style="document"/></wsdl:operation>
    <operation name="Foreign"><soap:operation soapAction="urn:foreign"/></operation>
  </wsdl:binding>
  <wsdl:service name="S"><wsdl:port name="P" binding="tns:B">
    <soap:address location="http://h/svc"/></wsdl:port></wsdl:service>
</wsdl:definitions>)";
  auto defs = wsdl::ParseDefinitions(text);
  ASSERT_TRUE(defs) << defs.error().What();
  EXPECT_EQ(defs->Name, "Svc");
  EXPECT_EQ(defs->TargetNamespace, "urn:svc/");
  // The schema's own target is expected, neither the "urn:svc/" of the definitions element nor the
  // imported "urn:a".
  EXPECT_EQ(wsdl::RequestNamespace(*defs), "urn:types");
  ASSERT_EQ(defs->Types.size(), 1u);
  const wsdl::Schema& schema = defs->Types[0].Schemas.at(0);
  EXPECT_EQ(schema.Imports.at(0).Namespace, "urn:a");
  const wsdl::SchemaElement& login = schema.Elements.at(0);
  const auto& seq = login.ComplexTypes.at(0).Sequence;
  // Stops the test before the unchecked seq[0] and seq[1] below; the other lookups use at(), which
  // throws instead.
  ASSERT_EQ(seq.size(), 2u);
  EXPECT_TRUE(seq[0].Nillable);
  // Occurrence bounds stay text, and so do references such as "tns:Login" below, whose prefix is
  // not resolved.
  EXPECT_EQ(seq[0].MinOccurs, "0");
  EXPECT_EQ(seq[1].SimpleTypes.at(0).Restrictions.at(0).MaxInclusive.at(0).Value, "9");
  EXPECT_EQ(defs->Messages.at(0).Parts.at(0).Element, "tns:Login");
  EXPECT_EQ(defs->PortTypes.at(0).Operations.at(0).Input.at(0).Action, "urn:login");
  EXPECT_EQ(defs->Bindings.at(0).SoapBindings.at(0).Transport,
            "http://schemas.xmlsoap.org/soap/http");
  EXPECT_EQ(defs->Services.at(0).Ports.at(0).SoapAddresses.at(0).Location, "http://h/svc");
  // The first operation of that name that carries a SOAP operation; an element outside the
  // WSDL namespace is not an operation.
  EXPECT_EQ(wsdl::SoapAction(*defs, "Login"), "urn:svc/Login");
  EXPECT_EQ(wsdl::SoapAction(*defs, "Other"), "urn:other");
  EXPECT_EQ(wsdl::SoapAction(*defs, "Foreign"), "");
  EXPECT_EQ(wsdl::SoapAction(*defs, "Missing"), "");
}

TEST(Description, Errors) {
  // Here WSDL is the default namespace, so unprefixed elements count as WSDL, unlike in the test
  // above.
  const std::string head =
      "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
      "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><types><xs:schema>";
  const std::string tail = "</xs:schema></types></definitions>";
  auto badBool = wsdl::ParseDefinitions(head + "<xs:element nillable=\"yes\"/>" + tail);
  ASSERT_FALSE(badBool);
  EXPECT_EQ(badBool.error().What(), "strconv.ParseBool: parsing \"yes\": invalid syntax");

  // Forty rounds of three elements nest 120 deep, far below the XML reader's kMaxDepth of 10000,
  // so the limit that answers is the one for schema nesting.
  std::string nested;
  for (int i = 0; i < 40; i++) nested += "<xs:element><xs:complexType><xs:sequence>";
  for (int i = 0; i < 40; i++) nested += "</xs:sequence></xs:complexType></xs:element>";
  auto deep = wsdl::ParseDefinitions(head + nested + tail);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().What(), "wsdl: schema nesting deeper than 64 levels");

  auto notXML = wsdl::ParseDefinitions("<definitions><oops></definitions>");
  ASSERT_FALSE(notXML);
  // Only the start is compared, because the rest of the message is pugixml's own wording.
  EXPECT_TRUE(notXML.error().What().starts_with("XML syntax error on line 1: "));
}

}  // namespace
}  // namespace trel::soap
