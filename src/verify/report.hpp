// The verify report: a tree list drawn with curved box-drawing corners, rendered from a result.
#pragma once

#include <optional>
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
// with an error, an "Error: <error>" item (lines of the error joined with "; "). Every item is one
// line: control characters of the values are escaped (\n, \r, \t, \xNN).
std::string RenderReport(const std::string& packageName, const VerifyResult& result);

// The JSON report of one package, one line ending in "\n": {"package": the absolute path, "ok":
// whether the package passed, "error": `error`'s text (what kept the package from being checked or
// repaired) or null, "failures": [{"asset", "path", "kind" ("missing", "type" for no regular
// file, "size" or "hash"), "expected", "actual" (numbers of bytes for a size failure, texts
// otherwise)}], "fixed": [the assets repaired]}, members in this order.
std::string RenderJSONReport(const std::string& packagePath, const VerifyResult& result,
                             const std::vector<std::string>& fixed, bool ok,
                             const std::optional<base::Error>& error);

}  // namespace trel::verify
