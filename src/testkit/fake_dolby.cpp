/*
 * Plays a Dolby cinema server over HTTP: a web page, log downloads and SOAP services, all answered
 * from one FakeDolbyState. A SOAP request goes to answer(), which parses it, flattens its
 * parameters to paths and records the call, then to dispatch(), which checks scripted faults,
 * service and session before building the response. State, sessions, counters and recorded calls
 * are shared between the server's handlers and the test, and mu_ guards them. A client has to log
 * in first, since the other methods want a session id that Login handed out.
 */
#include "testkit/fake_dolby.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <set>

#include "base/encoding.hpp"
#include "soap/envelope.hpp"

namespace trel::testkit {

// Keys missing from the JSON leave the member at its default-constructed value.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FakeDolbyAsset, id, type, uri, description)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FakeDolbyCPL, uuid, contentTitleText, contentKind,
                                                durationEdits, numerator, denominator,
                                                pictureEncryptionAlgorithm,
                                                pictureEncodingAlgorithm, soundEncryptionAlgorithm)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FakeDolbyCertificate, title, cert)

void from_json(const nlohmann::json& j, FakeDolbyState& s) {
  // Only keys that are present overwrite a field, so a JSON state needs to list just what differs
  // from the state passed in. A present key of the wrong type makes nlohmann throw.
  auto get = [&](const char* key, auto& field) {
    if (j.contains(key)) j.at(key).get_to(field);
  };
  get("username", s.username);
  get("password", s.password);
  get("productName", s.productName);
  get("serialNumber", s.serialNumber);
  get("systemId", s.systemId);
  get("mainSoftwareVersion", s.mainSoftwareVersion);
  get("mainFirmwareVersion", s.mainFirmwareVersion);
  get("bundleVersion", s.bundleVersion);
  get("scanStatuses", s.scanStatuses);
  get("scanResult", s.scanResult);
  get("cpls", s.cpls);
  get("showState", s.showState);
  get("splId", s.splId);
  get("cplId", s.cplId);
  get("splPosition", s.splPosition);
  get("splDuration", s.splDuration);
  get("certificateLists", s.certificateLists);
  get("snapshotStates", s.snapshotStates);
  get("snapshotDatabaseId", s.snapshotDatabaseId);
  get("logContent", s.logContent);
  get("logStatus", s.logStatus);
  get("logCutAfter", s.logCutAfter);
  get("faultStatus", s.faultStatus);
  get("faults", s.faults);
}

namespace {

constexpr std::string_view kServicePath = "/dc/dcp/ws/v1/";
constexpr std::string_view kLogPath = "/web/monitoring/log_viewer/download_log.php";

// Drops a namespace prefix, so "soapenv:Body" and "Body" both compare as "Body" whatever prefix a
// client picks.
std::string_view local(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Resolves the node's prefix, or the default namespace when it has none, by walking up to the
// nearest ancestor that declares it. The result is empty when no ancestor does.
std::string namespaceOf(pugi::xml_node n) {
  std::string_view name = n.name();
  size_t colon = name.find(':');
  std::string attr =
      colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  for (; n && n.type() == pugi::node_element; n = n.parent()) {
    if (auto a = n.attribute(attr.c_str())) return a.value();
  }
  return "";
}

// Without a match this returns a null node, on which pugixml calls are harmless: its children() is
// empty, so callers can chain without checking.
pugi::xml_node child(pugi::xml_node n, std::string_view name) {
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_element && local(c.name()) == name) return c;
  }
  return {};
}

// Turns nested elements into path and text pairs in document order: a uri element inside
// taskParameters becomes "taskParameters/uri". Repeated elements give repeated entries, and
// attributes are dropped.
void flatten(pugi::xml_node n, const std::string& prefix,
             std::vector<std::pair<std::string, std::string>>& out) {
  for (pugi::xml_node c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string path = prefix + std::string(local(c.name()));
    // An element without child elements is a leaf, even when it is empty; its entry then has empty
    // text, which lets Has tell it from a missing one.
    if (c.find_child([](pugi::xml_node x) { return x.type() == pugi::node_element; })) {
      flatten(c, path + "/", out);
    } else {
      out.emplace_back(path, c.text().get());
    }
  }
}

// Escapes the text but not the name, so nested elements have to be joined as strings around el()
// and not passed through it.
std::string el(std::string_view name, std::string_view text) {
  return "<" + std::string(name) + ">" + soap::EscapeText(text) + "</" + std::string(name) + ">";
}

// The body goes in as it is, so whatever it holds must already be escaped.
std::string envelope(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<soapenv:Body>" +
         body + "</soapenv:Body></soapenv:Envelope>";
}

// Uses the soapenv prefix without declaring it, so the result is well-formed only inside
// envelope().
std::string faultBody(std::string_view text) {
  return "<soapenv:Fault><faultcode>soapenv:Client</faultcode>" + el("faultstring", text) +
         el("detail", text) + "</soapenv:Fault>";
}

// The service each method belongs to.
const std::map<std::string, std::string, std::less<>> kMethods = {
    {"Login", "SessionManagement"},
    {"GetProductInformation", "SystemInformation"},
    {"GetCertificateList", "SystemInformation"},
    {"StartScan", "IngestScan"},
    {"GetScanStatus", "IngestScan"},
    {"GetScanResult", "IngestScan"},
    {"ClearScan", "IngestScan"},
    {"CancelScan", "IngestScan"},
    {"CreateIngestTask", "IngestManagement"},
    {"GetIngestTaskStatus", "IngestManagement"},
    {"CancelIngestTask", "IngestManagement"},
    {"PauseIngestTask", "IngestManagement"},
    {"ResumeIngestTask", "IngestManagement"},
    {"SetSPLContent", "SPLManagement"},
    {"SetCPLContent", "CPLManagement"},
    {"GetCPLListInfo", "CPLManagement"},
    {"SetKDMContent", "KDMManagement"},
    {"CreateLogSnapshot", "LogManagement"},
    {"GetLogSnapshotList", "LogManagement"},
    {"GetShowStatus", "ShowControl"},
};

template <typename T>
const T& nth(const std::vector<T>& v, size_t i) {
  // Past the end the last element repeats: with three entries, indexes 0, 1, 2 and 3 give the
  // first, second, third and third again. A scripted sequence thus settles on its final state
  // however often a client polls.
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

std::string FakeDolbyCall::Param(std::string_view path) const {
  // The first match wins when a path is repeated. An absent path also gives an empty string; Has
  // tells the two apart.
  for (const auto& [k, v] : params) {
    if (k == path) return v;
  }
  return "";
}

bool FakeDolbyCall::Has(std::string_view path) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == path; });
}

FakeDolby::FakeDolby(const ListenAddress& listen, FakeDolbyState state) : state_(std::move(state)) {
  server_ = std::make_unique<FakeHttpServer>(listen);
  server_->Handle("GET", "/", [](const RecordedRequest&) {
    return Reply::Status(200,
                         "<html><head><title>Dolby IMS Web Interface</title></head>"
                         "<body>Dolby Cinema Server</body></html>")
        .With("Content-Type", "text/html");
  });
  server_->Handle("GET", std::string(kLogPath), [this](const RecordedRequest& req) {
    std::lock_guard lock(mu_);
    for (const FakeDolbySnapshot& s : state_.snapshots) {
      // The whole query must equal this text, so an extra parameter leads to the 404. Names come
      // from CreateLogSnapshot or from snapshots put into the state.
      if (req.query != "f=" + s.filename) continue;
      Reply reply = Reply::Status(state_.logStatus, state_.logContent);
      reply.cutAfter = state_.logCutAfter;
      return reply;
    }
    return Reply::Status(404, "no such log");
  });
  // Several methods share a service, so the set reduces the 20 methods to 9 paths, each registered
  // once.
  std::set<std::string> services;
  for (const auto& [method, service] : kMethods) services.insert(service);
  for (const std::string& service : services) {
    server_->Handle("POST", std::string(kServicePath) + service,
                    [this](const RecordedRequest& req) { return answer(req); });
  }
}

std::string FakeDolby::Address() const { return server_->Address(); }

void FakeDolby::Mutate(const std::function<void(FakeDolbyState&)>& change) {
  // The change runs with mu_ held, so a request sees either all of it or none.
  std::lock_guard lock(mu_);
  change(state_);
}

FakeDolbyState FakeDolby::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<FakeDolbyCall> FakeDolby::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeDolbyCall> FakeDolby::Calls(std::string_view method) const {
  std::vector<FakeDolbyCall> out;
  // Calls() returns a copy, so the filtering runs after the lock is released.
  for (const auto& c : Calls()) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

void FakeDolby::ExpireSessions() {
  std::lock_guard lock(mu_);
  // Ids handed out earlier now fail as not authenticated until the client logs in again. nextId_
  // is not reset, so a new session does not get an old id.
  sessions_.clear();
}

Reply FakeDolby::answer(const RecordedRequest& req) {
  pugi::xml_document doc;
  if (!doc.load_buffer(req.body.data(), req.body.size())) return Reply::Status(400, "not xml");
  pugi::xml_node method;
  // The method is the first element in the body; whitespace and comments before it are skipped.
  for (pugi::xml_node c : child(doc.document_element(), "Body").children()) {
    if (c.type() == pugi::node_element) {
      method = c;
      break;
    }
  }
  if (local(doc.document_element().name()) != "Envelope" || !method) {
    // Requests turned away with 400 never reach calls_, so tests don't see them as calls.
    return Reply::Status(400, "no SOAP envelope with a body");
  }
  FakeDolbyCall call;
  // Only paths that begin with kServicePath are routed here, so the rest is the service name, such
  // as "IngestScan".
  call.service = req.path.substr(kServicePath.size());
  call.method = std::string(local(method.name()));
  call.methodNamespace = namespaceOf(method);
  call.hasSoapAction = req.HasHeader("SOAPAction");
  flatten(method, "", call.params);

  // Held until the reply is built, so recording the call, changing the state and reading
  // faultStatus form one step as seen by other requests and the test.
  std::lock_guard lock(mu_);
  // Recorded before dispatch, so calls that end in a fault are listed too.
  calls_.push_back(call);
  // dispatch() reads this to answer in the namespace the client used for its request.
  namespace_ = call.methodNamespace;
  bool fault = false;
  std::string body = dispatch(call, fault);
  return Reply::Status(fault ? state_.faultStatus : 200, envelope(body))
      .With("Content-Type", "text/xml;charset=UTF-8");
}

std::string FakeDolby::dispatch(const FakeDolbyCall& call, bool& fault) {
  // Sets the caller's flag and builds the body together, so a fault can't go out with the status
  // of a success.
  auto failWith = [&](std::string_view text) {
    fault = true;
    return faultBody(text);
  };
  // The inner text is inserted unescaped, so it must come from el() or from literal markup. Only
  // the outer element carries the ns1 prefix.
  auto respond = [&](const std::string& inner) {
    return "<ns1:" + call.method + "Response xmlns:ns1=\"" + soap::EscapeText(namespace_) + "\">" +
           inner + "</ns1:" + call.method + "Response>";
  };
  // Scripted faults come before all other checks, so they also hit Login and calls without a
  // session. A fault repeats until the state drops it.
  if (auto f = state_.faults.find(call.method); f != state_.faults.end())
    return failWith(f->second);
  // A known method still fails at the wrong service: GetScanStatus posted to IngestManagement gets
  // this fault.
  if (auto known = kMethods.find(call.method);
      known == kMethods.end() || known->second != call.service) {
    return failWith("unknown method " + call.method + " in service " + call.service);
  }

  if (call.method == "Login") {
    if (state_.rejectLogins) return failWith("not authenticated");
    if (call.Param("username") != state_.username || call.Param("password") != state_.password) {
      return failWith("invalid credentials");
    }
    // Sessions, tasks and snapshots draw from one counter, so after "session-5" a new task would
    // be "task-6".
    sessions_.push_back("session-" + std::to_string(nextId_++));
    return respond(el("sessionId", sessions_.back()));
  }
  const std::string session = call.Param("sessionId");
  // rejectSessions refuses even live ids but leaves them in the list, so they work again once it
  // is cleared.
  if (state_.rejectSessions ||
      std::find(sessions_.begin(), sessions_.end(), session) == sessions_.end()) {
    return failWith("not authenticated");
  }

  const std::string& m = call.method;
  if (m == "GetProductInformation") {
    return respond("<productInformation>" + el("productName", state_.productName) +
                   el("serialNumber", state_.serialNumber) + el("systemId", state_.systemId) +
                   el("mainSoftwareVersion", state_.mainSoftwareVersion) +
                   el("mainFirmwareVersion", state_.mainFirmwareVersion) +
                   el("bundleVersion", state_.bundleVersion) + "</productInformation>");
  }
  if (m == "GetCertificateList") {
    std::string lists;
    for (const auto& list : state_.certificateLists) {
      lists += "<certificateList>";
      for (const auto& c : list) {
        lists += "<certificate>" + el("title", c.title) + el("cert", c.cert) + "</certificate>";
      }
      lists += "</certificateList>";
    }
    return respond(lists);
  }
  if (m == "StartScan") {
    // Each new scan plays scanStatuses from its start.
    scanPolls_ = 0;
    return respond("");
  }
  if (m == "GetScanStatus") {
    // The counter moves after use, so the first poll after StartScan gets the first status.
    return respond("<status>" + el("status", nth(state_.scanStatuses, scanPolls_++)) + "</status>");
  }
  if (m == "GetScanResult") {
    std::string assets;
    for (const auto& a : state_.scanResult) {
      assets += "<asset>" + el("id", a.id) + el("type", a.type) + el("uri", a.uri) +
                el("description", a.description) + "</asset>";
    }
    return respond("<assetList>" + assets + "</assetList>");
  }
  // Neither changes anything here: the scan result stays and the status sequence goes on from
  // where it was.
  if (m == "ClearScan" || m == "CancelScan") return respond("");
  if (m == "CreateIngestTask") {
    FakeDolbyTask t;
    t.id = "task-" + std::to_string(nextId_++);
    // These paths are the ones flatten() builds; a parameter the client left out is stored as an
    // empty string.
    t.uri = call.Param("taskParameters/uri");
    t.contentType = call.Param("taskParameters/contentType");
    t.username = call.Param("taskParameters/username");
    t.password = call.Param("taskParameters/password");
    state_.tasks.push_back(t);
    return respond(el("taskId", t.id));
  }
  // The search runs for the remaining methods too, but only the four task methods use its result,
  // after checking for end().
  auto task = std::find_if(state_.tasks.begin(), state_.tasks.end(),
                           [&](const FakeDolbyTask& t) { return t.id == call.Param("taskId"); });
  if (m == "GetIngestTaskStatus" || m == "CancelIngestTask" || m == "PauseIngestTask" ||
      m == "ResumeIngestTask") {
    if (task == state_.tasks.end()) return failWith("unknown task " + call.Param("taskId"));
    // The new state is set whatever the old one was, so a cancelled task can be resumed. Progress
    // is left alone and has to be changed through the state.
    if (m == "CancelIngestTask") task->state = "Cancelled";
    if (m == "PauseIngestTask") task->state = "Paused";
    if (m == "ResumeIngestTask") task->state = "Running";
    if (m != "GetIngestTaskStatus") return respond("");
    return respond("<taskStatus>" + el("state", task->state) +
                   el("actionProgress", std::to_string(task->actionProgress)) +
                   el("totalProgress", std::to_string(task->totalProgress)) + "</taskStatus>");
  }
  if (m == "SetCPLContent" || m == "SetKDMContent" || m == "SetSPLContent") {
    auto text = base::Base64Decode(call.Param("content"));
    if (!text) return failWith("content is not base64");
    // All three kinds of document land decoded in one list, in order of arrival; text that fails
    // to decode is not stored.
    state_.contents.push_back(*text);
    return respond("");
  }
  if (m == "GetCPLListInfo") {
    std::string list;
    for (const auto& c : state_.cpls) {
      list += "<cplInfo>" + el("uuid", c.uuid) + el("contentTitleText", c.contentTitleText) +
              el("durationEdits", std::to_string(c.durationEdits)) +
              el("contentKind", c.contentKind) + "<editRate>" +
              el("numerator", std::to_string(c.numerator)) +
              el("denominator", std::to_string(c.denominator)) + "</editRate>" +
              el("pictureEncryptionAlgorithm", c.pictureEncryptionAlgorithm) +
              el("pictureEncodingAlgorithm", c.pictureEncodingAlgorithm) +
              el("soundEncryptionAlgorithm", c.soundEncryptionAlgorithm) + "</cplInfo>";
    }
    return respond("<cplList>" + list + "</cplList>");
  }
  if (m == "CreateLogSnapshot") {
    FakeDolbySnapshot s;
    s.id = "snapshot-" + std::to_string(nextId_++);
    s.databaseId = call.Param("databaseId");
    s.lowTimestamp = call.Param("filters/lowTimestamp");
    s.highTimestamp = call.Param("filters/highTimestamp");
    // The download handler matches this name: "snapshot-7" is fetched with the query
    // "f=snapshot-7.log".
    s.filename = s.id + ".log";
    state_.snapshots.push_back(s);
    return respond(el("snapshotId", s.id));
  }
  if (m == "GetLogSnapshotList") {
    std::string list;
    // Taken by reference because each listing advances the snapshot's own poll count. With two
    // scripted states, a snapshot made after the first listing still starts behind the older ones.
    for (FakeDolbySnapshot& s : state_.snapshots) {
      // A database id set in the state replaces the one the client gave, so a test can make the
      // listing disagree with the request.
      std::string db = state_.snapshotDatabaseId.empty() ? s.databaseId : state_.snapshotDatabaseId;
      list += "<snapshot>" + el("snapshotId", s.id) + el("filename", s.filename) +
              el("state", nth(state_.snapshotStates, s.polls++)) + el("databaseId", db) +
              "</snapshot>";
    }
    return respond("<snapshotList>" + list + "</snapshotList>");
  }
  if (m == "GetShowStatus") {
    // Position and duration are reported as they stand in the state; no clock moves them between
    // calls.
    return respond("<showStatus>" + el("splId", state_.splId) + el("stateInfo", state_.showState) +
                   el("splPosition", std::to_string(state_.splPosition)) +
                   el("splDuration", std::to_string(state_.splDuration)) +
                   el("cplId", state_.cplId) + "</showStatus>");
  }
  return failWith("unknown method " + m);  // listed above but not answered: a gap of this fake
}

}  // namespace trel::testkit
