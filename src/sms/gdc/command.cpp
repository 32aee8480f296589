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
    out += base::EscapeXML(value);
    out += '"';
  }
}

}  // namespace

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
    doc += ">" + base::EscapeXML(e.Value) + "</" + e.Name + ">";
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
