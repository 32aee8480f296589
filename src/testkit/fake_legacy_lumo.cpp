/*
 * Plays a SOAP playback server through two HTTP servers, on ports 80 and 8080, that share one
 * scripted state and one list of calls under a single mutex. A POST is parsed, looked up in a
 * table of operations, recorded, checked for its action and namespace, and then answered with a
 * scripted fault or run against the state, which yields the XML for the response envelope. The
 * same table feeds the WSDL text, so the actions advertised are the ones later demanded. Tests
 * script the state from JSON or change it under the lock between requests.
 */
#include "testkit/fake_legacy_lumo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "config/deployment.hpp"
#include "soap/envelope.hpp"

namespace trel::testkit {

// A key missing from the JSON takes the value of a default-constructed struct, so a job given only
// an id still has the status "Running". The types must match the fields: fps, frames, hasKey and
// isIngested are strings, and a JSON number or boolean there throws.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FakeLegacyLumoTitle, name, id, packageId, path,
                                                description, isIngested)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FakeLegacyLumoCPL, id, name, hasKey, fps, frames,
                                                essenceType)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FakeLegacyLumoJob, id, name, status, progress,
                                                verificationProgress, path, userName, password,
                                                titleId, packageId, description, isIngested)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FakeLegacyLumoFault, text, status, code)

void from_json(const nlohmann::json& j, FakeLegacyLumoState& s) {
  // Touches a field only when its key is present, so reading into a state that is already filled
  // merges the JSON over it. The lists the server fills itself, keys and assetXmls, are not read.
  auto get = [&](const char* key, auto& field) {
    if (j.contains(key)) j.at(key).get_to(field);
  };
  get("wsdlNamespace", s.wsdlNamespace);
  get("serviceNamespace", s.serviceNamespace);
  get("webServicesNamespace", s.webServicesNamespace);
  get("pingResult", s.pingResult);
  get("marloState", s.marloState);
  get("make", s.make);
  get("model", s.model);
  get("hardwareVersion", s.hardwareVersion);
  get("serialNumber", s.serialNumber);
  get("softwareVersion", s.softwareVersion);
  get("deviceCertificate", s.deviceCertificate);
  get("certificateChain", s.certificateChain);
  get("securityLog", s.securityLog);
  get("cpls", s.cpls);
  get("playState", s.playState);
  get("splUUID", s.splUUID);
  get("splPosition", s.splPosition);
  get("splDuration", s.splDuration);
  get("cplUUID", s.cplUUID);
  get("titles", s.titles);
  get("guidsPerIngest", s.guidsPerIngest);
  get("jobs", s.jobs);
  get("faults", s.faults);
  get("bodies", s.bodies);
  get("delaysMs", s.delaysMs);
}

namespace {

constexpr std::string_view kSetupPath = "/mama/setup.asmx";
constexpr std::string_view kMarloPath = "/mama/marlo.asmx";
constexpr std::string_view kCataloguePath = "/mama/catalog.asmx";

// Where each operation lives and which namespace and action it answers to. Setup and Marlo
// operations use the namespace of the server's own descriptions; the others the maker's bases.
struct Operation {
  std::string_view name;
  int port;
  std::string_view path;
  std::string_view namespacePath;  // below the service base; "" for setup and Marlo
  // Part of the SOAPAction of the port 8080 services; "" where the action is formed without it.
  std::string_view interface;
};

// An operation needs a row here to be recognised and a branch in dispatch() to be answered. Port,
// path and name together form the key, so the same name could appear again at another path.
constexpr Operation kOperations[] = {
    {"PingIPAddress", 80, kSetupPath, "", ""},
    {"GetMarloState", 80, kMarloPath, "", ""},
    {"GetIngestableTitles", 80, kMarloPath, "", ""},
    {"Ingest", 80, kMarloPath, "", ""},
    {"IngestTitles", 80, kMarloPath, "", ""},
    {"GetJobsByIds", 80, kMarloPath, "", ""},
    {"CancelJob", 80, kMarloPath, "", ""},
    {"SuspendJob", 80, kMarloPath, "", ""},
    {"ResumeJob", 80, kMarloPath, "", ""},
    {"IngestKey", 80, kMarloPath, "", ""},
    {"GetTitles", 80, kCataloguePath, "/Lumo/Assets/2012-07-01/", ""},
    {"GetPlayerInfo", 8080, "/StatusService", "/Lumo/Status/2010-09-09/", "IStatusService"},
    {"GetDeviceCertificate", 8080, "/StatusService", "/Lumo/Status/2010-09-09/", "IStatusService"},
    {"GetDeviceCertificateChain", 8080, "/StatusService", "/Lumo/Status/2010-09-09/",
     "IStatusService"},
    {"GetSecurityLog", 8080, "/Services/Log", "/Lumo/Log/2012-07-01/", "ILogService"},
    {"GetAssets", 8080, "/Services/Asset", "/Lumo/Assets/2012-07-01/", "IAssetService"},
    {"SaveAssetXml", 8080, "/Services/Asset", "/Lumo/Assets/2012-07-01/", "IAssetService"},
    {"GetCplInfo", 8080, "/Services/Asset", "/Lumo/Assets/2012-07-01/", "IAssetService"},
    {"GetPlaystateDetail", 8080, "/PlaybackService", "/Lumo/Playback/2009-09-09/",
     "IPlaybackService"},
};

// All three parts must match, so a known operation sent to the wrong service comes back as nullptr
// and ends as an "unknown operation" fault. The pointer refers to the constant table and stays
// valid.
const Operation* findOperation(int port, std::string_view path, std::string_view name) {
  for (const Operation& op : kOperations) {
    if (op.port == port && op.path == path && op.name == name) return &op;
  }
  return nullptr;
}

// Puts exactly one slash between the parts however they were written: "base/" and
// "/Lumo/Log/2012-07-01/" give "base/Lumo/Log/2012-07-01/". The trailing slash of the path is
// kept, because expectedAction() appends the interface name straight after it.
std::string join(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

bool isSetupOrMarlo(const Operation& op) { return op.path == kSetupPath || op.path == kMarloPath; }

std::string expectedNamespace(const Operation& op, const FakeLegacyLumoState& s) {
  return isSetupOrMarlo(op) ? s.wsdlNamespace : join(s.serviceNamespace, op.namespacePath);
}

std::string expectedAction(const Operation& op, const FakeLegacyLumoState& s) {
  // No separator is added here, so the slash before the operation name has to come from the end of
  // wsdlNamespace itself.
  if (isSetupOrMarlo(op)) return s.wsdlNamespace + std::string(op.name);
  // The catalogue is the one service whose action and element namespace have different bases: the
  // action is built on webServicesNamespace, while expectedNamespace() uses serviceNamespace for
  // it.
  if (op.path == kCataloguePath)
    return join(s.webServicesNamespace, "/Lumo/Catalog/2010-07-16/GetTitles");
  // For GetSecurityLog this gives the service base followed by
  // "/Lumo/Log/2012-07-01/ILogService/GetSecurityLog".
  return expectedNamespace(op, s) + std::string(op.interface) + "/" + std::string(op.name);
}

// Walks depth first, so the entries come out in document order. Repeated elements stay separate
// entries with the same path: a jobIds element with two guid children gives "jobIds/guid" twice.
// Text that stands beside child elements is not recorded, since an element with children only
// contributes its name to the path.
void flatten(const soap::Element& e, const std::string& prefix,
             std::vector<std::pair<std::string, std::string>>& out) {
  for (const soap::Element& c : e.Children()) {
    std::string path = prefix + std::string(c.Name());
    if (c.Children().empty()) {
      out.emplace_back(path, c.Text());
    } else {
      flatten(c, path + "/", out);
    }
  }
}

// Escapes the text but not the name, so names must be valid element names already. Nested XML must
// not go through here, or its tags would be escaped into text.
std::string el(std::string_view name, std::string_view text) {
  return "<" + std::string(name) + ">" + soap::EscapeText(text) + "</" + std::string(name) + ">";
}

// Inserts the body as it is, so the caller has to escape it. The soap prefix declared here is the
// one that the Fault element and the default fault code "soap:Server" depend on.
std::string envelope(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
         "<soap:Body>" +
         body + "</soap:Body></soap:Envelope>";
}

Reply faultReply(const FakeLegacyLumoFault& f) {
  return Reply::Status(f.status, envelope("<soap:Fault>" + el("faultcode", f.code) +
                                          el("faultstring", f.text) + "<detail/></soap:Fault>"))
      .With("Content-Type", "text/xml; charset=utf-8");
}

// Leaves out the id because the two users differ: GetTitles puts an ID element before these
// fields, while GetCplInfo sends none.
std::string cplFields(const FakeLegacyLumoCPL& c) {
  return el("Name", c.name) + el("HasKey", c.hasKey) + "<MediaFormat><PictureFormat>" +
         el("FPS", c.fps) + el("Frames", c.frames) + el("EssenceType", c.essenceType) +
         "</PictureFormat></MediaFormat>";
}

std::string number(double v) { return fmt::format("{}", v); }

}  // namespace

// An element that was sent empty gives the same "" as one that was not sent; Params() tells them
// apart by the size of its result.
std::string FakeLegacyLumoCall::Param(std::string_view path) const {
  for (const auto& [k, v] : params) {
    if (k == path) return v;
  }
  return "";
}

std::vector<std::string> FakeLegacyLumoCall::Params(std::string_view path) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : params) {
    if (k == path) out.push_back(v);
  }
  return out;
}

FakeLegacyLumo::FakeLegacyLumo(std::string host, FakeLegacyLumoState state)
    : host_(std::move(host)), state_(std::move(state)) {
  const config::Deployment& d = config::GetDeployment();
  // Empty bases are filled in once, before the servers exist, so no request can meet an unset one.
  // A later Mutate() that empties them is not corrected.
  if (state_.serviceNamespace.empty()) state_.serviceNamespace = d.LegacyLumoAssetNamespace;
  if (state_.webServicesNamespace.empty()) state_.webServicesNamespace = d.LegacyLumoWsNamespace;

  web_ = std::make_unique<FakeHttpServer>(ListenAddress{host_, 80});
  web_->Handle("GET", "/", [](const RecordedRequest&) {
    return Reply::Status(200,
                         "<html><head><title>Lumo</title></head><frameset>"
                         "<frame src=\"UI/Status.aspx\"/></frameset></html>")
        .With("Content-Type", "text/html");
  });
  // The handler ignores the request, so a query such as "?WSDL" makes no difference to its answer.
  web_->Handle("GET", std::string(kSetupPath),
               [this](const RecordedRequest&) { return description("setup"); });
  web_->Handle("GET", std::string(kMarloPath),
               [this](const RecordedRequest&) { return description("marlo"); });
  for (std::string_view path : {kSetupPath, kMarloPath, kCataloguePath}) {
    web_->Handle("POST", std::string(path),
                 [this](const RecordedRequest& req) { return answer(80, req); });
  }
  // If this second server throws, the destructor does not run, but the members made so far are
  // destroyed in reverse order, so web_ still goes before the state and the mutex its handlers
  // use.
  services_ = std::make_unique<FakeHttpServer>(ListenAddress{host_, 8080});
  for (std::string_view path :
       {"/StatusService", "/Services/Log", "/Services/Asset", "/PlaybackService"}) {
    // Both servers share answer(), so the port is passed in as a constant; the operation lookup
    // needs it.
    services_->Handle("POST", std::string(path),
                      [this](const RecordedRequest& req) { return answer(8080, req); });
  }
}

// The handlers hold `this` and lock mu_, so both servers have to be gone while the other members
// still exist.
FakeLegacyLumo::~FakeLegacyLumo() {
  services_.reset();
  web_.reset();
}

void FakeLegacyLumo::Mutate(const std::function<void(FakeLegacyLumoState&)>& change) {
  // The mutex is not recursive, so `change` must not call State(), Calls() or Mutate() on this
  // object; it would deadlock.
  std::lock_guard lock(mu_);
  change(state_);
}

FakeLegacyLumoState FakeLegacyLumo::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<FakeLegacyLumoCall> FakeLegacyLumo::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeLegacyLumoCall> FakeLegacyLumo::Calls(std::string_view operation) const {
  std::vector<FakeLegacyLumoCall> out;
  // Calls() takes the lock and returns a copy, so no lock is needed here and the entries can be
  // moved out of that copy. Locking mu_ here as well would deadlock.
  for (auto& c : Calls()) {
    if (c.operation == operation) out.push_back(std::move(c));
  }
  return out;
}

// The description of the setup or the Marlo service, as the server writes it: the operations of
// that service with their actions, and the endpoint on this host.
Reply FakeLegacyLumo::description(const std::string& service) {
  std::lock_guard lock(mu_);
  const std::string key = service + ".wsdl";
  const std::string path = std::string(service == "setup" ? kSetupPath : kMarloPath);
  // Recorded before the scripted answers are looked up, so a fetch that ends in a fault is listed
  // too. A fault wins over a raw body when both are scripted.
  calls_.push_back(FakeLegacyLumoCall{.port = 80, .path = path, .operation = key});
  if (auto f = state_.faults.find(key); f != state_.faults.end()) return faultReply(f->second);
  if (auto b = state_.bodies.find(key); b != state_.bodies.end())
    return Reply::Status(200, b->second);
  const std::string ns = soap::EscapeText(state_.wsdlNamespace);
  const std::string name = service == "setup" ? "Setup" : "Marlo";
  std::string operations;
  // Takes the rows of this path alone: one operation for setup, nine for Marlo. The action comes
  // from the function that answer() compares with, so a client that follows the description is
  // accepted.
  for (const Operation& op : kOperations) {
    if (op.path != path) continue;
    operations +=
        "<wsdl:operation name=\"" + std::string(op.name) + "\"><soap:operation soapAction=\"" +
        soap::EscapeText(expectedAction(op, state_)) + "\" style=\"document\"/></wsdl:operation>";
  }
  // The schema is left empty of types. The address carries no port because both described services
  // listen on 80, the default of HTTP.
  std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<wsdl:definitions xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" "
      "xmlns:s=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\" "
      "xmlns:tns=\"" +
      ns + "\" targetNamespace=\"" + ns +
      "\"><wsdl:types><s:schema elementFormDefault=\"qualified\" " + "targetNamespace=\"" + ns +
      "\"/></wsdl:types><wsdl:binding name=\"" + name + "Soap\" type=\"tns:" + name +
      "Soap\"><soap:binding transport=\"http://schemas.xmlsoap.org/soap/http\"/>" + operations +
      "</wsdl:binding><wsdl:service name=\"" + name + "\"><wsdl:port name=\"" + name +
      "Soap\" binding=\"tns:" + name + "Soap\"><soap:address location=\"http://" +
      soap::EscapeText(host_) + path + "\"/></wsdl:port></wsdl:service></wsdl:definitions>";
  return Reply::Status(200, text).With("Content-Type", "text/xml; charset=utf-8");
}

// Parses and flattens without the lock, then holds it from the recording to the finished reply,
// because dispatch() both reads and changes the state. A body that is not an Envelope gets a plain
// 400 and does not appear in the calls.
Reply FakeLegacyLumo::answer(int port, const RecordedRequest& req) {
  auto doc = soap::Document::Parse(req.body);
  if (!doc || (*doc)->Root().Name() != "Envelope") return Reply::Status(400, "not a SOAP envelope");
  soap::Element body = (*doc)->Root().Child("Body");
  std::vector<soap::Element> children = body.Children();
  soap::Element first = children.empty() ? soap::Element() : children.front();

  FakeLegacyLumoCall call{.port = port,
                          .path = req.path,
                          .action = req.Header("SOAPAction"),
                          .contentType = req.Header("Content-Type"),
                          .operationNamespace = first.Namespace(),
                          .body = req.body};
  const Operation* op = findOperation(port, req.path, first.Name());
  soap::Element request = first;
  if (op == nullptr) {  // the catalogue and an empty Body: the action names the operation
    // Takes what follows the last slash, or the whole action when it has none, as rfind() then
    // gives npos and adding 1 wraps to 0. The request becomes the Body even if this lookup fails
    // too, so parameter paths then start with the first element's name.
    op = findOperation(port, req.path, call.action.substr(call.action.rfind('/') + 1));
    request = body;
  }
  call.operation = op != nullptr ? std::string(op->name) : std::string(first.Name());
  flatten(request, "", call.params);

  std::lock_guard lock(mu_);
  // Recorded before any check, so tests also see the calls that are refused.
  calls_.push_back(call);
  FakeLegacyLumoFault fault;
  std::string inner;
  // The order matters. The missing operation must be caught before `op` is dereferenced, and a
  // scripted fault must come before dispatch(), so that a failing Ingest creates no job. An empty
  // Body has no element whose namespace could be compared, so that check is skipped for it.
  if (op == nullptr) {
    fault.text = "unknown operation " + call.operation + " at " + req.path;
  } else if (call.action != expectedAction(*op, state_)) {
    fault.text = "unknown SOAPAction " + call.action;
  } else if (first.Present() && call.operationNamespace != expectedNamespace(*op, state_)) {
    fault.text = "unknown namespace " + call.operationNamespace;
  } else if (auto f = state_.faults.find(call.operation); f != state_.faults.end()) {
    fault = f->second;
  } else {
    inner = dispatch(call, request, fault);
  }

  Reply reply = Reply::Status(200);
  // A non-empty text is what marks a fault, whether it came from the checks, the script or
  // dispatch().
  if (!fault.text.empty()) {
    // A raw body replaces only the text of the answer: dispatch() has already run, so an Ingest
    // answered this way has still created its jobs.
    reply = faultReply(fault);
  } else if (auto b = state_.bodies.find(call.operation); b != state_.bodies.end()) {
    reply = Reply::Status(200, b->second);
  } else {
    // `op` cannot be null here, since a missing operation has set a fault text above.
    std::string ns = soap::EscapeText(expectedNamespace(*op, state_));
    reply = Reply::Status(200, envelope("<" + call.operation + "Response xmlns=\"" + ns + "\">" +
                                        inner + "</" + call.operation + "Response>"))
                .With("Content-Type", "text/xml; charset=utf-8");
  }
  // The stall is attached to the reply rather than slept here, where it would keep mu_ locked and
  // hold up other calls. It applies to faults and raw bodies as well.
  if (auto d = state_.delaysMs.find(call.operation); d != state_.delaysMs.end()) {
    reply.delay = std::chrono::milliseconds(d->second);
  }
  return reply;
}

std::string FakeLegacyLumo::dispatch(const FakeLegacyLumoCall& call, const soap::Element& request,
                                     FakeLegacyLumoFault& fault) {
  FakeLegacyLumoState& s = state_;
  const std::string& m = call.operation;
  auto result = [&](const std::string& inner) {
    return "<" + m + "Result>" + inner + "</" + m + "Result>";
  };
  // Numbers the jobs from 1 across the life of the object, so ids are predictable: the first ends
  // in 000000000001. Returns the guid element for the answer. The push_back may move the jobs, so
  // no iterator or reference into them can be kept across a call.
  auto newJob = [&](FakeLegacyLumoJob job) {
    job.id = fmt::format("00000000-0000-4000-8000-{:012d}", nextJob_++);
    s.jobs.push_back(job);
    return el("guid", job.id);
  };
  if (m == "PingIPAddress") return el("PingIPAddressResult", s.pingResult);
  if (m == "GetMarloState") return el("GetMarloStateResult", s.marloState);
  if (m == "GetIngestableTitles") {
    std::string titles;
    for (const FakeLegacyLumoTitle& t : s.titles) {
      titles += "<IngestableTitle>" + el("Name", t.name) + el("Id", t.id) +
                el("PackageId", t.packageId) + el("Path", t.path) +
                el("Description", t.description) + el("IsIngested", t.isIngested) +
                "</IngestableTitle>";
    }
    return result(titles);
  }
  if (m == "Ingest") {
    std::string guids;
    // One job per guid, all for the same path: with guidsPerIngest at 2 the client gets two ids,
    // with 0 an empty result and no job.
    for (int i = 0; i < s.guidsPerIngest; i++) {
      guids += newJob({.name = call.Param("path"),
                       .path = call.Param("path"),
                       .userName = call.Param("userName"),
                       .password = call.Param("password")});
    }
    return result(guids);
  }
  if (m == "IngestTitles") {
    std::string guids;
    // Reads the element tree instead of call.params, because the flat list does not show which
    // Name and Id belong to the same title. User name and password are sent once and copied into
    // each job.
    for (const soap::Element& t : request.Child("ingestableTitles").Children("IngestableTitle")) {
      guids += newJob({.name = t.Child("Name").Text(),
                       .path = t.Child("Path").Text(),
                       .userName = call.Param("userName"),
                       .password = call.Param("password"),
                       .titleId = t.Child("Id").Text(),
                       .packageId = t.Child("PackageId").Text(),
                       .description = t.Child("Description").Text(),
                       .isIngested = t.Child("IsIngested").Text()});
    }
    return result(guids);
  }
  // Looked up only after the ingest branches, whose push_back could invalidate the iterator.
  // Operations that carry no jobId simply leave the result unused.
  auto job = std::find_if(s.jobs.begin(), s.jobs.end(),
                          [&](const FakeLegacyLumoJob& j) { return j.id == call.Param("jobId"); });
  if (m == "GetJobsByIds") {
    std::string jobs;
    // Answers in the order of the ids asked for. An unknown id is left out without a fault, and an
    // id asked for twice is reported twice.
    for (const std::string& id : call.Params("jobIds/guid")) {
      for (const FakeLegacyLumoJob& j : s.jobs) {
        if (j.id != id) continue;
        jobs += "<JobInfo>" + el("ID", j.id) + el("Name", j.name) + el("CplId", j.titleId) +
                el("Status", j.status) + el("Progress", number(j.progress)) +
                el("VerificationProgress", number(j.verificationProgress)) +
                el("EstimatedCompletionTime", "0") + "</JobInfo>";
      }
    }
    return result(jobs);
  }
  if (m == "CancelJob" || m == "SuspendJob" || m == "ResumeJob") {
    if (job == s.jobs.end()) {
      fault.text = "job not found: " + call.Param("jobId");
      return "";
    }
    // The previous status is not consulted, so any listed job can be moved to any of the three.
    // The empty return value gives a response element without a Result inside.
    job->status = m == "CancelJob" ? "Cancelled" : m == "SuspendJob" ? "Suspended" : "Running";
    return "";
  }
  if (m == "IngestKey") {
    s.keys.push_back(call.Param("keyEssence"));
    return "";
  }
  if (m == "GetPlayerInfo") {
    return result("<OEM><Branding>" + el("Make", s.make) + el("Model", s.model) +
                  "</Branding><Hardware>" + el("Version", s.hardwareVersion) + "</Hardware></OEM>" +
                  el("SerialNumber", s.serialNumber) + el("SoftwareVersion", s.softwareVersion));
  }
  if (m == "GetDeviceCertificate") return el(m + "Result", s.deviceCertificate);
  if (m == "GetDeviceCertificateChain") return el(m + "Result", s.certificateChain);
  if (m == "GetSecurityLog") return el(m + "Result", s.securityLog);
  // Each scripted composition is listed as a ready CPL by its id alone; the details come from
  // GetCplInfo.
  if (m == "GetAssets") {
    std::string assets;
    for (const FakeLegacyLumoCPL& c : s.cpls) {
      assets += "<Asset>" + el("AssetStatus", "Ready") + el("AssetType", "CPL") +
                el("AssetUUID", c.id) + "</Asset>";
    }
    return result(assets);
  }
  if (m == "SaveAssetXml") {
    s.assetXmls.emplace_back(call.Param("assetType"), call.Param("assetXml"));
    return "";
  }
  if (m == "GetCplInfo") {
    // The first composition with the id answers; an id that is not listed becomes a fault, unlike
    // the unknown ids of GetJobsByIds.
    for (const FakeLegacyLumoCPL& c : s.cpls) {
      if (c.id == call.Param("cplId")) return result(cplFields(c));
    }
    fault.text = "cpl not found: " + call.Param("cplId");
    return "";
  }
  if (m == "GetPlaystateDetail") {
    return result(el("CurrentPlayState", s.playState) + el("CurrentSPLUUID", s.splUUID) +
                  el("CurrentSPLPosition", s.splPosition) +
                  el("CurrentSPLDuration", s.splDuration) + el("CurrentCPLUUID", s.cplUUID));
  }
  if (m == "GetTitles") {
    std::string titles;
    for (const FakeLegacyLumoCPL& c : s.cpls) {
      titles += "<TitleInfo>" + el("ID", c.id) + cplFields(c) + "</TitleInfo>";
    }
    return result(titles);
  }
  // Reached when a row is added to kOperations without a branch above; the rows there now are all
  // handled.
  fault.text = "operation " + m + " is not answered by this fake";  // a gap of the fake
  return "";
}

}  // namespace trel::testkit
