// link-service: a stand-in for the TrelLink service over packages on disk. Every folder below the
// root is a package (its title from a ".title" file when there is one, else the folder's name);
// every file in it is an asset whose download link points into --files-url (nginx, serving the
// root) or, for assets named by --corrupt-once or --forbid-once, at this server, which breaks the
// first request for them.
//
//   POST /links/{link}/usage            -> {"usageId": "usage-<n>"}
//   POST /links/{link}/usage/{usageId}  -> the usage with every package
//   GET  /stats                          -> {"created": n, "loaded": n, "files": {"<path> <range>":
//   n}}
//
// With --expired every usage call answers 404 "Link Expired". The first stdout line is the
// server's URL; the server runs until it is killed.
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/uuid.hpp"
#include "helpers/hash.hpp"
#include "models/trel_link.hpp"
#include "sim_options.hpp"
#include "subcommands.hpp"

namespace trel::sim {
namespace {

namespace fs = std::filesystem;

struct Options {
  std::string root;
  std::string filesURL;
  std::string link = "demo-link";
  bool expired = false;
  std::string host = kListenDefault;
  std::string urlFile;  // gets the service's URL once it listens, as standard output does
  std::set<std::string> corruptOnce;  // "<package>/<path>"
  std::set<std::string> forbidOnce;
};

std::optional<Options> parse(const Args& args) {
  Options o;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--expired")
      o.expired = true;
    else if (a == "--files-url" && hasValue)
      o.filesURL = args[++i];
    else if (a == "--link" && hasValue)
      o.link = args[++i];
    else if (a == "--listen" && hasValue)
      o.host = args[++i];
    else if (a == "--url-file" && hasValue)
      o.urlFile = args[++i];
    else if (a == "--corrupt-once" && hasValue)
      o.corruptOnce.insert(args[++i]);
    else if (a == "--forbid-once" && hasValue)
      o.forbidOnce.insert(args[++i]);
    else if (o.root.empty() && !a.starts_with("--"))
      o.root = a;
    else
      return std::nullopt;
  }
  if (o.root.empty() || o.filesURL.empty()) return std::nullopt;
  return o;
}

std::string readTitle(const fs::path& package) {
  std::ifstream in(package / ".title", std::ios::binary);
  if (!in) return package.filename().string();
  std::stringstream text;
  text << in.rdbuf();
  std::string title = text.str();
  if (!title.empty() && title.back() == '\n') title.pop_back();
  return title;
}

const base::Uuid kNamespace = base::Uuid::NewSHA1(base::Uuid(), "trel-sim link-service");

// Appends the path below `root` of every file in `root`/`rel`, folders walked in name order.
base::Status listFiles(const std::string& root, const std::string& rel,
                       std::vector<std::string>& out) {
  TREL_TRY_ASSIGN(const auto entries, base::ReadDir(base::JoinPath(root, rel)));
  for (const base::DirEntry& e : entries) {
    const std::string path = rel.empty() ? e.Name : rel + "/" + e.Name;
    if (e.IsDir) {
      TREL_TRY(listFiles(root, path, out));
    } else {
      out.push_back(path);
    }
  }
  return base::Ok();
}

// Scans the packages; `selfURL` serves the assets that a fault names.
base::Result<std::vector<models::TrelLinkAssetMap>> scan(const Options& o,
                                                         const std::string& selfURL) {
  TREL_TRY_ASSIGN(const auto packages, base::ReadDir(o.root));
  std::vector<models::TrelLinkAssetMap> maps;
  for (const base::DirEntry& entry : packages) {
    if (!entry.IsDir) continue;
    const std::string& name = entry.Name;
    const fs::path package = fs::path(o.root) / name;
    models::TrelLinkAssetMap map{.Id = base::Uuid::NewSHA1(kNamespace, name).String(),
                                 .AnnotationText = readTitle(package)};
    std::vector<std::string> files;
    TREL_TRY(listFiles(package.string(), "", files));
    for (const std::string& rel : files) {
      if (rel == ".title") continue;
      const fs::path file = package / rel;
      const std::string served = name + "/" + rel;
      TREL_TRY_ASSIGN(auto hash, helpers::HashFile(file.string()));
      const bool faulty = o.corruptOnce.count(served) || o.forbidOnce.count(served);
      const int64_t size = static_cast<int64_t>(fs::file_size(file));
      map.Assets.push_back(
          {.Id = base::Uuid::NewSHA1(kNamespace, served).String(),
           .Path = rel,
           .Hash = hash,
           .Size = size,
           .Type = rel.ends_with(".xml") ? "text/xml" : "application/mxf",
           .DownloadLink = (faulty ? selfURL + "/files" : o.filesURL) + "/" + served});
      map.Size += size;
    }
    maps.push_back(std::move(map));
  }
  return maps;
}

class LinkService {
 public:
  explicit LinkService(Options o) : o_(std::move(o)) {}

  int Run() {
    const int port = server_.bind_to_any_port(o_.host);
    if (port <= 0) return fail("cannot listen on " + o_.host);
    const std::string self = "http://" + o_.host + ":" + std::to_string(port);
    auto maps = scan(o_, self);
    if (!maps) return fail(maps.error().What());
    maps_ = std::move(*maps);
    routes();
    std::printf("%s\n", self.c_str());
    std::fflush(stdout);
    if (!o_.urlFile.empty() && !WriteAtomically(o_.urlFile, self + "\n"))
      return fail("cannot write " + o_.urlFile);
    return server_.listen_after_bind() ? 0 : fail("server stopped");
  }

 private:
  static int fail(const std::string& why) {
    std::fprintf(stderr, "trel-sim link-service: %s\n", why.c_str());
    return 1;
  }

  bool refuse(httplib::Response& res) {
    if (!o_.expired) return false;
    res.status = 404;
    res.set_content("Link Expired", "text/plain");
    return true;
  }

  void routes() {
    const std::string links = "/links/" + o_.link + "/usage";
    server_.Post(links, [this](const httplib::Request&, httplib::Response& res) {
      if (refuse(res)) return;
      const int n = ++created_;
      res.set_content(nlohmann::ordered_json{{"usageId", "usage-" + std::to_string(n)}}.dump(),
                      "application/json");
    });
    server_.Post(links + "/(usage-[0-9]+)",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   if (refuse(res)) return;
                   ++loaded_;
                   models::TrelLinkUsage usage{.UsageId = req.matches[1], .AssetDetails = maps_};
                   res.set_content(nlohmann::ordered_json(usage).dump(), "application/json");
                 });
    server_.Get("/files/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
      serveFile(req, res);
    });
    server_.Get("/stats", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(
          nlohmann::ordered_json{
              {"created", created_.load()}, {"loaded", loaded_.load()}, {"files", served_}}
              .dump(),
          "application/json");
    });
  }

  // The faulty assets: the first request is broken, later ones get the file's bytes.
  void serveFile(const httplib::Request& req, httplib::Response& res) {
    const std::string served = req.matches[1];
    if (served.find("..") != std::string::npos) {
      res.status = 404;
      return;
    }
    std::ifstream in(fs::path(o_.root) / served, std::ios::binary);
    if (!in) {
      res.status = 404;
      return;
    }
    std::stringstream data;
    data << in.rdbuf();
    std::string body = data.str();
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = broken_.insert(served).second;
      const std::string key = served + " " + req.get_header_value("Range");
      served_[key] = served_.value(key, 0) + 1;
    }
    if (first && o_.forbidOnce.count(served)) {
      res.status = 403;
      res.set_content("AccessDenied", "text/plain");
      return;
    }
    if (first && o_.corruptOnce.count(served)) std::fill(body.begin(), body.end(), '#');
    res.set_content(body, "application/octet-stream");
  }

  Options o_;
  httplib::Server server_;
  std::vector<models::TrelLinkAssetMap> maps_;
  std::atomic<int> created_ = 0;
  std::atomic<int> loaded_ = 0;
  std::mutex mu_;
  std::set<std::string> broken_;
  nlohmann::json served_ = nlohmann::json::object();
};

}  // namespace

int LinkServiceMain(const Args& args) {
  auto o = parse(args);
  if (!o) {
    std::fprintf(stderr,
                 "usage: trel-sim link-service <root> --files-url URL [--link ID] [--expired] "
                 "[--corrupt-once PKG/PATH] [--forbid-once PKG/PATH] [--listen IP] [--url-file "
                 "F]\n");
    return 2;
  }
  return LinkService(std::move(*o)).Run();
}

}  // namespace trel::sim
