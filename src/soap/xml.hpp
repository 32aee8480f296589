// Reading the XML of service descriptions and answers: bounded in size, node count and depth,
// converted from a declared non-UTF-8 character set, and matched by local name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace trel::soap {

// Bounds of one document: its bytes (before and after charset conversion), its elements and
// attributes together, and its nesting.
inline constexpr size_t kMaxDocumentBytes = size_t{64} << 20;
inline constexpr size_t kMaxNodes = size_t{1} << 20;
inline constexpr int kMaxDepth = 10000;

// A read-only view of one element of a Document, which must outlive it. An absent element (what
// Child gives for a name that is not there) answers every question with an empty value.
class Element {
 public:
  Element() = default;
  explicit Element(pugi::xml_node node) : node_(node) {}

  bool Present() const { return !node_.empty(); }
  explicit operator bool() const { return Present(); }
  // The name without its prefix.
  std::string_view Name() const;
  // The namespace URI of the element's prefix (or of the default namespace) as the xmlns
  // declarations in scope give it; "" when none is declared.
  std::string Namespace() const;
  // The value of the attribute whose local name is `local`, in any namespace; "" when absent.
  std::string Attr(std::string_view local) const;
  // The value of the attribute `local` whose prefix maps to `space`; "" when absent.
  std::string AttrNS(std::string_view space, std::string_view local) const;
  // The first child element named `local` (any namespace), or an absent element.
  Element Child(std::string_view local) const;
  // Every child element named `local` in document order; every child element when `local` is "".
  std::vector<Element> Children(std::string_view local = "") const;
  // The character data directly inside the element (text and CDATA, not that of its children).
  std::string Text() const;
  // Text() as a decimal integer of `bits` bits, blanks at both ends ignored, "" giving 0. Fails
  // with `strconv.ParseInt: parsing "<text>": invalid syntax` (or `value out of range`).
  base::Result<int64_t> Int(int bits = 64) const;
  // The same for an unsigned integer (`strconv.ParseUint: ...`).
  base::Result<uint64_t> Uint(int bits = 64) const;
  // Everything inside the element written out again as XML (no declarations of prefixes that
  // the element's ancestors made).
  std::string InnerXML() const;

 private:
  pugi::xml_node node_;
};

// A parsed document or fragment.
class Document {
 public:
  // Parses `bytes`. A declared encoding other than UTF-8 is converted to UTF-8 first. Fails with
  // "EOF" when there is no element at all, "XML syntax error on line <n>: <reason>" for
  // malformed text and for a document type declaration (never accepted, so no entity is
  // declared or expanded), "xml: opening charset <q>: unsupported charset" for an unknown
  // charset, and a bound error past kMaxDocumentBytes, kMaxNodes ("xml: too many elements and
  // attributes") or kMaxDepth ("exceeded max depth"). Several top-level elements are accepted.
  static base::Result<std::unique_ptr<Document>> Parse(std::string_view bytes);

  // The first top-level element, or an absent element.
  Element Root() const;

 private:
  Document() = default;
  pugi::xml_document doc_;
};

// `bytes` with a declared non-UTF-8 encoding converted to UTF-8 through iconv; unchanged when
// there is no declaration or it names UTF-8. Bounded by kMaxDocumentBytes.
base::Result<std::string> ToUTF8(std::string_view bytes);

}  // namespace trel::soap
