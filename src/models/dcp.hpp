// The documents of a Digital Cinema Package (asset map, packing list, composition playlist) in
// both Interop and SMPTE flavours, and the one reader that decodes them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace trel::models {

struct Chunk {
  std::string Path;  // relative to the package directory, as written
  int64_t VolumeIndex = 0;
  int64_t Offset = 0;
  int64_t Length = 0;
};

struct Asset {
  std::string ID;
  std::optional<std::string> PackingList;  // presence is significant: see IsPKL
  std::vector<Chunk> ChunkList;

  // True when the PackingList element is present and, white space collapsed, empty (Interop) or an
  // xs:boolean true: "true" in any letter case (SMPTE) or "1".
  bool IsPKL() const;
};

struct AssetMap {
  std::string ID;
  std::string Creator;
  int64_t VolumeCount = 0;
  std::string IssueDate;
  std::string Issuer;
  std::vector<Asset> AssetList;

  // Each entry by its ID; of entries sharing an ID the later one in document order wins.
  std::map<std::string, Asset> IDMap() const;
};

struct PKLAsset {
  std::string ID;
  std::string Hash;  // base64 SHA-1 text, as written
  int64_t Size = 0;
  std::string Type;
};

struct PackingList {
  std::string ID;
  std::string AnnotationText;
  std::string IssueDate;
  std::string Issuer;
  std::string Creator;
  std::vector<PKLAsset> AssetList;
};

struct CompositionPlaylist {
  std::string Xmlns;  // the root's default namespace: tells the flavour
  base::Uuid Id;
  std::string AnnotationText;
  std::string Issuer;
  std::string Creator;
  std::string ContentTitleText;
};

// Documents larger than this are refused before they are read: real ones are far below a megabyte.
inline constexpr int64_t kMaxXMLDocumentSize = 32 << 20;
// Elements nested deeper than this are refused; the records need three levels.
inline constexpr int kMaxXMLDepth = 256;

// Decodes one document held in memory into a fresh record of type T (AssetMap, PackingList or
// CompositionPlaylist). Elements match by local name. Errors name the line: syntax errors, a
// declared encoding other than UTF-8, bytes that are not UTF-8, an integer element whose text is
// not a decimal integer, a wrong root element, nesting deeper than kMaxXMLDepth.
template <typename T>
base::Result<T> ParseXML(std::string_view document);

// The whole file at `path`, refused past kMaxXMLDocumentSize ("read <path>: document larger than
// <n> bytes") and when it is not a regular file ("read <path>: not a regular file"; never opened
// in a way that could wait); the reading error as is otherwise.
base::Result<std::string> ReadDocument(const std::string& path);
// The same from the file already open as `fd` (named `path` in errors).
base::Result<std::string> ReadDocument(int fd, const std::string& path);

// Reads the whole file at `path` and decodes it with ParseXML. The file-reading error is returned
// as is ("open <path>: no such file or directory", "read <path>: is a directory").
template <typename T>
base::Result<T> ParseXMLFile(const std::string& path);

}  // namespace trel::models
