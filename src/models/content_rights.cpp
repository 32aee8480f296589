/*
 * Reads and writes the JSON records of a rights assignment. Each reader resets its target first
 * and leaves it reset when the record check returns false, then fills it key by key. The company
 * list passes its elements through the single company's conversions in both directions, and two
 * free-form fields are carried as whole JSON values.
 */
#include "models/content_rights.hpp"

#include "models/go_json.hpp"

namespace trel::models {

namespace {
// Any JSON value, kept as it came (null when absent).
nlohmann::json anyValue(const nlohmann::json& j, const char* key) {
  // find reports a missing key through the end iterator; operator[] on a const object requires the
  // key to exist.
  auto it = j.find(key);
  return it == j.end() ? nlohmann::json() : *it;
}
}  // namespace

void from_json(const nlohmann::json& j, Companies& r) {
  r = {};
  if (!gojson::IsRecord(j, "Companies")) return;
  gojson::ReadString(j, "id", r.Id);
  gojson::ReadString(j, "number", r.Number);
  gojson::ReadString(j, "legal_name", r.LegalName);
}

void from_json(const nlohmann::json& j, CompanyList& r) {
  r = {};
  if (!gojson::IsRecord(j, "CompanyList")) return;
  gojson::ReadInt64(j, "totalCount", r.TotalCount);
  gojson::ReadArray(j, "data", r.Data, [](const nlohmann::json& e) { return e.get<Companies>(); });
}

void from_json(const nlohmann::json& j, AssignmentCheckResponse& r) {
  r = {};
  if (!gojson::IsRecord(j, "AssignmentCheckResponse")) return;
  gojson::ReadInt64(j, "size", r.Size);
  gojson::ReadInt64(j, "totalCount", r.TotalCount);
}

void from_json(const nlohmann::json& j, AssignContent& r) {
  r = {};
  if (!gojson::IsRecord(j, "AssignContent")) return;
  gojson::ReadStrings(j, "compositions", r.Compositions);
  gojson::ReadStrings(j, "companies", r.Companies);
  // An absent key and an explicit null both end as null here, so a reader of the record cannot
  // tell them apart.
  r.Comments = anyValue(j, "comments");
  gojson::ReadBool(j, "assignRights", r.AssignRights);
  gojson::ReadBool(j, "accessToDCP", r.AccessToDCP);
  r.Territory = anyValue(j, "territory");
}

void from_json(const nlohmann::json& j, AssignDCPReference& r) {
  r = {};
  if (!gojson::IsRecord(j, "AssignDCPReference")) return;
  gojson::ReadString(j, "bookingNo", r.BookingNo);
}

void to_json(nlohmann::ordered_json& j, const Companies& r) {
  // Each inner pair starts with a string, which makes the library build an object from the braces
  // and not an array.
  j = {{"id", r.Id}, {"number", r.Number}, {"legal_name", r.LegalName}};
}

void to_json(nlohmann::ordered_json& j, const CompanyList& r) {
  j = {{"totalCount", r.TotalCount}, {"data", r.Data}};
}

void to_json(nlohmann::ordered_json& j, const AssignmentCheckResponse& r) {
  j = {{"size", r.Size}, {"totalCount", r.TotalCount}};
}

void to_json(nlohmann::ordered_json& j, const AssignContent& r) {
  // The free-form values are held in the plain json type, which sorts object keys, so going
  // through text gives an ordered value with those keys sorted, not in their arrival order. A null
  // passes as "null"; dump throws on a string that is not valid UTF-8.
  j = {{"compositions", r.Compositions},
       {"companies", r.Companies},
       {"comments", nlohmann::ordered_json::parse(r.Comments.dump())},
       {"assignRights", r.AssignRights},
       {"accessToDCP", r.AccessToDCP},
       {"territory", nlohmann::ordered_json::parse(r.Territory.dump())}};
}

void to_json(nlohmann::ordered_json& j, const AssignDCPReference& r) {
  j = {{"bookingNo", r.BookingNo}};
}

}  // namespace trel::models
