// Writes Digital Cinema Packages for tests and the simulator: an asset map (Interop or SMPTE),
// packing lists, an optional composition playlist and track files of chosen sizes and contents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace trel::testkit {

enum class Flavour { kInterop, kSMPTE };

struct Track {
  std::string path;                    // chunk Path written in the asset map (may be hostile)
  int64_t size = 0;                    // bytes generated from `seed` when `content` is unset
  std::optional<std::string> content;  // exact content
  uint64_t seed = 1;
  int pkl = 0;             // packing list that lists the track; -1: none
  bool writeFile = true;   // false: listed only, nothing written (hostile paths)
  bool inAssetMap = true;  // false: the packing list names an id the asset map lacks
  int chunks = 1;          // chunk entries in the asset-map entry (0 or 2 are faults)
  std::optional<std::string> packingListMark;  // a PackingList element on this entry ("false")
  std::optional<std::string> listedHash;       // what the packing list claims, when not the truth
  std::optional<int64_t> listedSize;
  std::optional<std::string> listedID;  // the Id the packing list writes, when not the asset map's
};

class DCPBuilder {
 public:
  explicit DCPBuilder(std::string dir, Flavour flavour = Flavour::kSMPTE);

  // Every element gets this namespace prefix ("am" gives <am:AssetMap xmlns:am=...>).
  DCPBuilder& Prefix(std::string prefix);
  // The asset map's file name; by default ASSETMAP.xml (SMPTE) or ASSETMAP (Interop).
  DCPBuilder& AssetMapName(std::string name);
  // The PackingList element of the packing lists' asset-map entries: by default "true" (SMPTE) or
  // empty (Interop); nullopt writes none.
  DCPBuilder& PackingListMark(std::optional<std::string> mark);
  // A further packing list; returns its index (packing list 0 always exists).
  int AddPackingList();
  // Adds a track; returns its asset id ("urn:uuid:..."), derived from the path and packing list.
  std::string AddTrack(Track track);
  // Adds a composition playlist file listed in packing list `pkl`; returns its asset id.
  std::string AddCPL(const std::string& title, int pkl = 0);

  // Writes every file under dir(). Track ids, hashes and the documents are deterministic.
  base::Status Write();

  const std::string& dir() const { return dir_; }
  // The full path of a track by its asset id (valid for tracks inside the package); an unknown id
  // fails the running test.
  std::string FileOf(const std::string& id) const;
  // The base64 SHA-1 text of a track's content (known after Write).
  std::string HashOf(const std::string& id) const;
  // The packing list files, in index order (known after Write).
  const std::vector<std::string>& PackingListFiles() const { return pklFiles_; }

 private:
  struct Entry {
    std::string id;
    Track track;
    std::string hash;
    std::string type;
  };
  const Entry& entry(const std::string& id) const;
  std::string ns(const char* smpte, const char* interop) const;
  std::string open(const std::string& name, const std::string& xmlns) const;
  std::string tag(const std::string& name) const;
  std::string element(const std::string& name, const std::string& text) const;
  std::string packingListXML(int index, const std::string& id) const;
  std::string assetMapXML(const std::vector<std::string>& pklIds) const;

  std::string dir_;
  Flavour flavour_;
  std::string prefix_;
  std::string assetMapName_;
  std::optional<std::optional<std::string>> pklMark_;
  int pkls_ = 1;
  std::vector<Entry> entries_;
  std::vector<std::string> pklFiles_;
};

// The standard base64 SHA-1 text of `bytes`, computed independently of the code under test.
std::string Sha1Base64(const std::string& bytes);
// XORs the byte at `offset` of the file with 0xFF (content changes, size does not).
base::Status FlipByte(const std::string& path, int64_t offset);
// Caches `hash` for the file as it is now, stamped, as a passing full verify leaves it.
base::Status CacheHash(const std::string& path, const std::string& hash);
// Cuts or extends the file to `size` bytes.
base::Status Resize(const std::string& path, int64_t size);

}  // namespace trel::testkit
