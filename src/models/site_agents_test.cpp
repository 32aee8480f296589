// The records of the site agents: the fleet configuration record and the inventory report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/inventory.hpp"
#include "models/theatre_config.hpp"

namespace trel::models {
namespace {

constexpr const char* kFacility = "0b4e3a6c-1a2b-4c3d-8e9f-001122334455";
constexpr const char* kApp = "1c5f4b7d-2b3c-4d4e-9f00-112233445566";

// The format strings double their braces because fmt::format turns {{ into {. The second
// application has just a name, to show which fields are optional on reading and which are still
// written.
TEST(TheatreConfigFile, DecodesAndRoundTrips) {
  auto record = DecodeTheatreConfigFile(fmt::format(
      R"({{"facilityID":"{}","extra":true,"app":[{{"appId":"{}","appName":"player",
          "format":"JSON","rootPath":"/player","url":"https://h/x?sig=1","hash":"ab"}},
          {{"appName":"bare"}}]}})",
      kFacility, kApp));
  // An ASSERT, because the lines below dereference the record and must not run when decoding
  // failed.
  ASSERT_TRUE(record) << record.error().What();
  EXPECT_EQ(record->FacilityID.String(), kFacility);
  ASSERT_EQ(record->Application.size(), 2u);
  const ConfigApp& a = record->Application[0];
  EXPECT_EQ(a.AppID.String(), kApp);
  EXPECT_EQ(a.AppName, "player");
  EXPECT_EQ(a.Format, "JSON");
  EXPECT_EQ(a.RootPath, "/player");
  EXPECT_EQ(a.PresignedURL, "https://h/x?sig=1");
  EXPECT_EQ(a.Hash, "ab");
  EXPECT_TRUE(record->Application[1].AppID.IsNil());  // missing: the nil UUID

  // The round trip is not text for text: "extra" is gone, and the bare application gains a nil
  // "appId" and empty "format" and "rootPath", while its empty "url" and "hash" stay out.
  EXPECT_EQ(EncodeTheatreConfigFile(*record),
            fmt::format(R"({{"facilityID":"{}","app":[{{"appId":"{}","appName":"player",)"
                        R"("format":"JSON","rootPath":"/player","url":"https://h/x?sig=1",)"
                        R"("hash":"ab"}},{{"appId":"00000000-0000-0000-0000-000000000000",)"
                        R"("appName":"bare","format":"","rootPath":""}}]}})",
                        kFacility, kApp));
  // A default record still writes its nil "facilityID", but has no "app" key.
  EXPECT_EQ(EncodeTheatreConfigFile({}),
            R"({"facilityID":"00000000-0000-0000-0000-000000000000"})");
}

// Covers identifiers that are not UUIDs at both levels and values of the wrong type: a number for
// a text, an object for the list. The third text has a good "facilityID", so its failure comes
// from the nested "appId" alone.
TEST(TheatreConfigFile, AnIdentifierThatIsNotAUuidFailsTheWholeRecord) {
  const std::string bad[] = {
      R"({"facilityID":""})",
      R"({"facilityID":"site-7"})",
      fmt::format(R"({{"facilityID":"{}","app":[{{"appId":"x"}}]}})", kFacility),
      R"({"facilityID":7})",
      R"({"app":{"appId":"x"}})",
      R"({"app":[{"hash":1}]})",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    // The failure must come back as an empty result; an exception escaping the decoder would fail
    // the test too.
    EXPECT_FALSE(DecodeTheatreConfigFile(text));
  }
}

TEST(PodDetails, EmptyFactsKeepTheAlwaysWrittenKeysOnly) {
  // The serial ends in a real newline, while the raw string below expects a backslash and an n:
  // the encoder escapes it and does not trim it.
  PodDetails d{"node-1", "SN-9\n", "", "6f1c7a0e-0000-5000-8000-000000000001", {}};
  EXPECT_EQ(EncodePodDetails(d),
            R"({"nodeName":"node-1","serial":"SN-9\n","theatreId":"",)"
            R"("clientId":"6f1c7a0e-0000-5000-8000-000000000001","systemInfo":{)"
            R"("sysinfo":{"version":"","timestamp":"0001-01-01T00:00:00Z"},"node":{},"os":{},)"
            R"("kernel":{},"product":{"uuid":"00000000-0000-0000-0000-000000000000"},"board":{},)"
            R"("chassis":{},"bios":{},"cpu":{},"memory":{}}})");
}

// Fills some facts and leaves others empty, so that both the order of the keys and the omission of
// empty ones show.
TEST(PodDetails, FilledFactsInTheirOrderAndDeviceLists) {
  SystemInfo s;
  s.OS = {"Debian GNU/Linux 12 (bookworm)", "debian", "12", "12.5", "amd64"};
  s.Product.Name = "R340";
  s.Product.UUID = base::Uuid::Parse(kApp).value();
  s.Chassis.Type = 23;
  // Positional: vendor, model, speed, cache, cpus, cores, threads. The distinct counts 1, 4 and 8
  // would expose a swap.
  s.CPU = {"GenuineIntel", "Xeon", 3400, 8192, 1, 4, 8};
  s.Memory.Size = 15872;
  s.Storage = {{"sda", "ahci", "ATA", "SSD 1TB", "", 1000}};
  s.Network = {{"eth0", "e1000e", "00:11:22:33:44:55", "", 1000}};
  // Parsed as ordered_json because plain nlohmann::json sorts its keys, and the dumps below would
  // then lose the written order.
  const auto j =
      nlohmann::ordered_json::parse(EncodePodDetails({"n", "s", "", "c", s}))["systemInfo"];
  // The js delimiter is needed because the name contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(j["os"].dump(),
            R"js({"name":"Debian GNU/Linux 12 (bookworm)","vendor":"debian","version":"12",)js"
            R"js("release":"12.5","architecture":"amd64"})js");
  EXPECT_EQ(j["product"].dump(), fmt::format(R"({{"name":"R340","uuid":"{}"}})", kApp));
  EXPECT_EQ(j["chassis"].dump(), R"({"type":23})");
  EXPECT_EQ(j["cpu"]["threads"], 8);
  EXPECT_EQ(j["memory"].dump(), R"({"size":15872})");
  // The empty serial given above leaves no key between "model" and "size".
  EXPECT_EQ(j["storage"].dump(),
            R"([{"name":"sda","driver":"ahci","vendor":"ATA","model":"SSD 1TB","size":1000}])");
  EXPECT_EQ(j["network"][0]["macaddress"], "00:11:22:33:44:55");
  EXPECT_FALSE(j["network"][0].contains("port"));
}

}  // namespace
}  // namespace trel::models
