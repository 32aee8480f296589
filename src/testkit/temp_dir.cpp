/*
 * Creates a uniquely named directory for a test and removes it with its contents on destruction,
 * unless the registered failure check says to keep it. That check is one process-wide function
 * pointer, shared by every TempDir.
 */
#include "testkit/temp_dir.hpp"

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace trel::testkit {
namespace {
std::atomic<bool (*)()> testFailed{nullptr};
}  // namespace

void TempDir::KeepWhen(bool (*failed)()) { testFailed.store(failed); }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "trel-test-XXXXXX").string();
  // mkdtemp replaces the six X in place, so `tmpl` then holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // mkdtemp creates the folder with mode 0700; 0755 lets processes of other users read it too.
  std::filesystem::permissions(path_, std::filesystem::perms(0755));
}

TempDir::~TempDir() {
  if (auto failed = testFailed.load(); failed != nullptr && failed()) {
    fprintf(stderr, "kept temp dir of failed test: %s\n", path_.c_str());
    return;
  }
  // With an error code the removal does not throw on a file system error, which in a destructor
  // would end the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(const std::string& rel) const { return path_ + "/" + rel; }

std::string TempDir::WriteFile(const std::string& rel, const std::string& content) const {
  std::string full = Path(rel);
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace trel::testkit
