// A fake legacy Lumo playback server on its own loopback address. Port 80: the index page that
// names the family, the WSDL documents of the setup and Marlo services (/mama/setup.asmx?WSDL,
// /mama/marlo.asmx?WSDL) and those services, and the catalogue (/mama/catalog.asmx). Port 8080:
// the status, log, asset and playback services. Requests are read by element local names; the
// namespace of each operation and each SOAPAction must be the ones the server's family uses, or
// the call is answered with a fault. Every answer comes from a scripted state, can be replaced by
// a fault, a raw body or a stall, and every call is recorded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "soap/xml.hpp"
#include "testkit/fake_http_server.hpp"

namespace trel::testkit {

// A title the server offers for ingest (GetIngestableTitles).
struct FakeLegacyLumoTitle {
  std::string name, id, packageId, path, description, isIngested = "false";
};

// A composition on the server: GetAssets, GetCplInfo and the catalogue's GetTitles describe it.
// Numbers are texts so that a test can make them unreadable.
struct FakeLegacyLumoCPL {
  std::string id, name, hasKey = "false", fps = "24", frames = "0", essenceType = "JPEG2000";
};

// An ingest job; Ingest and IngestTitles create them, tests move them along.
struct FakeLegacyLumoJob {
  std::string id, name, status = "Running";
  double progress = 0, verificationProgress = 0;
  // What the job was asked to ingest: the Ingest path, or the title's members for IngestTitles.
  std::string path, userName, password, titleId, packageId, description, isIngested;
};

struct FakeLegacyLumoFault {
  std::string text;  // faultstring
  int status = 500;  // HTTP status of the answer
  std::string code = "soap:Server";
};

struct FakeLegacyLumoState {
  // Target namespace of the setup and Marlo descriptions, and so of their operations.
  std::string wsdlNamespace = "http://lumo.trel.invalid/mama/";
  // The maker's namespace bases the driver must use; "": the process's TREL_LEGACY_LUMO_*
  // deployment settings.
  std::string serviceNamespace, webServicesNamespace;
  std::string pingResult = "4,";
  std::string marloState = "Running";
  std::string make = "Vorn", model = "Lumo", hardwareVersion = "HW-2", serialNumber = "LL-0001",
              softwareVersion = "2.4.1";
  std::string deviceCertificate, certificateChain;
  std::string securityLog;
  std::vector<FakeLegacyLumoCPL> cpls;
  std::string playState = "STOPPED", splUUID, splPosition = "PT0S", splDuration = "PT0S", cplUUID;
  std::vector<FakeLegacyLumoTitle> titles;
  int guidsPerIngest = 1;  // jobs that one Ingest call creates
  std::vector<FakeLegacyLumoJob> jobs;
  // By operation name ("Ingest", "GetPlayerInfo", ...; "setup.wsdl" and "marlo.wsdl" for the GET
  // of a description): a fault to answer with, a raw body to answer with (status 200), a stall
  // in milliseconds before the answer.
  std::map<std::string, FakeLegacyLumoFault> faults;
  std::map<std::string, std::string> bodies;
  std::map<std::string, int> delaysMs;
  // Filled by the server:
  std::vector<std::string> keys;                               // IngestKey essences
  std::vector<std::pair<std::string, std::string>> assetXmls;  // SaveAssetXml type and text
};

// Reads the scriptable part of a state from JSON (keys as the field names; missing keys keep
// their defaults). Throws nlohmann's exceptions on malformed input.
void from_json(const nlohmann::json& j, FakeLegacyLumoState& s);

struct FakeLegacyLumoCall {
  int port = 0;
  std::string path;
  std::string operation;  // the Body's first element, or for the catalogue and an empty Body
                          // the SOAPAction's last segment
  std::string action;     // the SOAPAction header as sent
  std::string contentType;
  std::string operationNamespace;  // of the Body's first element
  // Every leaf element below the operation element (the Body for the catalogue): path of local
  // names ("ingestableTitles/IngestableTitle/Name") and text, in document order.
  std::vector<std::pair<std::string, std::string>> params;
  std::string body;  // as received

  // The text of the first parameter at `path`, or "" when there is none.
  std::string Param(std::string_view path) const;
  // The texts of every parameter at `path`, in order.
  std::vector<std::string> Params(std::string_view path) const;
};

class FakeLegacyLumo {
 public:
  // Listens on ports 80 and 8080 of `host`; throws std::runtime_error when it cannot.
  FakeLegacyLumo(std::string host, FakeLegacyLumoState state);
  FakeLegacyLumo(const FakeLegacyLumo&) = delete;
  FakeLegacyLumo& operator=(const FakeLegacyLumo&) = delete;
  ~FakeLegacyLumo();

  const std::string& Host() const { return host_; }
  // Runs `change` on the state under the server's lock.
  void Mutate(const std::function<void(FakeLegacyLumoState&)>& change);
  FakeLegacyLumoState State() const;
  std::vector<FakeLegacyLumoCall> Calls() const;
  std::vector<FakeLegacyLumoCall> Calls(std::string_view operation) const;

 private:
  Reply answer(int port, const RecordedRequest& req);
  Reply description(const std::string& service);
  // The inner XML of the answer's response element; fills in `fault` (a non-empty text) to
  // answer with a fault instead. Runs under the lock.
  std::string dispatch(const FakeLegacyLumoCall& call, const soap::Element& request,
                       FakeLegacyLumoFault& fault);

  std::string host_;
  mutable std::mutex mu_;
  FakeLegacyLumoState state_;
  std::vector<FakeLegacyLumoCall> calls_;
  int nextJob_ = 1;
  // Last: stopped before the state goes.
  std::unique_ptr<FakeHttpServer> web_;
  std::unique_ptr<FakeHttpServer> services_;
};

}  // namespace trel::testkit
