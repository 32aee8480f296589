#include "sms/gdc/command.hpp"

#include "base/quote.hpp"
#include "sms/client.hpp"

namespace trel::sms::gdc {

namespace {

std::map<std::string, std::string> defaultParams(const std::string& name) {
  if (name == "GET_CPL_LIST") return {{"list_all", "false"}, {"storage", "all"}};
  if (name == "GET_PACKAGE_LIST") return {{"storage", "all"}};
  return {};
}

void appendAttrs(std::string& out, const std::map<std::string, std::string>& attrs,
                 std::string_view indent) {
  for (const auto& [key, value] : attrs) {
    out += '\n';
    out += indent;
    out += key;
    out += "=\"";
    out += escapeXML(value);
    out += '"';
  }
}

}  // namespace

std::string escapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t plain = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\'' && c != '&' && c != '<' && c != '>') {
      i++;
      continue;
    }
    out.append(text.substr(plain, i - plain));
    const base::Rune r = base::DecodeRune(text, i);
    switch (r.value) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // Bytes that are not UTF-8 and characters XML does not allow would make the whole
        // document unreadable; they become the replacement character.
        if (!r.valid || r.value < 0x20 || r.value == 0xFFFE || r.value == 0xFFFF) {
          out += "\uFFFD";
        } else {
          out.append(text.substr(i, r.size));
        }
    }
    i += r.size;
    plain = i;
  }
  out.append(text.substr(plain));
  return out;
}

std::string gdcRequest::String() const { return "gdc request command " + CommandString; }

base::Result<gdcRequest> makeRequest(const std::string& name,
                                     const std::map<std::string, std::string>& params,
                                     const std::vector<element>& elements) {
  std::map<std::string, std::string> attrs = defaultParams(name);
  for (const auto& [key, value] : params) attrs[key] = value;
  attrs["cmd"] = name;
  attrs.try_emplace("version", "2.2");

  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<command";
  appendAttrs(doc, attrs, "    ");
  doc += ">";
  for (const element& e : elements) {
    doc += "\n\t<" + e.Name;
    appendAttrs(doc, e.Attrs, "\t    ");
    doc += ">" + escapeXML(e.Value) + "</" + e.Name + ">";
  }
  doc += "\n</command>\n";
  if (doc.size() > kMaxDocumentLength) {
    return base::Fail(base::Errorf("command {} of {} bytes cannot be framed, at most {}: {}", name,
                                   doc.size(), kMaxDocumentLength, ErrTooLong));
  }
  gdcRequest req;
  req.CommandLength = static_cast<uint32_t>(doc.size());
  req.CommandString = std::move(doc);
  return req;
}

std::string frame(const gdcRequest& req) {
  std::string out(req.Header.begin(), req.Header.end());
  out += static_cast<char>(0x83);
  out += static_cast<char>((req.CommandLength >> 16) & 0xFF);
  out += static_cast<char>((req.CommandLength >> 8) & 0xFF);
  out += static_cast<char>(req.CommandLength & 0xFF);
  out += req.CommandString;
  return out;
}

}  // namespace trel::sms::gdc
