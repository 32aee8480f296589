/*
 * Runs a real nginx as a child process for one test. Start renders the configuration template with
 * freshly picked ports, forks and execs nginx, then polls until its pid file and ports show that
 * this very process is serving; a failed attempt is repeated with new ports. The returned object
 * owns the process: its destructor stops and reaps it. Configuration, logs and pid file all live
 * under the prefix folder, which must exist beforehand, and AccessLog reads back from there.
 */
#include "testkit/nginx.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/path.hpp"
#include "base/text.hpp"
#include "testkit/local_server.hpp"

namespace trel::testkit {

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, which Start uses both to detect a missing
// template and to keep polling while there is no pid file yet.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Fills the @NAME@ marks of the template. Without a certificate the @TLS@ mark becomes empty, so
// httpsPort is not listened on.
std::string renderConfig(const std::string& tmpl, const NginxOptions& o, int httpPort,
                         int httpsPort) {
  std::string conf = tmpl;
  std::string tls;
  if (!o.certFile.empty()) {
    tls = "listen 127.0.0.1:" + std::to_string(httpsPort) + " ssl reuseport" +
          (o.http2 ? " http2" : "") + ";\n    ssl_certificate " + o.certFile +
          ";\n    ssl_certificate_key " + o.keyFile + ";\n    ssl_protocols TLSv1.2 TLSv1.3;";
    if (!o.clientCAFile.empty())
      tls += "\n    ssl_client_certificate " + o.clientCAFile + ";\n    ssl_verify_client on;";
  }
  // Workers of a root master would otherwise switch to an unprivileged user, who may be unable to
  // read the served folder.
  conf = base::ReplaceAll(std::move(conf), "@USER@", ::geteuid() == 0 ? "user root;" : "");
  conf = base::ReplaceAll(std::move(conf), "@WORKERS@", std::to_string(o.workers));
  conf = base::ReplaceAll(
      std::move(conf), "@ACCESS_LOG@",
      o.accessLog ? "access_log " + o.prefix + "/access.log counted;" : "access_log off;");
  conf = base::ReplaceAll(std::move(conf), "@TLS@", tls);
  conf = base::ReplaceAll(std::move(conf), "@HTTP_PORT@", std::to_string(httpPort));
  conf = base::ReplaceAll(std::move(conf), "@PREFIX@", o.prefix);
  conf = base::ReplaceAll(std::move(conf), "@ROOT@", o.root);
  return conf;
}

// Asks with SIGTERM, then polls 100 times at 50 ms, about 5 seconds, before SIGKILL. Both ways end
// in a waitpid that reaps the child, so no zombie stays behind.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; i++) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

base::Result<std::unique_ptr<Nginx>> Nginx::Start(const NginxOptions& options) {
  const char* source = std::getenv("TREL_SOURCE_DIR");
  if (source == nullptr) return base::Fail(base::Error::New("nginx: TREL_SOURCE_DIR is not set"));
  std::string tmpl = readAll(base::JoinPath(source, "tests/e2e/nginx.conf.in"));
  if (tmpl.empty())
    return base::Fail(base::Error::New("nginx: cannot read tests/e2e/nginx.conf.in"));
  std::string program = FindProgram("nginx");
  if (program.empty())
    return base::Fail(base::Error::New("nginx: not installed (scripts/bootstrap installs it)"));
  std::string lastLog;
  for (int attempt = 0; attempt < 3;
       attempt++) {  // a picked port may be taken before nginx binds it
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<Nginx> n(new Nginx());
    n->options_ = options;
    n->httpPort_ = FreePort();
    n->httpsPort_ = FreePort();
    std::string confPath = options.prefix + "/nginx.conf";
    // The temporary stream is closed at the end of this statement, so the configuration is on disk
    // before nginx is started.
    std::ofstream(confPath) << renderConfig(tmpl, options, n->httpPort_, n->httpsPort_);
    std::string errorLog = options.prefix + "/error.log";
    const std::string pidFile = options.prefix + "/nginx.pid";
    ::unlink(pidFile.c_str());
    n->pid_ = ::fork();
    if (n->pid_ == 0) {
      // Catches what nginx prints before it has opened its error log; the text ends up in the
      // failure message.
      int out =
          ::open((options.prefix + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::string prefixArg = options.prefix + "/";
      ::execl(program.c_str(), program.c_str(), "-p", prefixArg.c_str(), "-c", confPath.c_str(),
              "-e", errorLog.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 200 polls at 25 ms, about 5 seconds per attempt.
    for (int i = 0; i < 200; i++) {
      if (::waitpid(n->pid_, nullptr, WNOHANG) == n->pid_) {
        // The child is already reaped and its pid may be reused, so the destructor must not signal
        // it.
        n->pid_ = -1;
        break;
      }
      // nginx writes its pid file once it holds every listening socket; until then a port
      // that accepts may be another process's, which took the port first.
      if (readAll(pidFile) == std::to_string(n->pid_) + "\n" &&
          Accepts("127.0.0.1", n->httpPort_) &&
          (options.certFile.empty() || Accepts("127.0.0.1", n->httpsPort_)))
        return n;
      std::this_thread::sleep_for(25ms);
    }
    // Read before `n` goes out of scope, where the destructor stops an nginx that runs but did not
    // become ready.
    lastLog = readAll(errorLog) + readAll(options.prefix + "/stderr.log");
  }
  return base::Fail(base::Errorf("nginx did not start: {}", lastLog));
}

Nginx::~Nginx() {
  if (pid_ > 0) stop(pid_);
}

std::string Nginx::HttpURL() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }
std::string Nginx::HttpsURL() const { return "https://127.0.0.1:" + std::to_string(httpsPort_); }
std::string Nginx::AccessLog() const {
  return options_.accessLog ? readAll(options_.prefix + "/access.log") : "";
}

}  // namespace trel::testkit
