/*
 * Spawns a program in a process group of its own and tracks its end through a single waitpid
 * result. Running and Wait both collect that result, and whichever gets it first sets `reaped_`;
 * from then on the pid may belong to another process, so no more signals are sent or waits made.
 * The destructor relies on this to kill and reap only what is still running.
 */
#include "testkit/background_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "base/eintr.hpp"

namespace trel::testkit {

std::unique_ptr<BackgroundProcess> BackgroundProcess::Start(const ProcessOptions& options,
                                                            const std::string& outFile,
                                                            const std::string& errFile) {
  if (options.argv.empty()) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // File actions run in the order added, so relative output paths resolve against the caller's
  // directory, not `workDir`.
  if (!options.workDir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  sigset_t none;
  sigemptyset(&none);
  // The child would otherwise inherit the signals blocked in the calling thread.
  posix_spawnattr_setsigmask(&attr, &none);
  // 0 makes the child's pid its group id, which Kill relies on when it signals `-pid_`.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  // These copies own the writable strings that the pointer arrays refer to, so they must outlive
  // the spawn call.
  std::vector<std::string> args = options.argv;
  std::vector<std::string> env = detail::MergedEnvironment(options.env);
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> argp = pointers(args), envp = pointers(env);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return nullptr;
  return std::unique_ptr<BackgroundProcess>(new BackgroundProcess(pid));
}

BackgroundProcess::~BackgroundProcess() {
  if (reaped_) return;
  Kill(SIGKILL);
  (void)Wait();
}

void BackgroundProcess::Kill(int signal) {
  if (!reaped_) ::kill(-pid_, signal);
}

bool BackgroundProcess::Running() {
  if (reaped_) return false;
  if (::waitpid(pid_, &status_, WNOHANG) != pid_) return true;
  reaped_ = true;
  return false;
}

int BackgroundProcess::Wait() {
  if (!reaped_) {
    (void)base::RetryInterrupted([&] { return ::waitpid(pid_, &status_, 0); });
    reaped_ = true;
  }
  // A program ended by SIGKILL gives -9; repeated calls return the stored status.
  if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
  return WEXITSTATUS(status_);
}

}  // namespace trel::testkit
