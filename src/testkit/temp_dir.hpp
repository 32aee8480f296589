// A fresh directory per test, removed at the end unless the test failed (kept for a look). The
// library does not know GoogleTest, so that the simulators can use it: test programs tell it how
// to see a failure (keep_failed_gtest.cpp, compiled into every test program).
#pragma once

#include <string>

namespace trel::testkit {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // `failed` answers whether the running test has failed; null (the default): never.
  static void KeepWhen(bool (*failed)());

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
