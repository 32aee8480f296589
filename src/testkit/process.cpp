/*
 * Spawns a program with posix_spawnp and talks to it over pipes, with a pseudo-terminal for
 * standard error on request. RunProcess makes the channels, describes the child's descriptors,
 * signals and process group, and closes its own copies of the child's ends. It then lets exchange
 * feed the input and collect both outputs, and reaps the child. One deadline, set after the spawn,
 * covers the exchange and the wait; passing it kills the whole process group.
 */
#include "testkit/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/unique_fd.hpp"

extern char** environ;

namespace trel::testkit {
namespace {

using base::UniqueFd;

struct Pipe {
  UniqueFd read, write;
};

// Close-on-exec keeps these descriptors out of the child, apart from the copies that dup2 makes at
// 0, 1 and 2, which do not inherit the flag.
bool makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = UniqueFd(fds[0]);
  p.write = UniqueFd(fds[1]);
  return true;
}

// A pseudo-terminal as a pipe: `write` is its terminal side, `read` its master.
bool makeTerminal(Pipe& p) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  p.read = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (p.read.get() < 0 || ::grantpt(p.read.get()) != 0 || ::unlockpt(p.read.get()) != 0)
    return false;
  const char* name = ::ptsname(p.read.get());
  if (name == nullptr) return false;
  p.write = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (p.write.get() < 0) return false;
  termios raw{};
  if (::tcgetattr(p.write.get(), &raw) != 0) return false;
  ::cfmakeraw(&raw);
  const winsize size{.ws_row = 50, .ws_col = 200, .ws_xpixel = 0, .ws_ypixel = 0};
  return ::tcsetattr(p.write.get(), TCSANOW, &raw) == 0 &&
         ::ioctl(p.write.get(), TIOCSWINSZ, &size) == 0;
}

// The array points into `texts`, which must stay alive and unchanged until the spawn returns. The
// final null is the end mark that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Ties the two C structures to a scope, so the early return after a failed spawn releases them
// too; copying is off because each may be destroyed once.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Feeds stdin and drains both outputs until they close or the deadline passes.
bool exchange(UniqueFd& in, UniqueFd& out, UniqueFd& err, std::string_view input,
              ProcessResult& result, std::chrono::steady_clock::time_point deadline) {
  size_t written = 0;
  // Closing the write end is the child's end of input; without it a program like cat would wait
  // for more.
  if (input.empty()) in.reset();
  while (out.get() >= 0 || err.get() >= 0) {
    // poll skips negative descriptors and leaves their revents at 0, so streams that are already
    // closed can stay in the array.
    pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int n = ::poll(fds, 3, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return false;
    // A time-out or an interrupted call goes round again, where the time left is worked out anew.
    if (n <= 0) continue;
    UniqueFd* sources[2] = {&out, &err};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; i++) {
      // Any event leads to a read, also a bare hang-up, since the read is what reports the end of
      // the stream.
      if (fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t got = ::read(sources[i]->get(), buf, sizeof buf);
      if (got > 0)
        sinks[i]->append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR)  // a terminal's master ends with EIO
        sources[i]->reset();
    }
    if (fds[2].revents != 0) {
      const ssize_t put = ::write(in.get(), input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // EPIPE, from a child that closed its input, ends the feeding while the outputs are still
      // drained.
      if (put < 0 && errno != EINTR && errno != EAGAIN) in.reset();
      if (written == input.size()) in.reset();
    }
  }
  return true;
}

}  // namespace

namespace detail {
std::vector<std::string> MergedEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; e++) {
    std::string entry(*e);
    const size_t eq = entry.find('=');
    // Splits at the first '=', so "A=b=c" gives A the value "b=c". Entries without '=' are
    // dropped.
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}
}  // namespace detail

ProcessResult RunProcess(const ProcessOptions& options) {
  ProcessResult result;
  if (options.argv.empty()) {
    result.startError = "no program given";
    return result;
  }
  // A child that stops reading its input must not end the test with SIGPIPE.
  static const bool ignored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)ignored;
  Pipe in, out, err;
  if (!makePipe(in) || !makePipe(out) ||
      !(options.stderrTerminal ? makeTerminal(err) : makePipe(err))) {
    result.startError = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  SpawnSetup setup;
  if (options.stdinData)
    posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), 0);
  else
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
  if (!options.workDir.empty())
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.workDir.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the SIG_IGN set above would reach the child;
  // this gives it the default action back.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // Group 0 means a new group whose id is the child's own pid, which is why kill(-pid) below
  // reaches its descendants in that group as well.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  // Each attribute set above takes effect only through its flag here.
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args = options.argv;
  std::vector<std::string> env = detail::MergedEnvironment(options.env);
  std::vector<char*> argp = pointers(args), envp = pointers(env);
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, argp[0], &setup.actions, &setup.attr, argp.data(), envp.data());
  // While the parent held the write ends open, the outputs would not reach end of file and
  // exchange would run until the deadline.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (rc != 0) {
    // posix_spawnp returns the error number instead of setting errno.
    result.startError = std::string("spawn ") + options.argv[0] + ": " + std::strerror(rc);
    return result;
  }
  result.started = true;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  if (!exchange(in.write, out.read, err.read, options.stdinData.value_or(""), result, deadline)) {
    result.timedOut = true;
    ::kill(-pid, SIGKILL);
  }
  int status = 0;
  // A program may close its outputs and keep running; the deadline holds for the wait too.
  while (::waitpid(pid, &status, result.timedOut ? 0 : WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
    } else {
      ::usleep(2000);
    }
  }
  // A normal `exit 7` gives exitCode 7 and signal 0; a kill at the deadline leaves exitCode at -1
  // and sets signal to SIGKILL.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace trel::testkit
