/*
 * Builds small digital cinema packages on disk for tests, including ones that contradict
 * themselves. AddTrack and AddCPL only record entries and return their ids; Write then produces
 * the files, hashes them, and writes the packing lists and last the asset map, each step using
 * what the one before left behind. The listed id, hash and size of a track can be overridden, so
 * the XML can disagree with the file. Ids derive from names and content from seeds, so the same
 * calls with the same directory give the same package. The free functions at the end alter
 * finished files or store a hash for them.
 */
#include "testkit/dcp_builder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/sha1.hpp"
#include "base/unique_fd.hpp"
#include "base/uuid.hpp"
#include "helpers/hash.hpp"

namespace trel::testkit {
namespace {

// A multiple of 8, so each full block uses whole generator words and the content does not depend
// on how it is split into blocks.
constexpr size_t kBlock = 1 << 20;

// Pseudo-random bytes (splitmix64): fast enough for multi-gigabyte bench files, same for a seed.
class ContentStream {
 public:
  explicit ContentStream(uint64_t seed) : state_(seed) {}
  void Fill(unsigned char* out, size_t n) {
    // One 64-bit word for every 8 bytes, the last one cut short: for n = 10 the second round
    // copies 2 bytes.
    for (size_t i = 0; i < n; i += 8) {
      uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      z ^= z >> 31;
      std::memcpy(out + i, &z, std::min<size_t>(8, n - i));
    }
  }

 private:
  uint64_t state_;
};

// Generates a track's content, hashing it and writing it to `path` unless `path` is empty.
base::Result<std::string> produce(const Track& t, const std::string& path) {
  // Stays empty when there is no path; `emit` then only hashes, so a track can be listed with a
  // correct hash but have no file.
  std::optional<base::UniqueFd> fd;
  if (!path.empty()) {
    TREL_TRY(base::MkdirAll(base::DirName(path), 0755));
    TREL_TRY_ASSIGN(fd, base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  }
  base::Sha1 sha;
  auto emit = [&](const unsigned char* data, size_t n) -> base::Status {
    sha.Update(data, n);
    return fd ? base::WriteAll(*fd, std::string_view(reinterpret_cast<const char*>(data), n), path)
              : base::Ok();
  };
  // Literal content takes precedence over `size` and `seed`.
  if (t.content) {
    auto st = emit(reinterpret_cast<const unsigned char*>(t.content->data()), t.content->size());
    if (!st) return base::Fail(st.error());
    return sha.FinishBase64();
  }
  ContentStream gen(t.seed);
  auto buf = std::make_unique<unsigned char[]>(kBlock);
  // 2.5 MiB is written as blocks of 1, 1 and 0.5 MiB. A size of 0 skips the loop, leaving an empty
  // file and the hash of no bytes.
  for (int64_t left = t.size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, kBlock));
    gen.Fill(buf.get(), n);
    if (auto st = emit(buf.get(), n); !st) return base::Fail(st.error());
    left -= static_cast<int64_t>(n);
  }
  return sha.FinishBase64();
}

// A name-based UUID, so equal names give equal ids from run to run. Callers cut the first 9
// characters, "urn:uuid:", when they need a file name.
std::string urnFor(const std::string& name) {
  return "urn:uuid:" + base::Uuid::NewSHA1(base::Uuid(), name).String();
}

base::Status writeText(const std::string& path, const std::string& text) {
  TREL_TRY_ASSIGN(const base::UniqueFd fd, base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  return base::WriteAll(fd, text, path);
}

}  // namespace

// The flavour picks the usual asset map name; AssetMapName can replace it before Write.
DCPBuilder::DCPBuilder(std::string dir, Flavour flavour)
    : dir_(std::move(dir)),
      flavour_(flavour),
      assetMapName_(flavour == Flavour::kSMPTE ? "ASSETMAP.xml" : "ASSETMAP") {}

DCPBuilder& DCPBuilder::Prefix(std::string prefix) {
  prefix_ = std::move(prefix);
  return *this;
}

DCPBuilder& DCPBuilder::AssetMapName(std::string name) {
  assetMapName_ = std::move(name);
  return *this;
}

DCPBuilder& DCPBuilder::PackingListMark(std::optional<std::string> mark) {
  pklMark_ = std::move(mark);
  return *this;
}

// The returned index is what a track's `pkl` must hold to be listed in this packing list.
int DCPBuilder::AddPackingList() { return pkls_++; }

std::string DCPBuilder::AddTrack(Track track) {
  // The number of entries so far is part of the name, so adding the same path twice still gives
  // two ids.
  std::string id = urnFor(fmt::format("track:{}:{}:{}", track.pkl, entries_.size(), track.path));
  // The empty string is the hash, filled in by Write.
  entries_.push_back({id, std::move(track), "",
                      flavour_ == Flavour::kSMPTE ? "application/mxf"
                                                  : "application/x-smpte-mxf;asdcpKind=Picture"});
  return id;
}

// The id comes from the title alone, so the same title gives the same id and file name. The text
// is composed here and now, so Prefix has to be called earlier to affect it, whereas packing lists
// and the asset map take the prefix in force at Write.
std::string DCPBuilder::AddCPL(const std::string& title, int pkl) {
  std::string id = urnFor("cpl:" + title);
  std::string xmlns = ns("http://www.smpte-ra.org/schemas/429-7/2006/CPL",
                         "http://www.digicine.com/PROTO-ASDCP-CPL-20040511#");
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
                    open("CompositionPlaylist", xmlns) + element("Id", id) +
                    element("AnnotationText", title) + element("Issuer", "trel tests") +
                    element("Creator", "trel dcp builder") + element("ContentTitleText", title) +
                    "</" + tag("CompositionPlaylist") + ">\n";
  // Stored as a track with literal content, so Write saves, hashes and lists it like the others.
  Track t{.path = "CPL_" + id.substr(9) + ".xml", .content = doc, .pkl = pkl};
  entries_.push_back({id, std::move(t), "", "text/xml"});
  return id;
}

base::Status DCPBuilder::Write() {
  TREL_TRY(base::MkdirAll(dir_, 0755));
  // Hashes come first because packingListXML puts them in its text.
  for (Entry& e : entries_) {
    std::string path = e.track.writeFile ? base::JoinPath(dir_, e.track.path) : "";
    auto hash = produce(e.track, path);
    if (!hash) return base::Fail(hash.error());
    e.hash = *hash;
  }
  std::vector<std::string> pklIds;
  // Starts afresh so that a second Write does not leave old names in front; assetMapXML pairs this
  // list with `pklIds` by index.
  pklFiles_.clear();
  for (int i = 0; i < pkls_; i++) {
    // The directory is part of the name, so packages built in different directories have different
    // packing list ids.
    std::string id = urnFor(fmt::format("pkl:{}:{}", i, dir_));
    pklIds.push_back(id);
    pklFiles_.push_back(base::JoinPath(dir_, "PKL_" + id.substr(9) + ".xml"));
    if (auto st = writeText(pklFiles_.back(), packingListXML(i, id)); !st) return st;
  }
  return writeText(base::JoinPath(dir_, assetMapName_), assetMapXML(pklIds));
}

// The path the entry would have; the file exists only after Write, and only if the track's
// `writeFile` is set.
std::string DCPBuilder::FileOf(const std::string& id) const {
  return base::JoinPath(dir_, entry(id).track.path);
}

// Empty until Write has run.
std::string DCPBuilder::HashOf(const std::string& id) const { return entry(id).hash; }

const DCPBuilder::Entry& DCPBuilder::entry(const std::string& id) const {
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) {
    std::fprintf(stderr, "the DCP builder has no track %s\n", id.c_str());
    std::abort();  // a test that asks for a track it never added is wrong
  }
  return *it;
}

std::string DCPBuilder::ns(const char* smpte, const char* interop) const {
  return flavour_ == Flavour::kSMPTE ? smpte : interop;
}

std::string DCPBuilder::tag(const std::string& name) const {
  return prefix_.empty() ? name : prefix_ + ":" + name;
}

// With the prefix "am" this gives `<am:AssetMap xmlns:am="...">`, without one `<AssetMap
// xmlns="...">`. `tag` must use the same prefix for the children, or they would fall outside the
// namespace.
std::string DCPBuilder::open(const std::string& name, const std::string& xmlns) const {
  std::string attr = prefix_.empty() ? "xmlns" : "xmlns:" + prefix_;
  return "<" + tag(name) + " " + attr + "=\"" + xmlns + "\">\n";
}

std::string DCPBuilder::element(const std::string& name, const std::string& text) const {
  return "  <" + tag(name) + ">" + base::EscapeXML(text) + "</" + tag(name) + ">\n";
}

std::string DCPBuilder::packingListXML(int index, const std::string& id) const {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
      open("PackingList", ns("http://www.smpte-ra.org/schemas/429-8/2007/PKL",
                             "http://www.digicine.com/PROTO-ASDCP-PKL-20040311#")) +
      element("Id", id) + element("AnnotationText", fmt::format("packing list {}", index)) +
      element("IssueDate", "2024-01-01T00:00:00+00:00") + element("Issuer", "trel tests") +
      element("Creator", "trel dcp builder") + "  <" + tag("AssetList") + ">\n";
  for (const Entry& e : entries_) {
    // An entry whose `pkl` matches no packing list is still produced but is listed in none.
    if (e.track.pkl != index) continue;
    // Each listed value replaces the real one only in this text, which is how a test gets a wrong
    // hash or size while the file stays as generated. The real size is that of the literal content
    // when there is one, else the requested size.
    doc += "  <" + tag("Asset") + ">\n" + element("Id", e.track.listedID.value_or(e.id)) +
           element("Hash", e.track.listedHash.value_or(e.hash)) +
           element("Size", std::to_string(e.track.listedSize.value_or(
                               e.track.content ? e.track.content->size() : e.track.size))) +
           element("Type", e.type) + "  </" + tag("Asset") + ">\n";
  }
  return doc + "  </" + tag("AssetList") + ">\n</" + tag("PackingList") + ">\n";
}

std::string DCPBuilder::assetMapXML(const std::vector<std::string>& pklIds) const {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
                    open("AssetMap", ns("http://www.smpte-ra.org/schemas/429-9/2007/AM",
                                        "http://www.digicine.com/PROTO-ASDCP-AM-20040311#")) +
                    element("Id", urnFor("assetmap:" + dir_)) +
                    element("Creator", "trel dcp builder") + element("VolumeCount", "1") +
                    element("IssueDate", "2024-01-01T00:00:00+00:00") +
                    element("Issuer", "trel tests") + "  <" + tag("AssetList") + ">\n";
  // Without a mark no PackingList element is written, an empty mark gives `<PackingList/>`, and
  // other text becomes its content. Every chunk repeats the same path and offset, so a count other
  // than 1 yields an asset with no chunks or with duplicates.
  auto asset = [&](const std::string& id, const std::optional<std::string>& mark,
                   const std::string& path, int chunks) {
    std::string a = "  <" + tag("Asset") + ">\n" + element("Id", id);
    if (mark)
      a += mark->empty() ? "  <" + tag("PackingList") + "/>\n" : element("PackingList", *mark);
    a += "  <" + tag("ChunkList") + ">\n";
    for (int c = 0; c < chunks; c++) {
      a += "  <" + tag("Chunk") + ">\n" + element("Path", path) + element("VolumeIndex", "1") +
           element("Offset", "0") + "  </" + tag("Chunk") + ">\n";
    }
    return a + "  </" + tag("ChunkList") + ">\n  </" + tag("Asset") + ">\n";
  };
  // When no mark was set, SMPTE writes "true" and the other flavour the empty element.
  const std::optional<std::string> pklMark =
      pklMark_.value_or(flavour_ == Flavour::kSMPTE ? "true" : "");
  for (size_t i = 0; i < pklIds.size(); i++)
    doc += asset(pklIds[i], pklMark, base::BaseName(pklFiles_[i]), 1);
  // Independent of the packing lists: a track with `inAssetMap` off can still be listed there,
  // giving an id the map does not resolve.
  for (const Entry& e : entries_) {
    if (e.track.inAssetMap)
      doc += asset(e.id, e.track.packingListMark, e.track.path, e.track.chunks);
  }
  return doc + "  </" + tag("AssetList") + ">\n</" + tag("AssetMap") + ">\n";
}

std::string Sha1Base64(const std::string& bytes) {
  return base::Sha1::Base64Of(bytes).value();  // a test without SHA-1 cannot go on
}

base::Status FlipByte(const std::string& path, int64_t offset) {
  TREL_TRY_ASSIGN(const base::UniqueFd fd, base::Open(path, O_RDWR));
  unsigned char b = 0;
  if (::pread(fd.get(), &b, 1, offset) != 1)
    return base::Fail(base::SysError("pread", path, errno));
  // Inverting all bits changes any value, so the hash no longer fits while the size stays the
  // same; a second call at the same offset restores the file.
  b ^= 0xFF;
  if (::pwrite(fd.get(), &b, 1, offset) != 1)
    return base::Fail(base::SysError("pwrite", path, errno));
  return base::Ok();
}

// Stores `hash` as given, without computing it from the file, so a test can plant a value of its
// own. The stamp is taken through the same descriptor, so both belong to the same open file.
base::Status CacheHash(const std::string& path, const std::string& hash) {
  TREL_TRY_ASSIGN(const base::UniqueFd fd, base::Open(path, O_RDONLY));
  TREL_TRY_ASSIGN(const std::string stamp, helpers::SettledStamp(fd.get(), path));
  return helpers::StoreHash(fd.get(), path, hash, stamp);
}

base::Status Resize(const std::string& path, int64_t size) { return base::Truncate(path, size); }

}  // namespace trel::testkit
