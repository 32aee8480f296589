/*
 * Runs DoBuffered against a local fake server with a bound of 1000 bytes. The cases separate a
 * failure after the head, which comes back beside the status, from a request that got no response
 * at all.
 */
#include "helpers/http/buffered.hpp"

#include <gtest/gtest.h>

#include "testkit/fake_http_server.hpp"

namespace trel::helpers::http {
namespace {

using testkit::FakeHttpServer;
using testkit::ListenAddress;
using testkit::Reply;

TEST(DoBuffered, BoundsTheBodyAndTellsHeadFromBodyFailures) {
  FakeHttpServer server(ListenAddress{"127.0.1.9"});
  // Five bytes are sent under a declared length of 2000, so the refusal must come from the length
  // alone.
  Reply declared = Reply::Status(200, "small");
  declared.declaredLength = 2000;
  // A chunked reply declares no length, so the bound is hit while reading, after about ten pieces
  // of 100 bytes.
  Reply chunked = Reply::Status(200, std::string(1500, 'x'));
  chunked.chunked = true;
  chunked.pieceSize = 100;
  // The connection ends after 10 of 500 bytes; the 503 must still be reported.
  Reply cut = Reply::Status(503, std::string(500, 'y'));
  cut.cutAfter = 10;
  server.Script("GET", "/ok", {Reply::Status(200, std::string(1000, 'z'))});
  server.Script("GET", "/declared", {declared});
  server.Script("GET", "/chunked", {chunked});
  server.Script("GET", "/cut", {cut});

  struct Case {
    std::string path;
    int status;
    std::string bodyError;  // "" when the body must arrive whole
  };
  const std::string tooLarge = "response body too large (more than 1000 bytes)";
  const std::vector<Case> cases = {
      {"/ok", 200, ""},
      {"/declared", 200, tooLarge},
      {"/chunked", 200, tooLarge},
      {"/cut", 503, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto req = NewRequest(base::Context::Background(), "GET", server.URL(c.path));
    ASSERT_TRUE(req);
    auto got = DoBuffered(*DefaultClient(), *req, 1000);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->response.status, c.status);
    if (c.bodyError.empty()) {
      EXPECT_FALSE(got->bodyError);
      EXPECT_EQ(got->response.body.size(), 1000u);
    } else {
      ASSERT_TRUE(got->bodyError);
      EXPECT_NE(got->bodyError->What().find(c.bodyError), std::string::npos)
          << got->bodyError->What();
      // Whatever arrived before the failure may be kept, but not more than the bound.
      EXPECT_LE(got->response.body.size(), 1000u);
    }
    if (c.bodyError == tooLarge) {
      EXPECT_TRUE(base::Is(*got->bodyError, ErrBodyTooLarge));
    }
  }
}

TEST(DoBuffered, NoResponseIsTheTransportError) {
  // The server is destroyed at the end of the inner scope, which leaves a URL whose port refuses
  // connections.
  std::string url;
  {
    FakeHttpServer gone(ListenAddress{"127.0.1.9"});
    url = gone.URL("/x");
  }
  auto req = NewRequest(base::Context::Background(), "GET", url);
  ASSERT_TRUE(req);
  auto got = DoBuffered(*DefaultClient(), *req);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().What().find("connect: connection refused"), std::string::npos)
      << got.error().What();
}

}  // namespace
}  // namespace trel::helpers::http
