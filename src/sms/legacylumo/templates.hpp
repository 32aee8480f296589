// The fixed requests of the legacy Lumo server's status, log, asset and playback services (port
// 8080) and of its catalogue (port 80): one entry per operation with its path, SOAPAction and
// request envelope, and the reading of their answers.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "soap/xml.hpp"

namespace trel::sms::legacylumo {

inline constexpr int kSMSPort = 8080;
inline constexpr int kMAMPort = 80;

struct APIEntry {
  enum class Shape {
    kOperation,  // soapenv envelope, empty header, the body holding ns:<name> with the parameters
    kBodyOnly,   // the same, the parameters directly in the body (the catalogue)
    kEmptyBody,  // a soap envelope with an empty body: the SOAPAction alone names the operation
  };
  std::string name;
  int port = kSMSPort;
  std::string path;
  std::string ns;                   // bound to the prefix "ns"
  std::string action;               // the SOAPAction header
  std::vector<std::string> params;  // in the order they are written
  Shape shape = Shape::kOperation;
};

// The maker's two namespace bases: `serviceBase` for the status, log, asset and playback
// services (and the catalogue's asset namespace), `webServicesBase` for the catalogue's action.
// Each namespace is its base and a path joined with exactly one "/".
class APITable {
 public:
  APITable(std::string_view serviceBase, std::string_view webServicesBase);

  // The entry named `name`, or nullptr.
  const APIEntry* Find(std::string_view name) const;

 private:
  std::vector<APIEntry> entries_;
};

using APIParams = std::map<std::string, std::string>;

// The envelope of `entry` with `params` escaped as XML character data, so that no value can
// change the shape of the request. A parameter of the entry that `params` lacks fails with
// "template: <name>Request: no value for <param>".
base::Result<std::string> BuildRequest(const APIEntry& entry, const APIParams& params);

// Reads an answer envelope: `decode` gets its Body element (the root's child of that local
// name, absent when there is none). Fails with "error decoding response xml: <cause>" for text
// that is not XML and for an error of `decode` (a value that does not parse), and with
// "error calling api(fault: <faultcode>): <faultstring>" when the Body holds a Fault whose
// faultstring is not empty.
using BodyDecoder = std::function<base::Status(const soap::Element& body)>;
base::Status DecodeAnswer(std::string_view answer, const BodyDecoder& decode);

}  // namespace trel::sms::legacylumo
