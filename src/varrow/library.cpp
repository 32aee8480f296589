#include "varrow/library.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace trel::varrow {
namespace {

std::atomic<std::shared_ptr<const log::Logger>>& libraryLogger() {
  static std::atomic<std::shared_ptr<const log::Logger>> logger{
      std::make_shared<const log::Logger>(log::Logger::Discard())};
  return logger;
}

struct Counters {
  std::mutex mu;  // guards the map only; the counters themselves are atomic
  std::map<std::string, std::atomic<uint64_t>> byName;

  std::atomic<uint64_t>& get(const std::string& name) {
    std::lock_guard lock(mu);
    return byName[name];
  }
};

Counters& counters() {
  static Counters c;
  return c;
}

}  // namespace

log::Logger Logger() { return *libraryLogger().load(); }

void SetLogger(log::Logger logger) {
  libraryLogger().store(std::make_shared<const log::Logger>(std::move(logger)));
}

std::string IssueCounterName(const base::Uuid& space) {
  return fmt::format("varrow_certificate_requests_total{{namespace=\"{}\"}}", space.String());
}

void CountIssuedCertificate(const base::Uuid& space) {
  counters().get(IssueCounterName(space)).fetch_add(1);
}

uint64_t IssuedCertificates(const base::Uuid& space) {
  return counters().get(IssueCounterName(space)).load();
}

}  // namespace trel::varrow
