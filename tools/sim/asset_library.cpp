// The cloud asset library for local runs of `trel verify --fix`: download-url records for every
// file of a folder (named by asset id), answered only with the right bearer token, and the files
// themselves with range support (or links into another server that serves the same folder).
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/fs.hpp"
#include "sim_options.hpp"
#include "subcommands.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::sim {
namespace {

struct Plan {
  std::string dir;
  std::string token;
  std::string links;    // base URL of the served folder; empty: this server serves it under /files
  std::string urlFile;  // the library's URL is written here once it listens
  std::string host = kListenDefault;
};

std::optional<Plan> parse(const Args& args) {
  Plan plan;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--token" && hasValue) {
      plan.token = args[++i];
    } else if (a == "--links" && hasValue) {
      plan.links = args[++i];
    } else if (a == "--url-file" && hasValue) {
      plan.urlFile = args[++i];
    } else if (a == "--listen" && hasValue) {
      plan.host = args[++i];
    } else if (plan.dir.empty() && !a.starts_with("--")) {
      plan.dir = a;
    } else {
      return std::nullopt;
    }
  }
  if (plan.dir.empty() || plan.token.empty()) return std::nullopt;
  return plan;
}

testkit::Reply record(const std::string& id, const std::string& content, const std::string& link) {
  return testkit::Reply::JSON(nlohmann::ordered_json{
      {"id", id},
      {"hash", testkit::Sha1Base64(content)},
      {"size", content.size()},
      {"downloadLink", link}}.dump());
}

// Read at every request, so that a file replaced while the library runs is served as it is now.
void serveAsset(testkit::FakeHttpServer& server, const Plan& plan, const std::string& id) {
  const std::string file = plan.dir + "/" + id;
  const std::string link = (plan.links.empty() ? server.URL("/files") : plan.links) + "/" + id;
  server.Handle("GET", "/asset/" + id + "/download-url",
                [&plan, file, id, link](const testkit::RecordedRequest& req) {
                  if (req.Header("Authorization") != "Bearer " + plan.token)
                    return testkit::Reply::Status(401, "invalid token");
                  return record(id, testkit::ReadFile(file), link);
                });
  if (!plan.links.empty()) return;
  server.Handle("GET", "/files/" + id, [file](const testkit::RecordedRequest&) {
    testkit::Reply r = testkit::Reply::Status(200, testkit::ReadFile(file));
    r.honourRange = true;
    return r;
  });
}

}  // namespace

int AssetLibrary(const Args& args) {
  auto plan = parse(args);
  if (!plan) {
    std::fprintf(
        stderr,
        "usage: trel-sim asset-library <dir> --token TOKEN [--links URL] [--url-file FILE] "
        "[--listen IP]\n");
    return 2;
  }
  const StopSignals stop;

  testkit::FakeHttpServer server(testkit::ListenAddress{.host = plan->host});
  auto entries = base::ReadDir(plan->dir);
  if (!entries) {
    std::fprintf(stderr, "trel-sim asset-library: %s\n", entries.error().What().c_str());
    return 1;
  }
  for (const base::DirEntry& entry : *entries) {
    if (!entry.IsDir) serveAsset(server, *plan, entry.Name);
  }
  if (!plan->urlFile.empty() && !WriteAtomically(plan->urlFile, server.URL() + "\n")) {
    std::fprintf(stderr, "trel-sim asset-library: cannot write %s\n", plan->urlFile.c_str());
    return 1;
  }
  std::fprintf(stderr, "asset library listening on %s\n", server.URL().c_str());
  stop.Wait();
  return 0;
}

}  // namespace trel::sim
