#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/quote.hpp"
#include "base/time_scale.hpp"
#include "cmd/trel/commands/commands.hpp"
#include "cmd/trel/commands/environment.hpp"
#include "config/deployment.hpp"

namespace trel::cmd {
namespace {

// The first executable file called `name` in a folder of PATH (an empty entry is the working
// directory).
base::Result<std::string> lookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "";
  for (size_t from = 0; from <= path.size();) {
    size_t colon = path.find(':', from);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(from, colon - from);
    from = colon + 1;
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return base::Fail(
      base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(name)));
}

// How a child ended, as an error text: "exit status 9", "signal: killed".
std::string endText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  std::string name = WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "unknown";
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + name;
}

// Runs `program` with the one argument `arg` and no shell; its output goes straight to ours.
base::Status run(const std::string& program, const std::string& arg) {
  TREL_TRY_ASSIGN(const std::string file, lookPath(program));
  std::string argv0 = program, argv1 = arg;
  char* argv[] = {argv0.data(), argv1.data(), nullptr};
  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv, environ); rc != 0)
    return base::Fail(base::Errorf("fork/exec {}: {}", file, base::ErrnoText(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::SysError("wait", file, errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Ok();
  return base::Fail(base::Error::New(endText(status)));
}

std::string localTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// One probe. The program is not stopped when `ctx` ends: a lookup is short, and its report is
// worth having whole.
base::Status executeDig(const base::Context& /*ctx*/, const std::string& host,
                        const log::Logger& logger) {
  logger.Info("Executing path-finder command", {{"time", localTimeText()}, {"host", host}});
  if (auto st = run("dig", host); !st)
    return base::Fail(base::Errorf("error executing dig command: {}", st.error()));
  return base::Ok();
}

base::Status pathFinder(const base::Context& ctx, const std::string& host,
                        const log::Logger& logger) {
  return RunWithRandomPauses(ctx, logger, "error running path-finder agent",
                             std::chrono::seconds(1), 10,
                             [&] { return executeDig(ctx, host, logger); });
}

}  // namespace

cli::Command PathFinderCommand(const log::Logger& root) {
  return {
      .name = "path-finder",
      .aliases = {"pf"},
      .usage =
          "The path-finder command is a DNS lookup utility that queries DNS servers to retrieve "
          "information about domain names",
      .flags =
          {
              {.name = "domain",
               .aliases = {"d"},
               .usage = "Hostname to do a dig on",
               .defaultValue = config::GetDeployment().PathFinderDomain,
               .hidden = true},
          },
      .environment = EnvironmentRows({"TREL_PATH_FINDER_DOMAIN", "TREL_TIME_SCALE"}),
      .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
        return pathFinderAction(root, ctx, inv);
      }};
}

base::Status pathFinderAction(const log::Logger& root, const base::Context& ctx,
                              const cli::Invocation& inv) {
  const std::string host = inv.String("domain");
  const log::Logger logger = CommandLogger(root, "path-finder");
  const ActionContext child(ctx);
  TREL_TRY(base::ProcessTimeScale());
  return pathFinder(child.get(), host, logger);
}

}  // namespace trel::cmd
