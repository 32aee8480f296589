// A fresh directory per test, removed at the end unless the test failed (kept for a look).
#pragma once

#include <string>

namespace trel::testkit {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Root() const { return path_; }
  // Root() joined with `rel`.
  std::string Path(const std::string& rel) const;
  // Writes `content` to Root()/rel, creating parent folders; returns the full path.
  std::string WriteFile(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace trel::testkit
