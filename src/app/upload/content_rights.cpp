// Rights to a package's compositions for another company: the assignee resolved to a company id,
// one rights check per composition with Tessary, one Pellum job for those it lacks.
#include "models/content_rights.hpp"

#include <fmt/ranges.h>

#include "app/upload/service_call.hpp"
#include "app/upload/uploader.hpp"
#include "base/quote.hpp"
#include "models/go_json.hpp"

namespace trel::app::upload {
namespace {

namespace http = helpers::http;
using detail::CallJSON;
using detail::Decode;

}  // namespace

base::Result<std::string> Uploader::resolveAssignee(const base::Context& ctx) {
  if (isUUID(o_.AssigneeID)) return o_.AssigneeID;
  log_.Info("assignee.not.uuid", {{"assignee", o_.AssigneeID}});
  TREL_TRY_ASSIGN(const std::string url,
                  detail::ServiceURL(o_.TessaryHost, {"v1", "companies"},
                                     {{"client_id", o_.ClientID}, {"q", o_.AssigneeID}}));
  log_.Info("get.company.request");
  log_.Info("get.company.request", {{"assignee", url}});
  auto found = Decode<models::CompanyList>(
      CallJSON(ctx, "GET", url, authorized("application/json"), {}, o_.Token).json);
  if (!found) {
    log_.Error("get.company.error", {{"error", found.error()}});
    return base::Fail(found.error());
  }
  // The list itself decides: a count that promises a company the data does not hold finds none.
  if (found->Data.size() != 1)
    return base::Fail(base::Error::New("company not found OR multiple companies found"));
  // Rights go to exactly the company found: an id that is none would assign them to nobody, or
  // to whatever the services make of it.
  const std::string& id = found->Data.front().Id;
  if (!isUUID(id)) {
    return base::Fail(base::Errorf("company search for {} gave the invalid company id {}",
                                   base::Quote(o_.AssigneeID), base::Quote(id)));
  }
  o_.AssigneeID = id;
  return o_.AssigneeID;
}

// Resolves the assignee once, asks for each composition whether that company already has rights,
// and posts a single job for the rest. The job comes after the last check, so an error in any
// check returns before anything is assigned.
base::Status Uploader::assignContentRights(const base::Context& ctx,
                                           const std::vector<std::string>& compositions) {
  TREL_TRY_ASSIGN(const std::string company, resolveAssignee(ctx));
  std::vector<std::string> toAssign;
  for (const std::string& cpl : compositions) {
    TREL_TRY_ASSIGN(const std::string url,
                    detail::ServiceURL(o_.TessaryHost, {"v2", "content-rights"},
                                       {{"compositionId", cpl}, {"targetCompanyId", company}}));
    log_.Info("check.assign.request", {{"assignee", company}, {"cpl", cpl}});
    auto check = Decode<models::AssignmentCheckResponse>(
        CallJSON(ctx, "GET", url, authorized("application/json"), {}, o_.Token).json);
    if (!check) {
      log_.Error("check.assign.error", {{"error", check.error()}});
      return base::Fail(check.error());
    }
    // A positive count means the company already holds rights to this composition, which keeps it
    // out of the job; zero adds it. With the second of three held, the job lists the first and the
    // third.
    if (check->TotalCount > 0) {
      log_.Info("already.assigned", {{"assignee", company},
                                     {"cpl", fmt::format("[{}]", fmt::join(compositions, " "))}});
    } else if (check->TotalCount == 0) {
      toAssign.push_back(cpl);
    }
  }
  // With nothing left to assign no job is posted, so running again after a complete assignment
  // succeeds without a second one.
  if (toAssign.empty()) return base::Ok();
  const models::AssignContent job{
      .Compositions = toAssign, .Companies = {company}, .AssignRights = false, .AccessToDCP = true};
  const std::string body = models::gojson::Marshal(nlohmann::ordered_json(job));
  TREL_TRY_ASSIGN(const std::string url, detail::ServiceURL(o_.PellumHost, {"v1", "dkdmgenjobs"},
                                                            {{"client_id", o_.ClientID}}));
  log_.Info("assign.package.request");
  // The POST is not repeated here: a failed answer is logged and returned to the caller.
  auto reference = Decode<models::AssignDCPReference>(
      CallJSON(ctx, "POST", url, authorized("application/json"), http::Body::Bytes(body), o_.Token)
          .json);
  if (!reference) {
    log_.Error("assign.package.error", {{"error", reference.error()}});
    return base::Fail(reference.error());
  }
  log_.Info("assign.package.success", {{"assignee", company}, {"Reference", reference->BookingNo}});
  return base::Ok();
}

}  // namespace trel::app::upload
