#include "sms/clientutil/factory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include "testkit/fake_dolby.hpp"
#include "testkit/fake_gdc_server.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/fake_legacy_lumo.hpp"
#include "testkit/fake_lumo4.hpp"
#include "testkit/privileges.hpp"

namespace trel::sms::clientutil {
namespace {

using namespace std::chrono_literals;
using testkit::FakeHttpServer;
using testkit::ListenAddress;
using testkit::Reply;

// This executable's fakes live on 127.0.1.1 to 127.0.1.9 (fixed ports need their own address).
constexpr const char* kHost = "127.0.1.1";

// Minimal pages, one per known family. ServerModelUnknown has no entry, and at() throws for it.
const std::map<ServerModel, std::string> kIndexPages = {
    {ServerModel::ServerModelVornLegacyLumo,
     "<html><frameset><frame src=\"UI/Status.aspx\"></frameset></html>"},
    {ServerModel::ServerModelVornLumo4, "<html><head><title>Vorn Lumo</title></head></html>"},
    {ServerModel::ServerModelDolby, "<html><head><title>Dolby IMS3000</title></head></html>"},
    {ServerModel::ServerModelGDC, "<html><head><title>GDC Server WebUI</title></head></html>"},
};

TEST(DetectServerModel, ReadsTheFamilyFromTheIndexPage) {
  // `want` holds either a model or an error, so good and bad replies share one table and one loop.
  struct Case {
    std::string name;
    Reply reply;
    base::Result<ServerModel> want;
  };
  const std::string fail = "unexpected server response. possibly unsupported server";
  const std::vector<Case> cases = {
      {"legacy", Reply::Status(200, kIndexPages.at(ServerModel::ServerModelVornLegacyLumo)),
       ServerModel::ServerModelVornLegacyLumo},
      {"legacy before GDC",
       Reply::Status(200, "<title>GDC Server WebUI</title><a href=\"/UI/Status.aspx\">"),
       ServerModel::ServerModelVornLegacyLumo},
      {"GDC", Reply::Status(200, kIndexPages.at(ServerModel::ServerModelGDC)),
       ServerModel::ServerModelGDC},
      {"Lumo4", Reply::Status(200, kIndexPages.at(ServerModel::ServerModelVornLumo4)),
       ServerModel::ServerModelVornLumo4},
      {"Lumo4 title must be exact", Reply::Status(200, "<title>Vorn Lumo4</title>"),
       ServerModel::ServerModelUnknown},
      {"Dolby", Reply::Status(200, "<head>\n<title>Welcome to the Dolby Server</title>\n"),
       ServerModel::ServerModelDolby},
      {"Dolby title over two lines", Reply::Status(200, "<title>Dolby\nIMS3000</title>"),
       ServerModel::ServerModelUnknown},
      {"nothing known", Reply::Status(200, "<html><title>Router</title></html>"),
       ServerModel::ServerModelUnknown},
      {"404", Reply::Status(404, kIndexPages.at(ServerModel::ServerModelVornLumo4)),
       base::Fail(base::Error::New(fail))},
      {"500", Reply::Status(500), base::Fail(base::Error::New(fail))},
  };
  FakeHttpServer server(ListenAddress{kHost});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script("GET", "/", {c.reply});
    auto got = detectServerModelFromIndexPage(base::Context::Background(), server.Address());
    // Both must succeed or both must fail; past this check, reading *c.want or c.want.error() in
    // the matching branch is valid.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? String(*got) : got.error().What());
    if (got) {
      // Compared as text so that a mismatch prints the names of the models.
      EXPECT_EQ(String(*got), String(*c.want));
    } else {
      EXPECT_EQ(got.error().What(), c.want.error().What());
    }
  }
  // The request itself is part of the contract: a GET of the root path.
  EXPECT_EQ(server.Requests().back().method, "GET");
  EXPECT_EQ(server.Requests().back().target, "/");
}

TEST(DetectServerModel, FailuresToReachOrReadThePage) {
  std::string closed;
  {
    // Borrows an address from a server that is gone at the end of the block, so nothing listens
    // there afterwards.
    FakeHttpServer gone(ListenAddress{kHost});
    closed = gone.Address();
  }
  FakeHttpServer huge(ListenAddress{kHost});
  Reply big = Reply::Status(200, "<title>Vorn Lumo</title>");
  // Announces 104857600 bytes, above the 67108864 quoted below, although the body sent is one
  // short title. That title names Lumo4, so the case also shows that a read error wins over a page
  // that could be recognised.
  big.declaredLength = int64_t{100} << 20;
  huge.Script("GET", "/", {big});
  // Expected beginnings of the error texts. The spaces in "bad host name" make the URL invalid, so
  // that case fails while the request is being built, before any connection.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {closed, "error connecting with server. possibly offline"},
      {"bad host name", "error creating http request: "},
      {huge.Address(), "error reading server response: Get \"http://" + huge.Address() +
                           "/\": response body too large (more than 67108864 bytes)"},
  };
  for (const auto& [address, want] : cases) {
    SCOPED_TRACE(address);
    auto got = detectServerModelFromIndexPage(base::Context::Background(), address);
    ASSERT_FALSE(got);
    // A prefix is enough, because the cause that follows "error creating http request: " is worded
    // by the URL code and not by the factory.
    EXPECT_TRUE(got.error().What().starts_with(want)) << got.error().What();
  }
}

// A driver that proves itself or not, recording what the factory did with it.
struct Journal {
  // Guards events: Add takes it to append, and FactoryTest::Events takes it to copy.
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

class StubClient : public sms::Client {
 public:
  enum class Info { kWorks, kFails, kHangs };
  StubClient(ServerModel model, Info info, Journal& journal)
      : sms::Client(model), info_(info), journal_(journal) {}

  base::Result<ServerInfo> GetInfo(const base::Context& ctx) override {
    journal_.Add("getinfo " + String(GetServerModel()));
    if (info_ == Info::kHangs) {
      ctx.WaitFor(10s);
      return base::Fail(ctx.Err().value_or(base::Error::New("not cancelled")));
    }
    if (info_ == Info::kFails) return base::Fail(base::Error::New("about api failed: boom"));
    return ServerInfo{.Manufacturer = "stub"};
  }
  base::Status Close() override {
    journal_.Add("close " + String(GetServerModel()));
    return base::Ok();
  }

 private:
  Info info_;
  Journal& journal_;
};

// How each family's stub row behaves in a test.
enum class Row { kWorks, kInfoFails, kInfoHangs, kConstructorFails };

class FactoryTest : public ::testing::Test {
 protected:
  FactoryTest() : server_(ListenAddress{kHost}) {}

  // Serves `page` (or a 404 when empty) and builds a table of stubs in the real table's order.
  void Serve(const std::string& page, const std::map<ServerModel, Row>& rows) {
    server_.Script("GET", "/", {page.empty() ? Reply::Status(404) : Reply::Status(200, page)});
    table_.clear();
    for (const DriverRow& real : CandidateTable()) {
      Row row = rows.count(real.model) ? rows.at(real.model) : Row::kInfoFails;
      ServerModel model = real.model;
      table_.push_back({model, real.name, real.recognises,
                        [this, model, row](const base::Context&, const std::string& addr,
                                           const Options& options) -> base::Result<ClientPtr> {
                          journal_.Add("create " + String(model) + " " + addr + " " +
                                       (options.count("username") ? options.at("username") : ""));
                          if (row == Row::kConstructorFails)
                            return base::Fail(base::Error::New("cannot connect"));
                          auto info = row == Row::kWorks       ? StubClient::Info::kWorks
                                      : row == Row::kInfoHangs ? StubClient::Info::kHangs
                                                               : StubClient::Info::kFails;
                          return ClientPtr(new StubClient(model, info, journal_));
                        }});
    }
  }
  base::Result<ClientPtr> Create(base::Duration timeout = 60s) {
    FactoryOptions options{.getInfoTimeout = timeout, .table = &table_};
    return NewClientContext(base::Context::Background(), server_.Address(),
                            {{"username", "u"}, {"password", "p"}}, options);
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(journal_.mu);
    return journal_.events;
  }
  std::string Addr() { return server_.Address(); }

  FakeHttpServer server_;
  std::vector<DriverRow> table_;
  Journal journal_;
};

TEST_F(FactoryTest, ADetectedFamilyGetsOneAttemptOfItsOwnDriver) {
  Serve(kIndexPages.at(ServerModel::ServerModelVornLumo4),
        {{ServerModel::ServerModelVornLumo4, Row::kWorks},
         {ServerModel::ServerModelDolby, Row::kWorks}});
  auto client = Create();
  ASSERT_TRUE(client) << client.error().What();
  EXPECT_EQ((*client)->GetServerModel(), ServerModel::ServerModelVornLumo4);
  EXPECT_EQ(Events(), (std::vector<std::string>{"create ServerModelVornLumo4 " + Addr() + " u",
                                                "getinfo ServerModelVornLumo4"}));
}

TEST_F(FactoryTest, ADetectedFamilyThatFailsEndsTheSearch) {
  Serve(kIndexPages.at(ServerModel::ServerModelDolby),
        {{ServerModel::ServerModelVornLumo4, Row::kWorks},
         {ServerModel::ServerModelGDC, Row::kWorks}});
  auto client = Create();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().What(),
            "error creating client for Dolby server: about api failed: boom");
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"create ServerModelDolby " + Addr() + " u",
                                      "getinfo ServerModelDolby", "close ServerModelDolby"}));

  Serve(kIndexPages.at(ServerModel::ServerModelGDC),
        {{ServerModel::ServerModelGDC, Row::kConstructorFails}});
  client = Create();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().What(), "error creating client for GDC server: cannot connect");
}

TEST_F(FactoryTest, AnUnknownFamilyIsTriedWithEveryDriverInTableOrder) {
  Serve("", {{ServerModel::ServerModelVornLegacyLumo, Row::kInfoFails},
             {ServerModel::ServerModelVornLumo4, Row::kConstructorFails},
             {ServerModel::ServerModelDolby, Row::kWorks},
             {ServerModel::ServerModelGDC, Row::kWorks}});
  auto client = Create();
  ASSERT_TRUE(client) << client.error().What();
  EXPECT_EQ((*client)->GetServerModel(), ServerModel::ServerModelDolby);
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "create ServerModelVornLegacyLumo " + Addr() + " u",
                          "getinfo ServerModelVornLegacyLumo",
                          "close ServerModelVornLegacyLumo",
                          "create ServerModelVornLumo4 " + Addr() + " u",
                          "create ServerModelDolby " + Addr() + " u",
                          "getinfo ServerModelDolby",
                      }));
}

TEST_F(FactoryTest, WhenEveryDriverFailsOnlyTheDetectionErrorRemains) {
  Serve("<title>Dolby\nIMS3000</title>", {});  // a title over two lines names no family
  auto client = Create();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().What(), "couldn't detect server model");
  EXPECT_EQ(Events().size(), 12u);  // create, getinfo and close of each of the four rows
}

TEST_F(FactoryTest, AServerThatNeverAnswersGetInfoCostsTheTimeOutOnly) {
  Serve(kIndexPages.at(ServerModel::ServerModelVornLumo4),
        {{ServerModel::ServerModelVornLumo4, Row::kInfoHangs}});
  auto start = std::chrono::steady_clock::now();
  auto client = Create(200ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().What(),
            "error creating client for Vorn Lumo4 server: context deadline exceeded");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
}

// The drivers' rows in the order they are tried, each recognising its own family's page only.
TEST(CandidateTable, RowsInTryOrderEachRecognisingItsOwnPage) {
  const auto& table = CandidateTable();
  const std::vector<std::pair<ServerModel, std::string_view>> order = {
      {ServerModel::ServerModelVornLegacyLumo, "Vorn Legacy Lumo"},
      {ServerModel::ServerModelVornLumo4, "Vorn Lumo4"},
      {ServerModel::ServerModelDolby, "Dolby"},
      {ServerModel::ServerModelGDC, "GDC"},
  };
  ASSERT_EQ(table.size(), order.size());
  for (size_t i = 0; i < table.size(); i++) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(table[i].model, order[i].first);
    EXPECT_EQ(table[i].name, order[i].second);
    for (const auto& [model, page] : kIndexPages) {
      EXPECT_EQ(table[i].recognises(page), model == table[i].model) << page;
    }
  }
}

// The GDC row against the fake GDC server on an address of the GDC tests' block.
TEST(GDCRow, ADetectedGDCServerGetsTheGDCDriver) {
  TREL_SKIP_UNLESS(testkit::LowPortsRefused());
  testkit::FakeGDCServer gdc({.address = "127.0.3.40"});
  auto client = NewClientContext(base::Context::Background(), "127.0.3.40", {});
  ASSERT_TRUE(client) << client.error().What();
  EXPECT_EQ((*client)->GetServerModel(), ServerModel::ServerModelGDC);
  EXPECT_EQ(gdc.Count("GET_SERVER_INFO"), 1);

  gdc.Script("GET_SERVER_INFO", {testkit::GDCAnswer::Error("media block offline")});
  auto failed = NewClientContext(base::Context::Background(), "127.0.3.40", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "error creating client for GDC server: media block offline");
}

// The Lumo4 row against the fake device, whose index page carries the family's title.
TEST(Lumo4Row, DetectedOrTriedTheLumo4DriverProvesItselfWithGetInfo) {
  TREL_SKIP_UNLESS(testkit::LowPortsRefused());
  testkit::FakeLumo4 device({.host = "127.0.1.2", .username = "admin", .password = "pw"});
  const Options options = {{"username", "admin"}, {"password", "pw"}, {"model", "x"}};
  auto client = NewClientContext(base::Context::Background(), device.Address(), options);
  ASSERT_TRUE(client) << client.error().What();
  EXPECT_EQ((*client)->GetServerModel(), ServerModel::ServerModelVornLumo4);
  std::vector<std::string> seen;
  for (const auto& r : device.Requests()) seen.push_back(r.method + " " + r.target);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /", "GET /api/v1/system/about"}));

  // An index page that names nothing: legacy Lumo first (its services are not there), then Lumo4.
  device.Override("GET", "/", {Reply::Status(404)});
  client = NewClientContext(base::Context::Background(), device.Address(), options);
  ASSERT_TRUE(client) << client.error().What();
  EXPECT_EQ((*client)->GetServerModel(), ServerModel::ServerModelVornLumo4);

  // Without the credentials the device refuses GetInfo, and so the factory refuses the client.
  device.ClearOverrides();
  client = NewClientContext(base::Context::Background(), device.Address(), {});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().What(),
            "error creating client for Vorn Lumo4 server: about api failed: unsuccessful http "
            "response. status: 401 - Unauthorized");
}

TEST(Lumo4Row, ADeviceThatNeverAnswersGetInfoCostsTheTimeOut) {
  TREL_SKIP_UNLESS(testkit::LowPortsRefused());
  testkit::FakeLumo4 device({.host = "127.0.1.2"});
  Reply stall = Reply::JSON("{}");
  stall.delay = 20s;  // cut short when the device is destroyed
  device.Override("GET", "/api/v1/system/about", {stall});
  auto start = std::chrono::steady_clock::now();
  auto client = NewClientContext(base::Context::Background(), device.Address(), {},
                                 {.getInfoTimeout = 300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().What(),
            "error creating client for Vorn Lumo4 server: error invoking about api: error during "
            "http communication: Get \"http://127.0.1.2/api/v1/system/about\": context deadline "
            "exceeded");
}

// The Dolby row against the fake server, whose index page carries a Dolby title.
TEST(DolbyRow, DetectedByItsIndexPageAndProvenByGetInfo) {
  testkit::FakeDolbyState state;
  state.username = "operator";
  state.password = "pw";
  testkit::FakeDolby device({"127.0.2.4", 0}, state);
  auto client = NewClientContext(base::Context::Background(), device.Address(),
                                 {{"username", "operator"}, {"password", "pw"}});
  ASSERT_TRUE(client) << client.error().What();
  EXPECT_EQ((*client)->GetServerModel(), ServerModel::ServerModelDolby);
  // Counted before the refused attempt below, so it covers the first client alone.
  EXPECT_EQ(device.Calls("GetProductInformation").size(), 1u);
  // The factory does not close a client it has returned; that falls to the caller.
  ASSERT_TRUE((*client)->Close());

  // The index page is served without a login, so Dolby is still detected and the wrong password
  // surfaces as that row's error.
  auto refused = NewClientContext(base::Context::Background(), device.Address(),
                                  {{"username", "operator"}, {"password", "wrong"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(),
            "error creating client for Dolby server: error logging-in: error unmarshalling "
            "LoginResponse: [soapenv:Client]: invalid credentials | Detail: invalid credentials");
}

// The legacy Lumo row against the fake server (on an address of the legacy driver's block),
// whose index page points at UI/Status.aspx.
TEST(LegacyLumoRow, DetectedByItsIndexPageAndProvenByGetInfo) {
  TREL_SKIP_UNLESS(testkit::LowPortsRefused());
  testkit::FakeLegacyLumo device("127.0.7.3", {});
  auto client = NewClientContext(base::Context::Background(), "127.0.7.3", {});
  ASSERT_TRUE(client) << client.error().What();
  EXPECT_EQ((*client)->GetServerModel(), ServerModel::ServerModelVornLegacyLumo);
  EXPECT_EQ(device.Calls("GetPlayerInfo").size(), 2u);  // the driver's own, then the factory's
  ASSERT_TRUE((*client)->Close());

  device.Mutate([](testkit::FakeLegacyLumoState& s) { s.pingResult = "4, "; });
  auto offline = NewClientContext(base::Context::Background(), "127.0.7.3", {});
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().What(),
            "error creating client for Vorn Legacy Lumo server: server with ip 127.0.7.3 is "
            "offline");
}

}  // namespace
}  // namespace trel::sms::clientutil
