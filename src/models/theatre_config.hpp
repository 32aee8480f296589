// The fleet configuration service's record of a site: one configuration file per application,
// each with the URL it can be fetched from and the SHA-256 it must have.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace trel::models {

struct ConfigApp {
  base::Uuid AppID;
  std::string AppName;
  std::string Format;        // lowered to name the file: "config.<format>"
  std::string RootPath;      // the application's folder below the configuration directory
  std::string PresignedURL;  // fetched with a plain GET, no client certificate
  std::string Hash;          // SHA-256 of the file, 64 lower-case hex digits
};

struct TheatreConfigFile {
  base::Uuid FacilityID;
  std::vector<ConfigApp> Application;
};

// Decoding as the JSON request helper does it: unknown keys ignored, missing ones (or null) leave
// zero values; a "facilityID" or "appId" that is present but not a UUID text (the empty text
// included) fails the whole record, as does a value of the wrong type.
void from_json(const nlohmann::json& j, TheatreConfigFile& out);
base::Result<TheatreConfigFile> DecodeTheatreConfigFile(std::string_view json);

// The JSON text of a record, keys in the documented order, "app", "url" and "hash" left out when
// empty.
std::string EncodeTheatreConfigFile(const TheatreConfigFile& record);

}  // namespace trel::models
