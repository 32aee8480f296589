#include "sms/gdc/command.hpp"

#include <gtest/gtest.h>

#include "sms/client.hpp"

namespace trel::sms::gdc {
namespace {

TEST(GDCCommand, RendersSortedAttributesAndElementsInOrder) {
  auto req = makeRequest("GET_CPL_LIST", {{"list_all", "true"}, {"a", "1"}},
                         {{"log", "x", {{"time", "03:04:05"}, {"date", "2026-01-02"}}},
                          {"cpl_uuid", "urn:uuid:1", {}}});
  ASSERT_TRUE(req) << req.error().What();
  EXPECT_EQ(req->CommandString,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<command\n"
            "    a=\"1\"\n"
            "    cmd=\"GET_CPL_LIST\"\n"
            "    list_all=\"true\"\n"
            "    storage=\"all\"\n"
            "    version=\"2.2\">\n"
            "\t<log\n"
            "\t    date=\"2026-01-02\"\n"
            "\t    time=\"03:04:05\">x</log>\n"
            "\t<cpl_uuid>urn:uuid:1</cpl_uuid>\n"
            "</command>\n");
  EXPECT_EQ(req->CommandLength, req->CommandString.size());
  EXPECT_EQ(req->String(), "gdc request command " + req->CommandString);
}

TEST(GDCCommand, DefaultsGiveWayToTheCaller) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> params;
    std::vector<std::string> want;  // attribute texts the document must hold
  };
  const std::vector<Case> cases = {
      {"GET_CPL_LIST", {}, {"list_all=\"false\"", "storage=\"all\"", "version=\"2.2\""}},
      {"GET_PACKAGE_LIST", {{"storage", "local"}}, {"storage=\"local\""}},
      {"GET_SERVER_INFO", {{"version", "1.0"}}, {"version=\"1.0\"", "cmd=\"GET_SERVER_INFO\""}},
      // The command's name is never the caller's to change.
      {"PUT_SHOW", {{"cmd", "DELETE_ALL"}}, {"cmd=\"PUT_SHOW\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = makeRequest(c.name, c.params, {});
    ASSERT_TRUE(req);
    for (const std::string& w : c.want)
      EXPECT_NE(req->CommandString.find(w), std::string::npos) << w;
  }
}

TEST(GDCCommand, ValuesCannotBreakOutOfTheirElementOrAttribute) {
  auto req = makeRequest("GET_INGEST_STATUS", {{"note", "say \"hi\""}},
                         {{"ingest_uuid", "a</ingest_uuid><cancel/>&\t\n\r'", {}}});
  ASSERT_TRUE(req);
  EXPECT_NE(req->CommandString.find("note=\"say &#34;hi&#34;\""), std::string::npos);
  EXPECT_NE(req->CommandString.find(
                "<ingest_uuid>a&lt;/ingest_uuid&gt;&lt;cancel/&gt;&amp;&#x9;&#xA;&#xD;&#39;"
                "</ingest_uuid>"),
            std::string::npos);
  // Characters that XML cannot carry become the replacement character.
  EXPECT_EQ(escapeXML(std::string("a\x01\xff", 3)), "a\uFFFD\uFFFD");
  EXPECT_EQ(escapeXML("Größe"), "Größe");
}

TEST(GDCCommand, FramesWithThreeLengthBytes) {
  gdcRequest req;
  req.CommandString = std::string(300, 'x');
  req.CommandLength = 300;
  const std::string f = frame(req);
  ASSERT_EQ(f.size(), 320u);
  EXPECT_EQ(f.substr(0, 16), std::string(kRequestKey.begin(), kRequestKey.end()));
  EXPECT_EQ(f.substr(16, 4), std::string("\x83\x00\x01\x2C", 4));
  EXPECT_EQ(f.substr(20), req.CommandString);
}

TEST(GDCCommand, RefusesWhatAFrameCannotCarry) {
  auto fits = makeRequest("INGEST_FILE", {}, {{"file_content", "", {}}});
  ASSERT_TRUE(fits);
  const size_t room = kMaxDocumentLength - fits->CommandLength;
  auto largest = makeRequest("INGEST_FILE", {}, {{"file_content", std::string(room, 'A'), {}}});
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->CommandLength, kMaxDocumentLength);
  EXPECT_EQ(frame(*largest).substr(16, 4), std::string("\x83\xFF\xFF\xFF", 4));

  auto over = makeRequest("INGEST_FILE", {}, {{"file_content", std::string(room + 1, 'A'), {}}});
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrTooLong));
  EXPECT_EQ(over.error().What(),
            "command INGEST_FILE of 16777216 bytes cannot be framed, at most 16777215: too long");
}

}  // namespace
}  // namespace trel::sms::gdc
