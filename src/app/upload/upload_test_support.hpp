// The scene of this folder's tests: the upload services on loopback, a temp dir for packages and
// for what the store receives, and an uploader's options pointing at both.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/upload/uploader.hpp"
#include "log/logger.hpp"
#include "runtime/manual_clock.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/upload_services.hpp"

namespace trel::app::upload::testsupport {

inline constexpr const char* kToken = "tok-7c1d93e0-never-in-a-log";
inline constexpr const char* kClientId = "0123456789abcdef0123456789abcdef";
// The chunk size of the services: small, so that small packages take several chunks and pages.
inline constexpr int64_t kChunk = 4096;
inline constexpr const char* kFolder = "5d3c2b1a-0f9e-4d8c-b7a6-958473625140";
inline constexpr const char* kNorthlight = "4f0c2a8e-6b1d-4e3f-9a57-c2d8e1f0b396";

class UploadScene : public ::testing::Test {
 protected:
  UploadScene()
      : services_(
            {.token = kToken,
             .clientId = kClientId,
             .dir = dir_.Path("store"),
             .chunkSize = kChunk,
             .companies = {{kNorthlight, "C-100", "Northlight Pictures"},
                           {"9e8d7c6b-5a49-4382-b1a0-f9e8d7c6b5a4", "C-200", "Harbour Films"},
                           {"1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d", "C-201", "Harbour Media"}}}) {}

  UploaderOptions options(const std::string& package) const {
    UploaderOptions o;
    o.Package = package;
    o.Token = kToken;
    o.Workers = 4;
    o.ClientID = kClientId;
    o.PellumHost = services_.PellumURL();
    o.StoreHost = services_.StoreURL();
    o.TessaryHost = services_.TessaryURL();
    o.ValidatorHost = services_.LibraryURL();
    o.CliVersion = "0.73.0";
    o.Logger = log::Logger(logs_.sink());
    o.Clock = clock_;  // the waits between chunk attempts pass at once
    return o;
  }
  base::Status upload(const UploaderOptions& o) {
    return Uploader(o).Upload(base::Context::Background());
  }

  // A SMPTE package of `sizes` tracks and `compositions` compositions (their ids differ from
  // package to package) below dir/<name>.
  testkit::DCPBuilder& smpte(const std::string& name, const std::vector<int64_t>& sizes,
                             int compositions = 1) {
    return package(name, testkit::Flavour::kSMPTE, sizes, compositions);
  }
  testkit::DCPBuilder& package(const std::string& name, testkit::Flavour flavour,
                               const std::vector<int64_t>& sizes, int compositions = 1) {
    builders_.push_back(std::make_unique<testkit::DCPBuilder>(dir_.Path(name), flavour));
    testkit::DCPBuilder& b = *builders_.back();
    for (int i = 0; i < compositions; ++i) b.AddCPL(name + " feature " + std::to_string(i + 1));
    for (size_t i = 0; i < sizes.size(); ++i)
      b.AddTrack(
          {.path = "reel_" + std::to_string(i + 1) + ".mxf", .size = sizes[i], .seed = i + 3});
    return b;
  }

  nlohmann::json stats() const { return services_.Stats(); }
  int requests(const std::string& route) const { return stats()["requests"].value(route, 0); }
  // The only upload the store holds.
  nlohmann::json onlyUpload() const {
    auto uploads = stats()["uploads"];
    EXPECT_EQ(uploads.size(), 1u);
    return uploads.empty() ? nlohmann::json::object() : uploads.begin().value();
  }
  std::string uploadId() const {
    auto uploads = stats()["uploads"];
    return uploads.empty() ? "" : uploads.begin().key();
  }
  std::string received(const std::string& uploadId, const std::string& path) const {
    return testkit::ReadFile(dir_.Path("store/" + uploadId + "/" + path));
  }
  std::string logs() const { return logs_.Text(); }

  testkit::TempDir dir_;
  testkit::UploadServices services_;
  mutable log::MemorySink logs_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::vector<std::unique_ptr<testkit::DCPBuilder>> builders_;
};

inline int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// True when one line of `text` holds every one of `parts`.
inline bool anyLine(const std::string& text, std::initializer_list<std::string> parts) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (std::all_of(parts.begin(), parts.end(),
                    [&](const std::string& p) { return line.find(p) != std::string::npos; }))
      return true;
  }
  return false;
}

}  // namespace trel::app::upload::testsupport
