/*
 * Decodes the ingest manifest and converts ingest status reports to and from JSON. Manifest
 * decoding goes from the outside in: from_json passes the elements of "screens" to readScreen,
 * which uses readDevice and readDCP, and readDCP uses readCpl. The readers signal a bad value by
 * throwing a nlohmann exception. from_json lets it pass to its caller, while
 * DecodeIngestClientStatus catches it and returns the error next to what was read so far. Encoding
 * builds an ordered_json, so keys come out in the order they are added.
 */
#include "models/ingest_manifest.hpp"

#include "models/go_json.hpp"

namespace trel::models {
namespace {

using gojson::ReadArray;
using gojson::ReadInt64;
using gojson::ReadString;

template <typename Json>
Devices readDevice(const Json& j) {
  Devices d;
  // A null element gives a default record and is not skipped: "devices": [null] yields one Devices
  // with empty texts.
  if (!gojson::IsRecord(j, "Devices")) return d;
  ReadString(j, "id", d.DeviceID);
  ReadString(j, "type", d.Type);
  ReadString(j, "device_ip", d.Address);
  ReadString(j, "manufacturer", d.Manufacturer);
  ReadString(j, "manufacturer_id", d.ManufacturerID);
  ReadString(j, "model_number", d.Model);
  ReadString(j, "model_id", d.ModelID);
  ReadString(j, "software_version", d.SoftwareVersion);
  return d;
}

template <typename Json>
Cpls readCpl(const Json& j) {
  Cpls c;
  if (!gojson::IsRecord(j, "Cpls")) return c;
  ReadString(j, "id", c.ID);
  ReadString(j, "contentType", c.ContentType);
  return c;
}

template <typename Json>
DCP readDCP(const Json& j) {
  DCP d;
  if (!gojson::IsRecord(j, "DCP")) return d;
  ReadString(j, "id", d.ID);
  ReadString(j, "name", d.Name);
  // Takes integers in the int64 range. A number written as 1.5 or 1e3 parses as a float and
  // throws.
  ReadInt64(j, "size", d.Size);
  ReadString(j, "ingestDeadline", d.IngestDeadline);
  ReadString(j, "expiresAt", d.ExpiresAt);
  // The template argument is spelled out because ReadArray cannot deduce its `read` parameter from
  // a bare template name.
  ReadArray(j, "cpls", d.Cpls, readCpl<Json>);
  return d;
}

template <typename Json>
Screen readScreen(const Json& j) {
  Screen s;
  if (!gojson::IsRecord(j, "Screen")) return s;
  ReadString(j, "screenId", s.ScreenID);
  ReadArray(j, "devices", s.Devices, readDevice<Json>);
  ReadArray(j, "assetMaps", s.DCPs, readDCP<Json>);
  return s;
}

// The record is built in a local, so a throw part-way drops it whole and the caller's list never
// receives a half-read status.
DeviceStatus readDeviceStatus(const nlohmann::json& j) {
  DeviceStatus s;
  if (!gojson::IsRecord(j, "DeviceStatus")) return s;
  ReadString(j, "screenId", s.ScreenID);
  ReadString(j, "deviceId", s.DeviceID);
  std::string cpl;
  ReadString(j, "cplId", cpl);
  // An absent or null "cplId" keeps the default UUID. Without this test the untouched `cpl` would
  // go to Parse as if the document had sent an empty text.
  if (gojson::Member(j, "cplId")) {
    auto id = base::Uuid::Parse(cpl);
    // Thrown as a nlohmann exception so that the catch in DecodeIngestClientStatus handles it like
    // a type error.
    if (!id) throw nlohmann::json::other_error::create(501, id.error().What(), &j);
    s.CPL = *id;
  }
  ReadString(j, "status", s.Status);
  ReadString(j, "ingestId", s.IngestID);
  return s;
}

}  // namespace

void from_json(const nlohmann::json& j, Manifest& m) {
  // The readers leave a field alone when its member is missing, and ReadArray appends, so without
  // this reset old contents of `m` would mix with the new.
  m = Manifest{};
  if (!gojson::IsRecord(j, "Manifest")) return;
  ReadString(j, "theatreId", m.TheatreID);
  ReadArray(j, "screens", m.Screens, readScreen<nlohmann::json>);
}

std::string EncodeIngestStatus(const IngestStatus& status) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // operator[] inserts the key with null, and the first push_back turns that null into an array.
  // The reference holds because `j` gets no further keys: ordered_json keeps members in a vector,
  // and adding one could move them.
  auto& list = j["deviceStatuses"];  // null until the first status
  for (const DeviceStatus& s : status.DeviceStatuses) {
    nlohmann::ordered_json e = {{"screenId", s.ScreenID},
                                {"deviceId", s.DeviceID},
                                {"cplId", s.CPL.String()},
                                {"status", s.Status}};
    if (!s.IngestID.empty()) e["ingestId"] = s.IngestID;
    list.push_back(std::move(e));
  }
  return gojson::Marshal(j);
}

PartialClientStatus DecodeIngestClientStatus(const nlohmann::json& j) {
  // Members are read straight into the result, so that what came before a fault is kept.
  PartialClientStatus out;
  IngestClientStatus& v = out.value;
  try {
    if (!gojson::IsRecord(j, "IngestClientStatus")) return out;
    // Order decides what survives a fault: a bad "clientId" keeps "theatreId" but leaves the
    // statuses unread.
    ReadString(j, "theatreId", v.TheatreId);
    ReadString(j, "clientId", v.ClientId);
    const nlohmann::json* status = gojson::Member(j, "clientStatus");
    if (status && gojson::IsRecord(*status, "IngestStatus")) {
      // Each status is appended as soon as it is decoded, so a fault in the third element leaves
      // the first two in `out`.
      ReadArray(*status, "deviceStatuses", v.ClientStatus.DeviceStatuses, readDeviceStatus);
    }
  } catch (const nlohmann::json::exception& e) {
    out.error = base::Error::New(e.what());
  }
  return out;
}

}  // namespace trel::models
