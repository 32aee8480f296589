// The records of a package upload: the schema validator's exchange, the store's upload, asset and
// chunk records, and the Interop folder record declared when an upload is opened.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace trel::models {

// A document's text wrapped for the schema validator.
struct JSONWrapper {
  std::string Data;  // "data"
};

struct ValidatorResponse {
  std::string Standard;            // "standard": "Interop" or another standard's name
  bool IsValid = false;            // "isValid"
  std::vector<std::string> Error;  // "error": what is wrong, when not valid
  std::string FileType;            // "fileType"
};

struct UploadId {
  std::string Id;  // "id"
};

// An Interop folder as one asset: the size and base64 SHA-1 of its tar stream.
struct InteropDcpUpload {
  int64_t Size = 0;  // "size"
  std::string Hash;  // "hash"
};

// The body that registers an upload with Pellum.
struct UploadIdRegistration {
  std::string UploadId;  // "uploadId"
};

struct StatusDetails {
  int64_t BytesCompleted = 0;  // "bytesCompleted"
  std::string UpdatedAt;       // "updatedAt", RFC 3339 text as the store writes it
};

// One asset of an upload as the store reports it.
struct AssetsList {
  std::string UploadID;  // "uploadId"
  std::string ID;        // "id"
  int64_t Size = 0;      // "size"
  std::string Hash;      // "hash"
  std::string Type;      // "type"
  // "path": relative to the package directory; an Interop folder's name followed by ".tar".
  std::string Path;
  bool IsSmpte = false;              // "isSmpte"
  std::string Status;                // "status": "uploading" while chunks are still to be sent
  StatusDetails AssetStatusDetails;  // "statusDetails"
};

// One chunk still to be sent: PUT `Size` bytes of the asset from `Offset` to `UploadUrl`.
struct ChunkUrl {
  std::string UploadUrl;  // "uploadUrl", pre-signed
  int64_t Offset = 0;     // "offset"
  int64_t Size = 0;       // "size"
};

// The status an asset or chunk has while it still has bytes to receive.
inline constexpr const char* kStatusUploading = "uploading";

// Go's decoding rules (see go_json.hpp): unknown keys ignored, missing or null ones left zero, a
// value of another type throws nlohmann::json::exception. The writers use the keys above in order.
void from_json(const nlohmann::json& j, JSONWrapper& r);
void from_json(const nlohmann::json& j, ValidatorResponse& r);
void from_json(const nlohmann::json& j, UploadId& r);
void from_json(const nlohmann::json& j, InteropDcpUpload& r);
void from_json(const nlohmann::json& j, UploadIdRegistration& r);
void from_json(const nlohmann::json& j, StatusDetails& r);
void from_json(const nlohmann::json& j, AssetsList& r);
void from_json(const nlohmann::json& j, ChunkUrl& r);
void to_json(nlohmann::ordered_json& j, const JSONWrapper& r);
void to_json(nlohmann::ordered_json& j, const ValidatorResponse& r);
void to_json(nlohmann::ordered_json& j, const UploadId& r);
void to_json(nlohmann::ordered_json& j, const InteropDcpUpload& r);
void to_json(nlohmann::ordered_json& j, const UploadIdRegistration& r);
void to_json(nlohmann::ordered_json& j, const StatusDetails& r);
void to_json(nlohmann::ordered_json& j, const AssetsList& r);
void to_json(nlohmann::ordered_json& j, const ChunkUrl& r);

}  // namespace trel::models
