#include "app/path_finder/program.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/eintr.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace trel::app::path_finder {
namespace {

// How a child ended, as an error text: "exit status 9", "signal: killed".
std::string endText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  return "signal: " + base::ToLower(WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "unknown");
}

}  // namespace

// Only absolute folders count: an empty entry or a relative one would run whatever lies in the
// working directory, which the agent can write.
base::Result<std::string> LookPath(const std::string& name, const std::string& path) {
  for (size_t from = 0; from <= path.size();) {
    size_t colon = path.find(':', from);
    if (colon == std::string::npos) colon = path.size();
    const std::string dir = path.substr(from, colon - from);
    from = colon + 1;
    if (!dir.starts_with('/')) continue;
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return base::Fail(
      base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(name)));
}

base::Status Run(const std::string& program, const std::string& arg) {
  const char* env = std::getenv("PATH");
  TREL_TRY_ASSIGN(const std::string file, LookPath(program, env ? env : ""));
  std::string argv0 = program, argv1 = arg;
  char* argv[] = {argv0.data(), argv1.data(), nullptr};
  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv, environ); rc != 0)
    return base::Fail(base::Errorf("fork/exec {}: {}", file, base::ErrnoText(rc)));
  int status = 0;
  if (base::RetryInterrupted([&] { return ::waitpid(pid, &status, 0); }) < 0)
    return base::Fail(base::SysError("wait", file, errno));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Ok();
  return base::Fail(base::Error::New(endText(status)));
}

}  // namespace trel::app::path_finder
