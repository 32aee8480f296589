// A package on an FTP share as a fake playback device sees it: the asset map and packing lists
// read first, then the files fetched into a folder of the device and checked against the packing
// lists, and the compositions described. Names in the asset map never lead a file out of the
// device's folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "testkit/ftp_client.hpp"

namespace trel::testkit {

// A composition playlist as a device lists it.
struct Composition {
  std::string id;  // canonical lower-case text
  std::string title;
  std::string kind;      // ContentKind; "feature" when the playlist has none
  std::string editRate;  // "num/den" of the first reel's picture; "24/1" when there is none
  int64_t durationMillis = 0;
  bool encrypted = false;
};

// The composition described by a playlist document, or nullopt when `xml` is not one.
std::optional<Composition> ParseComposition(std::string_view xml);

class FtpPackage {
 public:
  // Reads the asset map (ASSETMAP.xml, else ASSETMAP) and the packing lists of the package whose
  // folder is `url` (ftp://user:password@host[:port]/path).
  static base::Result<FtpPackage> Open(FtpClient& ftp, const std::string& url);

  const std::string& ID() const { return id_; }  // the asset map's id, without "urn:uuid:"
  // The sizes the packing lists give for the files of the package, added up.
  uint64_t TotalBytes() const;

  // Fetches every file of the asset map into `dir` (the asset map and packing lists included),
  // calling `progress` with the bytes of each block; `keepGoing` false aborts.
  base::Status FetchInto(FtpClient& ftp, const std::string& dir,
                         const std::function<void(uint64_t)>& progress,
                         const std::function<bool()>& keepGoing);
  // Checks the size and SHA-1 hash of each file in `dir` that a packing list names.
  base::Status Verify(const std::string& dir) const;
  // The compositions among the files fetched into `dir`.
  std::vector<Composition> CompositionsIn(const std::string& dir) const;
  // The compositions, fetching only the package's XML documents into memory.
  base::Result<std::vector<Composition>> FetchCompositions(FtpClient& ftp) const;

 private:
  struct File {
    std::string path;  // relative to the package folder, checked to stay inside it
    std::string id;    // bare lower-case UUID text
    uint64_t size = 0;
    std::string hash;  // "" when no packing list names the file
    std::string type;
  };
  std::string fileURL(const std::string& path) const;

  std::string url_;
  std::string id_;
  std::vector<std::pair<std::string, std::string>> documents_;  // asset map and PKLs: name, text
  std::vector<File> files_;                                     // every other asset
};

}  // namespace trel::testkit
