/*
 * Tests the SOAP client end to end against a fake HTTP server on the loopback interface.
 * description() and answer() build the WSDL and envelopes, the fixture's client() hands the
 * description over as a file or through the server, and posts() gives back what the client sent.
 * Scripted replies are used up in order, so in those tests the sequence of calls must match the
 * script. The reload tests replace the clock, and Gate decides when a period is over, so no test
 * waits fifteen minutes. Exclusion between calls and loads is measured with delayed replies.
 */
#include "soap/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "runtime/manual_clock.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::soap {
namespace {

using namespace std::chrono_literals;
using testkit::FakeHttpServer;
using testkit::RecordedRequest;
using testkit::Reply;

// This executable's loopback address.
const testkit::ListenAddress kListen{"127.0.2.1", 0};

// An action that holds an empty string still writes the soap:operation child, with soapAction="",
// which differs from leaving the child out.
struct Operation {
  std::string name;
  std::optional<std::string> action;  // nullopt: no SOAP operation child
};

// The schema has its own namespace, urn:types, apart from targetNamespace, so a test can tell
// which of the two ends up on the request element and which in URL() and the built action. The
// service is named "S", which is the middle part of a built action.
std::string description(const std::string& endpoint, const std::string& targetNamespace = "urn:svc",
                        const std::vector<Operation>& ops = {{"Act", "urn:act"}}) {
  std::string binding;
  for (const Operation& op : ops) {
    binding += "<wsdl:operation name=\"" + op.name + "\">";
    if (op.action) binding += "<soap:operation soapAction=\"" + *op.action + "\"/>";
    binding += "</wsdl:operation>";
  }
  return "<?xml version=\"1.0\"?><wsdl:definitions name=\"D\" targetNamespace=\"" +
         targetNamespace +
         "\" xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\" "
         "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" "
         "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
         "<wsdl:types><xs:schema targetNamespace=\"urn:types\"/></wsdl:types>"
         "<wsdl:binding name=\"B\">" +
         binding +
         "</wsdl:binding><wsdl:service name=\"S\"><wsdl:port name=\"P\" binding=\"B\">"
         "<soap:address location=\"" +
         endpoint + "\"/></wsdl:port></wsdl:service></wsdl:definitions>";
}

// Both arguments are inserted as raw markup, without escaping, so tests can pass elements, CDATA
// or unclosed tags. An empty header leaves out the Header element altogether.
std::string answer(const std::string& body, const std::string& header = "") {
  return "<?xml version=\"1.0\"?><S:Envelope "
         "xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\">" +
         (header.empty() ? "" : "<S:Header>" + header + "</S:Header>") + "<S:Body>" + body +
         "</S:Body></S:Envelope>";
}

Reply xmlReply(const std::string& text, int status = 200) {
  return Reply::Status(status, text).With("Content-Type", "text/xml; charset=utf-8");
}

// The prefix S is declared only on the Envelope that answer() puts around this text, so the
// fault's own markup carries no declaration for it.
const std::string kFault =
    "<S:Fault><faultcode>S:Server</faultcode><faultstring>boom</faultstring>"
    "<detail>d</detail></S:Fault>";

// GoogleTest builds a new fixture for each test, so the recorded requests, the handlers and the
// temporary directory start out fresh every time.
class SoapClientTest : public ::testing::Test {
 protected:
  // A client whose description (served by the fake or written to a file) points at the fake.
  std::unique_ptr<Client> client(const std::string& desc, bool overHTTP = false,
                                 Config config = {}) {
    std::string location;
    if (overHTTP) {
      // The description is captured by value because the handler outlives this function's
      // argument.
      server_.Handle("GET", "/svc.wsdl", [desc](const RecordedRequest&) { return xmlReply(desc); });
      location = server_.URL("/svc.wsdl");
    } else {
      location = "file://" + dir_.WriteFile("svc.wsdl", desc);
    }
    auto c = SoapClientWithConfig(location, nullptr, std::move(config));
    // An EXPECT is used because a fatal assertion cannot stand in a function that returns a value;
    // on failure the caller receives a null pointer.
    EXPECT_TRUE(c) << c.error().What();
    return c ? std::move(*c) : nullptr;
  }
  std::string endpoint(const std::string& path = "/ep") const { return server_.URL(path); }
  // Leaves out the GET requests that fetch a description, so counts and back() refer to SOAP calls
  // alone.
  std::vector<RecordedRequest> posts() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }

  testkit::TempDir dir_;
  FakeHttpServer server_{kListen};
};

TEST_F(SoapClientTest, PostsTheEnvelopeWithTheExactHeaders) {
  // One row per way an action comes about: taken from the binding, absent, or built when
  // autoAction is set. "Missing" is not in the description at all, while "Empty" is there with an
  // empty action; both must behave alike.
  struct Case {
    std::string name;
    std::string method;
    bool autoAction;
    std::string targetNamespace;
    std::optional<std::string> soapAction;  // nullopt: no such header
  };
  std::vector<Case> cases = {
      {"action from the binding, as it stands", "Act", false, "urn:svc", "urn:act"},
      {"no operation, no action", "Missing", false, "urn:svc", std::nullopt},
      {"empty action", "Empty", false, "urn:svc", std::nullopt},
      {"built action", "Missing", true, "urn:svc", "urn:svc/S/Missing"},
      {"built action, one slash", "Empty", true, "http://ns.example/svc/",
       "http://ns.example/svc/S/Empty"},
      {"built action, only one slash removed", "Missing", true, "urn:svc//", "urn:svc//S/Missing"},
  };
  server_.Handle("POST", "/ep", [](const RecordedRequest&) { return xmlReply(answer("<R/>")); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each row is needed because a client keeps the description it loaded first.
    auto cl =
        client(description(endpoint(), c.targetNamespace, {{"Act", "urn:act"}, {"Empty", ""}}));
    cl->AutoAction = c.autoAction;
    // The server is shared by all rows, so each one checks that the count grew by exactly one.
    size_t before = posts().size();
    auto resp = cl->CallContext(base::Context::Background(), c.method, Params{{"a", "1"}});
    ASSERT_TRUE(resp) << resp.error().What();
    std::string ns = c.targetNamespace;
    EXPECT_EQ(cl->URL(), ns.ends_with('/') ? ns.substr(0, ns.size() - 1) : ns);
    ASSERT_EQ(posts().size(), before + 1);
    const RecordedRequest req = posts().back();
    EXPECT_EQ(req.path, "/ep");
    EXPECT_EQ(req.Header("Content-Type"), "text/xml;charset=UTF-8");
    EXPECT_EQ(req.Header("Accept"), "text/xml");
    EXPECT_EQ(req.Header("Content-Length"), std::to_string(req.body.size()));
    EXPECT_FALSE(req.HasHeader("Authorization"));
    EXPECT_EQ(req.HasHeader("SOAPAction"), c.soapAction.has_value());
    if (c.soapAction) {
      EXPECT_EQ(req.Header("SOAPAction"), *c.soapAction);
    }
    // Payload must be the very bytes the server received, not a second rendering of the request.
    EXPECT_EQ(req.body, resp->Payload);
    // The request element takes the schema's namespace, urn:types, and not the description's
    // target namespace, which varies between the rows.
    EXPECT_NE(req.body.find("<" + c.method + " xmlns=\"urn:types\">"), std::string::npos);
  }
}

TEST_F(SoapClientTest, BasicAuthenticationOnlyWithBothCredentials) {
  server_.Handle("POST", "/ep", [](const RecordedRequest&) { return xmlReply(answer("<R/>")); });
  struct Case {
    std::string user, password;
    bool sent;
  };
  // Only the first row has both values and expects "Basic " plus the Base64 form of "u:p", which
  // is "dTpw". The other two expect the header to read as empty.
  for (const Case& c : std::vector<Case>{{"u", "p", true}, {"u", "", false}, {"", "p", false}}) {
    SCOPED_TRACE(c.user + ":" + c.password);
    auto cl = client(description(endpoint()));
    cl->Username = c.user;
    cl->Password = c.password;
    ASSERT_TRUE(cl->Call("Act", Params{}));
    EXPECT_EQ(posts().back().Header("Authorization"),
              c.sent ? "Basic " + base::Base64Encode(c.user + ":" + c.password) : "");
  }
}

TEST_F(SoapClientTest, AnswersAndFaults) {
  // Six replies for the six calls below, in this order: a good answer, a fault with status 200,
  // the same fault with 500, a 503 page, a page that is not SOAP, and an empty Body. Adding or
  // moving a call shifts every later reply.
  server_.Script(
      "POST", "/ep",
      {xmlReply(
           answer("<ns:ActResponse xmlns:ns=\"urn:types\"><v>x</v></ns:ActResponse>", "<h>1</h>")),
       xmlReply(answer(kFault)), xmlReply(answer(kFault), 500),
       Reply::Status(503, "<html>busy</html>"), xmlReply("<html>not soap</html>"),
       xmlReply(answer(""))});
  auto cl = client(description(endpoint()));

  auto ok = cl->Call("Act", Params{});
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(ok->Header, "<h>1</h>");
  std::string v;
  ASSERT_TRUE(ok->Unmarshal([&](const Element& r) {
    v = r.Child("v").Text();
    return base::Ok();
  }));
  EXPECT_EQ(v, "x");

  // With status 200 the fault is a successful call, and only Unmarshal turns it into an error,
  // even though the decoder given here would accept anything.
  auto fault200 = cl->Call("Act", Params{});
  ASSERT_TRUE(fault200) << fault200.error().What();
  base::Status st = fault200->Unmarshal([](const Element&) { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "[S:Server]: boom | Detail: d");
  ASSERT_NE(base::As<Fault>(st.error()), nullptr);

  // These three fail inside Call itself. The 500 carries the same fault as before, but the status
  // is checked first, so the fault's text does not appear in the error.
  for (std::string want : {"unexpected status code: 500 Internal Server Error",
                           "unexpected status code: 503 Service Unavailable",
                           "expected element type <Envelope> but have <html>"}) {
    SCOPED_TRACE(want);
    auto failed = cl->Call("Act", Params{{"k", "v"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().What(), want);
    const ErrorWithPayload* p = base::As<ErrorWithPayload>(failed.error());
    ASSERT_NE(p, nullptr);
    // The parameter k=v marks this request, which proves that the payload is the envelope sent and
    // not the server's answer.
    EXPECT_NE(p->Payload.find("<k>v</k>"), std::string::npos);
  }

  // An empty Body element is a valid envelope, so the call succeeds and the complaint comes from
  // Unmarshal.
  auto emptyBody = cl->Call("Act", Params{});
  ASSERT_TRUE(emptyBody);
  base::Status empty = emptyBody->Unmarshal([](const Element&) { return base::Ok(); });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "Body is empty");
}

// The fault code alone makes a fault: one whose faultstring is empty or missing is never taken
// for an answer.
TEST(Unmarshal, AFaultCodeWithoutAFaultStringIsAFault) {
  // A missing faultstring and an empty one give the same text, with two spaces before the bar
  // where the description would stand.
  const struct {
    std::string body, text;
  } cases[] = {
      {"<S:Fault><faultcode>S:Client</faultcode><faultstring></faultstring></S:Fault>",
       "[S:Client]:  | Detail: "},
      {"<S:Fault><faultcode>S:Server</faultcode></S:Fault>", "[S:Server]:  | Detail: "},
      {"<S:Fault><faultcode>S:Server</faultcode><detail>disk</detail></S:Fault>",
       "[S:Server]:  | Detail: disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The flag shows that the decoder is not run for a fault; checking the returned status alone
    // would not reveal that.
    bool decoded = false;
    const Response resp{.Body = c.body};
    base::Status st = resp.Unmarshal([&](const Element&) {
      decoded = true;
      return base::Ok();
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.text);
    EXPECT_NE(base::As<Fault>(st.error()), nullptr);
    EXPECT_FALSE(decoded);
  }
}

// Three replies in a row on one client: a body longer than the size limit, a body cut off on the
// way, and a good one.
TEST_F(SoapClientTest, HostileAnswersAreBounded) {
  server_.Script("POST", "/ep",
                 {xmlReply(answer("<a>" + std::string(kMaxDocumentBytes + 1, 'x') + "</a>")),
                  [] {
                    // The body is about 1 MiB long but is cut after 1000 bytes, so the client sees
                    // an answer that ends too early.
                    Reply r = xmlReply(answer("<a>" + std::string(1 << 20, 'x')));
                    r.cutAfter = 1000;
                    return r;
                  }(),
                  xmlReply(answer("<a>&#xE9;t\xC3\xA9</a>"))});
  auto cl = client(description(endpoint()));
  auto huge = cl->Call("Act", Params{});
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().What().find("response body too large"), std::string::npos)
      << huge.error().What();
  // The envelope had been sent by the time reading failed, so the error has to carry it.
  EXPECT_NE(base::As<ErrorWithPayload>(huge.error()), nullptr);
  auto cut = cl->Call("Act", Params{});
  ASSERT_FALSE(cut);
  EXPECT_NE(base::As<ErrorWithPayload>(cut.error()), nullptr);
  // The client stays usable after both.
  auto fine = cl->Call("Act", Params{});
  ASSERT_TRUE(fine) << fine.error().What();
  ASSERT_TRUE(fine->Unmarshal([](const Element& a) {
    // The answer holds é twice, once as a character reference and once as UTF-8 bytes, and both
    // must come out as the bytes C3 A9.
    EXPECT_EQ(a.Text(), "\xC3\xA9t\xC3\xA9");
    return base::Ok();
  }));
}

TEST_F(SoapClientTest, DeclaredCharsetOfTheAnswerIsConverted) {
  // xmlReply announces utf-8 in its Content-Type, while the XML declaration says ISO-8859-1. The
  // single byte E9 must become C3 A9, so the declaration inside the document is the one that
  // counts. The Envelope here has no namespace, which the decoder accepts too.
  server_.Handle("POST", "/ep", [](const RecordedRequest&) {
    return xmlReply(
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
        "<Envelope><Body><R><t>Caf\xE9</t></R></Body></Envelope>");
  });
  // The client is destroyed at the end of this statement; the response owns its strings and can
  // still be decoded.
  auto resp = client(description(endpoint()))->Call("Act", Params{});
  ASSERT_TRUE(resp) << resp.error().What();
  std::string t;
  ASSERT_TRUE(resp->Unmarshal([&](const Element& r) {
    t = r.Child("t").Text();
    return base::Ok();
  }));
  EXPECT_EQ(t, "Caf\xC3\xA9");
}

TEST_F(SoapClientTest, FailedLoadIsRepeatedWithoutTraffic) {
  auto cl = SoapClientWithConfig("file://" + dir_.Path("missing.wsdl"), nullptr, {});
  // Creation succeeds although the file does not exist, because only the form of the location is
  // checked at that point.
  ASSERT_TRUE(cl);
  auto first = (*cl)->Call("Act", Params{});
  auto second = (*cl)->Call("Act", Params{});
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().What(),
            "open " + dir_.Path("missing.wsdl") + ": no such file or directory");
  // SameAs asks for the same error, not just equal text, which shows that the stored one is
  // returned and the file is not opened a second time.
  EXPECT_TRUE(second.error().SameAs(first.error()));
  EXPECT_TRUE(base::Is(first.error(), base::ErrNotExist));
  EXPECT_EQ((*cl)->Definitions(), nullptr);
  EXPECT_TRUE(server_.Requests().empty());

  // A description that names no service, port or address is caught before any post.
  struct Case {
    std::string text, error;
  };
  // Each row below adds one level to this prefix, first the service and then the port, so each
  // stops at the next check in Do.
  const std::string head =
      "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
      "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" "
      "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
      "<types><xs:schema targetNamespace=\"urn:t\"/></types>";
  for (const Case& c : std::vector<Case>{
           {head + "</definitions>", "No Services found in wsdl definitions"},
           {head + "<service name=\"S\"/></definitions>", "No Ports found in wsdl definitions"},
           {head + "<service name=\"S\"><port name=\"P\"/></service></definitions>",
            "No SoapAddresses found in wsdl definitions"}}) {
    SCOPED_TRACE(c.error);
    auto r = client(c.text)->Call("Act", Params{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(SoapClientTest, LocationsAndRequestStructs) {
  // Both locations are refused at creation, before any call: the first has no scheme, the second
  // has an escape whose digits are not hexadecimal.
  auto bad = SoapClientWithConfig("::bad", nullptr, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "parse \"::bad\": missing protocol scheme");
  auto badEscape = SoapClientWithConfig("file:///x%zz", nullptr, {});
  ASSERT_FALSE(badEscape);
  EXPECT_EQ(badEscape.error().What(), "parse \"file:///x%zz\": invalid URL escape \"%zz\"");

  server_.Handle("POST", "/ep", [](const RecordedRequest&) { return xmlReply(answer("<R/>")); });
  // A file URL's path is decoded.
  dir_.WriteFile("a b.wsdl", description(endpoint()));
  // The file on disk has a real space in its name, so the call succeeds only if %20 was turned
  // into one.
  auto spaced = SoapClientWithConfig("file://" + dir_.Path("a%20b.wsdl"), nullptr, {});
  ASSERT_TRUE(spaced);
  ASSERT_TRUE((*spaced)->Call("Act", Params{}));

  // A minimal RequestStruct: the method name and parameters it returns must reach the wire just as
  // those given to Call do.
  struct Login : RequestStruct {
    Request SoapBuildRequest() const override { return {"Act", Params{{"who", "me"}}}; }
  } login;
  auto cl = client(description(endpoint()));
  auto none = cl->CallByStruct(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "'s' cannot be 'nil'");
  ASSERT_TRUE(cl->CallByStruct(&login));
  EXPECT_NE(posts().back().body.find("<who>me</who>"), std::string::npos);
}

TEST_F(SoapClientTest, DescriptionOverHTTPIsLoadedOnce) {
  server_.Handle("POST", "/ep", [](const RecordedRequest&) { return xmlReply(answer("<R/>")); });
  auto cl = client(description(endpoint()), /*overHTTP=*/true);
  // Creating a client fetches nothing, so there is no description until the first call.
  EXPECT_EQ(cl->Definitions(), nullptr);
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  // Four threads compete for the first call. One of them loads the description and the rest wait
  // for it, which the count of a single GET below confirms.
  for (int i = 0; i < 4; i++) {
    callers.emplace_back([&] {
      if (cl->Call("Act", Params{})) good++;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(server_.Count("/svc.wsdl"), 1);
  ASSERT_NE(cl->Definitions(), nullptr);
  EXPECT_EQ(cl->Definitions()->Services.at(0).Name, "S");
}

// Lets the test decide when the reload task's period is over: each Open lets one wait end.
class Gate {
 public:
  // The wake-up is registered before mu_ is taken, since its callback locks mu_ itself. Because
  // the callback notifies under that lock, a cancellation cannot fall unnoticed between the check
  // of the condition and the start of the wait.
  void Wait(const base::Context& ctx) {
    base::CancelRegistration wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ > 0 || ctx.Done(); });
    // A cancelled wait uses up no opening, so open_ counts only periods that really ended.
    if (!ctx.Done()) open_--;
  }
  // Openings are counted rather than signalled, so one made before the task reaches Wait is not
  // lost.
  void Open() {
    std::lock_guard lock(mu_);
    open_++;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
};

// Repeats `probe` until it is true or 10 s pass.
template <typename F>
bool eventually(F probe) {
  // The probe runs before the first pause, so a condition that already holds costs no delay; after
  // that it is tried about every 10 ms.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    if (probe()) return true;
  }
  return false;
}

TEST_F(SoapClientTest, ReloadTaskFromFifteenMinutes) {
  for (std::string path : {"/a", "/b"}) {
    server_.Handle("POST", path, [](const RecordedRequest&) { return xmlReply(answer("<R/>")); });
  }
  // The server hands these out one per fetch: a good description, one that is not complete XML,
  // and a good one with another endpoint.
  std::vector<std::string> versions = {description(endpoint("/a")), "<definitions>",
                                       description(endpoint("/b"))};
  std::atomic<size_t> served{0};
  server_.Handle("GET", "/svc.wsdl", [&](const RecordedRequest&) {
    // After the last version the index stays at 2, so an unexpected fourth fetch would not run
    // past the end but would show up in the check of served.
    size_t i = std::min(served++, versions.size() - 1);
    return xmlReply(versions[i]);
  });
  auto gate = std::make_shared<Gate>();
  auto cl = SoapClientWithConfig(server_.URL("/svc.wsdl"), nullptr, {});
  ASSERT_TRUE(cl);
  (*cl)->RefreshDefinitionsAfter = 15min;
  auto clock = std::make_shared<runtime::ManualClock>();
  // The clock's sleep waits at the gate instead, so the period ends when the test calls Open and
  // not after fifteen minutes.
  clock->onSleep = [gate](const base::Context& ctx, base::Duration) { gate->Wait(ctx); };
  (*cl)->ReloadClock = clock;
  ASSERT_TRUE((*cl)->Call("Act", Params{}));
  EXPECT_EQ(posts().back().path, "/a");

  gate->Open();  // the reload gets the broken version: every call fails with its error
  // The reload runs on its own thread, and a call may still get in ahead of it, so the test
  // repeats the call until the failure shows.
  ASSERT_TRUE(eventually([&] { return !(*cl)->Call("Act", Params{}); }));
  auto broken = (*cl)->Call("Act", Params{});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().What().starts_with("XML syntax error")) << broken.error().What();

  gate->Open();  // the next one heals it, with another endpoint
  ASSERT_TRUE(eventually([&] { return bool((*cl)->Call("Act", Params{})); }));
  EXPECT_EQ(posts().back().path, "/b");
  // One fetch for the first call and one for each opening of the gate; the calls repeated in
  // between fetched nothing.
  EXPECT_EQ(served.load(), 3u);
  for (base::Duration d : clock->Sleeps()) EXPECT_EQ(d, 15min);
  // Resets the unique_ptr inside the result, which runs the client's destructor. That cancels the
  // wait at the gate and joins the task, so the count checked next can no longer change.
  cl->reset();  // ends the task, which is waiting at the gate
  EXPECT_EQ(served.load(), 3u);
}

TEST_F(SoapClientTest, ShorterPeriodsReloadNothing) {
  server_.Handle("POST", "/ep", [](const RecordedRequest&) { return xmlReply(answer("<R/>")); });
  auto cl = client(description(endpoint()), /*overHTTP=*/true);
  // One nanosecond below the limit of 15 minutes, which pins the comparison as "at least 15".
  cl->RefreshDefinitionsAfter = 15min - 1ns;
  auto clock = std::make_shared<runtime::ManualClock>();
  cl->ReloadClock = clock;
  ASSERT_TRUE(cl->Call("Act", Params{}));
  // Gives a wrongly started task time to reach its first Sleep, which the clock would record.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(clock->Sleeps().empty());
  EXPECT_EQ(server_.Count("/svc.wsdl"), 1);
}

TEST_F(SoapClientTest, CallsAndReloadsExcludeEachOther) {
  // This reply's delay keeps the first call under way long enough for SetWSDL to run into it.
  Reply slow = xmlReply(answer("<R/>"));
  slow.delay = 300ms;
  server_.Script("POST", "/ep", {slow});
  server_.Handle("POST", "/new", [](const RecordedRequest&) { return xmlReply(answer("<R/>")); });
  std::string newDesc = dir_.WriteFile("new.wsdl", description(endpoint("/new")));
  auto cl = client(description(endpoint()));

  // A call under way holds a switch of the description back until its answer comes, 300 ms
  // after the request arrived; a switch to a file alone takes a few milliseconds.
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::steady_clock::now() - t;
  };
  std::thread caller([&] { EXPECT_TRUE(cl->Call("Act", Params{})); });
  // Waiting for the request to arrive makes sure the call is already counted; otherwise SetWSDL
  // might go first and the test would measure nothing.
  ASSERT_TRUE(eventually([&] { return server_.Count("/ep") == 1; }));
  auto arrived = std::chrono::steady_clock::now();
  ASSERT_TRUE(cl->SetWSDL("file://" + newDesc));
  // The bound lies below the 300 ms delay because the arrival is noticed only by polling, some
  // milliseconds late.
  EXPECT_GE(since(arrived), 200ms);
  caller.join();

  // A load under way holds calls back until it ends, and they use what it loaded.
  server_.Handle("POST", "/fast", [](const RecordedRequest&) { return xmlReply(answer("<R/>")); });
  Reply slowDesc = xmlReply(description(endpoint("/fast")));
  slowDesc.delay = 300ms;
  server_.Script("GET", "/slow.wsdl", {slowDesc});
  std::thread switcher([&] { EXPECT_TRUE(cl->SetWSDL(server_.URL("/slow.wsdl"))); });
  ASSERT_TRUE(eventually([&] { return server_.Count("/slow.wsdl") == 1; }));
  arrived = std::chrono::steady_clock::now();
  // Waits for the load that the other thread has begun. That the post then goes to /fast shows the
  // call read the new description and not the one it found on entry.
  ASSERT_TRUE(cl->Call("Act", Params{}));
  EXPECT_GE(since(arrived), 200ms);
  EXPECT_EQ(posts().back().path, "/fast");
  switcher.join();

  // A failed switch is kept for the calls that follow.
  base::Status missing = cl->SetWSDL("file://" + dir_.Path("gone.wsdl"));
  ASSERT_FALSE(missing);
  auto after = cl->Call("Act", Params{});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().What(), missing.error().What());
}

// Keeps each dump as one string with its kind and method on the first line. The vector has no
// lock, which is enough here because the calls that log run on the test's own thread.
class RecordingLogger : public DumpLogger {
 public:
  void LogRequest(const std::string& method, std::string_view dump) override {
    lines.push_back("request " + method + "\n" + std::string(dump));
  }
  void LogResponse(const std::string& method, std::string_view dump) override {
    lines.push_back("response " + method + "\n" + std::string(dump));
  }
  std::vector<std::string> lines;
};

TEST_F(SoapClientTest, DumpsNeverShowPasswords) {
  server_.Handle("POST", "/ep", [](const RecordedRequest&) {
    // Covers the forms the mask has to recognise: a prefixed name, another letter case, content in
    // CDATA, and a self-closing element, which has nothing to hide.
    return xmlReply(
        answer("<R><ns:Password xmlns:ns=\"urn:x\">echoed-secret</ns:Password>"
               "<PASSWORD><![CDATA[cdata-secret]]></PASSWORD><password/></R>"));
  });
  auto logger = std::make_shared<RecordingLogger>();
  auto cl = client(description(endpoint()), false, Config{true, logger});
  cl->Username = "user";
  cl->Password = "basic-secret";
  // The password appears at the top level and again inside a nested element, and the first one
  // contains a character that XML must escape.
  auto resp = cl->Call("Act", Params{{"username", "operator"},
                                     {"password", "s3cret&more"},
                                     {"nested", Params{{"password", "inner-secret"}}}});
  ASSERT_TRUE(resp) << resp.error().What();
  ASSERT_EQ(logger->lines.size(), 2u);
  const std::string& req = logger->lines[0];
  const std::string& res = logger->lines[1];
  EXPECT_TRUE(
      req.starts_with("request Act\nPOST /ep HTTP/1.1\r\nHost: " + server_.Address() + "\r\n"))
      << req;
  // Other elements stay readable, so the mask does not simply blank the body.
  EXPECT_NE(req.find("<username>operator</username>"), std::string::npos);
  EXPECT_NE(req.find("<password>xxxxx</password>"), std::string::npos);
  EXPECT_TRUE(res.starts_with("response Act\nHTTP/1.1 200 OK\r\n")) << res;
  EXPECT_NE(res.find("<ns:Password xmlns:ns=\"urn:x\">xxxxx</ns:Password>"), std::string::npos);
  for (const std::string& dump : logger->lines) {
    // "s3cret" stands for the whole value because the envelope writes its & as &amp;, so a search
    // for the original text would miss a leak. The basic credentials are looked for both in plain
    // form and as Base64.
    for (const std::string& secret :
         std::vector<std::string>{"s3cret", "inner-secret", "echoed-secret", "cdata-secret",
                                  "basic-secret", base::Base64Encode("user:basic-secret")}) {
      EXPECT_EQ(dump.find(secret), std::string::npos) << secret << " in\n" << dump;
    }
  }
  // The server still got the real values.
  EXPECT_NE(posts().back().body.find("<password>s3cret&amp;more</password>"), std::string::npos);
}

TEST_F(SoapClientTest, DefaultDumpLoggerWritesToStandardOutput) {
  server_.Handle("POST", "/ep", [](const RecordedRequest&) { return xmlReply(answer("<R/>")); });
  // The null logger is replaced by the default one when the client is created.
  auto cl = client(description(endpoint()), false, Config{true, nullptr});
  ::testing::internal::CaptureStdout();
  auto resp = cl->Call("Act", Params{});
  // Capturing ends before the first fatal assertion, so a failure there cannot leave standard
  // output redirected for later tests.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(resp);
  EXPECT_TRUE(out.starts_with("Request:\nPOST /ep HTTP/1.1\r\n")) << out;
  // The end of the request entry and the start of the response entry are sought as one string,
  // which shows that nothing is printed between them.
  size_t response = out.find("\n----\nResponse:\nHTTP/1.1 200 OK\r\n");
  ASSERT_NE(response, std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("</S:Envelope>\n----\n")) << out;
}

}  // namespace
}  // namespace trel::soap
