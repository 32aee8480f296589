#include "sms/gdc/connection.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/addrinfo.hpp"
#include "base/eintr.hpp"

namespace trel::sms::gdc {

namespace {

std::string endpointText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    port = ntohs(a.sin6_port);
    return fmt::format("[{}]:{}", host, port);
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  port = ntohs(a.sin_port);
  return fmt::format("{}:{}", host, port);
}

std::string connectionName(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t localLen = sizeof local, remoteLen = sizeof remote;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
  getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen);
  return endpointText(local) + "->" + endpointText(remote);
}

// Splits "host:port" and "[v6]:port" at the last colon.
void splitHostPort(const std::string& address, std::string& host, std::string& port) {
  const size_t colon = address.rfind(':');
  host = address.substr(0, colon);
  port = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
}

// One attempt at one resolved address.
base::Result<base::UniqueFd> connectTo(const addrinfo& ai, const std::string& address,
                                       const Watcher& watcher) {
  base::UniqueFd fd(::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::SysError("dial tcp " + address + ": socket", "", errno));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      return base::Fail(base::SysError("dial tcp " + address + ": connect", "", errno));
    }
    if (auto waited = watcher.Wait(fd.get(), POLLOUT); !waited) {
      return base::Fail(base::Errorf("dial tcp {}: {}", address, waited.error()));
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return base::Fail(base::SysError("dial tcp " + address + ": connect", "", err));
  }
  return fd;
}

}  // namespace

base::Result<Watcher> Watcher::Start(const base::Context& ctx) {
  auto event = std::make_shared<base::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event->valid()) return base::Fail(base::SysError("eventfd", "", errno));
  Watcher watcher(ctx, event);
  watcher.registration_ = ctx.OnCancel([event] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(event->get(), &one, sizeof one);
  });
  return watcher;
}

base::Status Watcher::Wait(int fd, short events) const {
  for (;;) {
    // The deadline bounds the poll itself, so that no wait outlasts it even if its cancellation
    // were late to arrive.
    int timeoutMs = -1;
    if (auto deadline = ctx_.Deadline()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now());
      if (left.count() <= 0) return base::Fail(ctx_.Err().value_or(base::ErrDeadlineExceeded));
      timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    }
    pollfd fds[2] = {{fd, events, 0}, {event_->get(), POLLIN, 0}};
    if (base::RetryInterrupted([&] { return ::poll(fds, 2, timeoutMs); }) < 0)
      return base::Fail(base::SysError("poll", "", errno));
    if (fds[1].revents != 0) {
      return base::Fail(ctx_.Err().value_or(base::ErrCanceled));
    }
    if (fds[0].revents != 0) return base::Ok();
  }
}

base::Result<std::unique_ptr<Connection>> Connection::Dial(const base::Context& ctx,
                                                           const std::string& address) {
  std::string host, port;
  splitHostPort(address, host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  auto list = base::GetAddrInfo(host, port, hints);
  if (!list) return base::Fail(base::Errorf("dial tcp: lookup {}: {}", address, list.error()));
  TREL_TRY_ASSIGN(Watcher watcher, Watcher::Start(ctx));
  std::optional<base::Error> last;
  for (const addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
    auto fd = connectTo(*ai, address, watcher);
    if (fd) {
      std::string name = connectionName(fd->get());
      return std::unique_ptr<Connection>(new Connection(std::move(*fd), std::move(name)));
    }
    last = fd.error();
    if (ctx.Done()) break;
  }
  return base::Fail(last.value_or(base::Errorf("dial tcp {}: no address", address)));
}

base::Status Connection::Write(std::string_view data, const Watcher& watcher) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      TREL_TRY(watcher.Wait(fd_.get(), POLLOUT));
    } else if (errno != EINTR) {
      return base::Fail(base::SysError("write tcp", name_, errno));
    }
  }
  return base::Ok();
}

base::Result<size_t> Connection::ReadFull(std::string& out, size_t n, const Watcher& watcher) {
  // Grows with what arrives rather than with what the peer announced.
  constexpr size_t kPiece = 64 << 10;
  size_t got = 0;
  while (got < n) {
    const size_t want = std::min(kPiece, n - got);
    const size_t at = out.size();
    out.resize(at + want);
    const ssize_t r = ::recv(fd_.get(), out.data() + at, want, 0);
    out.resize(at + static_cast<size_t>(std::max<ssize_t>(r, 0)));
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      TREL_TRY(watcher.Wait(fd_.get(), POLLIN));
    } else if (errno != EINTR) {
      return base::Fail(base::SysError("read tcp", name_, errno));
    }
  }
  return got;
}

base::Status Connection::Close() {
  if (fd_.Close() != 0) return base::Fail(base::SysError("close tcp", name_, errno));
  return base::Ok();
}

}  // namespace trel::sms::gdc
