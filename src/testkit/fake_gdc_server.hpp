// A fake GDC cinema server on its own loopback address: the web index page that tells its family
// (port 80) and the command port (49153) speaking XML commands and answers in KLV frames. It
// answers from a small built-in model of a server (identity, a CPL library, ingest jobs that
// really fetch the CPL they are given, certificate chains, logs, playback), or from scripted
// documents, and can misbehave. Every frame is checked to arrive whole; frames are read with its
// own code, not the driver's, so that a fault in one is not mirrored by the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trel::testkit {

struct GDCElement {
  std::string name;
  std::string value;
  std::map<std::string, std::string> attrs;
};

// A command as the fake received it.
struct GDCCommand {
  std::string header;                         // the 20 header bytes
  std::string document;                       // the command document
  std::string name;                           // its cmd attribute
  std::map<std::string, std::string> params;  // every attribute of <command>
  std::vector<GDCElement> elements;

  // The value of the first element named `element`, "" when there is none.
  std::string Value(std::string_view element) const;
};

enum class GDCFault {
  kNone,
  kWrongKey,        // the answer carries the request key (ending in 10, not 11)
  kShortHeader,     // 7 bytes of the header, then the connection is closed
  kTruncatedXML,    // a well-framed first half of the document
  kLengthPastBody,  // a length 100 bytes past the document, then the connection is closed
  kSilence,         // no answer; the connection stays open
};

struct GDCAnswer {
  std::string document;
  GDCFault fault = GDCFault::kNone;
  std::chrono::milliseconds delay{0};  // before the answer is sent
  int wrongKeyByte = -1;               // 0-15: the response key with this byte changed

  // <response version="2.2" status="OK"> `body` </response>, with the XML declaration.
  static GDCAnswer OK(const std::string& body = "");
  // status="ERROR" with <error> holding `message`.
  static GDCAnswer Error(const std::string& message);
};

// An INGEST_CONTENT job. It fetches <path> from the FTP share <source> (loopback hosts only); a
// fetched document whose Id is the asset_uuid joins the CPL library and the job is "Complete",
// anything else ends it in "Exception" with a description.
struct GDCIngest {
  std::string id;  // the ingest_uuid the fake answered
  std::string source;
  std::string path;
  std::string assetUuid;
  std::string status;  // Queued, Running, Complete, Exception, Cancelled
  int64_t transferred = 0;
  int64_t total = 0;
  std::string description;
};

struct FakeGDCOptions {
  std::string address = "127.0.3.1";  // a loopback address of its own
  int commandPort = 49153;
  int webPort = 80;        // 0: no index page
  std::string recordFile;  // when set, every command is appended to it as one JSON line
  // The port of the FTP share for sources that name none (a site's share listens on 21; a
  // test's vsftpd on a free port). 0: as the source says.
  int ftpPort = 0;
};

class FakeGDCServer {
 public:
  // Listens at once; throws std::runtime_error when a port cannot be bound.
  explicit FakeGDCServer(FakeGDCOptions options = {});
  ~FakeGDCServer();  // closes every connection, stops ingests, joins every thread
  FakeGDCServer(const FakeGDCServer&) = delete;
  FakeGDCServer& operator=(const FakeGDCServer&) = delete;

  // "address:commandPort"
  std::string Address() const;

  // Answers to command `name` instead of the built-in ones: each command takes the next, the
  // last repeats.
  void Script(const std::string& name, std::vector<GDCAnswer> answers);
  // Every answer to `name` (built-in or scripted without a fault of its own) is sent with `fault`.
  void Misbehave(const std::string& name, GDCFault fault);
  // Adds a composition playlist document to the library that GET_CPL_LIST and GET_CPL serve;
  // false when it has no Id.
  bool AddCPL(const std::string& document);
  // The chains of GET_CERTIFICATE_CHAIN: (algorithm attribute, PEM text). By default one chain
  // signed with SHA-256 and one signed with SHA-1, each a leaf and its root.
  void SetCertificateChains(std::vector<std::pair<std::string, std::string>> chains);

  std::vector<GDCCommand> Commands() const;
  int Count(std::string_view name) const;
  // Frames that did not arrive whole: wrong key or length marker, or a document that is not one
  // <command> element. The connection is closed after one, since the stream is lost.
  int BrokenFrames() const;
  int64_t BytesReceived() const;
  int Connections() const;
  std::vector<GDCIngest> Ingests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trel::testkit
