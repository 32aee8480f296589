// Zip archives for tests, written by hand so that a test can make one lie: members are stored
// (not compressed) and may declare a size other than their content's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trel::testkit {

struct ZipMember {
  std::string name;
  std::string content;
  std::optional<uint32_t> declaredSize;  // the size written in the headers instead of the real one
};

// The bytes of a zip archive holding `members` in order.
std::string MakeZip(const std::vector<ZipMember>& members);

}  // namespace trel::testkit
