/*
 * Runs a real vsftpd as a child process for as long as a Vsftpd object lives. Start writes a
 * config, and a password list if one is wanted, under the options' prefix, then forks and polls
 * the port until it accepts a connection. The child leads its own process group, which lets the
 * destructor end the listener and its sessions with one signal. Address and URL only format the
 * host and port that Start settled on.
 */
#include "testkit/vsftpd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "testkit/local_server.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::testkit {

namespace {

using namespace std::chrono_literals;

std::string passwordCheck(const VsftpdOptions& o) {
  // With no password set, vsftpd logs anonymous users in without asking for one; otherwise it
  // accepts only a password listed in the file that Start writes.
  if (o.password.empty()) return "\nno_anon_password=YES";
  return "\nno_anon_password=NO\nsecure_email_list_enable=YES\nemail_password_file=" + o.prefix +
         "/passwords";
}

// Anonymous read-only service in the foreground; no sandboxing that a container may refuse.
std::string config(const VsftpdOptions& o, int port) {
  return "listen=YES\nlisten_ipv6=NO\nlisten_address=" + o.host +
         "\nlisten_port=" + std::to_string(port) +
         "\nbackground=NO\nanonymous_enable=YES\nanon_root=" + o.root + passwordCheck(o) +
         "\nlocal_enable=NO\nwrite_enable=NO\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO"
         "\nsecure_chroot_dir=/var/run/vsftpd/empty\nuse_localtime=NO\nxferlog_enable=NO"
         "\nvsftpd_log_file=" +
         o.prefix + "/vsftpd.log\n";
}

// The listener and the session processes it forked: one process group.
void stop(pid_t pid) {
  ::kill(-pid, SIGTERM);
  // Up to 100 waits of 20 ms give about two seconds to exit before SIGKILL; waitpid also reaps the
  // child, so no zombie is left.
  for (int i = 0; i < 100; i++) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

base::Result<std::unique_ptr<Vsftpd>> Vsftpd::Start(const VsftpdOptions& options) {
  std::string program = FindProgram("vsftpd");
  if (program.empty())
    return base::Fail(base::Error::New("vsftpd: not installed (scripts/bootstrap installs it)"));
  ::mkdir("/var/run/vsftpd", 0755);
  ::mkdir("/var/run/vsftpd/empty", 0755);
  ::chmod(options.root.c_str(), 0755);
  std::string lastLog;
  for (int attempt = 0; attempt < 3; attempt++) {  // a picked port may be taken before it binds
    // Owned per attempt: a server that runs but never accepts is stopped by the destructor before
    // the next attempt picks a port.
    std::unique_ptr<Vsftpd> v(new Vsftpd());
    v->options_ = options;
    v->port_ = FreePort(options.host);
    std::string confPath = options.prefix + "/vsftpd.conf";
    std::ofstream(confPath) << config(options, v->port_);
    if (!options.password.empty()) {
      std::ofstream(options.prefix + "/passwords") << options.password << "\n";
    }
    std::string outPath = options.prefix + "/stderr.log";
    v->pid_ = ::fork();
    if (v->pid_ == 0) {
      ::setpgid(0, 0);
      // A caller that waits for its stop signals has them blocked; vsftpd must still get them.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl(program.c_str(), program.c_str(), confPath.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // 200 polls of 25 ms allow about five seconds per attempt; an early exit, such as 127 from a
    // failed exec, ends the wait at once.
    for (int i = 0; i < 200; i++) {
      if (::waitpid(v->pid_, nullptr, WNOHANG) == v->pid_) {
        // The child is already reaped, so its pid may be reused; -1 keeps the destructor from
        // signalling it.
        v->pid_ = -1;
        break;
      }
      if (Accepts(options.host, v->port_)) return v;
      std::this_thread::sleep_for(25ms);
    }
    lastLog = ReadFile(outPath) + ReadFile(options.prefix + "/vsftpd.log");
  }
  return base::Fail(base::Errorf("vsftpd did not start: {}", lastLog));
}

Vsftpd::~Vsftpd() {
  if (pid_ > 0) stop(pid_);
}

std::string Vsftpd::Address() const { return options_.host + ":" + std::to_string(port_); }

std::string Vsftpd::URL(const std::string& path, const std::string& user,
                        const std::string& password) const {
  // The parts are joined verbatim, so `path` goes without a leading slash and reserved characters
  // must arrive already escaped.
  return "ftp://" + user + ":" + password + "@" + Address() + "/" + path;
}

}  // namespace trel::testkit
