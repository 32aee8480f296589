/*
 * Turns raw bytes into a bounded pugixml tree and answers questions about its elements.
 * Document::Parse runs the checks in order of cost: ToUTF8 bounds and converts the text, a count
 * of markup characters bounds the tree before it is built, and the finished tree is then tested
 * for a document type, a root element and its depth. pugixml knows nothing of namespaces, so
 * Element works them out on demand by walking up through the xmlns attributes. Elements hold only
 * a node handle, so the Document must stay alive while they are used.
 */
#include "soap/xml.hpp"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <sstream>

#include "base/quote.hpp"
#include "base/text.hpp"

namespace trel::soap {

namespace {

// "soap:Body" gives "soap" and "Body" gives "". The result points into `name`.
std::string_view prefixPart(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

// The URI that `prefix` ("" for the default namespace) is bound to at `node`.
std::string resolvePrefix(pugi::xml_node node, std::string_view prefix) {
  std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  // The innermost declaration wins. The walk ends at the document node, which is not an element.
  // An empty `xmlns=""` also ends it, giving "" and so hiding any outer default namespace.
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent()) {
    if (pugi::xml_attribute a = n.attribute(attr.c_str())) return a.value();
  }
  return "";
}

// The encoding named by the XML declaration at the start of `bytes`, or "".
std::string declaredEncoding(std::string_view bytes) {
  // Only this local view skips the byte order mark; the caller's bytes keep it.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!bytes.starts_with("<?xml")) return "";
  std::string_view decl = bytes.substr(0, bytes.find("?>"));
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return "";
  // 8 is the length of "encoding". Blanks may stand on both sides of the equals sign, and the
  // value ends at the same kind of quote that opened it.
  size_t i = at + 8;
  auto skipBlanks = [&] {
    while (i < decl.size() && std::isspace(static_cast<unsigned char>(decl[i]))) i++;
  };
  skipBlanks();
  if (i >= decl.size() || decl[i] != '=') return "";
  i++;
  skipBlanks();
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return "";
  size_t end = decl.find(decl[i], i + 1);
  if (end == std::string_view::npos) return "";
  return std::string(decl.substr(i + 1, end - i - 1));
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

base::Error tooLarge() { return base::Error::New("xml: document larger than 64 MiB"); }

size_t lineOf(std::string_view text, ptrdiff_t offset) {
  size_t end = std::min(text.size(), static_cast<size_t>(std::max<ptrdiff_t>(offset, 0)));
  return static_cast<size_t>(std::count(text.begin(), text.begin() + end, '\n')) + 1;
}

base::Error syntaxError(std::string_view text, ptrdiff_t offset, std::string reason) {
  // pugixml's descriptions begin with a capital, but here they follow a colon in the middle of a
  // message.
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return base::Errorf("XML syntax error on line {}: {}", lineOf(text, offset), reason);
}

// The deepest nesting of nodes below `root`, walked without recursion; stops past `limit`.
int depthOf(pugi::xml_node root, int limit) {
  pugi::xml_node n = root.first_child();
  // Children of `root` are level 1 and text nodes count too, so `<a>t</a>` has depth 2.
  int depth = n ? 1 : 0, deepest = depth;
  while (n) {
    if (n.first_child()) {
      n = n.first_child();
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
      continue;
    }
    // Climbs until some ancestor has a next sibling. Meeting `root` on the way means the whole
    // subtree has been visited, and root's own siblings are not entered.
    while (!n.next_sibling()) {
      n = n.parent();
      depth--;
      if (n == root) return deepest;
    }
    n = n.next_sibling();
  }
  return deepest;
}

// Parses the trimmed text at 64 bits first, then narrows the range to `bits`. `func` only names
// the function in the error message, which quotes the text after trimming but with its sign.
template <typename T>
base::Result<T> parseInteger(std::string text, int bits, const char* func) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  if (text.empty()) return T{0};
  std::string_view digits = text;
  // std::from_chars takes no plus sign, so one is removed by hand. "+-5" would then parse as -5,
  // which the last syntax condition below refuses.
  if (digits.front() == '+') digits.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The empty test must come first, since "+" alone leaves nothing for front() to read. Stopping
  // early, as at the x of "12x", is also a syntax error.
  bool syntax = digits.empty() || end != digits.data() + digits.size() ||
                ec == std::errc::invalid_argument || (text.front() == '+' && digits.front() == '-');
  bool range = ec == std::errc::result_out_of_range;
  // from_chars has already checked 64 bits, and shifting by 64 would be undefined. For 8 bits the
  // signed limit is 128, allowing -128 to 127, and the unsigned one 256, allowing 0 to 255.
  if (!syntax && !range && bits < 64) {
    if constexpr (std::is_signed_v<T>) {
      T limit = T{1} << (bits - 1);
      range = value < -limit || value >= limit;
    } else {
      range = value >= (T{1} << bits);
    }
  }
  if (syntax || range) {
    return base::Fail(base::Errorf("strconv.{}: parsing {}: {}", func, base::Quote(text),
                                   syntax ? "invalid syntax" : "value out of range"));
  }
  return value;
}

}  // namespace

std::string_view Element::Name() const { return base::LocalName(node_.name()); }

std::string Element::Namespace() const { return resolvePrefix(node_, prefixPart(node_.name())); }

std::string Element::Attr(std::string_view local) const {
  for (pugi::xml_attribute a : node_.attributes()) {
    std::string_view name = a.name();
    // Declarations are skipped, or `xmlns:id` would answer a question for the attribute `id`.
    if (name != "xmlns" && !name.starts_with("xmlns:") && base::LocalName(name) == local)
      return a.value();
  }
  return "";
}

std::string Element::AttrNS(std::string_view space, std::string_view local) const {
  for (pugi::xml_attribute a : node_.attributes()) {
    std::string_view name = a.name();
    std::string_view prefix = prefixPart(name);
    // An attribute without a prefix is in no namespace, since the default namespace applies to
    // elements only, so it cannot match here.
    if (!prefix.empty() && prefix != "xmlns" && base::LocalName(name) == local &&
        resolvePrefix(node_, prefix) == space) {
      return a.value();
    }
  }
  return "";
}

Element Element::Child(std::string_view local) const {
  for (pugi::xml_node c = node_.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && base::LocalName(c.name()) == local) return Element(c);
  }
  return Element();
}

std::vector<Element> Element::Children(std::string_view local) const {
  std::vector<Element> out;
  for (pugi::xml_node c = node_.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && (local.empty() || base::LocalName(c.name()) == local)) {
      out.emplace_back(c);
    }
  }
  return out;
}

// The pieces around child elements are joined: `a<b>x</b>c` gives "ac".
std::string Element::Text() const {
  std::string out;
  for (pugi::xml_node c = node_.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

base::Result<int64_t> Element::Int(int bits) const {
  return parseInteger<int64_t>(Text(), bits, "ParseInt");
}

base::Result<uint64_t> Element::Uint(int bits) const {
  return parseInteger<uint64_t>(Text(), bits, "ParseUint");
}

std::string Element::InnerXML() const {
  std::ostringstream out;
  for (pugi::xml_node c = node_.first_child(); c; c = c.next_sibling()) {
    // Raw format adds no indentation or line breaks between the nodes.
    c.print(out, "", pugi::format_raw, pugi::encoding_utf8);
  }
  return out.str();
}

base::Result<std::string> ToUTF8(std::string_view bytes) {
  if (bytes.size() > kMaxDocumentBytes) return base::Fail(tooLarge());
  std::string charset = declaredEncoding(bytes);
  if (charset.empty() || base::EqualFold(charset, "utf-8") || base::EqualFold(charset, "utf8")) {
    return std::string(bytes);
  }
  iconv_t raw = iconv_open("UTF-8", charset.c_str());
  if (raw ==
      reinterpret_cast<iconv_t>(-1)) {  // NOLINT(performance-no-int-to-ptr): iconv's failure value
    return base::Fail(
        base::Errorf("xml: opening charset {}: unsupported charset", base::Quote(charset)));
  }
  // Takes ownership only after the failure check, because iconv_open reports failure as -1, which
  // the pointer would not see as null and would try to close.
  std::unique_ptr<void, IconvCloser> cd(raw);
  std::string out;
  // iconv's signature wants a non-const pointer, though it only reads the input.
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char buf[64 * 1024];
  while (inLeft > 0) {
    char* o = buf;
    size_t outLeft = sizeof buf;
    // Each call advances `in` and lowers `inLeft`. E2BIG just means `buf` is full and another
    // round is needed; other errors are bad or cut-off input.
    size_t rc = iconv(raw, &in, &inLeft, &o, &outLeft);
    out.append(buf, static_cast<size_t>(o - buf));
    if (out.size() > kMaxDocumentBytes) return base::Fail(tooLarge());
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      return base::Fail(base::Errorf("xml: invalid {} text at byte {}", base::Quote(charset),
                                     bytes.size() - inLeft));
    }
  }
  return out;
}

base::Result<std::unique_ptr<Document>> Document::Parse(std::string_view bytes) {
  TREL_TRY_ASSIGN(std::string text, ToUTF8(bytes));
  // Every element and attribute costs a '<' or a '='; counting them bounds the tree's memory
  // before it is built.
  size_t marks = static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return c == '<' || c == '='; }));
  if (marks > kMaxNodes)
    return base::Fail(base::Error::New("xml: too many elements and attributes"));
  std::unique_ptr<Document> doc(new Document());
  // The forced UTF-8 matters because converted text still carries its old encoding declaration.
  // parse_doctype keeps the declaration as a node so that the loop below can refuse it, and
  // parse_fragment lets input without an element through to the "EOF" answer.
  pugi::xml_parse_result r = doc->doc_.load_buffer(
      text.data(), text.size(), pugi::parse_default | pugi::parse_doctype | pugi::parse_fragment,
      pugi::encoding_utf8);
  if (!r) return base::Fail(syntaxError(text, r.offset, r.description()));
  for (pugi::xml_node n : doc->doc_.children()) {
    if (n.type() == pugi::node_doctype) {
      return base::Fail(
          syntaxError(text, n.offset_debug(), "document type declarations are not accepted"));
    }
  }
  if (!doc->Root()) return base::Fail(base::Error::New("EOF"));
  if (depthOf(doc->doc_, kMaxDepth) > kMaxDepth) {
    return base::Fail(base::Error::New("exceeded max depth"));
  }
  return doc;
}

Element Document::Root() const {
  for (pugi::xml_node n : doc_.children()) {
    if (n.type() == pugi::node_element) return Element(n);
  }
  return Element();
}

}  // namespace trel::soap
