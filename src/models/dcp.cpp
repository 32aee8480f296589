/*
 * Turns the XML text of an asset map, a packing list or a composition playlist into a record.
 * ParseXML calls load, which checks UTF-8, syntax, declared encoding and depth in that order, then
 * compares the root name and lets the decode overload for the record type walk the tree. The
 * overloads share one Reader: a bad value does not stop the walk, it leaves an error there, and
 * ParseXML hands out the record only if none was left. ParseXMLFile puts a size-bounded read in
 * front of the same path.
 */
#include "models/dcp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <pugixml.hpp>
#include <utility>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace trel::models {

bool Asset::IsPKL() const {
  // A missing element means no packing list while an empty one means the opposite, so presence has
  // to be settled before the text is looked at.
  if (!PackingList) return false;
  // xs:boolean, read leniently so that a packing list is checked rather than skipped: "true" in
  // any letter case or "1", white space collapsed; Interop marks one with an empty element.
  const std::string_view flag = base::TrimSpace(*PackingList);
  return flag.empty() || flag == "1" || base::EqualFold(flag, "true");
}

std::map<std::string, Asset> AssetMap::IDMap() const {
  std::map<std::string, Asset> index;
  // insert_or_assign replaces an earlier entry with the same ID; emplace or insert would keep the
  // first one instead. The assets are copied, so the index does not depend on the AssetMap staying
  // alive.
  for (const Asset& a : AssetList) index.insert_or_assign(a.ID, a);
  return index;
}

namespace {

// Offset of the first byte that does not start a well-formed UTF-8 sequence, or npos.
size_t invalidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    // Length by lead byte. Zero covers 0x80 to 0xBF, which can only continue a sequence, and 0xC0
    // and 0xC1, which could only start overlong two-byte forms.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // The length test must come before the loop below, which reads s[i + k] without a bound of its
    // own.
    if (len == 0 || c > 0xF4 || i + len > s.size()) return i;
    // Keeps the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For C3 A9 this gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; k++) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms of three and four bytes show only in the decoded value, as do surrogates and
    // values past 0x10FFFF.
    bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::string_view::npos;
}

// A decimal integer with an optional sign, as Go's strconv.ParseInt(s, 10, 64) reads it.
std::optional<int64_t> parseInt(std::string_view s) {
  bool negative = !s.empty() && s.front() == '-';
  // from_chars takes no plus sign, and no minus for an unsigned type, so one sign is removed here.
  // Of "+-1" the rest is "-1", which then fails.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Magnitudes up to 2^63 fit in uint64; the sign decides which of them are in range.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // from_chars stops quietly at the first non-digit, so "12a" is caught only by comparing the end
  // pointer.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (magnitude > kLimit || (!negative && magnitude == kLimit)) return std::nullopt;
  // The negation is done in uint64, where it wraps: 5 becomes 2^64 - 5, which converts to -5.
  // Negating after the conversion would overflow for a magnitude of 2^63.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Decodes elements into record fields, keeping the first error with its line number.
class Reader {
 public:
  // Only a view is kept, so the document text must outlive the Reader.
  explicit Reader(std::string_view doc) : doc_(doc) {}

  int LineAt(size_t offset) const {
    // Offsets may point at or past the end of the text, as for a document without a root; the
    // clamp keeps the count inside the buffer.
    offset = std::min(offset, doc_.size());
    return 1 + static_cast<int>(
                   std::count(doc_.begin(), doc_.begin() + static_cast<ptrdiff_t>(offset), '\n'));
  }
  base::Error ErrorAt(size_t offset, std::string_view what) const {
    return base::Error::New(fmt::format("XML error on line {}: {}", LineAt(offset), what));
  }
  void Fail(const pugi::xml_node& node, std::string_view what) {
    if (!err_)
      err_ = ErrorAt(static_cast<size_t>(std::max<ptrdiff_t>(node.offset_debug(), 0)), what);
  }
  const std::optional<base::Error>& Err() const { return err_; }

  // The character data directly inside `node` (text and CDATA, not that of nested elements).
  static std::string Text(const pugi::xml_node& node) {
    std::string text;
    // A comment, a CDATA section or a nested element splits the text into several nodes, so the
    // pieces are joined in document order.
    for (const pugi::xml_node& c : node.children()) {
      if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
    }
    return text;
  }
  void Int(const pugi::xml_node& node, int64_t& out) {
    std::string text = Text(node);
    // Tested before trimming: <Size/> reads as 0, while an element holding only blanks goes on to
    // parseInt and fails.
    if (text.empty()) {
      out = 0;
      return;
    }
    if (auto v = parseInt(base::TrimSpace(text))) {
      out = *v;
    } else {
      Fail(node, fmt::format("invalid integer \"{}\" in <{}>", text, base::LocalName(node.name())));
    }
  }
  void Id(const pugi::xml_node& node, base::Uuid& out) {
    // The text is passed untrimmed, unlike that of integers, so blanks around a UUID fail the
    // document.
    auto id = base::Uuid::Parse(Text(node));
    if (id) {
      out = *id;
    } else {
      Fail(node, fmt::format("<{}>: {}", base::LocalName(node.name()), id.error().What()));
    }
  }

 private:
  std::string_view doc_;
  std::optional<base::Error> err_;
};

// Calls `each(localName, element)` for every child element of `node`.
template <typename F>
void forEachElement(const pugi::xml_node& node, F each) {
  for (const pugi::xml_node& c : node.children()) {
    if (c.type() == pugi::node_element) each(base::LocalName(c.name()), c);
  }
}

// decodeList picks among these overloads by the element type of the vector it fills.
void decode(Reader& r, const pugi::xml_node& node, Chunk& out);
void decode(Reader& r, const pugi::xml_node& node, Asset& out);
void decode(Reader& r, const pugi::xml_node& node, PKLAsset& out);

// Appends one record per child of `list` named `item` (the AssetList>Asset form).
template <typename T>
void decodeList(Reader& r, const pugi::xml_node& list, std::string_view item, std::vector<T>& out) {
  forEachElement(list, [&](std::string_view name, const pugi::xml_node& e) {
    // The record is appended first and filled in place. The reference stays valid because a nested
    // decode grows only vectors inside the new record, not `out` itself.
    if (name == item) decode(r, e, out.emplace_back());
  });
}

void decode(Reader& r, const pugi::xml_node& node, Chunk& out) {
  // Unknown elements match no branch and are ignored, and missing ones leave the default. A
  // repeated element overwrites the earlier value, whereas a repeated list in the other overloads
  // appends to it.
  forEachElement(node, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "Path")
      out.Path = Reader::Text(c);
    else if (name == "VolumeIndex")
      r.Int(c, out.VolumeIndex);
    else if (name == "Offset")
      r.Int(c, out.Offset);
    else if (name == "Length")
      r.Int(c, out.Length);
  });
}

void decode(Reader& r, const pugi::xml_node& node, Asset& out) {
  // Assigning even an empty text engages the PackingList optional, which is what IsPKL relies on
  // to tell an empty mark from a missing one.
  forEachElement(node, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "Id")
      out.ID = Reader::Text(c);
    else if (name == "PackingList")
      out.PackingList = Reader::Text(c);
    else if (name == "ChunkList")
      decodeList(r, c, "Chunk", out.ChunkList);
  });
}

void decode(Reader& r, const pugi::xml_node& node, AssetMap& out) {
  // The ID is stored as written, without a UUID check, and the issue date stays unparsed text.
  forEachElement(node, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "Id")
      out.ID = Reader::Text(c);
    else if (name == "Creator")
      out.Creator = Reader::Text(c);
    else if (name == "VolumeCount")
      r.Int(c, out.VolumeCount);
    else if (name == "IssueDate")
      out.IssueDate = Reader::Text(c);
    else if (name == "Issuer")
      out.Issuer = Reader::Text(c);
    else if (name == "AssetList")
      decodeList(r, c, "Asset", out.AssetList);
  });
}

void decode(Reader& r, const pugi::xml_node& node, PKLAsset& out) {
  forEachElement(node, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "Id")
      out.ID = Reader::Text(c);
    else if (name == "Hash")
      out.Hash = Reader::Text(c);
    else if (name == "Size")
      r.Int(c, out.Size);
    else if (name == "Type")
      out.Type = Reader::Text(c);
  });
}

void decode(Reader& r, const pugi::xml_node& node, PackingList& out) {
  // "Asset" children become PKLAsset records here and Asset records in an asset map, since the
  // vector's type selects the decoder.
  forEachElement(node, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "Id")
      out.ID = Reader::Text(c);
    else if (name == "AnnotationText")
      out.AnnotationText = Reader::Text(c);
    else if (name == "IssueDate")
      out.IssueDate = Reader::Text(c);
    else if (name == "Issuer")
      out.Issuer = Reader::Text(c);
    else if (name == "Creator")
      out.Creator = Reader::Text(c);
    else if (name == "AssetList")
      decodeList(r, c, "Asset", out.AssetList);
  });
}

void decode(Reader& r, const pugi::xml_node& node, CompositionPlaylist& out) {
  // Only the unprefixed xmlns declares the default namespace; xmlns:x declares a prefix.
  out.Xmlns = node.attribute("xmlns").value();
  // Id is the one field of these records that must parse as a UUID. Without the element it keeps
  // its default and nothing fails.
  forEachElement(node, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "Id")
      r.Id(c, out.Id);
    else if (name == "AnnotationText")
      out.AnnotationText = Reader::Text(c);
    else if (name == "Issuer")
      out.Issuer = Reader::Text(c);
    else if (name == "Creator")
      out.Creator = Reader::Text(c);
    else if (name == "ContentTitleText")
      out.ContentTitleText = Reader::Text(c);
  });
}

// The root element's required local name; empty when any name is accepted.
template <typename T>
constexpr std::string_view kRootName = "";
// CompositionPlaylist has no specialization, so it takes the empty default and any root element
// passes.
template <>
constexpr std::string_view kRootName<AssetMap> = "AssetMap";
template <>
constexpr std::string_view kRootName<PackingList> = "PackingList";

std::optional<base::Error> checkEncoding(const Reader& r, const pugi::xml_document& doc) {
  for (const pugi::xml_node& n : doc.children()) {
    if (n.type() != pugi::node_declaration) continue;
    std::string enc = n.attribute("encoding").value();
    // The buffer is parsed as UTF-8 whatever the declaration says, so text declared otherwise
    // would be misread. Letter case is ignored but the spelling is not: "utf8" is refused.
    if (!enc.empty() && base::ToLower(enc) != "utf-8") {
      return r.ErrorAt(0, fmt::format("encoding \"{}\" declared, only UTF-8 is read", enc));
    }
  }
  return std::nullopt;
}

// Walks the tree without recursion, so that depth alone can never exhaust the stack.
std::optional<base::Error> checkDepth(const Reader& r, const pugi::xml_document& doc) {
  int depth = 1;
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (depth > kMaxXMLDepth) {
      return r.ErrorAt(static_cast<size_t>(std::max<ptrdiff_t>(n.offset_debug(), 0)),
                       fmt::format("elements nested deeper than {}", kMaxXMLDepth));
    }
    // Children first, then siblings. In <a><b/><c/></a> the walk visits a at depth 1 and b and c
    // at depth 2, then climbs back to the document and stops.
    if (pugi::xml_node child = n.first_child()) {
      n = child;
      depth++;
      continue;
    }
    // Climbs until a node has a next sibling; each step up undoes one depth++, and reaching the
    // document node ends the walk.
    while (n != doc && !n.next_sibling()) {
      n = n.parent();
      depth--;
    }
    if (n == doc) break;
    n = n.next_sibling();
  }
  return std::nullopt;
}

// Syntax, encoding and depth checks shared by every record type; the root element on success.
base::Result<pugi::xml_node> load(const Reader& r, pugi::xml_document& doc,
                                  std::string_view document) {
  // pugixml does not validate UTF-8 itself, so bad bytes would otherwise end up in the records.
  if (size_t bad = invalidUTF8(document); bad != std::string_view::npos) {
    return base::Fail(r.ErrorAt(bad, "invalid UTF-8"));
  }
  // Whitespace-only text is kept: an integer element holding only blanks must fail. Entities of a
  // document type declaration are never expanded (pugixml skips the DTD).
  constexpr unsigned kFlags = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata;
  pugi::xml_parse_result parsed =
      doc.load_buffer(document.data(), document.size(), kFlags, pugi::encoding_utf8);
  if (!parsed) {
    return base::Fail(base::Error::New(
        fmt::format("XML syntax error on line {}: {}",
                    r.LineAt(static_cast<size_t>(std::max<ptrdiff_t>(parsed.offset, 0))),
                    parsed.description())));
  }
  if (auto err = checkEncoding(r, doc)) return base::Fail(*err);
  if (auto err = checkDepth(r, doc)) return base::Fail(*err);
  pugi::xml_node root = doc.document_element();
  if (!root) return base::Fail(r.ErrorAt(document.size(), "no root element"));
  return root;
}

}  // namespace

template <typename T>
base::Result<T> ParseXML(std::string_view document) {
  Reader r(document);
  // `root` is only a handle into this tree, so `doc` must live until decode is done. The record
  // owns its strings and can outlive both.
  pugi::xml_document doc;
  TREL_TRY_ASSIGN(auto root, load(r, doc, document));
  if (!kRootName<T>.empty() && base::LocalName(root.name()) != kRootName<T>) {
    r.Fail(root, fmt::format("expected element type <{}> but have <{}>", kRootName<T>,
                             base::LocalName(root.name())));
    return base::Fail(*r.Err());
  }
  T record;
  decode(r, root, record);
  // A failed integer or UUID discards the whole record, including the parts already decoded.
  if (r.Err()) return base::Fail(*r.Err());
  return record;
}

namespace {

// A file read whole with ReadFile, with the document's own text for one past the bound.
base::Result<std::string> document(base::Result<std::string> data, const std::string& path) {
  // Only the size error is reworded; every other error passes through unchanged, so callers can
  // still match it with base::Is.
  if (!data && base::Is(data.error(), base::ErrFileTooLarge)) {
    return base::Fail(base::Error::New(
        fmt::format("read {}: document larger than {} bytes", path, kMaxXMLDocumentSize)));
  }
  return data;
}

}  // namespace

base::Result<std::string> ReadDocument(const std::string& path) {
  return document(base::ReadFile(path, kMaxXMLDocumentSize), path);
}

base::Result<std::string> ReadDocument(int fd, const std::string& path) {
  return document(base::ReadFile(fd, path, kMaxXMLDocumentSize), path);
}

template <typename T>
base::Result<T> ParseXMLFile(const std::string& path) {
  // ParseXML only views `data`, which is enough because the returned record holds copies.
  TREL_TRY_ASSIGN(auto data, ReadDocument(path));
  return ParseXML<T>(data);
}

// The templates are defined in this source file, so other files can link only to the types listed
// here. A new record type needs its two lines, a decode overload and, if its root name matters, a
// kRootName specialization.
template base::Result<AssetMap> ParseXML<AssetMap>(std::string_view);
template base::Result<PackingList> ParseXML<PackingList>(std::string_view);
template base::Result<CompositionPlaylist> ParseXML<CompositionPlaylist>(std::string_view);
template base::Result<AssetMap> ParseXMLFile<AssetMap>(const std::string&);
template base::Result<PackingList> ParseXMLFile<PackingList>(const std::string&);
template base::Result<CompositionPlaylist> ParseXMLFile<CompositionPlaylist>(const std::string&);

}  // namespace trel::models
