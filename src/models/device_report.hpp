// The scanner's documents: the cloud's list of a site's playback devices, and the report of the
// devices it identified.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "models/device_certificate.hpp"

namespace trel::models {

struct PlaybackDevice {
  std::string ScreenNumber;  // "name"
  std::string Manufacturer;  // "manufacturer"
  std::string Model;         // "model_number"
  std::string IP;            // "device_ip": host or address, optionally ":port"
};
void from_json(const nlohmann::json& j, PlaybackDevice& d);

struct ReportedMediaBlock {
  std::string FirmwareVersion;
  std::string SerialNumber;
  std::string IPAddress;
};

struct PlaybackDeviceInfo {
  std::string DeviceIP;
  std::string Manufacturer;
  std::string Model;
  std::vector<ReportedMediaBlock> MediaBlockInfo;  // empty: null
  std::string SoftwareVersion;
  std::vector<DeviceCertificate> Certificates;  // empty: null
};
void to_json(nlohmann::ordered_json& j, const PlaybackDeviceInfo& d);

// The report body: the JSON literal null when no device was read.
nlohmann::ordered_json DeviceReportJSON(const std::vector<PlaybackDeviceInfo>& devices);

}  // namespace trel::models
