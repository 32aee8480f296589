// The TCP connection of a GDC client, whose every blocking step gives up as soon as the caller's
// context ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace trel::sms::gdc {

// Ties one exchange to its context: the context's cancellation makes an eventfd readable, and
// every wait polls it beside the socket. The eventfd is shared with the cancellation callback,
// which may still run after the watcher is gone, so it never writes to a reused descriptor.
class Watcher {
 public:
  // Fails only when no eventfd can be made.
  static base::Result<Watcher> Start(const base::Context& ctx);
  // Waits until `fd` reports one of `events` (or an error or hang-up, left to the next call on
  // it to report); fails with the context's error once the context has ended.
  base::Status Wait(int fd, short events) const;

 private:
  Watcher(base::Context ctx, std::shared_ptr<base::UniqueFd> event)
      : ctx_(std::move(ctx)), event_(std::move(event)) {}
  base::Context ctx_;
  std::shared_ptr<base::UniqueFd> event_;
  base::CancelRegistration registration_;
};

class Connection {
 public:
  // Connects to "host:port" (IPv6 literals in brackets). Errors read like
  // "dial tcp 127.0.0.1:49153: connect: connection refused"; a context that ends first gives
  // "dial tcp <address>: <context error>".
  static base::Result<std::unique_ptr<Connection>> Dial(const base::Context& ctx,
                                                        const std::string& address);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes all of `data`.
  base::Status Write(std::string_view data, const Watcher& watcher);
  // Appends to `out` until `n` more bytes have arrived or the peer ended the stream; gives the
  // number appended, so a short count means the stream ended.
  base::Result<size_t> ReadFull(std::string& out, size_t n, const Watcher& watcher);
  base::Status Close();

 private:
  Connection(base::UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  base::UniqueFd fd_;
  std::string name_;  // "local->remote", as errors show the connection
};

}  // namespace trel::sms::gdc
