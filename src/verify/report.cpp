/*
 * Turns the result of a package check into text for people or into one line of JSON for programs.
 * The text report is first built as a tree of items and then drawn by one recursive function,
 * while the JSON report is built directly from the same failures. Nothing is kept between calls or
 * printed here; callers get a string.
 */
#include "verify/report.hpp"

#include <nlohmann/json.hpp>

#include "models/go_json.hpp"

namespace trel::verify {
namespace {

// Draws an item, then its children with three more columns of prefix. The single-item test must
// come first, because a lone item is also the last one and would otherwise get a corner at the top
// level.
void renderLevel(const std::vector<TreeItem>& items, const std::string& prefix, bool top,
                 std::string& out) {
  for (size_t i = 0; i < items.size(); i++) {
    bool last = i + 1 == items.size();
    const char* connector = "├─";
    if (items.size() == 1)
      connector = top ? "──" : "╰─";
    else if (last)
      connector = "╰─";
    else if (i == 0 && top)
      connector = "╭─";
    out += prefix + connector + " " + items[i].text + "\n";
    renderLevel(items[i].children, prefix + (last ? "   " : "│  "), false, out);
  }
}

std::string oneLine(std::string text) {
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at))
    text.replace(at, 1, "; ");
  return text;
}

const char* kindText(FailureKind kind) {
  switch (kind) {
    case FailureKind::kMissing:
      return "missing";
    case FailureKind::kSize:
      return "size";
    case FailureKind::kHash:
      return "hash";
  }
  return "hash";
}

// The ordered type keeps members as written; plain nlohmann::json would sort them by name.
nlohmann::ordered_json failureJSON(const VerificationFailure& f) {
  return {{"asset", f.AssetID},
          {"path", f.Path},
          {"kind", kindText(f.Kind)},
          {"expected", f.Expected},
          {"actual", f.Actual}};
}

}  // namespace

std::string RenderTree(const std::vector<TreeItem>& top) {
  std::string out;
  renderLevel(top, "", true, out);
  return out;
}

std::string RenderReport(const std::string& packageName, const VerifyResult& result) {
  TreeItem root{packageName, {}};
  if (!result.failures.empty()) {
    TreeItem mismatches{fmt::format("Hash Mismatches: {}", result.failures.size()), {}};
    for (const VerificationFailure& f : result.failures) {
      mismatches.children.push_back({"AssetID: " + f.AssetID,
                                     {{"Path: " + f.Path, {}},
                                      {"Expected: " + f.Expected, {}},
                                      {"Actual: " + f.Actual, {}}}});
    }
    root.children.push_back(std::move(mismatches));
  }
  // An error is shown beside mismatches; "OK" needs both to be absent.
  if (result.error) {
    root.children.push_back({"Error: " + oneLine(result.error->What()), {}});
  } else if (result.failures.empty()) {
    root.children.push_back({"OK", {}});
  }
  return RenderTree({root});
}

std::string RenderJSONReport(const std::string& packagePath, const VerifyResult& result,
                             const std::vector<std::string>& fixed, const base::Status& outcome) {
  auto failures = nlohmann::ordered_json::array();
  for (const VerificationFailure& f : result.failures) failures.push_back(failureJSON(f));
  if (result.error) {
    // Only an error that carries a MissingAsset adds an entry.
    if (const auto* missing = base::As<MissingAsset>(*result.error))
      failures.push_back(failureJSON(missing->failure));
  }
  // "ok" and "error" follow the outcome after repairs, so a repaired package can list failures and
  // still be ok.
  const nlohmann::ordered_json report = {
      {"package", packagePath},
      {"ok", static_cast<bool>(outcome)},
      {"error",
       outcome ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(outcome.error().What())},
      {"failures", std::move(failures)},
      {"fixed", fixed},
  };
  return models::gojson::Marshal(report) + "\n";
}

}  // namespace trel::verify
