// A fake Dolby cinema server on its own loopback address: the nine SOAP services the driver
// uses, answered from a scripted state, the web index page that names the family, and the log
// download page. Requests are read by element local names (any namespace); every call but Login
// must carry the id of a live session. Every call is recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/fake_http_server.hpp"

namespace trel::testkit {

struct FakeDolbyAsset {
  std::string id, type, uri, description;
};

struct FakeDolbyCPL {
  std::string uuid, contentTitleText, contentKind = "feature";
  int64_t durationEdits = 0;
  int64_t numerator = 24, denominator = 1;
  std::string pictureEncryptionAlgorithm = "None", pictureEncodingAlgorithm = "JPEG2000",
              soundEncryptionAlgorithm = "None";
};

struct FakeDolbyCertificate {
  std::string title, cert;
};

// An ingest task the server was asked to create; tests move its state along.
struct FakeDolbyTask {
  std::string id, uri, contentType, username, password;
  std::string state = "Pending";
  int64_t actionProgress = 0, totalProgress = 0;
};

struct FakeDolbySnapshot {
  std::string id, databaseId, lowTimestamp, highTimestamp, filename;
  size_t polls = 0;  // list requests that have seen it
};

struct FakeDolbyState {
  std::string username, password;  // the one account; a login with anything else is refused
  std::string productName = "IMS3000", serialNumber = "0123456", systemId = "sys-1",
              mainSoftwareVersion = "3.2.1", mainFirmwareVersion = "fw-9", bundleVersion = "b-7";
  // Answers of GetScanStatus after a StartScan, in turn; the last one repeats.
  std::vector<std::string> scanStatuses = {"Completed"};
  std::vector<FakeDolbyAsset> scanResult;
  std::vector<FakeDolbyCPL> cpls;
  std::string showState = "Stop", splId, cplId;
  int64_t splPosition = 0, splDuration = 0;
  std::vector<std::vector<FakeDolbyCertificate>> certificateLists;  // one certificateList each
  // States of a new snapshot, one per list request that sees it; the last one repeats.
  std::vector<std::string> snapshotStates = {"Completed"};
  std::string snapshotDatabaseId;  // "": the one requested
  std::string logContent;          // served for every snapshot's file
  int logStatus = 200;             // status of the log download
  int64_t logCutAfter = -1;        // drop the connection after this many bytes of the log
  bool rejectSessions = false;     // every session id is answered "not authenticated"
  bool rejectLogins = false;       // Login itself is answered "not authenticated"
  int faultStatus = 200;           // HTTP status of fault answers
  std::map<std::string, std::string> faults;  // method -> faultstring it is always answered with
  // Filled by the server:
  std::vector<FakeDolbyTask> tasks;
  std::vector<FakeDolbySnapshot> snapshots;
  std::vector<std::string> contents;  // decoded texts of SetCPLContent/SetKDMContent/SetSPLContent
};

// Reads the scriptable part of a state from JSON (keys as the field names; missing keys keep
// their defaults). Throws nlohmann's exceptions on malformed input.
void from_json(const nlohmann::json& j, FakeDolbyState& s);

struct FakeDolbyCall {
  std::string service;  // from the path /dc/dcp/ws/v1/<service>
  std::string method;   // local name of the Body's first element
  std::string methodNamespace;
  bool hasSoapAction = false;
  // Every leaf element below the method element: path of local names ("taskParameters/uri") and
  // text, in document order.
  std::vector<std::pair<std::string, std::string>> params;

  // The text of the first parameter at `path`, or "" when there is none.
  std::string Param(std::string_view path) const;
  bool Has(std::string_view path) const;
};

class FakeDolby {
 public:
  // Listens on `listen` (its own loopback address; port 0 for a free one).
  FakeDolby(const ListenAddress& listen, FakeDolbyState state);
  FakeDolby(const FakeDolby&) = delete;
  FakeDolby& operator=(const FakeDolby&) = delete;

  // "host:port", as the driver takes it.
  std::string Address() const;
  // Runs `change` on the state under the server's lock.
  void Mutate(const std::function<void(FakeDolbyState&)>& change);
  FakeDolbyState State() const;
  std::vector<FakeDolbyCall> Calls() const;
  // The calls of `method`.
  std::vector<FakeDolbyCall> Calls(std::string_view method) const;
  // Forgets every live session, so the next call with one is answered "not authenticated".
  void ExpireSessions();

 private:
  Reply answer(const RecordedRequest& req);
  std::string dispatch(const FakeDolbyCall& call, bool& fault);

  mutable std::mutex mu_;
  FakeDolbyState state_;
  std::vector<FakeDolbyCall> calls_;
  std::vector<std::string> sessions_;
  int nextId_ = 1;
  size_t scanPolls_ = 0;
  std::string namespace_;                   // the one the last request used, for the answers
  std::unique_ptr<FakeHttpServer> server_;  // last: stopped before the state goes
};

}  // namespace trel::testkit
