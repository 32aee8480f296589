/*
 * Answers HTTP requests through handle(), which goes through the observer, substituted replies,
 * the index page, the credentials and the API routes in that order, using a State guarded by one
 * mutex. Scripted ingest jobs move a step with each status query, while a real one runs
 * runIngest() on a worker thread. Requests steer that worker through flags it reads in keepGoing,
 * and it reports back through the job's fields and the condition variable. Shutdown has to close
 * the server, tell the workers to stop, and join them with the mutex released.
 */
#include "testkit/fake_lumo4.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/encoding.hpp"
#include "base/path.hpp"
#include "base/uuid.hpp"
#include "helpers/url.hpp"
#include "testkit/ftp_client.hpp"
#include "testkit/ftp_package.hpp"

namespace trel::testkit {

using Json = nlohmann::json;

namespace {

constexpr const char* kIndexPage =
    "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Vorn Lumo</title>\n"
    "</head>\n<body><div id=\"app\"></div></body>\n</html>\n";

Json stepJSON(const std::string& id, const FakeIngestStep& s) {
  return {{"id", id},
          {"status", s.status},
          {"bytesTotal", s.bytesTotal},
          {"bytesCompleted", s.bytesCompleted}};
}

Json compositionJSON(const Composition& c) {
  return {{"id", c.id},
          {"name", c.title},
          {"contentKind", c.kind},
          {"durationInMilliSecs", c.durationMillis},
          {"isEncrypted", c.encrypted},
          {"reels",
           Json::array({{{"mainPicture",
                          {{"trackAsset", {{"editRate", c.editRate}}}, {"essenceType", 1}}}}})}};
}

// Every word outside these four counts as an end state: "failed" and "cancelled", but also the ""
// that WaitForIngest uses for an unknown id.
bool finished(const std::string& status) {
  return status != "queued" && status != "copying" && status != "verifying" &&
         status != "suspended";
}

// The value of `name` in a raw query, as sent.
std::string queryValue(const std::string& query, const std::string& name) {
  // With "x=1&id=ab" and the name "id", the first pass reads "x=1" and moves on to position 4, and
  // the second returns "ab". The = belongs to the match, so "idx=1" is not taken for "id".
  for (size_t at = 0; at <= query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

Reply json(const Json& j, int status = 200) { return Reply::JSON(j.dump(), status); }

}  // namespace

struct FakeLumo4::State {
  struct Ingest {
    std::vector<FakeIngestStep> steps;  // scripted jobs
    size_t next = 0;
    bool real = false;  // a job that fetches over FTP
    FakeIngestStep now;
    std::string error;
    // This flag and suspend are requests to the worker of a real job, which reads them in
    // keepGoing and changes the status itself.
    bool cancel = false;
    bool suspend = false;
  };

  // Held for access to the members below once the server is up. It is not recursive, so code that
  // holds it must not call the public setters, which lock it themselves.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  bool stopping = false;
  Json about;
  std::optional<Json> entities;
  Json cpls = Json::array();
  Json playback = {{"showId", ""},
                   {"playbackState", "stopped"},
                   {"totalDuration", 0},
                   {"playbackPosition", {{"showPosition", 0}, {"cplId", ""}}}};
  Json showTemplate = {{"templates", Json::array()}};
  std::string securityLog;
  bool securityPartial = false;
  std::string serverLog;
  std::optional<std::string> certificateZip;
  std::map<std::string, Ingest> ingests;
  // Creation order, which the map, sorted by id, does not keep. Each id here needs an entry in
  // ingests, since Ingests() looks it up with at().
  std::vector<std::string> ingestOrder;
  std::map<std::string, std::pair<std::vector<Reply>, size_t>> overrides;
  std::vector<std::string> xml;
  std::function<void(const RecordedRequest&)> observer;
  std::vector<std::thread> workers;
  int made = 0;

  // The status a query reports (a scripted job then moves to its next step).
  FakeIngestStep current(Ingest& job, bool advance) {
    if (job.real || job.steps.empty()) return job.now;
    // With two steps, the third query finds next at 2, and min(2, 1) picks the last step again.
    // Without advance this is a peek at what the next query will report.
    FakeIngestStep s = job.steps[std::min(job.next, job.steps.size() - 1)];
    if (advance) job.next++;
    return s;
  }
  // Takes a scripted job off its script: the byte counts of the step next in line stay, the status
  // is replaced, and later queries repeat the result. A copying step with 40 of 100 bytes becomes,
  // on suspend, suspended with 40 of 100. Callers hold mu.
  void set(Ingest& job, std::string status) {
    FakeIngestStep s = current(job, false);
    s.status = std::move(status);
    job.now = s;
    job.steps.clear();
    changed.notify_all();
  }
  Json ingestJSON(const std::string& id, Ingest& job, bool advance) {
    Json j = stepJSON(id, current(job, advance));
    if (!job.error.empty()) j["error"] = job.error;
    return j;
  }
  // Replaces an entry with the same id, so that ingesting a package twice lists its compositions
  // once. Callers hold mu.
  void addComposition(const Composition& c) {
    Json entry = compositionJSON(c);
    for (Json& existing : cpls) {
      if (existing.value("id", "") == c.id) {
        existing = entry;
        return;
      }
    }
    cpls.push_back(entry);
  }
};

FakeLumo4::FakeLumo4(FakeLumo4Options options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {
  state_->about = {{"sms", {{"softwareVersion", "4.2.1"}}},
                   {"mediaBlocks",
                    {{{"firmwareVersion", "2.5.0"},
                      {"serialNumber", "FAKE-" + options_.host},
                      {"ipAddress", options_.host}}}}};
  server_ = std::make_unique<FakeHttpServer>(ListenAddress{options_.host, options_.port});
  server_->HandleOthers([this](const RecordedRequest& req) {
    Reply reply = handle(req);
    // Substituted replies are slowed as well, since handle() returns those too. A body of 10 bytes
    // takes about 4 s.
    if (!options_.tricklePath.empty() && req.path == options_.tricklePath) {
      reply.pieceSize = 1;
      reply.pieceDelay = std::chrono::milliseconds(400);
    }
    return reply;
  });
}

FakeLumo4::~FakeLumo4() {
  server_.reset();  // no request starts a job from here on
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    // Moved out so that the threads can be joined without mu, which they need for their last
    // updates.
    workers.swap(state_->workers);
  }
  state_->changed.notify_all();
  for (auto& t : workers) t.join();
}

// A URL that does not parse comes back unchanged, which leaves the error to whoever opens it. With
// ftpPort 2121 a host h becomes h:2121, while h:21 stays as it is.
std::string FakeLumo4::shareURL(const std::string& url) const {
  auto parsed = helpers::URL::Parse(url);
  if (!parsed || options_.ftpPort == 0 || !parsed->Port().empty()) return url;
  parsed->Host += ":" + std::to_string(options_.ftpPort);
  return parsed->String();
}

std::string FakeLumo4::Address() const {
  return options_.port == 80 ? options_.host : options_.host + ":" + std::to_string(options_.port);
}

void FakeLumo4::SetAbout(Json about) {
  std::lock_guard lock(state_->mu);
  state_->about = std::move(about);
}
void FakeLumo4::SetEntities(std::optional<Json> answer) {
  std::lock_guard lock(state_->mu);
  state_->entities = std::move(answer);
}
void FakeLumo4::SetCPLs(Json cpls) {
  std::lock_guard lock(state_->mu);
  state_->cpls = std::move(cpls);
}
void FakeLumo4::AddIngest(const std::string& id, std::vector<FakeIngestStep> steps) {
  std::lock_guard lock(state_->mu);
  // Adding a known id again restarts the job with the new steps but keeps its place in the order.
  if (!state_->ingests.count(id)) state_->ingestOrder.push_back(id);
  state_->ingests[id] = State::Ingest{.steps = std::move(steps)};
}
void FakeLumo4::SetSecurityLog(std::string log, bool partial) {
  std::lock_guard lock(state_->mu);
  state_->securityLog = std::move(log);
  state_->securityPartial = partial;
}
void FakeLumo4::SetServerLog(std::string log) {
  std::lock_guard lock(state_->mu);
  state_->serverLog = std::move(log);
}
void FakeLumo4::SetCertificateZip(std::optional<std::string> zip) {
  std::lock_guard lock(state_->mu);
  state_->certificateZip = std::move(zip);
}
void FakeLumo4::SetPlayback(Json status) {
  std::lock_guard lock(state_->mu);
  state_->playback = std::move(status);
}
void FakeLumo4::SetShowTemplate(Json showTemplate) {
  std::lock_guard lock(state_->mu);
  state_->showTemplate = std::move(showTemplate);
}

// Converts every typed value before the first setter runs, so that a wrong type changes nothing.
// The setters lock one at a time, so a request that arrives during a load may see part of the new
// state.
bool FakeLumo4::Load(const Json& state) {
  try {
    if (!state.is_object()) return false;
    const Json jobs = state.value("ingests", Json::array());
    if (!jobs.is_array()) return false;
    std::vector<std::pair<std::string, std::vector<FakeIngestStep>>> ingests;
    for (const Json& job : jobs) {
      std::vector<FakeIngestStep> steps;
      if (!job.is_object() || !job.value("steps", Json()).is_array()) return false;
      for (const Json& s : job.at("steps")) {
        steps.push_back({s.at("status").get<std::string>(), s.value("bytesTotal", uint64_t{0}),
                         s.value("bytesCompleted", uint64_t{0})});
      }
      ingests.emplace_back(job.at("id").get<std::string>(), std::move(steps));
    }
    std::optional<std::string> zip;
    if (state.contains("certificateZip")) {
      zip = base::Base64Decode(state.at("certificateZip").get<std::string>());
      if (!zip) return false;
    }
    const std::string securityLog = state.value("securityLog", "");
    const bool partial = state.value("securityLogPartial", false);
    const std::string serverLog = state.value("serverLog", "");
    if (state.contains("about")) SetAbout(state.at("about"));
    if (state.contains("entities")) SetEntities(state.at("entities"));
    if (state.contains("cpls")) SetCPLs(state.at("cpls"));
    if (state.contains("playback")) SetPlayback(state.at("playback"));
    if (state.contains("template")) SetShowTemplate(state.at("template"));
    if (state.contains("securityLog")) SetSecurityLog(securityLog, partial);
    if (state.contains("serverLog")) SetServerLog(serverLog);
    if (zip) SetCertificateZip(zip);
    for (auto& [id, steps] : ingests) AddIngest(id, std::move(steps));
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

void FakeLumo4::Override(const std::string& method, const std::string& path,
                         std::vector<Reply> replies) {
  std::lock_guard lock(state_->mu);
  state_->overrides[method + " " + path] = {std::move(replies), 0};
}
void FakeLumo4::ClearOverrides() {
  std::lock_guard lock(state_->mu);
  state_->overrides.clear();
}

std::vector<RecordedRequest> FakeLumo4::Requests() const { return server_->Requests(); }

void FakeLumo4::OnRequest(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(state_->mu);
  state_->observer = std::move(observer);
}

Json FakeLumo4::Ingests() const {
  std::lock_guard lock(state_->mu);
  Json out = Json::array();
  // Peeks without advancing, so that a test looking at the jobs does not use up a scripted step.
  for (const std::string& id : state_->ingestOrder)
    out.push_back(state_->ingestJSON(id, state_->ingests.at(id), false));
  return out;
}

Json FakeLumo4::CPLs() const {
  std::lock_guard lock(state_->mu);
  return state_->cpls;
}
Json FakeLumo4::ShowTemplate() const {
  std::lock_guard lock(state_->mu);
  return state_->showTemplate;
}
std::vector<std::string> FakeLumo4::XMLDocuments() const {
  std::lock_guard lock(state_->mu);
  return state_->xml;
}

// Also returns the status when the timeout runs out first, so callers have to check which one they
// got. An unknown id returns at once, because "" counts as finished.
std::string FakeLumo4::WaitForIngest(const std::string& id,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  auto status = [&]() -> std::string {
    auto it = state_->ingests.find(id);
    return it == state_->ingests.end() ? "" : state_->current(it->second, false).status;
  };
  state_->changed.wait_for(lock, timeout, [&] { return finished(status()); });
  return status();
}

Reply FakeLumo4::handle(const RecordedRequest& req) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  // The observer is copied and called with the lock released, so that other requests and workers
  // go on while it runs and OnRequest can replace it meanwhile.
  if (s.observer) {
    auto observer = s.observer;
    lock.unlock();
    observer(req);
    lock.lock();
  }
  // Comes before the prefix and credentials checks, so a substituted reply works for any path and
  // without a login.
  if (auto it = s.overrides.find(req.method + " " + req.path); it != s.overrides.end()) {
    auto& [replies, next] = it->second;
    // With two replies, the third request gets index min(2, 1), the second reply again. An empty
    // list falls through to the device's own answer.
    if (!replies.empty()) return replies[std::min(next++, replies.size() - 1)];
  }
  // Answered ahead of the credentials check, so a client can read the title without logging in.
  if (req.path == "/" && req.method == "GET") return Reply::Status(200, kIndexPage);
  if (req.path.rfind("/api/v1/", 0) != 0) return Reply::Status(404);
  if (!options_.username.empty() && !options_.password.empty() &&
      req.Header("Authorization") !=
          "Basic " + base::Base64Encode(options_.username + ":" + options_.password)) {
    return Reply::Status(401).With("WWW-Authenticate", "Basic realm=\"lumo\"");
  }
  const std::string path = req.path.substr(std::string("/api/v1").size());
  const std::string route = req.method + " " + path;
  // A missing or malformed body does not throw here but gives a discarded value, which fails the
  // is_object() checks below.
  Json body = Json::parse(req.body, nullptr, false);

  if (route == "GET /system/about") return json(s.about);
  if (route == "GET /media/cpls") return json({{"cpls", s.cpls}});
  if (route == "GET /playback/status") return json(s.playback);
  if (route == "GET /logs/security")
    return Reply::Status(s.securityPartial ? 206 : 200, s.securityLog);
  if (route == "GET /logs/server") return Reply::Status(200, s.serverLog);
  if (route == "GET /system/mediablock/certificates") {
    if (!s.certificateZip) return Reply::Status(404);
    return Reply::Status(200, *s.certificateZip).With("Content-Type", "application/zip");
  }
  if (route == "GET /ingests") {
    const std::string id = queryValue(req.query, "id");
    Json list = Json::array();
    // An unknown or missing id gives an empty list with 200. This is the one place where scripted
    // jobs advance.
    if (auto it = s.ingests.find(id); it != s.ingests.end())
      list.push_back(s.ingestJSON(id, it->second, true));
    return json({{"ingests", list}});
  }
  // Has to come before the JSON route with the same method and path. The prefix match allows
  // parameters after the type, such as a charset. The document is kept and no job starts.
  if (route == "POST /ingests" && req.Header("Content-Type").rfind("application/xml", 0) == 0) {
    s.xml.push_back(req.body);
    return json(Json::object());
  }
  if (route == "POST /ingests") {
    const Json* entity = body.is_object() && body.contains("ingestableEntity") &&
                                 body["ingestableEntity"].is_object()
                             ? &body["ingestableEntity"]
                             : nullptr;
    if (entity == nullptr || !entity->value("url", Json()).is_string())
      return json({{"message", "ingestableEntity.url missing"}}, 400);
    // The id follows from the host and a running count, so a test that repeats the same requests
    // gets the same ids.
    const std::string id =
        base::Uuid::NewSHA1(base::Uuid(), options_.host + "/" + std::to_string(++s.made)).String();
    s.ingestOrder.push_back(id);
    // The job is entered first and the lock is held until the reply is built, so the worker finds
    // its entry and cannot change it sooner.
    s.ingests[id] = State::Ingest{.real = true, .now = {"queued", 0, 0}};
    s.workers.emplace_back(
        [this, id, url = shareURL((*entity)["url"].get<std::string>())] { runIngest(id, url); });
    return json({{"ID", id}, {"status", "queued"}}, 201);
  }
  // Stands before the route for job actions, which would take this for an id without an action and
  // answer 404.
  if (route == "POST /ingests/enumerate") {
    if (s.entities) return json(*s.entities);
    if (!body.is_object() || !body.value("url", Json()).is_string())
      return json({{"message", "url missing"}}, 400);
    lock.unlock();  // the FTP share may be slow: other requests go on meanwhile
    // From here on just locals and options_ may be used, as the state is no longer locked.
    auto url = helpers::URL::Parse(body["url"].get<std::string>());
    Json answer = {{"entities", Json::array()}, {"errors", Json::array()}};
    base::Status result = base::Ok();
    if (!url) {
      result = base::Fail(url.error());
    } else {
      if (url->User.empty() && body.value("username", "") != "") {
        url->User = body.value("username", "");
        url->Password = body.value("password", "");
        url->HasPassword = true;
      }
      FtpClient ftp;
      auto package = FtpPackage::Open(ftp, shareURL(url->String()));
      // A package that failed to open passes its error on as the result, so that one check covers
      // both failures.
      auto comps = package ? package->FetchCompositions(ftp)
                           : base::Result<std::vector<Composition>>(base::Fail(package.error()));
      if (!comps) {
        result = base::Fail(comps.error());
      } else {
        Json cpls = Json::array();
        for (const Composition& c : *comps) cpls.push_back({{"id", c.id}, {"name", c.title}});
        answer["entities"].push_back({{"url", body["url"]},
                                      {"name", base::BaseName(url->Path)},
                                      {"type", "dcp"},
                                      {"id", package->ID()},
                                      {"cpls", cpls}});
      }
    }
    // A failure is still a 200: the entities stay empty and the reason goes into errors.
    if (!result) {
      answer["errors"].push_back({{"code", "ENUMERATION_FAILED"},
                                  {"assetId", ""},
                                  {"assetPath", body["url"]},
                                  {"description", result.error().What()}});
    }
    return json(answer);
  }
  if (req.method == "POST" && path.rfind("/ingests/", 0) == 0) {
    const std::string rest = path.substr(std::string("/ingests/").size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return Reply::Status(404);
    const std::string id = rest.substr(0, slash), action = rest.substr(slash + 1);
    auto it = s.ingests.find(id);
    if (it == s.ingests.end()) return Reply::Status(404);
    State::Ingest& job = it->second;
    const std::string status = s.current(job, false).status;
    // A real job just gets the flag, and its worker acts on it in keepGoing. A scripted job has no
    // worker, so its status changes here.
    if (action == "cancel" && !finished(status)) {
      job.cancel = true;
      if (!job.real) s.set(job, "cancelled");
      s.changed.notify_all();
      return json(Json::object());
    }
    if (action == "suspend" && !finished(status)) {
      job.suspend = true;
      if (!job.real) s.set(job, "suspended");
      s.changed.notify_all();
      return json(Json::object());
    }
    if (action == "resume" && status == "suspended") {
      job.suspend = false;
      if (!job.real) s.set(job, "copying");
      s.changed.notify_all();
      return json(Json::object(), 202);
    }
    // A known action that does not fit the status is a conflict; an unknown one gets 404.
    if (action == "cancel" || action == "suspend" || action == "resume")
      return json({{"message", "ingest is " + status}}, 409);
    return Reply::Status(404);
  }
  if (route == "GET /media/template") return json(s.showTemplate);
  if (route == "POST /media/template") {
    if (!body.is_object() || !body.value("templates", Json()).is_array())
      return json({{"message", "templates missing"}}, 400);
    s.showTemplate = body;
    return json(Json::object());
  }
  if (path.rfind("/media/template/", 0) == 0 && (req.method == "PUT" || req.method == "DELETE")) {
    const std::string id = path.substr(std::string("/media/template/").size());
    Json& list = s.showTemplate["templates"];
    for (auto t = list.begin(); t != list.end(); ++t) {
      if (!t->is_object() || t->value("id", "") != id) continue;
      if (req.method == "DELETE") {
        // Erasing invalidates t, and the return below leaves the loop before it is used again.
        list.erase(t);
      } else {
        // Checked once the template is found, so an unknown id gets 404 even with a bad body. Of
        // the update just showId is taken, "" when absent.
        if (!body.is_object()) return json({{"message", "bad template update"}}, 400);
        (*t)["showId"] = body.value("showId", "");
      }
      return json(Json::object());
    }
    return Reply::Status(404);
  }
  return Reply::Status(404);
}

// Takes a real job from queued through copying and verifying to its end state. The lock is taken
// for short updates and must not be held during the transfer, because the callbacks given to
// FetchInto take it too.
void FakeLumo4::runIngest(const std::string& id, const std::string& url) {
  State& s = *state_;
  auto update = [&](const std::function<void(State::Ingest&)>& change) {
    std::lock_guard lock(s.mu);
    change(s.ingests.at(id));
    s.changed.notify_all();
  };
  auto end = [&](const std::string& status, const std::string& error) {
    update([&](State::Ingest& job) {
      job.now.status = status;
      job.error = error;
    });
  };
  // Blocks while the job is suspended; false once it is cancelled or the device stops.
  auto keepGoing = [&] {
    std::unique_lock lock(s.mu);
    State::Ingest& job = s.ingests.at(id);
    // Resume clears the flag and wakes this loop, and a cancel or shutdown ends it too. The 50 ms
    // limit has the flags read again even without a signal.
    while (job.suspend && !job.cancel && !s.stopping) {
      job.now.status = "suspended";
      s.changed.notify_all();
      s.changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (job.now.status == "suspended") job.now.status = "copying";
    return !job.cancel && !s.stopping;
  };
  if (options_.storageDir.empty()) return end("failed", "the device has no storage folder");
  FtpClient ftp(options_.ingestBytesPerSecond);
  update([](State::Ingest& job) { job.now.status = "copying"; });
  auto package = FtpPackage::Open(ftp, url);
  if (!package) return end("failed", package.error().What());
  update([&](State::Ingest& job) { job.now.bytesTotal = package->TotalBytes(); });
  const std::string dir = base::JoinPath(options_.storageDir, id);
  // The first callback receives increments: calls with 100 and 50 bring bytesCompleted to 150.
  auto fetched = package->FetchInto(
      ftp, dir,
      [&](uint64_t n) { update([&](State::Ingest& job) { job.now.bytesCompleted += n; }); },
      keepGoing);
  // Asked before looking at the fetch result, because a cancelled transfer may also come back as
  // an error and has to end as cancelled, not failed.
  if (!keepGoing()) return end("cancelled", "");
  if (!fetched) return end("failed", fetched.error().What());
  update([](State::Ingest& job) { job.now.status = "verifying"; });
  if (auto verified = package->Verify(dir); !verified)
    return end("failed", verified.error().What());
  {
    // The compositions are listed before the status turns to succeeded, so that whoever sees that
    // status finds them. The block releases the lock for end(), which takes it again.
    std::lock_guard lock(s.mu);
    for (const Composition& c : package->CompositionsIn(dir)) s.addComposition(c);
  }
  end("succeeded", "");
}

}  // namespace trel::testkit
