/*
 * Builds the SOAP requests of a fixed set of operations and reads their answers. APITable fills
 * its entries once, in its constructor, from two namespace bases, and Find hands out pointers into
 * them. BuildRequest turns such an entry and a map of values into envelope text, laid out by the
 * entry's shape. DecodeAnswer parses an answer, turns a fault that has text into an error and
 * otherwise passes the Body to the caller's decoder. Nothing is sent here: port, path and action
 * are only carried in the entry.
 */
#include "sms/legacylumo/templates.hpp"

#include <fmt/format.h>

#include "soap/envelope.hpp"

namespace trel::sms::legacylumo {

namespace {

constexpr std::string_view kEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";

// The base and the path with exactly one "/" between them, so that a base written with or
// without its trailing slash names the same namespace.
std::string join(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

// What the operations of one service share. namespacePath ends in "/" because the interface name
// is appended to it directly.
struct Service {
  std::string_view path;
  std::string_view namespacePath;
  std::string_view interface;
};

constexpr Service kStatus{"/StatusService", "/Lumo/Status/2010-09-09/", "IStatusService"};
constexpr Service kLog{"/Services/Log", "/Lumo/Log/2012-07-01/", "ILogService"};
constexpr Service kAsset{"/Services/Asset", "/Lumo/Assets/2012-07-01/", "IAssetService"};
constexpr Service kPlayback{"/PlaybackService", "/Lumo/Playback/2009-09-09/", "IPlaybackService"};

}  // namespace

APITable::APITable(std::string_view serviceBase, std::string_view webServicesBase) {
  auto sms = [&](const Service& s, std::string name, std::vector<std::string> params,
                 APIEntry::Shape shape = APIEntry::Shape::kOperation) {
    std::string ns = join(serviceBase, s.namespacePath);
    // Must be built before the push_back below moves ns and name away. For GetAssets the base is
    // followed by /Lumo/Assets/2012-07-01/IAssetService/GetAssets.
    std::string action = ns + std::string(s.interface) + "/" + name;
    entries_.push_back(APIEntry{std::move(name), kSMSPort, std::string(s.path), std::move(ns),
                                std::move(action), std::move(params), shape});
  };
  sms(kStatus, "GetPlayerInfo", {});
  sms(kStatus, "GetDeviceCertificate", {});
  sms(kStatus, "GetDeviceCertificateChain", {});
  sms(kLog, "GetSecurityLog", {"from", "to"});
  sms(kAsset, "GetAssets", {"assetType"});
  sms(kAsset, "SaveAssetXml", {"assetType", "assetXml"});
  sms(kAsset, "GetCplInfo", {"cplId"});
  sms(kPlayback, "GetPlaystateDetail", {}, APIEntry::Shape::kEmptyBody);
  // Written out in full because it breaks the pattern of the lambda: another port, and an action
  // from the other base with no interface name, while ns stays the asset namespace.
  entries_.push_back(APIEntry{"GetTitles",
                              kMAMPort,
                              "/mama/catalog.asmx",
                              join(serviceBase, kAsset.namespacePath),
                              join(webServicesBase, "/Lumo/Catalog/2010-07-16/GetTitles"),
                              {"type"},
                              APIEntry::Shape::kBodyOnly});
}

// The pointer refers into entries_, so it must not outlive the table.
const APIEntry* APITable::Find(std::string_view name) const {
  for (const APIEntry& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

base::Result<std::string> BuildRequest(const APIEntry& entry, const APIParams& params) {
  const std::string envelopeNS = std::string(kEnvelopeNamespace);
  if (entry.shape == APIEntry::Shape::kEmptyBody) {
    return "\n<soap:Envelope xmlns:soap=\"" + envelopeNS +
           "\">\n<soap:Body></soap:Body>\n</soap:Envelope>\n";
  }
  std::string indent = entry.shape == APIEntry::Shape::kOperation ? "\t\t\t" : "\t\t";
  std::string children;
  // Walks the entry's list and not the map, so the entry sets the order and a value under an
  // unlisted name is ignored. An empty value counts as present and gives an empty element.
  for (const std::string& name : entry.params) {
    auto value = params.find(name);
    if (value == params.end()) {
      return base::Fail(
          base::Error::New(fmt::format("template: {}Request: no value for {}", entry.name, name)));
    }
    children +=
        indent + "<ns:" + name + ">" + soap::EscapeText(value->second) + "</ns:" + name + ">\n";
  }
  std::string body = children;
  if (entry.shape == APIEntry::Shape::kOperation) {
    body = "\t\t<ns:" + entry.name + ">\n" + children + "\t\t</ns:" + entry.name + ">\n";
  }
  return "\n<soapenv:Envelope xmlns:soapenv=\"" + envelopeNS + "\" xmlns:ns=\"" +
         soap::EscapeText(entry.ns) + "\">\n\t<soapenv:Header/>\n\t<soapenv:Body>\n" + body +
         "\t</soapenv:Body>\n</soapenv:Envelope>\n";
}

base::Status DecodeAnswer(std::string_view answer, const BodyDecoder& decode) {
  auto doc = soap::Document::Parse(answer);
  if (!doc) return base::Fail(base::Errorf("error decoding response xml: {}", doc.error()));
  soap::Element body = (*doc)->Root().Child("Body");
  soap::Element fault = body.Child("Fault");
  // Tested before decode runs, so a decoder never sees a fault that has text. Without a Fault, or
  // with an empty faultstring, the text is empty and the Body goes on to decode.
  if (std::string text = fault.Child("faultstring").Text(); !text.empty()) {
    return base::Fail(base::Error::New(
        fmt::format("error calling api(fault: {}): {}", fault.Child("faultcode").Text(), text)));
  }
  if (base::Status st = decode(body); !st) {
    return base::Fail(base::Errorf("error decoding response xml: {}", st.error()));
  }
  return base::Ok();
}

}  // namespace trel::sms::legacylumo
