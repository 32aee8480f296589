/*
 * Carries out SOAP calls over HTTP with the endpoint and action taken from a WSDL description. The
 * call variants end in Do, which loads the description on first use, picks the first port's
 * address, builds the envelope, lets post send it and splits the answer with DecodeEnvelope. Two
 * counters under mu_, kept by Counted, let calls run side by side but apart from reloads and
 * switches of the description. load is the one place that replaces the description, its error and
 * the URL derived from it. Response::Unmarshal, run by the caller afterwards, tells a fault from
 * an answer.
 */
#include "soap/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "helpers/http/buffered.hpp"
#include "helpers/url.hpp"

namespace trel::soap {

namespace http = helpers::http;

namespace {

// The new error repeats the cause's text and keeps the cause beneath it, so the message stays the
// same while the envelope travels along as payload.
base::Error withPayload(const base::Error& cause, const std::string& envelope) {
  return base::Error::Wrap(cause.What(), {cause}, ErrorWithPayload{envelope});
}

std::optional<int> hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

struct Location {
  bool file = false;
  std::string path;  // of a file URL
};

// A file URL has no host, which helpers::URL requires, so it is read here: its path, decoded,
// names the file (a host part is ignored). Anything else must parse as an absolute URL.
base::Result<Location> parseLocation(const std::string& text) {
  if (text.size() < 5 || !base::EqualFold(std::string_view(text).substr(0, 5), "file:")) {
    TREL_TRY(helpers::URL::Parse(text));
    return Location{};
  }
  std::string_view rest = std::string_view(text).substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Query and fragment are cut before decoding, so an escaped %3F or %23 stays part of the file
  // name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  Location loc{true, ""};
  for (size_t i = 0; i < rest.size(); i++) {
    if (rest[i] != '%') {
      loc.path += rest[i];
      continue;
    }
    // The bounds checks give an escape cut off by the end, such as "%4", the same error as one
    // with bad digits. For "%20" the result is 2 * 16 + 0 = 32, a space.
    auto hi = i + 1 < rest.size() ? hexDigit(rest[i + 1]) : std::nullopt;
    auto lo = i + 2 < rest.size() ? hexDigit(rest[i + 2]) : std::nullopt;
    if (!hi || !lo) {
      return base::Fail(base::Errorf("parse {}: invalid URL escape {}", base::Quote(text),
                                     base::Quote(rest.substr(i, 3))));
    }
    loc.path += static_cast<char>(*hi * 16 + *lo);
    i += 2;
  }
  return loc;
}

base::Result<std::string> readFileBounded(const std::string& path) {
  auto text = base::ReadFile(path, kMaxDocumentBytes);
  // Only the size error is reworded; other read errors pass through unchanged, so base::Is still
  // recognises them.
  if (!text && base::Is(text.error(), base::ErrFileTooLarge))
    return base::Fail(base::Errorf("read {}: file larger than 64 MiB", path));
  return text;
}

base::Result<wsdl::Definitions> fetchDefinitions(const base::Context& ctx,
                                                 const std::string& location,
                                                 const http::Client& client) {
  TREL_TRY_ASSIGN(Location loc, parseLocation(location));
  if (loc.file) {
    TREL_TRY_ASSIGN(std::string text, readFileBounded(loc.path));
    return wsdl::ParseDefinitions(text);
  }
  TREL_TRY_ASSIGN(http::Request req, http::NewRequest(ctx, "GET", location));
  // Whatever the status, the body is the description.
  TREL_TRY_ASSIGN(http::BufferedResponse resp, http::DoBuffered(client, req));
  if (resp.bodyError) return base::Fail(*resp.bodyError);
  return wsdl::ParseDefinitions(resp.response.body);
}

// Replaces the character data of every element whose local name is "password" by "xxxxx".
std::string maskPasswords(std::string text) {
  // Scans the raw text tag by tag instead of parsing it, because a dump starts with HTTP lines and
  // its body need not be well-formed XML.
  size_t at = 0;
  while ((at = text.find('<', at)) != std::string::npos) {
    size_t nameEnd = text.find_first_of(" \t\r\n/>", at + 1);
    if (nameEnd == std::string::npos) break;
    std::string name = text.substr(at + 1, nameEnd - at - 1);
    size_t colon = name.find(':');
    std::string_view local =
        colon == std::string::npos ? name : std::string_view(name).substr(colon + 1);
    size_t tagEnd = text.find('>', nameEnd);
    if (tagEnd == std::string::npos) break;
    at = tagEnd + 1;
    // A closing tag yields an empty name, since the slash right after '<' ends it, and a
    // self-closing element has no content to mask.
    if (!base::EqualFold(local, "password") || text[tagEnd - 1] == '/') continue;
    // The end tag is sought with the name as written, prefix and case included, so CDATA or markup
    // before it is replaced as a whole. Without an end tag the mask runs to the end of the text,
    // which covers a body that was cut off.
    size_t close = text.find("</" + name, at);
    if (close == std::string::npos) close = text.size();
    if (close > at) text.replace(at, close - at, "xxxxx");
    // Steps over the mask. For an empty element these five characters lie within the end tag, so
    // no other tag is skipped.
    at += 5;
  }
  return text;
}

// Host and Content-Length are written by hand because req.header holds just what has been set so
// far. A URL that does not parse shows as "/" with an empty host.
std::string dumpRequest(const http::Request& req, const std::string& body) {
  auto url = helpers::URL::Parse(req.url);
  std::string target = url ? url->Path : "/";
  if (target.empty()) target = "/";
  if (url && !url->RawQuery.empty()) target += "?" + url->RawQuery;
  std::string out = req.method + " " + target + " HTTP/1.1\r\nHost: " + (url ? url->Host : "") +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, values] : req.header) {
    for (const auto& v : values) out += name + ": " + v + "\r\n";
  }
  return out + "\r\n" + body;
}

std::string dumpResponse(const http::Response& resp, const std::string& body) {
  std::string out = "HTTP/1.1 " + resp.statusLine + "\r\n";
  for (const auto& [name, values] : resp.header) {
    for (const auto& v : values) out += name + ": " + v + "\r\n";
  }
  return out + "\r\n" + body;
}

class StdoutDumpLogger : public DumpLogger {
 public:
  void LogRequest(const std::string&, std::string_view dump) override { write("Request", dump); }
  void LogResponse(const std::string&, std::string_view dump) override { write("Response", dump); }

 private:
  static void write(std::string_view what, std::string_view dump) {
    // The whole entry goes out in a single fwrite, which keeps it in one piece when several calls
    // log at the same time.
    std::string text = std::string(what) + ":\n" + std::string(dump) + "\n----\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
};

bool successful(int status) { return status >= 200 && status <= 399; }

}  // namespace

std::string Fault::String() const {
  return "[" + Code + "]: " + Description + " | Detail: " + Detail;
}

base::Error FaultError(const Fault& fault) { return base::Error::Wrap(fault.String(), {}, fault); }

std::shared_ptr<DumpLogger> DefaultDumpLogger() {
  static const auto logger = std::make_shared<StdoutDumpLogger>();
  return logger;
}

base::Result<Response> DecodeEnvelope(std::string_view answer) {
  TREL_TRY_ASSIGN(auto doc, Document::Parse(answer));
  Element root = doc->Root();
  if (root.Name() != "Envelope") {
    return base::Fail(base::Errorf("expected element type <Envelope> but have <{}>", root.Name()));
  }
  Response r;
  r.Header = root.Child("Header").InnerXML();
  r.Body = root.Child("Body").InnerXML();
  return r;
}

base::Status Response::Unmarshal(const Decoder& decode) const {
  if (Body.empty()) return base::Fail(base::Error::New("Body is empty"));
  // Body is a fragment cut out of the envelope, so it is parsed again as a document of its own,
  // whose root is the body's first element.
  auto doc = Document::Parse(Body);
  if (!doc) {
    return base::Fail(base::Error::New(
        fmt::format("error unmarshalling the body to Fault: {}", doc.error().What())));
  }
  Element first = (*doc)->Root();
  Fault fault{first.Child("faultcode").Text(), first.Child("faultstring").Text(),
              first.Child("detail").Text()};
  // A missing child reads as empty text, so an answer without a faultcode child goes on to the
  // decoder.
  if (!fault.Code.empty()) return base::Fail(FaultError(fault));
  return decode(first);
}

// Counts a call, a reload or both for its lifetime, after waiting for what excludes it: calls
// wait for reloads, reloads for calls, SetWSDL for both.
class Client::Counted {
 public:
  // Waiting and counting happen under one lock, so nothing that excludes this activity can start
  // in between. A call does not look at onRequest_, which is what lets calls overlap. stopping_
  // ends the wait whatever the counters say, so that ~Client can join a reload thread waiting
  // here.
  Counted(Client& c, Activity a) : c_(c), a_(a) {
    std::unique_lock lock(c_.mu_);
    c_.idle_.wait(lock, [&] {
      bool noCalls = c_.onRequest_ == 0, noReloads = c_.onDefinitionsRefresh_ == 0;
      return c_.stopping_ || (a_ == Activity::kCall     ? noReloads
                              : a_ == Activity::kReload ? noCalls
                                                        : noCalls && noReloads);
    });
    // kBoth raises both counters and thereby holds back new calls and new reloads alike.
    if (a_ != Activity::kReload) c_.onRequest_++;
    if (a_ != Activity::kCall) c_.onDefinitionsRefresh_++;
  }
  ~Counted() {
    {
      std::lock_guard lock(c_.mu_);
      if (a_ != Activity::kReload) c_.onRequest_--;
      if (a_ != Activity::kCall) c_.onDefinitionsRefresh_--;
    }
    // Waiters have different conditions, so all are woken; waking one might pick a thread that
    // must go on waiting while another could proceed.
    c_.idle_.notify_all();
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  Client& c_;
  Activity a_;
};

Client::Client(std::string location, std::shared_ptr<const http::Client> httpClient, Config config)
    : HTTPClient(std::move(httpClient)),
      config_(std::move(config)),
      wsdl_(std::move(location)),
      reloadCtx_(base::Context::Background()) {
  std::tie(reloadCtx_, stopReload_) = base::WithCancel(base::Context::Background());
}

// The reload thread may be waiting in Counted or in the clock's Sleep. stopping_ with the
// notification ends the first wait and the cancelled context the second; both must come before
// join, which would otherwise block.
Client::~Client() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  idle_.notify_all();
  stopReload_();
  if (reloader_.joinable()) reloader_.join();
}

base::Result<std::unique_ptr<Client>> SoapClientWithConfig(
    const std::string& location, std::shared_ptr<const http::Client> httpClient, Config config) {
  // Parsed here so that a malformed location fails at creation. The result is dropped, and
  // fetchDefinitions parses the text again when it loads.
  TREL_TRY(parseLocation(location));
  if (!httpClient) httpClient = http::NewClient();
  if (!config.Logger) config.Logger = DefaultDumpLogger();
  // The private constructor is open to this friend function but not to std::make_unique, hence the
  // plain new.
  return std::unique_ptr<Client>(new Client(location, std::move(httpClient), std::move(config)));
}

std::string Client::URL() const {
  std::lock_guard lock(mu_);
  return url_;
}

std::shared_ptr<const wsdl::Definitions> Client::Definitions() const {
  std::lock_guard lock(mu_);
  return definitions_;
}

const http::Client& Client::sender() const {
  // HTTPClient is a public setting that may be reset to null after creation, so the fallback is
  // chosen at each use.
  return HTTPClient ? *HTTPClient : *http::DefaultClient();
}

base::Status Client::load(const base::Context& ctx) {
  std::string location;
  {
    std::lock_guard lock(mu_);
    location = wsdl_;
  }
  // The fetch runs without mu_, so URL() and Definitions() do not block for as long as the network
  // or disk takes. Callers keep loads apart through Counted or firstLoad_.
  auto defs = fetchDefinitions(ctx, location, sender());
  std::lock_guard lock(mu_);
  if (!defs) {
    // The old description goes, but url_ stays as the last good load left it.
    definitions_.reset();
    definitionsErr_ = defs.error();
    return base::Fail(defs.error());
  }
  std::string ns = defs->TargetNamespace;
  // One slash at most is removed: "urn:svc//" becomes "urn:svc/".
  if (ns.ends_with('/')) ns.pop_back();
  url_ = std::move(ns);
  definitions_ = std::make_shared<const wsdl::Definitions>(std::move(*defs));
  definitionsErr_.reset();
  return base::Ok();
}

void Client::reloadForever() {
  while (ReloadClock->Sleep(reloadCtx_, RefreshDefinitionsAfter)) {
    Counted reload(*this, Activity::kReload);
    // Counted may have let go because the client is stopping, so the context is checked again
    // before a load starts.
    if (reloadCtx_.Done()) return;
    (void)load(reloadCtx_);  // the error is kept for the calls that follow
  }
}

base::Result<Response> Client::CallContext(const base::Context& ctx, const std::string& method,
                                           Value params) {
  return Do(ctx, Request{method, std::move(params)});
}

base::Result<Response> Client::Call(const std::string& method, Value params) {
  return CallContext(base::Context::Background(), method, std::move(params));
}

base::Result<Response> Client::CallByStructContext(const base::Context& ctx,
                                                   const RequestStruct* s) {
  if (s == nullptr) return base::Fail(base::Error::New("'s' cannot be 'nil'"));
  return Do(ctx, s->SoapBuildRequest());
}

base::Result<Response> Client::CallByStruct(const RequestStruct* s) {
  return CallByStructContext(base::Context::Background(), s);
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) {
  Counted call(*this, Activity::kCall);
  // Concurrent first callers block here until the one load has finished, then read its outcome
  // below. The load runs while this call is counted, so neither a reload nor SetWSDL can overlap
  // it.
  std::call_once(firstLoad_, [&] {
    (void)load(ctx);  // the error is kept and returned below
    if (RefreshDefinitionsAfter >= std::chrono::minutes(15)) {
      reloader_ = std::thread([this] { reloadForever(); });
    }
  });
  std::shared_ptr<const wsdl::Definitions> defs;
  std::string url;
  {
    std::lock_guard lock(mu_);
    if (definitionsErr_) return base::Fail(*definitionsErr_);
    // The copied pointer keeps the description alive for the references into it below, and taking
    // it together with url under one lock gives a matching pair.
    defs = definitions_;
    url = url_;
  }
  if (!defs) return base::Fail(base::Error::New("wsdl definitions not found"));
  if (defs->Services.empty()) {
    return base::Fail(base::Error::New("No Services found in wsdl definitions"));
  }
  const wsdl::Service& service = defs->Services.front();
  if (service.Ports.empty())
    return base::Fail(base::Error::New("No Ports found in wsdl definitions"));
  if (service.Ports.front().SoapAddresses.empty()) {
    return base::Fail(base::Error::New("No SoapAddresses found in wsdl definitions"));
  }
  std::string action = wsdl::SoapAction(*defs, req.Method);
  // With URL "urn:svc", service "S" and method "Missing" the built action is "urn:svc/S/Missing".
  // An operation that is absent and one with an empty action are treated the same.
  if (action.empty() && AutoAction) action = url + "/" + service.Name + "/" + req.Method;
  TREL_TRY_ASSIGN(std::string envelope, BuildEnvelope(defs.get(), HeaderName, HeaderParams, req));
  auto body =
      post(ctx, service.Ports.front().SoapAddresses.front().Location, action, envelope, req.Method);
  if (!body) return base::Fail(withPayload(body.error(), envelope));
  auto resp = DecodeEnvelope(*body);
  if (!resp) return base::Fail(withPayload(resp.error(), envelope));
  // Moved only now, since the error paths above still need the envelope.
  resp->Payload = std::move(envelope);
  return resp;
}

base::Result<std::string> Client::post(const base::Context& ctx, const std::string& endpoint,
                                       const std::string& action, const std::string& envelope,
                                       const std::string& method) {
  TREL_TRY_ASSIGN(http::Request req,
                  http::NewRequest(ctx, "POST", endpoint, http::Body::Bytes(envelope)));
  // The dump is taken before the Authorization header is set below, which keeps the basic
  // credentials out of the log. Moving it further down would expose them.
  if (config_.Dump) config_.Logger->LogRequest(method, maskPasswords(dumpRequest(req, envelope)));
  if (!Username.empty() && !Password.empty()) {
    req.header["Authorization"] = {"Basic " + base::Base64Encode(Username + ":" + Password)};
  }
  req.header["Content-Type"] = {"text/xml;charset=UTF-8"};
  req.header["Accept"] = {"text/xml"};
  if (!action.empty()) req.header["SOAPAction"] = {action};
  TREL_TRY_ASSIGN(http::BufferedResponse answer, http::DoBuffered(sender(), req));
  const http::Response& resp = answer.response;
  if (config_.Dump) {
    // Logged ahead of the status check, so unsuccessful answers appear in the dump as well.
    config_.Logger->LogResponse(method, maskPasswords(dumpResponse(resp, resp.body)));
  }
  // The body of an unsuccessful answer is not used, so a failure to read it does not count.
  if (!successful(resp.status)) {
    return base::Fail(base::Error::New("unexpected status code: " + resp.statusLine));
  }
  if (answer.bodyError) return base::Fail(*answer.bodyError);
  return std::move(answer.response.body);
}

base::Status Client::SetWSDLWithContext(const base::Context& ctx, const std::string& location) {
  Counted both(*this, Activity::kBoth);
  {
    std::lock_guard lock(mu_);
    // Stored before load, which reads the location from this member. It stays even if the load
    // fails, so the next periodic reload tries the new location again.
    wsdl_ = location;
  }
  return load(ctx);
}

base::Status Client::SetWSDL(const std::string& location) {
  return SetWSDLWithContext(base::Context::Background(), location);
}

}  // namespace trel::soap
