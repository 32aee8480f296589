/*
 * Converts the site's configuration record between JSON and its C++ form. DecodeTheatreConfigFile
 * parses the text and calls from_json through get, which reads the applications with readApp; both
 * check identifiers with readUuid. Faults travel as nlohmann exceptions and become an error result
 * in DecodeTheatreConfigFile, while direct users of from_json see the exception itself.
 */
#include "models/theatre_config.hpp"

#include "models/go_json.hpp"

namespace trel::models {
namespace {

using gojson::Member;
using gojson::ReadString;

// Present means it must be a UUID: the service never sends an empty identifier on purpose.
void readUuid(const nlohmann::json& j, const char* key, base::Uuid& out) {
  // Null when the member is absent or null; `out` then keeps its value.
  const nlohmann::json* v = Member(j, key);
  if (!v) return;
  if (!v->is_string()) gojson::TypeError(*v, "UUID", key);
  auto u = base::Uuid::Parse(v->get<std::string>());
  if (!u) throw nlohmann::json::other_error::create(501, fmt::format("{}: {}", key, u.error()), v);
  out = *u;
}

ConfigApp readApp(const nlohmann::json& j) {
  ConfigApp a;
  if (!gojson::IsRecord(j, "ConfigApp")) return a;
  readUuid(j, "appId", a.AppID);
  ReadString(j, "appName", a.AppName);
  ReadString(j, "format", a.Format);
  ReadString(j, "rootPath", a.RootPath);
  ReadString(j, "url", a.PresignedURL);
  ReadString(j, "hash", a.Hash);
  return a;
}

}  // namespace

void from_json(const nlohmann::json& j, TheatreConfigFile& out) {
  // Clears earlier contents, since ReadArray appends and missing members leave fields untouched.
  out = TheatreConfigFile{};
  if (!gojson::IsRecord(j, "TheatreConfigFile")) return;
  readUuid(j, "facilityID", out.FacilityID);
  gojson::ReadArray(j, "app", out.Application, readApp);
}

base::Result<TheatreConfigFile> DecodeTheatreConfigFile(std::string_view json) {
  try {
    // Syntax errors from parse and decoding errors from get share one base class, so a single
    // catch covers both.
    return nlohmann::json::parse(json).get<TheatreConfigFile>();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
}

std::string EncodeTheatreConfigFile(const TheatreConfigFile& record) {
  nlohmann::ordered_json j = {{"facilityID", record.FacilityID.String()}};
  if (record.Application.empty()) return gojson::Marshal(j);
  // The reference stays usable because no key is added to `j` after it.
  auto& apps = j["app"] = nlohmann::ordered_json::array();
  for (const ConfigApp& a : record.Application) {
    nlohmann::ordered_json app = {{"appId", a.AppID.String()},
                                  {"appName", a.AppName},
                                  {"format", a.Format},
                                  {"rootPath", a.RootPath}};
    if (!a.PresignedURL.empty()) app["url"] = a.PresignedURL;
    if (!a.Hash.empty()) app["hash"] = a.Hash;
    apps.push_back(std::move(app));
  }
  return gojson::Marshal(j);
}

}  // namespace trel::models
