// A link service on a fake HTTP server for the tests of this folder: usage creation and loading,
// and the assets' files served with range support, with a hook to break chosen requests.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "models/go_json.hpp"
#include "models/trel_link.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/fake_http_server.hpp"

namespace trel::link::testsupport {

class FakeLinkService {
 public:
  static constexpr const char* kLink = "L1";
  static constexpr const char* kUsage = "u1";

  models::TrelLinkAssetMap& AddMap(std::string id, std::string title) {
    usage_.AssetDetails.push_back({.Id = std::move(id), .AnnotationText = std::move(title)});
    return usage_.AssetDetails.back();
  }

  // `content` is served at /files/<id>; the asset's hash is that of `content`.
  void AddAsset(models::TrelLinkAssetMap& map, const std::string& id, std::string path,
                const std::string& content) {
    const std::string route = "/files/" + id;
    map.Assets.push_back({.Id = id,
                          .Path = std::move(path),
                          .Hash = testkit::Sha1Base64(content),
                          .Size = static_cast<int64_t>(content.size()),
                          .Type = "Track",
                          .DownloadLink = server_.URL(route) + "?X-Signature=s"});
    map.Size += static_cast<int64_t>(content.size());
    server_.Handle("GET", route, [this, route, content](const testkit::RecordedRequest& req) {
      const int now = ++inFlight_;
      int seen = maxInFlight_.load();
      while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(routeMu_);
        int& here = routeInFlight_[route];
        routeMax_[route] = std::max(routeMax_[route], ++here);
      }
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      std::optional<testkit::Reply> fault;
      if (Fault) fault = Fault(req);
      {
        std::lock_guard lock(routeMu_);
        routeInFlight_[route]--;
      }
      --inFlight_;
      if (fault) return *fault;
      testkit::Reply r;
      r.body = content;
      r.honourRange = true;
      return r;
    });
  }

  // Routes the usage calls; call after the last AddAsset.
  void Publish() {
    server_.Handle("POST", std::string("/links/") + kLink + "/usage",
                   [](const testkit::RecordedRequest&) {
                     return testkit::Reply::JSON(std::string(R"({"usageId":")") + kUsage + "\"}");
                   });
    server_.Handle("POST", std::string("/links/") + kLink + "/usage/" + kUsage,
                   [this](const testkit::RecordedRequest&) {
                     return testkit::Reply::JSON(nlohmann::ordered_json(usage_).dump());
                   });
  }

  std::string Host() const { return server_.URL(); }
  int Count(std::string_view path) const { return server_.Count(path); }
  int Creations() const { return Count(std::string("/links/") + kLink + "/usage"); }
  // The Range headers asked for `path`, in order.
  std::vector<std::string> Ranges(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      if (r.path == path) out.push_back(r.Header("Range"));
    }
    return out;
  }
  void SetDelay(std::chrono::milliseconds d) { delay_ = d; }
  int MaxInFlight() const { return maxInFlight_; }
  // The most requests for one file's route (an asset's chunks) at once.
  int MaxInFlightOf(const std::string& route) {
    std::lock_guard lock(routeMu_);
    return routeMax_[route];
  }
  void ResetInFlight() { maxInFlight_ = 0; }
  const models::TrelLinkUsage& Usage() const { return usage_; }

  // Returns a reply to send instead of the file's bytes, or nullopt.
  std::function<std::optional<testkit::Reply>(const testkit::RecordedRequest&)> Fault;

 private:
  testkit::FakeHttpServer server_;
  models::TrelLinkUsage usage_{.UsageId = kUsage};
  std::chrono::milliseconds delay_{0};
  std::atomic<int> inFlight_ = 0;
  std::atomic<int> maxInFlight_ = 0;
  std::mutex routeMu_;
  std::map<std::string, int> routeInFlight_;
  std::map<std::string, int> routeMax_;
};

// Bytes that differ from chunk to chunk, so that a byte written at the wrong offset shows.
inline std::string PatternBytes(size_t n, unsigned seed = 1) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace trel::link::testsupport
