#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "app/ingest/agent.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/unique_fd.hpp"

namespace trel::app::ingest {

base::Result<std::string> CurrentUserHome() {
  const uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    if (rc != 0)
      return base::Fail(base::Errorf("user: lookup userid {}: {}", uid, base::ErrnoText(rc)));
    return base::Fail(base::Errorf("user: unknown userid {}", uid));
  }
  return std::string(pw.pw_dir);
}

FTPUserInfo readFTPUserInfo(const log::Logger& logger, const std::string& path,
                            const FTPUserInfo& fallback) {
  // Only the first two lines count; what lies past the first 64 KiB is never read.
  auto text = base::ReadFileHead(path, 64 << 10);
  if (!text) return fallback;
  const size_t first = text->find('\n');
  if (first == std::string::npos) {
    logger.Warn("ftp users file invalid using.default");
    return fallback;
  }
  const size_t second = text->find('\n', first + 1);
  return {text->substr(0, first),
          text->substr(first + 1,
                       second == std::string::npos ? std::string::npos : second - first - 1)};
}

base::Result<IngestDir> prepareDirs(const log::Logger& logger, const config::LookupEnv& env,
                                    const std::function<base::Result<std::string>()>& homeDir,
                                    const FTPUserInfo& fallback) {
  std::string base = "state";
  if (auto container = env("container"); !container || container->empty()) {
    TREL_TRY_ASSIGN(std::string home, homeDir());
    base = base::JoinPath(home, "Documents");
  }
  logger.Info("working.dir", {{"dir", base}});
  IngestDir dir;
  dir.assetsDir = base::JoinPath({base, "agent-redux", "vta", "assets"});
  logger.Info("asset.dir", {{"dir", dir.assetsDir}});
  dir.ftpDir = base::JoinPath({base, "agent-redux", "ftp"});
  dir.dcpsDir = base::JoinPath({base, "agent-redux", "Content", "DCPs"});
  logger.Info("dcps.dir", {{"dir", dir.dcpsDir}});
  dir.ftpUserInfo = readFTPUserInfo(logger, base::JoinPath(dir.ftpDir, "users.txt"), fallback);
  return dir;
}

}  // namespace trel::app::ingest
