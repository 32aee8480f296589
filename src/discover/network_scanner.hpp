// The network scanner: fetches the site's device list from the cloud, identifies each listed
// playback server with the candidate credentials in order, reads its identity and certificate
// chain, and posts what it found. Addresses come only from the cloud's list; nothing is swept.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/settings.hpp"
#include "helpers/http/client.hpp"
#include "log/logger.hpp"
#include "models/device_report.hpp"
#include "runtime/budget.hpp"
#include "runtime/clock.hpp"
#include "sms/client.hpp"

namespace trel::discover {

struct PlaybackServerOptions {
  std::string Username;
  std::string Password;
};

// Reads the scanner's credential list: a JSON list of {"username", "password"} objects, in order.
// The error names `variable` and never shows a password.
base::Result<std::vector<PlaybackServerOptions>> ParseScannerCredentials(
    const std::string& variable, const std::string& json);

// Connects to the server at an address and returns a working client (the model-detecting
// factory in the program; a stand-in in tests).
using ClientFactory = std::function<base::Result<sms::ClientPtr>(
    const base::Context& ctx, const std::string& address, const sms::Options& options)>;

struct NetworkScannerOptions {
  std::string NetworkID;  // the net-ip flag; kept, not consulted
  std::vector<PlaybackServerOptions> Secrets;
  std::shared_ptr<const helpers::http::Client> HTTPClient;  // null until authenticated
  std::string TDLHost;                                      // base URL of the device-list service
  // Each device's time in one pass: identification with every pair, information, certificates.
  base::Duration DeviceBudget = std::chrono::minutes(3);
};

class NetworkScanner {
 public:
  NetworkScanner(NetworkScannerOptions opts, log::Logger logger, ClientFactory factory);

  // One pass: list, identify and read each device in order, then post the report (also when it
  // is empty). Fails when the list cannot be fetched or the report cannot be sent.
  base::Status Scan(const base::Context& ctx);

  base::Result<std::vector<models::PlaybackDevice>> getDeviceList(const base::Context& ctx);
  // Tries each credential pair in order until one gives a client; once `ctx` has ended, the
  // pairs left are logged as failed without being tried.
  base::Result<sms::ClientPtr> identifyServer(const base::Context& ctx, const std::string& address);
  base::Result<models::PlaybackDeviceInfo> getPlaybackDeviceInfo(const base::Context& ctx,
                                                                 sms::Client& client);
  base::Status sendDeviceInfo(const base::Context& ctx,
                              const std::vector<models::PlaybackDeviceInfo>& report);

 private:
  // Identifies and reads one device within its budget; nullopt (logged) when it could not.
  std::optional<models::PlaybackDeviceInfo> scanDevice(const runtime::Budget& budget,
                                                       const std::string& address);

  NetworkScannerOptions opts_;
  log::Logger logger_;
  ClientFactory factory_;
};

// Obtains the agent's mutual-TLS client (AuthenticateClient in the program).
using Authenticator = std::function<base::Result<std::shared_ptr<const helpers::http::Client>>(
    const base::Context& ctx)>;

// The agent's loop on `clock`: a random wait of 0-59 minutes (scaled by the time scale) before
// every pass, authentication until it succeeds once, one Scan per pass. It runs until `ctx` ends,
// which the command's context never does: the agent ends with the process. `passes` bounds the
// loop for tests (0: for ever); `random` null: seeded from the system.
void periodicScan(const base::Context& ctx, const log::Logger& logger, NetworkScannerOptions opts,
                  const ClientFactory& factory, const Authenticator& authenticate,
                  runtime::Clock& clock, std::mt19937_64* random = nullptr, int passes = 0);

}  // namespace trel::discover
