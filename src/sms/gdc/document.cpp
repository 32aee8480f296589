#include "sms/gdc/document.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "base/text.hpp"

namespace trel::sms::gdc {

namespace {

// Encodes one code point in one to four bytes: the lead byte carries the length and the top bits,
// each following byte six more. U+00A0 gives 0xC2 0xA0. The caller must pass a valid code point,
// which `referenced` ensures by replacing the others.
void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The character that the reference `ref` (between "&" and ";") names.
std::optional<char32_t> referenced(std::string_view ref) {
  static const std::map<std::string_view, char32_t> kNamed = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0}};
  if (auto it = kNamed.find(ref); it != kNamed.end()) return it->second;
  if (ref.size() < 2 || ref[0] != '#') return std::nullopt;
  // For "#x27" the digits start after "#x" and are read in base 16, giving 39; "#39" reaches the
  // same value in base 10.
  const bool hex = ref[1] == 'x' || ref[1] == 'X';
  const std::string_view digits = ref.substr(hex ? 2 : 1);
  uint32_t value = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  // As browsers do: what names no character becomes the replacement character.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
  return static_cast<char32_t>(value);
}

}  // namespace

std::string htmlUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '&') {
      const size_t semi = s.find(';', i + 1);
      // Entity names and code points are short; a lone "&" is plain text.
      if (semi != std::string_view::npos && semi - i <= 10) {
        if (auto r = referenced(s.substr(i + 1, semi - i - 1))) {
          appendUTF8(out, *r);
          // Going on after the semicolon makes this a single pass: "&amp;lt;" becomes "&lt;" and
          // is not decoded again.
          i = semi;
          continue;
        }
      }
    }
    out += s[i];
  }
  return out;
}

base::Result<std::shared_ptr<pugi::xml_document>> parseDocument(std::string_view text) {
  auto doc = std::make_shared<pugi::xml_document>();
  const pugi::xml_parse_result parsed =
      doc->load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    const auto upTo = text.substr(0, static_cast<size_t>(std::max<ptrdiff_t>(parsed.offset, 0)));
    const auto line = 1 + std::count(upTo.begin(), upTo.end(), '\n');
    return base::Fail(base::Errorf("XML syntax error on line {}: {}", line, parsed.description()));
  }
  if (!doc->document_element()) {
    return base::Fail(base::Error::New("XML syntax error on line 1: no root element"));
  }
  return doc;
}

pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
  pugi::xml_node found;
  for (const pugi::xml_node& c : node.children()) {
    if (c.type() == pugi::node_element && base::LocalName(c.name()) == name) found = c;
  }
  return found;
}

std::vector<pugi::xml_node> children(const pugi::xml_node& node, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (const pugi::xml_node& c : node.children()) {
    if (c.type() == pugi::node_element && base::LocalName(c.name()) == name) out.push_back(c);
  }
  return out;
}

std::string text(const pugi::xml_node& node) {
  std::string out;
  for (const pugi::xml_node& c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

std::string attr(const pugi::xml_node& node, std::string_view name) {
  for (const pugi::xml_attribute& a : node.attributes()) {
    if (base::LocalName(a.name()) == name) return a.value();
  }
  return "";
}

std::string childText(const pugi::xml_node& node, std::string_view name) {
  return text(child(node, name));
}

}  // namespace trel::sms::gdc
