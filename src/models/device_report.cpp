/*
 * Reads a playback device from JSON and builds the device report. DeviceReportJSON converts each
 * device through its to_json, which in turn converts the media blocks and certificates. The same
 * list helper serves all three lists, so an empty one becomes null at either level.
 */
#include "models/device_report.hpp"

#include "models/go_json.hpp"

namespace trel::models {

void from_json(const nlohmann::json& j, PlaybackDevice& d) {
  // Returning here leaves the device as the caller passed it, since nothing is reset first.
  if (!gojson::IsRecord(j, "models.PlaybackDevice")) return;
  // Keys and fields differ in name: "name" fills ScreenNumber.
  gojson::ReadString(j, "name", d.ScreenNumber);
  gojson::ReadString(j, "manufacturer", d.Manufacturer);
  gojson::ReadString(j, "model_number", d.Model);
  gojson::ReadString(j, "device_ip", d.IP);
}

namespace {
// Lists that were never filled are written as null, as the cloud reads them.
template <typename T, typename F>
nlohmann::ordered_json listOrNull(const std::vector<T>& items, F each) {
  if (items.empty()) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& item : items) out.push_back(each(item));
  return out;
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const PlaybackDeviceInfo& d) {
  j = nlohmann::ordered_json{
      {"device_ip", d.DeviceIP},
      {"manufacturer", d.Manufacturer},
      {"model_number", d.Model},
      {"media_block_info", listOrNull(d.MediaBlockInfo,
                                      [](const ReportedMediaBlock& m) {
                                        // These keys are in mixed case, unlike the snake_case
                                        // around them, and belong to the output format.
                                        return nlohmann::ordered_json{
                                            {"FirmwareVersion", m.FirmwareVersion},
                                            {"SerialNumber", m.SerialNumber},
                                            {"IPAddress", m.IPAddress}};
                                      })},
      {"software_version", d.SoftwareVersion},
      {"certificate",
       listOrNull(d.Certificates,
                  [](const DeviceCertificate& c) { return nlohmann::ordered_json(c); })},
  };
}

nlohmann::ordered_json DeviceReportJSON(const std::vector<PlaybackDeviceInfo>& devices) {
  // With no devices the whole report is null, not an empty array.
  return listOrNull(devices, [](const PlaybackDeviceInfo& d) { return nlohmann::ordered_json(d); });
}

}  // namespace trel::models
