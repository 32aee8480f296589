#include "models/ingest_manifest.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using trel::models::DecodeIngestClientStatus;
using trel::models::DeviceStatus;
using trel::models::EncodeIngestStatus;
using trel::models::IngestStatus;
using trel::models::Manifest;

namespace {

// Written in canonical lower case, so the encoder's output can be compared with the same text.
const trel::base::Uuid kCpl =
    trel::base::Uuid::Parse("0b4e3a6c-1a2b-4c3d-8e9f-001122334455").value();

}  // namespace

// The unknown member sits between known ones to show that it is skipped without disturbing them.
// The size, 12345678901, is above the 32-bit maximum of 4294967295, so narrowing the field would
// break the test.
TEST(IngestManifest, DecodesEveryKey) {
  auto m = json::parse(R"({
    "theatreId": "t-1", "unknown": {"x": 1},
    "screens": [{
      "screenId": "s-1",
      "devices": [{"id": "d-1", "type": "sms", "device_ip": "10.0.0.5:8080", "manufacturer": "Vorn",
                   "manufacturer_id": "6b024caf-d9a9-4399-a4fb-4a2390f9fd83", "model_number": "L4",
                   "model_id": "ba36caea-e314-4dd9-8292-ee5c1c64be68", "software_version": " 4.2"}],
      "assetMaps": [{"id": "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed", "name": "Feature One", "size": 12345678901,
                     "ingestDeadline": "2030-01-01", "expiresAt": "2031-02-03",
                     "cpls": [{"id": "0B4E3A6C-1A2B-4C3D-8E9F-001122334455", "contentType": "feature"}]}]
    }]})")
               .get<Manifest>();
  EXPECT_EQ(m.TheatreID, "t-1");
  ASSERT_EQ(m.Screens.size(), 1u);
  const auto& s = m.Screens[0];
  EXPECT_EQ(s.ScreenID, "s-1");
  ASSERT_EQ(s.Devices.size(), 1u);
  const auto& d = s.Devices[0];
  EXPECT_EQ(d.DeviceID, "d-1");
  EXPECT_EQ(d.Type, "sms");
  EXPECT_EQ(d.Address, "10.0.0.5:8080");
  EXPECT_EQ(d.Manufacturer, "Vorn");
  EXPECT_EQ(d.ManufacturerID, "6b024caf-d9a9-4399-a4fb-4a2390f9fd83");
  EXPECT_EQ(d.Model, "L4");
  EXPECT_EQ(d.ModelID, "ba36caea-e314-4dd9-8292-ee5c1c64be68");
  // The leading blank must survive: texts are copied without trimming.
  EXPECT_EQ(d.SoftwareVersion, " 4.2");
  ASSERT_EQ(s.DCPs.size(), 1u);
  const auto& p = s.DCPs[0];
  EXPECT_EQ(p.ID, "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed");
  EXPECT_EQ(p.Name, "Feature One");
  EXPECT_EQ(p.Size, 12345678901);
  EXPECT_EQ(p.IngestDeadline, "2030-01-01");
  EXPECT_EQ(p.ExpiresAt, "2031-02-03");
  ASSERT_EQ(p.Cpls.size(), 1u);
  EXPECT_EQ(p.Cpls[0].ID, "0B4E3A6C-1A2B-4C3D-8E9F-001122334455");  // kept as written
  EXPECT_EQ(p.Cpls[0].ContentType, "feature");

  // A null list counts as a missing one, and "theatreId" may be absent as well.
  auto empty = json::parse(R"({"screens": null})").get<Manifest>();
  EXPECT_TRUE(empty.Screens.empty());
  // The wrong type sits one level down, so this also shows that an error inside readScreen reaches
  // the caller of get.
  EXPECT_THROW(json::parse(R"({"screens": [{"devices": "x"}]})").get<Manifest>(), json::exception);
}

TEST(IngestStatus, EncodesNullListAndLeavesOutAnEmptyIngestId) {
  EXPECT_EQ(EncodeIngestStatus({}), R"({"deviceStatuses":null})");
  // The initializers are positional, in the order screen, device, CPL, status, ingest id. The
  // first status has an empty ingest id and must lose that key; the second has a default UUID and
  // must still write its "cplId".
  IngestStatus s{{DeviceStatus{"s<1>", "d&1", kCpl, "ingesting", ""},
                  DeviceStatus{"s", "d", {}, "ingested", "job-7"}}};
  EXPECT_EQ(EncodeIngestStatus(s),
            R"({"deviceStatuses":[{"screenId":"s\u003c1\u003e","deviceId":"d\u00261",)"
            R"("cplId":"0b4e3a6c-1a2b-4c3d-8e9f-001122334455","status":"ingesting"},)"
            R"({"screenId":"s","deviceId":"d","cplId":"00000000-0000-0000-0000-000000000000",)"
            R"("status":"ingested","ingestId":"job-7"}]})");
}

// `kept` is the number of statuses appended before decoding stopped, and `failed` tells whether an
// error is returned. A null list is no fault, so it gives 0 and false. A bad first element also
// gives 0, but with an error. The first case also shows that the "urn:uuid:" form of an identifier
// is accepted.
TEST(IngestClientStatus, KeepsTheStatusesDecodedBeforeAFault) {
  struct Case {
    const char* name;
    const char* json;
    size_t kept;
    bool failed;
  } cases[] = {
      {"all good",
       R"({"theatreId":"t","clientId":"c","clientStatus":{"deviceStatuses":[
            {"screenId":"s","deviceId":"d","cplId":"urn:uuid:0b4e3a6c-1a2b-4c3d-8e9f-001122334455","status":"ingested"},
            {"screenId":"s","deviceId":"e","cplId":"0b4e3a6c-1a2b-4c3d-8e9f-001122334455","status":"failed","ingestId":"9"}]}})",
       2, false},
      {"second cpl not a uuid",
       R"({"clientStatus":{"deviceStatuses":[
            {"screenId":"s","cplId":"0b4e3a6c-1a2b-4c3d-8e9f-001122334455","status":"ingested"},
            {"screenId":"s","cplId":"nope","status":"ingested"}]}})",
       1, true},
      {"first status of the wrong type", R"({"clientStatus":{"deviceStatuses":[7]}})", 0, true},
      {"list is null", R"({"clientStatus":{"deviceStatuses":null}})", 0, false},
      {"not an object", R"("x")", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case texts are well-formed JSON, so json::parse succeeds and the faults come from the
    // decoder.
    auto got = DecodeIngestClientStatus(json::parse(c.json));
    EXPECT_EQ(got.value.ClientStatus.DeviceStatuses.size(), c.kept);
    EXPECT_EQ(got.error.has_value(), c.failed);
  }
  // Relies on the all-good case staying first in the table; the index 1 below needs its two
  // statuses.
  auto good = DecodeIngestClientStatus(json::parse(cases[0].json)).value;
  EXPECT_EQ(good.TheatreId, "t");
  EXPECT_EQ(good.ClientId, "c");
  const auto& second = good.ClientStatus.DeviceStatuses[1];
  EXPECT_EQ(second.DeviceID, "e");
  // Compares parsed values, not texts.
  EXPECT_EQ(second.CPL, kCpl);
  EXPECT_EQ(second.Status, "failed");
  EXPECT_EQ(second.IngestID, "9");
}
