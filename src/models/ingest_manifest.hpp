// The ingest agent's documents: the ingest manifest (which packages each screen's playback devices
// should hold) and the ingest status exchanged with the status endpoint.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace trel::models {

// One playback device of a screen.
struct Devices {
  std::string DeviceID;         // "id"
  std::string Type;             // "type"
  std::string Address;          // "device_ip": host or IP, optionally ":" and a port
  std::string Manufacturer;     // "manufacturer": a display name
  std::string ManufacturerID;   // "manufacturer_id": the catalogue UUID of the manufacturer
  std::string Model;            // "model_number"
  std::string ModelID;          // "model_id": the catalogue UUID of the model
  std::string SoftwareVersion;  // "software_version"
};

// One composition of a package.
struct Cpls {
  std::string ID;           // "id": the composition playlist's UUID, as the cloud writes it
  std::string ContentType;  // "contentType", for example "feature"
};

// One package meant for a screen.
struct DCP {
  std::string ID;                  // "id": the package's asset-map id
  std::string Name;                // "name": its annotation text
  int64_t Size = 0;                // "size"
  std::string IngestDeadline;      // "ingestDeadline"
  std::string ExpiresAt;           // "expiresAt": YYYY-MM-DD
  std::vector<models::Cpls> Cpls;  // "cpls"
};

struct Screen {
  std::string ScreenID;                  // "screenId"
  std::vector<models::Devices> Devices;  // "devices"
  std::vector<DCP> DCPs;                 // "assetMaps"
};

struct Manifest {
  std::string TheatreID;        // "theatreId"
  std::vector<Screen> Screens;  // "screens"
};

// The state of one composition on one device.
struct DeviceStatus {
  std::string ScreenID;  // "screenId"
  std::string DeviceID;  // "deviceId"
  base::Uuid CPL;        // "cplId", canonical lower-case text
  std::string Status;    // "status"
  std::string IngestID;  // "ingestId", left out when empty
};

// The report the agent posts; "deviceStatuses" is null when it is empty.
struct IngestStatus {
  std::vector<DeviceStatus> DeviceStatuses;
};

// What the status endpoint answers on GET.
struct IngestClientStatus {
  std::string TheatreId;      // "theatreId"
  std::string ClientId;       // "clientId"
  IngestStatus ClientStatus;  // "clientStatus"
};

// nlohmann mapping, for the JSON request helper; throws nlohmann::json::exception on a bad
// document. Unknown keys are ignored and missing ones (or null) leave zero values.
void from_json(const nlohmann::json& j, Manifest& m);

// The JSON text of a report, keys in the documented order, escaped as the cloud's encoder does.
std::string EncodeIngestStatus(const IngestStatus& status);

// A decoded client status and, when decoding stopped part-way, the error: `value` then holds
// every device status decoded before it.
struct PartialClientStatus {
  IngestClientStatus value;
  std::optional<base::Error> error;
};
// Decodes a client status from its JSON value. A member of the wrong type or a "cplId" that is
// not a UUID stops the decoding there.
PartialClientStatus DecodeIngestClientStatus(const nlohmann::json& j);

}  // namespace trel::models
