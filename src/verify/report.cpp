/*
 * Turns a verification result into text for people or for programs. RenderReport() builds a tree
 * of items and passes it to RenderTree(), which draws it level by level into one string; document
 * values and errors are first made to fit on one line. RenderJSONReport() bypasses the tree and
 * writes the raw values, leaving the escaping to the JSON writer.
 */
#include "verify/report.hpp"

#include <nlohmann/json.hpp>

#include "models/go_json.hpp"

namespace trel::verify {
namespace {

// Appends to one shared `out`, each item followed at once by its whole subtree. `prefix` is what
// the ancestors draw to the left of this level; `top` is true for the outermost level only.
void renderLevel(const std::vector<TreeItem>& items, const std::string& prefix, bool top,
                 std::string& out) {
  for (size_t i = 0; i < items.size(); i++) {
    bool last = i + 1 == items.size();
    const char* connector = "├─";
    // The order of the tests matters: an only child is also first and last, so it has to be caught
    // before the other two.
    if (items.size() == 1)
      connector = top ? "──" : "╰─";
    else if (last)
      connector = "╰─";
    else if (i == 0 && top)
      connector = "╭─";
    out += prefix + connector + " " + items[i].text + "\n";
    // Both additions are three columns wide, like a connector and its blank, so children line up
    // below their parent's text. The bar continues only while a later sibling has to be reached.
    renderLevel(items[i].children, prefix + (last ? "   " : "│  "), false, out);
  }
}

// A value from a package's documents, or an error quoting one, on one line of its own: a line
// break or a carriage return in it could otherwise print a line that reads like another report's.
// Line breaks of an error join its lines with "; "; every other control character is escaped.
std::string oneLine(std::string_view text, std::string_view newline = "\\n") {
  std::string out;
  // Works byte by byte. The comparison below is made unsigned because a signed char would make the
  // bytes of UTF-8 text negative and have them escaped as control characters.
  for (char c : text) {
    if (c == '\n') {
      out += newline;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

const char* kindText(FailureKind kind) {
  switch (kind) {
    case FailureKind::kMissing:
      return "missing";
    case FailureKind::kType:
      return "type";
    case FailureKind::kSize:
      return "size";
    case FailureKind::kHash:
      return "hash";
  }
  // Reached only by a value that is none of the enumerators.
  return "hash";
}

nlohmann::ordered_json failureJSON(const VerificationFailure& f) {
  // Size failures give both sides as numbers of bytes, all other kinds as texts, so a reader has
  // to look at "kind" first.
  const bool sized = f.Kind == FailureKind::kSize;
  return {
      {"asset", f.AssetID},
      {"path", f.Path},
      {"kind", kindText(f.Kind)},
      {"expected",
       sized ? nlohmann::ordered_json(f.ListedSize) : nlohmann::ordered_json(f.Expected)},
      {"actual", sized ? nlohmann::ordered_json(f.FoundSize) : nlohmann::ordered_json(f.Actual)}};
}

}  // namespace

std::string RenderTree(const std::vector<TreeItem>& top) {
  std::string out;
  renderLevel(top, "", true, out);
  return out;
}

std::string RenderReport(const std::string& packageName, const VerifyResult& result) {
  TreeItem root{oneLine(packageName), {}};
  if (!result.failures.empty()) {
    TreeItem mismatches{fmt::format("Hash Mismatches: {}", result.failures.size()), {}};
    for (const VerificationFailure& f : result.failures) {
      mismatches.children.push_back({"AssetID: " + oneLine(f.AssetID),
                                     {{"Path: " + oneLine(f.Path), {}},
                                      {"Expected: " + oneLine(f.Expected), {}},
                                      {"Actual: " + oneLine(f.Actual), {}}}});
    }
    root.children.push_back(std::move(mismatches));
  }
  // An error may follow failures, and then both are shown; "OK" needs both to be absent.
  if (result.error) {
    root.children.push_back({"Error: " + oneLine(result.error->What(), "; "), {}});
  } else if (result.failures.empty()) {
    root.children.push_back({"OK", {}});
  }
  return RenderTree({root});
}

// `ok` and `error` are written as the caller gives them and result.error is not read. After a
// repair, `ok` can thus be true while the failures found before it are still listed.
std::string RenderJSONReport(const std::string& packagePath, const VerifyResult& result,
                             const std::vector<std::string>& fixed, bool ok,
                             const std::optional<base::Error>& error) {
  auto failures = nlohmann::ordered_json::array();
  for (const VerificationFailure& f : result.failures) failures.push_back(failureJSON(f));
  const nlohmann::ordered_json report = {
      {"package", packagePath},
      {"ok", ok},
      {"error", error ? nlohmann::ordered_json(error->What()) : nlohmann::ordered_json(nullptr)},
      {"failures", std::move(failures)},
      {"fixed", fixed},
  };
  return models::gojson::Marshal(report) + "\n";
}

}  // namespace trel::verify
