// The verify report: a tree list drawn with curved box-drawing corners, rendered from a result.
#pragma once

#include <string>
#include <vector>

#include "verify/verifier.hpp"

namespace trel::verify {

struct TreeItem {
  std::string text;
  std::vector<TreeItem> children;
};

// One line per item, indented by level, each ending in "\n". Connectors: a lone top item "──", an
// only child "╰─", else first "├─" ("╭─" on the very first line when there are several top
// items), middle "├─", last "╰─"; each ancestor adds "│  " while it has later siblings, else
// three blanks.
std::string RenderTree(const std::vector<TreeItem>& top);

// The report of one package: its base name; under it "OK", or "Hash Mismatches: <count>" with one
// "AssetID: <id>" item per failure holding its Path, Expected and Actual, and, when the check ended
// with an error, an "Error: <error>" item (lines of the error joined with "; ").
std::string RenderReport(const std::string& packageName, const VerifyResult& result);

// The JSON report of one package, one line ending in "\n": {"package": the absolute path, "ok":
// whether the package passed, "error": the package's error text or null, "failures": [{"asset",
// "path", "kind" ("missing", "size" or "hash"), "expected", "actual"}] (the failures found, then a
// missing asset file that stopped the check), "fixed": [the assets repaired]}, members in this
// order.
std::string RenderJSONReport(const std::string& packagePath, const VerifyResult& result,
                             const std::vector<std::string>& fixed, const base::Status& outcome);

}  // namespace trel::verify
