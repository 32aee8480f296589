// A small SOAP 1.1 client driven by a WSDL 1.1 description: the endpoint and each operation's
// SOAPAction come from the description, requests are built from trees of plain values (see
// Value), and answers come back as the inner XML of their Header and Body, with Unmarshal to
// turn a SOAP fault into an error and decode the rest. Errors are returned, never logged.
//
//   auto client = soap::SoapClientWithConfig("file:///path/Service.wsdl", nullptr, {});
//   soap::Params login{{"username", u}, {"password", p}};
//   auto resp = (*client)->CallContext(ctx, "Login", login);
//   std::string session;
//   auto st = resp->Unmarshal([&](const soap::Element& r) {
//     session = r.Child("sessionId").Text();
//     return base::Ok();
//   });
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "helpers/http/client.hpp"
#include "runtime/clock.hpp"
#include "soap/envelope.hpp"
#include "soap/wsdl.hpp"
#include "soap/xml.hpp"

namespace trel::soap {

// Receives the wire form of every request and response when dumping is on. The texts it gets
// never hold a password: the character data of any element whose local name is "password" (in
// any case) and the credentials of an Authorization header are replaced by "xxxxx".
class DumpLogger {
 public:
  virtual ~DumpLogger() = default;
  virtual void LogRequest(const std::string& method, std::string_view dump) = 0;
  virtual void LogResponse(const std::string& method, std::string_view dump) = 0;
};

// Writes "Request:\n<dump>\n----\n" and "Response:\n<dump>\n----\n" to standard output.
std::shared_ptr<DumpLogger> DefaultDumpLogger();

struct Config {
  bool Dump = false;
  std::shared_ptr<DumpLogger> Logger;  // null: DefaultDumpLogger()
};

// Builds the request of CallByStruct.
class RequestStruct {
 public:
  virtual ~RequestStruct() = default;
  virtual Request SoapBuildRequest() const = 0;
};

// The decoded content of a SOAP fault.
struct Fault {
  std::string Code;         // faultcode
  std::string Description;  // faultstring
  std::string Detail;       // detail (its own character data)
  // "[<code>]: <description> | Detail: <detail>"
  std::string String() const;
};

// An error whose text is fault.String() and whose payload is the Fault (base::As<Fault>).
base::Error FaultError(const Fault& fault);

// Payload of the errors of a call that failed after its envelope was built: the error's text is
// the cause's alone, and the envelope that was sent is kept here (base::As<ErrorWithPayload>).
struct ErrorWithPayload {
  std::string Payload;
};

// Reads the first element of a body (the method's response element).
using Decoder = std::function<base::Status(const Element& response)>;

struct Response {
  std::string Body;     // inner XML of the answer's Body
  std::string Header;   // inner XML of its Header
  std::string Payload;  // the request envelope that was sent

  // Fails with "Body is empty", with "error unmarshalling the body to Fault: <reason>" when the
  // body is not XML or holds no element, with a FaultError when the body's first element has a
  // non-empty faultcode child; otherwise returns what `decode` returns for that element.
  base::Status Unmarshal(const Decoder& decode) const;
};

// The Header and Body of an answer: its root must be an element named Envelope (any namespace).
// Fails with the XML reader's errors or "expected element type <Envelope> but have <x>".
base::Result<Response> DecodeEnvelope(std::string_view answer);

class Client {
 public:
  // Settings: set them before the first call and leave them alone while calls run.
  std::shared_ptr<const helpers::http::Client> HTTPClient;  // null: the process's default client
  bool AutoAction = false;  // build a SOAPAction when the description gives none
  std::string HeaderName;
  std::optional<Value> HeaderParams;  // a soap:Header is written only when present
  // From 15 minutes on, the first call starts a task that reloads the description every period
  // (the task ends with the client). Shorter periods reload nothing.
  base::Duration RefreshDefinitionsAfter{0};
  std::string Username;  // HTTP basic authentication, sent only when both are non-empty
  std::string Password;
  // What the reload task waits a period on; the task ends when a wait is cut short.
  std::shared_ptr<runtime::Clock> ReloadClock = runtime::SystemClock();

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The description's target namespace without one trailing "/", as of the last good load.
  std::string URL() const;
  // The loaded description; null before the first call.
  std::shared_ptr<const wsdl::Definitions> Definitions() const;

  // Builds a Request and runs Do; Call uses a background context.
  base::Result<Response> CallContext(const base::Context& ctx, const std::string& method,
                                     Value params);
  base::Result<Response> Call(const std::string& method, Value params);
  // The request comes from `s`; a null `s` fails with "'s' cannot be 'nil'".
  base::Result<Response> CallByStructContext(const base::Context& ctx, const RequestStruct* s);
  base::Result<Response> CallByStruct(const RequestStruct* s);

  // One call. The first call of the client loads the description (once, with its context); a
  // failed load fails this and every later call with the same error, without traffic, until a
  // reload or SetWSDL succeeds. Then: "wsdl definitions not found", "No Services found in wsdl
  // definitions", "No Ports found in wsdl definitions" or "No SoapAddresses found in wsdl
  // definitions" for a description without an endpoint; the envelope error (unwrapped); and
  // for the post and the answer's decoding an error carrying ErrorWithPayload: the transport
  // error, "unexpected status code: <code> <reason>" for a status outside 200-399 (a fault sent
  // with 500 ends here), or the envelope decoding error. Calls wait while a reload runs.
  base::Result<Response> Do(const base::Context& ctx, const Request& req);

  // Switches to the description at `location` and loads it at once, waiting until no call and
  // no reload runs. Returns the load's error, which later calls then also return.
  base::Status SetWSDLWithContext(const base::Context& ctx, const std::string& location);
  base::Status SetWSDL(const std::string& location);

 private:
  friend base::Result<std::unique_ptr<Client>> SoapClientWithConfig(
      const std::string& location, std::shared_ptr<const helpers::http::Client> httpClient,
      Config config);
  Client(std::string location, std::shared_ptr<const helpers::http::Client> httpClient,
         Config config);

  enum class Activity { kCall, kReload, kBoth };
  class Counted;
  base::Status load(const base::Context& ctx);
  void reloadForever();
  base::Result<std::string> post(const base::Context& ctx, const std::string& endpoint,
                                 const std::string& action, const std::string& envelope,
                                 const std::string& method);
  const helpers::http::Client& sender() const;

  Config config_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int onRequest_ = 0;             // calls under way
  int onDefinitionsRefresh_ = 0;  // reloads under way
  bool stopping_ = false;
  std::once_flag firstLoad_;
  std::string wsdl_;  // the description's location
  std::shared_ptr<const wsdl::Definitions> definitions_;
  std::optional<base::Error> definitionsErr_;
  std::string url_;
  base::Context reloadCtx_;
  base::CancelFunc stopReload_;
  std::thread reloader_;
};

// A client for the description at `location` (a "file" URL or an http(s) URL, which must parse;
// the parse error is returned unchanged). A null `httpClient` gets a new client with default
// settings; a Config without logger gets the default one. Nothing is loaded yet.
base::Result<std::unique_ptr<Client>> SoapClientWithConfig(
    const std::string& location, std::shared_ptr<const helpers::http::Client> httpClient,
    Config config);

}  // namespace trel::soap
