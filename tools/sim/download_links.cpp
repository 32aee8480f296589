#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>

#include "http_listen.hpp"
#include "sim_options.hpp"
#include "subcommands.hpp"

namespace trel::sim {

// Stands in for the asset library's download-link service over HTTP on 127.0.0.1:
// GET /asset/<id>/download-url with the bearer token answers the link <files>/<id>; ids listed
// in --fail (comma separated) answer 500 every time, and the first --fail-first requests answer
// 500 whatever they ask for (a service that is down for a while).
int DownloadLinks(const Args& args) {
  auto opts = ParseOptions(args, {"files", "token", "fail", "fail-first", "url-file", "listen"});
  int failFirst = 0;
  try {
    failFirst = opts && opts->count("fail-first") ? std::stoi(opts->at("fail-first")) : 0;
  } catch (const std::exception&) {
    failFirst = -1;
  }
  if (!opts || !opts->count("files") || !opts->count("token") || !opts->count("url-file") ||
      failFirst < 0) {
    std::fprintf(stderr,
                 "usage: trel-sim download-links --files URL --token T [--fail id,id] "
                 "[--fail-first N] --url-file F [--listen IP]\n");
    return 2;
  }
  const std::string files = opts->at("files"), token = opts->at("token");
  std::set<std::string> failing;
  std::stringstream list(opts->count("fail") ? opts->at("fail") : "");
  for (std::string id; std::getline(list, id, ',');) failing.insert(id);
  std::atomic<int> toFail{failFirst};

  httplib::Server server;
  // Each kept-alive connection holds one of the server's threads until it has been idle for the
  // keep-alive time-out: the agent's chunk pools keep up to 72 of them, and with the library's
  // pool (one thread a core) and 5 s the requests of a manifest of thousands of assets came 14
  // every 5 s.
  server.new_task_queue = [] { return new httplib::ThreadPool(128); };
  server.set_keep_alive_timeout(1);
  // An answer goes out as two writes (head, then body): with Nagle's algorithm the body waited for
  // the agent's delayed acknowledgement of the head, 40 ms for every link.
  server.set_tcp_nodelay(true);
  server.Get(
      R"(/asset/([^/]+)/download-url)", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        if (req.get_header_value("Authorization") != "Bearer " + token) {
          res.status = 401;
        } else if (failing.count(id) || toFail.fetch_sub(1) > 0) {
          res.status = 500;
          res.set_content("link service failure", "text/plain");
        } else {
          res.set_content(nlohmann::json{{"id", id}, {"downloadLink", files + "/" + id}}.dump(),
                          "application/json");
        }
      });
  const std::string host = ListenHost(*opts);
  int port = BindToAnyPortWide(server, host);
  if (port <= 0 || !WriteAtomically(opts->at("url-file"),
                                    "http://" + host + ":" + std::to_string(port) + "/asset/")) {
    std::fprintf(stderr, "trel-sim download-links: cannot listen or write %s\n",
                 opts->at("url-file").c_str());
    return 1;
  }
  return server.listen_after_bind() ? 0 : 1;
}

}  // namespace trel::sim
