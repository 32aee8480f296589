// The descriptions of the nine Dolby services the driver uses, compiled in from wsdl/*.wsdl.
// Each names its service's address "http://{server-addr}/dc/dcp/ws/v1/<service>" and its target
// namespace "{namespace}"; the driver fills both in when it writes a description out.
#pragma once

#include <array>
#include <string_view>

namespace trel::sms::dolby {

struct ServiceDescription {
  std::string_view name;  // the service, e.g. "IngestScan"
  std::string_view text;  // a complete WSDL 1.1 document
};

extern const std::array<ServiceDescription, 9> kServiceDescriptions;

}  // namespace trel::sms::dolby
