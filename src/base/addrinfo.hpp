// The owner of getaddrinfo's answers, freed in one way on every path.
#pragma once

#include <netdb.h>

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/free_with.hpp"

namespace trel::base {

using AddrInfoPtr = std::unique_ptr<addrinfo, FreeWith<freeaddrinfo>>;

// The addresses of `host` and `port` that match `hints`, or an error with the resolver's text
// ("Name or service not known").
inline Result<AddrInfoPtr> GetAddrInfo(const std::string& host, const std::string& port,
                                       const addrinfo& hints) {
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(Error::New(gai_strerror(rc)));
  }
  return AddrInfoPtr(found);
}

}  // namespace trel::base
