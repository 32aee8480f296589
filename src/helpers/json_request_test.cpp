#include "helpers/json_request.hpp"

#include <gtest/gtest.h>

#include "helpers/http/buffered.hpp"
#include "testkit/fake_http_server.hpp"

namespace trel::helpers {
namespace {

using testkit::FakeHttpServer;
using testkit::Reply;

struct Record {
  std::string name;
  int count = 0;
};
void from_json(const nlohmann::json& j, Record& r) {
  if (j.contains("name")) j.at("name").get_to(r.name);
  if (j.contains("count")) j.at("count").get_to(r.count);
}

Reply chunked(std::string body, int status = 200) {
  Reply r = Reply::Status(status, std::move(body));
  r.chunked = true;
  return r;
}

Reply cut(int status, std::string body, int64_t after) {
  Reply r = Reply::Status(status, std::move(body));
  r.cutAfter = after;
  return r;
}

TEST(MakeRequest, AppliesTheStatusAndDecodingRules) {
  struct Case {
    std::string name;
    Reply reply;
    std::string wantErr;  // "" = success
    bool is400 = false;
    Record want = {};
  };
  const std::string prefix400 = "received a 400-series error from the server: ";
  const std::vector<Case> cases = {
      {"200 decodes, unknown members ignored",
       Reply::JSON(R"({"name":"a","count":3,"extra":[1]})"),
       "",
       false,
       {"a", 3}},
      {"201 decodes", Reply::JSON(R"({"name":"b"})", 201), "", false, {"b", 0}},
      {"chunked 200 decodes", chunked(R"({"count":9})"), "", false, {"", 9}},
      {"200 with zero length is the zero record", Reply::Status(200), "", false, {}},
      {"204 is not a success", Reply::Status(204),
       "response was not successful 204: 204 No Content"},
      {"404 body becomes the text", Reply::Status(404, "Link Expired"), prefix400 + "Link Expired",
       true},
      {"403 without body uses the status line", Reply::Status(403), prefix400 + "403 Forbidden",
       true},
      {"500 without body", Reply::Status(500),
       "response was not successful 500: 500 Internal Server Error"},
      {"503 chunked body", chunked("busy", 503), "response was not successful 503: busy"},
      {"302 not followed", Reply::Status(302, "moved"), "response was not successful 302: moved"},
      {"4xx body cut short uses the status line", cut(409, std::string(100, 'p'), 3),
       prefix400 + "409 Conflict", true},
      {"malformed JSON", Reply::JSON("{\"name\": x}"),
       "invalid character 'x' looking for beginning of value"},
      {"truncated JSON", Reply::JSON("{\"name\": "), "unexpected EOF"},
      {"empty chunked body", chunked(""), "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.Script("", "/r", {c.reply});
    auto got = MakeRequest<Record>(base::Context::Background(), "GET", server.URL("/r"), {});
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(got->name, c.want.name);
      EXPECT_EQ(got->count, c.want.count);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), c.wantErr);
    EXPECT_EQ(base::Is(got.error(), Err400Series), c.is400);
  }
}

TEST(MakeRequest, RefusesABodyPastTheBound) {
  FakeHttpServer server;
  Reply huge = chunked(std::string(http::kMaxBufferedBody + 1, ' '));
  server.Script("", "/r", {huge});
  auto got = MakeRequest<Record>(base::Context::Background(), "GET", server.URL("/r"), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), http::ErrBodyTooLarge)) << got.error().What();
}

TEST(MakeRequest, NoOpDecoderAcceptsObjectsAndNullOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", ""},
      {R"({"anything":[1,2]})", ""},
      {"null", ""},
      {"[1]", "json: cannot unmarshal array into Go value of type helpers.NoOpDecoder"},
      {"\"text\"", "json: cannot unmarshal string into Go value of type helpers.NoOpDecoder"},
  };
  FakeHttpServer server;
  for (const auto& [body, wantErr] : cases) {
    SCOPED_TRACE(body);
    server.Script("", "/n", {Reply::JSON(body)});
    auto got = MakeRequest<NoOpDecoder>(base::Context::Background(), "POST", server.URL("/n"), {});
    EXPECT_EQ(got ? "" : got.error().What(), wantErr);
  }
}

TEST(MakeRequest, SendsExactlyTheGivenHeadersAndBody) {
  FakeHttpServer server;
  server.Script("PUT", "/h", {Reply::JSON("{}")});
  http::Header header{{"Authorization", {"Bearer abc"}}, {"X-Multi", {"1", "2"}}};
  auto got = MakeRequest<NoOpDecoder>(base::Context::Background(), "PUT", server.URL("/h"), header,
                                      nullptr, http::Body::Bytes(R"({"a":1})"));
  ASSERT_TRUE(got) << got.error().What();
  auto seen = server.Requests().at(0);
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_FALSE(seen.HasHeader("Content-Type"));
  int multi = 0;
  for (const auto& [k, v] : seen.headers) multi += k == "X-Multi";
  EXPECT_EQ(multi, 2);

  auto lower = makeRequest<NoOpDecoder>(base::Context::Background(), "PUT", server.URL("/h"),
                                        {{"content-type", "application/json"}, {"x-api-key", "k"}});
  ASSERT_TRUE(lower) << lower.error().What();
  auto canon = server.Requests().at(1);
  EXPECT_EQ(canon.Header("Content-Type"), "application/json");
  bool sawCanonical = false;
  for (const auto& [k, v] : canon.headers) sawCanonical |= k == "X-Api-Key";
  EXPECT_TRUE(sawCanonical);
}

TEST(MakeRequest, BadMethodOrURLFailsBeforeSending) {
  auto badURL = MakeRequest<Record>(base::Context::Background(), "GET", "http://[::1/x", {});
  ASSERT_FALSE(badURL);
  EXPECT_EQ(badURL.error().What().rfind("parse \"http://[::1/x\": ", 0), 0u)
      << badURL.error().What();
  auto badMethod =
      MakeRequest<Record>(base::Context::Background(), "G T", "http://127.0.0.1:1/", {});
  ASSERT_FALSE(badMethod);
  EXPECT_EQ(badMethod.error().What(), "net/http: invalid method \"G T\"");
}

}  // namespace
}  // namespace trel::helpers
