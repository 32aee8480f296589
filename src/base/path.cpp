/*
 * Works on path text alone, except that AbsPath asks the system for the working directory.
 * CleanPath is the base: it splits at slashes, keeps a stack of parts and joins them again.
 * Joining, containment and the local-name check all go through it and then compare plain strings,
 * so links on disk are not seen.
 */
#include "base/path.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace trel::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the part before it unless that is itself "..": "a/../../b" becomes "../b",
      // while "/../b" becomes "/b" because the root has no parent.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(p);
  }
  // CleanPath would turn a join of nothing but empty elements into ".".
  return joined.empty() ? "" : CleanPath(joined);
}

std::string JoinPath(std::string_view a, std::string_view b) { return JoinPath({a, b}); }

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return Fail(SysError("getwd", "", errno));
  return JoinPath(buf, path);
}

bool WithinDir(std::string_view dir, std::string_view path) {
  std::string d = CleanPath(dir);
  std::string p = CleanPath(path);
  if (p == d) return true;
  // The last test would want a second slash right after "/" and so miss "/a".
  if (d == "/") return p.front() == '/';
  if (d == ".") return p.front() != '/' && p != ".." && p.rfind("../", 0) != 0;
  // The slash after the prefix keeps "/a/bc" out of "/a/b".
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

bool IsLocalName(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  std::string c = CleanPath(rel);
  // Once cleaned, a climb can only stand at the front: "a/../../b" is refused as "../b", "a/../b"
  // passes.
  return c != "." && c != ".." && c.rfind("../", 0) != 0;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path == "/" ? path
                                                                    : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/" and not ".".
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace trel::base
