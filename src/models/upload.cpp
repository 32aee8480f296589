/*
 * Converts the upload records between JSON and C++ structs, one reader and one writer for each
 * type. Every reader resets its target, stops early when `IsRecord` says no, then copies members
 * by key; every writer lists its members in a fixed order, which ordered_json keeps. The functions
 * share no state, but a key has to be spelled alike in a type's reader and writer for a record to
 * survive the round trip.
 */
#include "models/upload.hpp"

#include "models/go_json.hpp"

namespace trel::models {

void from_json(const nlohmann::json& j, JSONWrapper& r) {
  r = {};
  if (!gojson::IsRecord(j, "JSONWrapper")) return;
  gojson::ReadString(j, "data", r.Data);
}

// An answer without "isValid" stays false after the reset and so reads as not valid.
void from_json(const nlohmann::json& j, ValidatorResponse& r) {
  r = {};
  if (!gojson::IsRecord(j, "ValidatorResponse")) return;
  gojson::ReadString(j, "standard", r.Standard);
  gojson::ReadBool(j, "isValid", r.IsValid);
  gojson::ReadStrings(j, "error", r.Error);
  gojson::ReadString(j, "fileType", r.FileType);
}

void from_json(const nlohmann::json& j, UploadId& r) {
  r = {};
  if (!gojson::IsRecord(j, "UploadId")) return;
  gojson::ReadString(j, "id", r.Id);
}

void from_json(const nlohmann::json& j, InteropDcpUpload& r) {
  r = {};
  if (!gojson::IsRecord(j, "InteropDcpUpload")) return;
  gojson::ReadInt64(j, "size", r.Size);
  gojson::ReadString(j, "hash", r.Hash);
}

// The same id travels under "uploadId" here but under "id" in `UploadId`, so the two types cannot
// stand in for each other.
void from_json(const nlohmann::json& j, UploadIdRegistration& r) {
  r = {};
  if (!gojson::IsRecord(j, "UploadIdRegistration")) return;
  gojson::ReadString(j, "uploadId", r.UploadId);
}

void from_json(const nlohmann::json& j, StatusDetails& r) {
  r = {};
  if (!gojson::IsRecord(j, "StatusDetails")) return;
  gojson::ReadInt64(j, "bytesCompleted", r.BytesCompleted);
  gojson::ReadString(j, "updatedAt", r.UpdatedAt);
}

void from_json(const nlohmann::json& j, AssetsList& r) {
  r = {};
  if (!gojson::IsRecord(j, "AssetsList")) return;
  gojson::ReadString(j, "uploadId", r.UploadID);
  gojson::ReadString(j, "id", r.ID);
  gojson::ReadInt64(j, "size", r.Size);
  gojson::ReadString(j, "hash", r.Hash);
  gojson::ReadString(j, "type", r.Type);
  gojson::ReadString(j, "path", r.Path);
  gojson::ReadBool(j, "isSmpte", r.IsSmpte);
  gojson::ReadString(j, "status", r.Status);
  // Decoded by the `StatusDetails` reader above. When no member is found, the reset leaves 0 bytes
  // completed and an empty time.
  if (const auto* d = gojson::Member(j, "statusDetails"))
    r.AssetStatusDetails = d->get<StatusDetails>();
}

void from_json(const nlohmann::json& j, ChunkUrl& r) {
  r = {};
  if (!gojson::IsRecord(j, "ChunkUrl")) return;
  gojson::ReadString(j, "uploadUrl", r.UploadUrl);
  gojson::ReadInt64(j, "offset", r.Offset);
  gojson::ReadInt64(j, "size", r.Size);
}

// The outer braces hold a list of one key-value pair, which makes an object; with single braces
// the result would be the array ["data", ...].
void to_json(nlohmann::ordered_json& j, const JSONWrapper& r) { j = {{"data", r.Data}}; }

// An empty `Error` is written as [], not null.
void to_json(nlohmann::ordered_json& j, const ValidatorResponse& r) {
  j = {{"standard", r.Standard},
       {"isValid", r.IsValid},
       {"error", r.Error},
       {"fileType", r.FileType}};
}

void to_json(nlohmann::ordered_json& j, const UploadId& r) { j = {{"id", r.Id}}; }

void to_json(nlohmann::ordered_json& j, const InteropDcpUpload& r) {
  j = {{"size", r.Size}, {"hash", r.Hash}};
}

void to_json(nlohmann::ordered_json& j, const UploadIdRegistration& r) {
  j = {{"uploadId", r.UploadId}};
}

void to_json(nlohmann::ordered_json& j, const StatusDetails& r) {
  j = {{"bytesCompleted", r.BytesCompleted}, {"updatedAt", r.UpdatedAt}};
}

// "statusDetails" is written even if the record was read without it, then as
// {"bytesCompleted":0,"updatedAt":""}.
void to_json(nlohmann::ordered_json& j, const AssetsList& r) {
  j = {{"uploadId", r.UploadID}, {"id", r.ID},         {"size", r.Size},
       {"hash", r.Hash},         {"type", r.Type},     {"path", r.Path},
       {"isSmpte", r.IsSmpte},   {"status", r.Status}, {"statusDetails", r.AssetStatusDetails}};
}

void to_json(nlohmann::ordered_json& j, const ChunkUrl& r) {
  j = {{"uploadUrl", r.UploadUrl}, {"offset", r.Offset}, {"size", r.Size}};
}

}  // namespace trel::models
