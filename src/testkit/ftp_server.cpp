#include "testkit/ftp_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/eintr.hpp"
#include "base/fs.hpp"
#include "base/inside.hpp"
#include "base/path.hpp"

namespace trel::testkit {
namespace {

constexpr size_t kMaxLine = 4096;
constexpr int kDataWaitMs = 10000;  // for the client to open a passive data connection
constexpr size_t kMaxSessions = 32;

base::Result<std::pair<base::UniqueFd, int>> listenOn(const std::string& host, int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::SysError("socket", host, errno));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return base::Fail(base::Errorf("ftp server: {} is not an IPv4 address", host));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 16) != 0)
    return base::Fail(base::SysError("listen", host, errno));
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return std::make_pair(std::move(fd), static_cast<int>(ntohs(addr.sin_port)));
}

bool sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n =
        base::RetryInterrupted([&] { return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); });
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether `path` (which exists) really lies inside `root`, symbolic links resolved.
bool reallyInside(const std::string& root, const std::string& path) {
  char r[PATH_MAX], p[PATH_MAX];
  return ::realpath(root.c_str(), r) != nullptr && ::realpath(path.c_str(), p) != nullptr &&
         base::WithinDir(r, p);
}

// One control connection: its login, working folder and passive listener.
class Session {
 public:
  Session(int fd, const FtpServerOptions& o) : fd_(fd), o_(o) {}

  void Run() {
    if (!reply("220 trel-sim ftp share")) return;
    for (std::optional<std::string> line; (line = readLine());) {
      const size_t blank = line->find(' ');
      std::string verb = line->substr(0, blank);
      for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const std::string arg = blank == std::string::npos ? "" : line->substr(blank + 1);
      if (verb == "QUIT") {
        reply("221 bye");
        return;
      }
      if (!handle(verb, arg)) return;
    }
  }

 private:
  bool handle(const std::string& verb, const std::string& arg) {
    if (verb == "USER") {
      user_ = arg;
      loggedIn_ = false;
      return reply("331 password please");
    }
    if (verb == "PASS") {
      loggedIn_ = !o_.user.empty() && user_ == o_.user && arg == o_.password;
      return reply(loggedIn_ ? "230 logged in" : "530 login incorrect");
    }
    if (!loggedIn_) return reply("530 please log in");
    if (verb == "SYST") return reply("215 UNIX Type: L8");
    if (verb == "FEAT") return reply("211 no features");
    if (verb == "PWD") return reply("257 \"" + cwd_ + "\"");
    if (verb == "TYPE" || verb == "MODE" || verb == "STRU" || verb == "NOOP" || verb == "OPTS")
      return reply("200 ok");
    if (verb == "CWD" || verb == "CDUP") return changeDir(verb == "CDUP" ? ".." : arg);
    if (verb == "EPSV" || verb == "PASV") return passive(verb == "EPSV");
    if (verb == "SIZE") {
      auto file = open(arg);
      struct stat st {};
      if (!file || ::fstat(file->get(), &st) != 0) return reply("550 no such file");
      return reply("213 " + std::to_string(st.st_size));
    }
    if (verb == "RETR") return retrieve(arg);
    if (verb == "LIST" || verb == "NLST") return list(arg.starts_with("-") ? "" : arg);
    return reply("502 not implemented");
  }

  // The client's path made absolute against the working folder, with "." and ".." resolved.
  std::string virtualPath(const std::string& arg) const {
    return base::JoinPath("/", arg.starts_with("/") ? arg : cwd_ + "/" + arg);
  }
  std::string realPath(const std::string& arg) const {
    return base::JoinPath(o_.root, virtualPath(arg));
  }
  std::optional<base::UniqueFd> open(const std::string& arg) const {
    auto fd = base::OpenInside(o_.root, realPath(arg), O_RDONLY);
    if (!fd) return std::nullopt;
    return std::move(*fd);
  }

  bool changeDir(const std::string& arg) {
    struct stat st {};
    const std::string real = realPath(arg);
    if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !reallyInside(o_.root, real))
      return reply("550 no such folder");
    cwd_ = virtualPath(arg);
    return reply("250 ok");
  }

  bool passive(bool extended) {
    auto listener = listenOn(o_.host, 0);
    if (!listener) return reply("425 cannot open a data port");
    data_ = std::move(listener->first);
    const int port = listener->second;
    if (extended)
      return reply("229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
    std::string h = o_.host;
    for (char& c : h) c = c == '.' ? ',' : c;
    return reply("227 Entering Passive Mode (" + h + "," + std::to_string(port / 256) + "," +
                 std::to_string(port % 256) + ")");
  }

  // The data connection the client opened to the passive port; closed on every path.
  std::optional<base::UniqueFd> acceptData() {
    base::UniqueFd listener = std::move(data_);
    if (!listener) return std::nullopt;
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, kDataWaitMs) != 1) return std::nullopt;
    base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return std::nullopt;
    return conn;
  }

  bool retrieve(const std::string& arg) {
    auto file = open(arg);
    if (!file) {
      data_.reset();
      return reply("550 no such file");
    }
    if (!reply("150 sending " + virtualPath(arg))) return false;
    auto conn = acceptData();
    if (!conn) return reply("425 no data connection");
    off_t offset = 0;
    for (;;) {
      const ssize_t n = base::RetryInterrupted(
          [&] { return ::sendfile(conn->get(), file->get(), &offset, 1 << 20); });
      if (n < 0) return reply("426 transfer broken off");
      if (n == 0) break;
    }
    conn.reset();
    return reply("226 transfer complete");
  }

  bool list(const std::string& arg) {
    const std::string real = realPath(arg);
    base::Result<std::vector<base::DirEntry>> entries =
        base::Fail(base::Error::New("no such folder"));
    if (reallyInside(o_.root, real)) entries = base::ReadDir(real);
    if (!entries) {
      data_.reset();
      return reply("550 no such folder");
    }
    if (!reply("150 listing")) return false;
    auto conn = acceptData();
    if (!conn) return reply("425 no data connection");
    std::string text;
    for (const base::DirEntry& e : *entries) text += e.Name + "\r\n";
    sendAll(conn->get(), text);
    conn.reset();
    return reply("226 listed");
  }

  std::optional<std::string> readLine() {
    for (;;) {
      if (const size_t end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      if (buffer_.size() > kMaxLine) return std::nullopt;
      char chunk[1024];
      const ssize_t n = base::RetryInterrupted([&] { return ::recv(fd_, chunk, sizeof chunk, 0); });
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool reply(const std::string& text) { return sendAll(fd_, text + "\r\n"); }

  int fd_;
  const FtpServerOptions& o_;
  std::string buffer_;
  std::string user_;
  bool loggedIn_ = false;
  std::string cwd_ = "/";
  base::UniqueFd data_;  // the passive listener until a transfer takes it
};

}  // namespace

base::Result<std::unique_ptr<FtpServer>> FtpServer::Start(FtpServerOptions options) {
  TREL_TRY_ASSIGN(auto listening, listenOn(options.host, options.port));
  std::unique_ptr<FtpServer> server(new FtpServer(std::move(options)));
  server->listener_ = std::move(listening.first);
  server->port_ = listening.second;
  server->acceptor_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

FtpServer::~FtpServer() {
  stopping_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
}

void FtpServer::acceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mu_);
    if (clients_.size() >= kMaxSessions) {
      sendAll(fd, "421 too many connections\r\n");
      ::close(fd);
      continue;
    }
    clients_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FtpServer::serve(int fd) {
  Session(fd, options_).Run();
  std::lock_guard lock(mu_);
  std::erase(clients_, fd);
  ::close(fd);
}

}  // namespace trel::testkit
