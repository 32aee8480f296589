// The records of a content-rights assignment: the company search, the rights check and the job
// that grants a company rights to compositions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace trel::models {

struct Companies {
  std::string Id;         // "id"
  std::string Number;     // "number"
  std::string LegalName;  // "legal_name"
};

struct CompanyList {
  int64_t TotalCount = 0;       // "totalCount"
  std::vector<Companies> Data;  // "data"
};

struct AssignmentCheckResponse {
  int64_t Size = 0;        // "size"
  int64_t TotalCount = 0;  // "totalCount": rights the company already holds
};

// Reported through the implicit special members of its nlohmann::json fields.
struct AssignContent {                    // NOLINT(bugprone-exception-escape)
  std::vector<std::string> Compositions;  // "compositions"
  std::vector<std::string> Companies;     // "companies"
  nlohmann::json Comments;                // "comments": any value
  bool AssignRights = false;              // "assignRights"
  bool AccessToDCP = false;               // "accessToDCP"
  nlohmann::json Territory;               // "territory": any value
};

struct AssignDCPReference {
  std::string BookingNo;  // "bookingNo"
};

// Go's decoding rules (see go_json.hpp); the writers use the keys above in order.
void from_json(const nlohmann::json& j, Companies& r);
void from_json(const nlohmann::json& j, CompanyList& r);
void from_json(const nlohmann::json& j, AssignmentCheckResponse& r);
void from_json(const nlohmann::json& j, AssignContent& r);
void from_json(const nlohmann::json& j, AssignDCPReference& r);
void to_json(nlohmann::ordered_json& j, const Companies& r);
void to_json(nlohmann::ordered_json& j, const CompanyList& r);
void to_json(nlohmann::ordered_json& j, const AssignmentCheckResponse& r);
void to_json(nlohmann::ordered_json& j, const AssignContent& r);
void to_json(nlohmann::ordered_json& j, const AssignDCPReference& r);

}  // namespace trel::models
