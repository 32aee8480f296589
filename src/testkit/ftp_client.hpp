// Plain FTP downloads for the fake playback devices, which fetch packages from the site's FTP
// share as the real servers do. One connection is reused for the files of one package.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace trel::testkit {

class FtpClient {
 public:
  // `maxBytesPerSecond` throttles every download (0: as fast as the peer sends).
  explicit FtpClient(int64_t maxBytesPerSecond = 0);
  ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  // Downloads `url` (ftp://user:password@host[:port]/path, the credentials percent-encoded).
  // `write` receives the bytes in order; `keepGoing` is asked now and then, and false aborts (it
  // may block, to pause the transfer). Fails with "ftp <url without password>: <reason>".
  base::Status Get(const std::string& url,
                   const std::function<base::Status(std::string_view)>& write,
                   const std::function<bool()>& keepGoing = {});

  // Get into memory, at most `limit` bytes.
  base::Result<std::string> Fetch(const std::string& url, int64_t limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trel::testkit
