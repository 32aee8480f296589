// upload-services: the schema validator, Pellum, the store (with pre-signed chunk URLs it serves
// itself) and Tessary for local runs of `trel upload` and `trel watcher`. The url file gets
// {"library", "pellum", "store", "tessary", "stats", "control"} once the services listen; they keep
// every upload's state until the process is stopped, so an interrupted upload resumes against them.
#include "testkit/upload_services.hpp"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "sim_options.hpp"
#include "subcommands.hpp"

namespace trel::sim {
namespace {

constexpr const char* kUsage =
    "usage: trel-sim upload-services --dir D --token T --client-id C --url-file F "
    "[--chunk-size BYTES] [--chunk-delay-ms N] [--company ID,NUMBER,NAME]... [--listen IP]\n";

std::optional<std::pair<testkit::UploadServicesOptions, std::string>> parse(const Args& args) {
  testkit::UploadServicesOptions o;
  std::string urlFile;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& name = args[i];
    const std::string& value = args[i + 1];
    try {
      if (name == "--dir") {
        o.dir = value;
      } else if (name == "--token") {
        o.token = value;
      } else if (name == "--client-id") {
        o.clientId = value;
      } else if (name == "--url-file") {
        urlFile = value;
      } else if (name == "--listen") {
        o.host = value;
      } else if (name == "--chunk-size") {
        o.chunkSize = std::stoll(value);
      } else if (name == "--chunk-delay-ms") {
        o.chunkDelay = std::chrono::milliseconds(std::stoll(value));
      } else if (name == "--company") {
        const size_t a = value.find(','), b = value.find(',', a + 1);
        if (a == std::string::npos || b == std::string::npos) return std::nullopt;
        o.companies.push_back(
            {value.substr(0, a), value.substr(a + 1, b - a - 1), value.substr(b + 1)});
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (args.size() % 2 != 0 || o.dir.empty() || o.token.empty() || urlFile.empty() ||
      o.chunkSize <= 0)
    return std::nullopt;
  return std::make_pair(std::move(o), urlFile);
}

}  // namespace

int UploadServicesMain(const Args& args) {
  auto plan = parse(args);
  if (!plan) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  testkit::UploadServices services(std::move(plan->first));
  const nlohmann::ordered_json urls = {
      {"library", services.LibraryURL()},   {"pellum", services.PellumURL()},
      {"store", services.StoreURL()},       {"tessary", services.TessaryURL()},
      {"stats", services.URL() + "/stats"}, {"control", services.URL() + "/control"}};
  if (!WriteAtomically(plan->second, urls.dump() + "\n")) {
    std::fprintf(stderr, "trel-sim upload-services: cannot write %s\n", plan->second.c_str());
    return 1;
  }
  std::fprintf(stderr, "upload services listening on %s\n", services.URL().c_str());
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // until it is stopped
}

}  // namespace trel::sim
