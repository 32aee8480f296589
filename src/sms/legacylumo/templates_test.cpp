/*
 * Checks the table, the request envelopes and the reading of answers against literal expectations,
 * with no server involved. The table test compares each operation's port, path, namespace and
 * action, then repeats two lookups with the slashes of the bases swapped. The request test mostly
 * parses what BuildRequest wrote and inspects the elements, so it depends on soap::Document as
 * well as on the builder. The answer test runs a small decoder through DecodeAnswer and compares
 * the error text, or the value the decoder saw.
 */
#include "sms/legacylumo/templates.hpp"

#include <gtest/gtest.h>

namespace trel::sms::legacylumo {
namespace {

constexpr const char* kService = "http://assets.example.test/";  // with its trailing slash
constexpr const char* kWebServices = "http://ws.example.test";   // without

TEST(APITable, EntriesNameTheirPortPathNamespaceAndAction) {
  struct Case {
    std::string name;
    int port;
    std::string path, ns, action;
  };
  const std::string status = "http://assets.example.test/Lumo/Status/2010-09-09/";
  const std::string assets = "http://assets.example.test/Lumo/Assets/2012-07-01/";
  // GetTitles is the one row that mixes the bases: its namespace comes from the first and its
  // action from the second.
  const std::vector<Case> cases = {
      {"GetPlayerInfo", 8080, "/StatusService", status, status + "IStatusService/GetPlayerInfo"},
      {"GetDeviceCertificate", 8080, "/StatusService", status,
       status + "IStatusService/GetDeviceCertificate"},
      {"GetDeviceCertificateChain", 8080, "/StatusService", status,
       status + "IStatusService/GetDeviceCertificateChain"},
      {"GetSecurityLog", 8080, "/Services/Log", "http://assets.example.test/Lumo/Log/2012-07-01/",
       "http://assets.example.test/Lumo/Log/2012-07-01/ILogService/GetSecurityLog"},
      {"GetAssets", 8080, "/Services/Asset", assets, assets + "IAssetService/GetAssets"},
      {"SaveAssetXml", 8080, "/Services/Asset", assets, assets + "IAssetService/SaveAssetXml"},
      {"GetCplInfo", 8080, "/Services/Asset", assets, assets + "IAssetService/GetCplInfo"},
      {"GetPlaystateDetail", 8080, "/PlaybackService",
       "http://assets.example.test/Lumo/Playback/2009-09-09/",
       "http://assets.example.test/Lumo/Playback/2009-09-09/IPlaybackService/GetPlaystateDetail"},
      {"GetTitles", 80, "/mama/catalog.asmx", assets,
       "http://ws.example.test/Lumo/Catalog/2010-07-16/GetTitles"},
  };
  const APITable table(kService, kWebServices);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const APIEntry* e = table.Find(c.name);
    // Fatal, because the lines below dereference the pointer.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->path, c.path);
    EXPECT_EQ(e->ns, c.ns);
    EXPECT_EQ(e->action, c.action);
  }
  // A name that has no entry gives a null pointer and not an error.
  EXPECT_EQ(table.Find("Ingest"), nullptr);
  // A base written with or without its trailing slash names the same namespaces.
  const APITable other("http://assets.example.test", "http://ws.example.test/");
  // The slashes are the other way round in this table, so the first base now lacks one to keep and
  // the second has one to drop. Equal results show that join evens out both.
  EXPECT_EQ(other.Find("GetTitles")->action, table.Find("GetTitles")->action);
  EXPECT_EQ(other.Find("GetCplInfo")->ns, assets);
}

TEST(BuildRequest, EnvelopesOfTheThreeShapesCarryEveryValueAsText) {
  const APITable table(kService, kWebServices);
  // Holds markup characters, both kinds of quote, a line end and a tab, then a closing tag for its
  // own element. Written unescaped, it would end ns:from early and add an element x beside it.
  const std::string hostile = "a<b>&c\"d'e\n\tf</ns:from><x/>";

  auto log = BuildRequest(*table.Find("GetSecurityLog"), {{"from", hostile}, {"to", "t"}});
  ASSERT_TRUE(log) << log.error().What();
  EXPECT_TRUE(log->starts_with("\n<soapenv:Envelope ")) << *log;
  // Three tabs, since the parameters sit inside the operation element; a body without that element
  // indents them by two.
  EXPECT_NE(log->find("\n\t\t\t<ns:to>t</ns:to>\n"), std::string::npos) << *log;
  auto doc = soap::Document::Parse(*log);
  ASSERT_TRUE(doc) << doc.error().What();
  soap::Element root = (*doc)->Root();
  EXPECT_EQ(root.Name(), "Envelope");
  EXPECT_EQ(root.Namespace(), "http://schemas.xmlsoap.org/soap/envelope/");
  ASSERT_TRUE(root.Child("Header").Present());
  EXPECT_TRUE(root.Child("Header").Children().empty());
  std::vector<soap::Element> ops = root.Child("Body").Children();
  // One child only: the operation element wraps the parameters.
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Name(), "GetSecurityLog");
  EXPECT_EQ(ops[0].Namespace(), "http://assets.example.test/Lumo/Log/2012-07-01/");
  std::vector<soap::Element> params = ops[0].Children();
  // Still two, so the closing tag inside the hostile value stayed text and added no element.
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].Name(), "from");
  EXPECT_EQ(params[0].Namespace(), ops[0].Namespace());
  EXPECT_EQ(params[0].Text(), hostile);  // line end and tab survive as references
  EXPECT_EQ(params[1].Name(), "to");

  // An operation without parameters still writes its own element, which is then empty. This sets
  // it apart from the empty body tested next.
  auto none = BuildRequest(*table.Find("GetPlayerInfo"), {});
  ASSERT_TRUE(none);
  doc = soap::Document::Parse(*none);
  ASSERT_TRUE(doc);
  ops = (*doc)->Root().Child("Body").Children();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Name(), "GetPlayerInfo");
  EXPECT_TRUE(ops[0].Children().empty());

  // The playback call names its operation by its SOAPAction alone.
  auto playback = BuildRequest(*table.Find("GetPlaystateDetail"), {});
  ASSERT_TRUE(playback);
  // Compared as a whole string because nothing in this shape varies: neither the entry's name nor
  // its namespace is written.
  EXPECT_EQ(*playback,
            "\n<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
            "<soap:Body></soap:Body>\n</soap:Envelope>\n");

  // The catalogue's body holds its parameter and nothing else.
  auto titles = BuildRequest(*table.Find("GetTitles"), {{"type", ""}});
  ASSERT_TRUE(titles);
  doc = soap::Document::Parse(*titles);
  ASSERT_TRUE(doc);
  std::vector<soap::Element> body = (*doc)->Root().Child("Body").Children();
  // The parameter is the direct child here, with no GetTitles element around it. Its value is
  // empty, which BuildRequest accepts because it only asks whether the key is there.
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0].Name(), "type");
  EXPECT_EQ(body[0].Namespace(), "http://assets.example.test/Lumo/Assets/2012-07-01/");
  EXPECT_EQ(body[0].Text(), "");

  // assetType is listed first and has a value, so the loop gets past it and fails on assetXml. The
  // error names the parameter that is lacking, and no partial envelope is returned.
  auto missing = BuildRequest(*table.Find("SaveAssetXml"), {{"assetType", "SPL"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "template: SaveAssetXmlRequest: no value for assetXml");
}

TEST(DecodeAnswer, FaultsAndTextThatIsNotXML) {
  struct Case {
    std::string name, answer, error;
  };
  // An empty error means that the call must succeed. The fault, empty and html rows fail before
  // the decoder is called, the last because its closing p tag matches no open element. The final
  // row parses well and fails inside the decoder.
  const std::vector<Case> cases = {
      {"fault",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
       "<faultcode>s:Client</faultcode><faultstring>no such asset</faultstring></s:Fault>"
       "</s:Body></s:Envelope>",
       "error calling api(fault: s:Client): no such asset"},
      {"fault without faultstring is an answer",
       "<Envelope><Body><Fault><faultcode>x</faultcode></Fault><R>v</R></Body></Envelope>", ""},
      {"empty", "", "error decoding response xml: EOF"},
      {"html", "<html><body>Service Unavailable</p></body></html>",
       "error decoding response xml: XML syntax error on line 1: start-end tags mismatch"},
      {"a value that does not parse", "<Envelope><Body><R>bad</R></Body></Envelope>",
       "error decoding response xml: bad value bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    base::Status st = DecodeAnswer(c.answer, [&](const soap::Element& body) -> base::Status {
      // Kept outside the lambda so that the success branch can tell that the decoder ran and which
      // Body it was given.
      seen = body.Child("R").Text();
      // DecodeAnswer puts its own prefix before this text, which gives the full message expected
      // in the last row.
      if (seen == "bad") return base::Fail(base::Error::New("bad value bad"));
      return base::Ok();
    });
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().What();
      // Shows that a Fault without faultstring did not stop the decoder from reading R beside it.
      EXPECT_EQ(seen, "v");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
  }
}

}  // namespace
}  // namespace trel::sms::legacylumo
