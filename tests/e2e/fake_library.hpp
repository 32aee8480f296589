// The asset library as `trel verify --fix` meets it, on a scripted fake server: one asset's
// download-url record and its file, which answers range requests after a delay.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "testkit/fake_http_server.hpp"

namespace trel::e2e {

inline void serveLibraryAsset(testkit::FakeHttpServer& library, const std::string& bareID,
                              const std::string& content, const std::string& hash,
                              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  const std::string file = "/files/" + bareID;
  testkit::Reply body = testkit::Reply::Status(200, content);
  body.honourRange = true;
  body.delay = delay;
  library.Script("GET", file, {body});
  library.Script("GET", "/asset/" + bareID + "/download-url",
                 {testkit::Reply::JSON(nlohmann::json{{"id", bareID},
                                                      {"hash", hash},
                                                      {"size", content.size()},
                                                      {"downloadLink", library.URL(file)}}
                                           .dump())});
}

}  // namespace trel::e2e
