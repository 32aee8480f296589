// A playback server double for the tests of what drives servers: every operation fails with
// "not used by this test", so that a double overrides only what the code under test calls.
#pragma once

#include <string>
#include <vector>

#include "sms/client.hpp"

namespace trel::testkit {

// Derive from this and override the operations a test expects. An unplanned call then reaches the
// code under test as an ordinary error result, so the test sees a failed operation with a telling
// message instead of a made-up success. Close and GetServerModel are the two that do not fail.
class ClientDouble : public sms::Client {
 public:
  base::Status CancelIngest(const base::Context&, const sms::IngestID&) override {
    return unused();
  }
  // Succeeds so that code closing its client during cleanup gets no error that the test did not
  // ask for.
  base::Status Close() override { return base::Ok(); }
  base::Result<std::vector<sms::IngestableEntity>> EnumerateIngestableEntities(
      const base::Context&, const helpers::URL&, const sms::EnumerationOptions&) override {
    return unused();
  }
  base::Result<sms::FetchLogResult> FetchLog(const base::Context&,
                                             const sms::FetchLogParams&) override {
    return unused();
  }
  base::Result<std::vector<std::string>> GetCertificates(const base::Context&,
                                                         sms::CertificateType) override {
    return unused();
  }
  base::Result<sms::ServerInfo> GetInfo(const base::Context&) override { return unused(); }
  base::Result<sms::IngestStatus> GetIngestStatus(const base::Context&,
                                                  const sms::IngestID&) override {
    return unused();
  }
  base::Result<sms::PlaybackStatus> GetPlaybackStatus(const base::Context&) override {
    return unused();
  }
  // The return type has no room for an error, so the unknown model stands in for "not used".
  sms::ServerModel GetServerModel() const override { return sms::ServerModel::ServerModelUnknown; }
  base::Result<sms::IngestID> IngestEntity(const base::Context&,
                                           const sms::IngestableEntity&) override {
    return unused();
  }
  base::Status IngestXML(const base::Context&, const sms::EntityType&,
                         const std::string&) override {
    return unused();
  }
  base::Result<std::vector<sms::CPLInfo>> ListCPLs(const base::Context&) override {
    return unused();
  }
  base::Status ResumeIngest(const base::Context&, const sms::IngestID&) override {
    return unused();
  }
  base::Status SuspendIngest(const base::Context&, const sms::IngestID&) override {
    return unused();
  }

 protected:
  // Returning the bare unexpected value lets one helper serve both base::Status and the differing
  // base::Result types, as it converts to each. It is protected so that derived doubles can return
  // it too.
  static tl::unexpected<base::Error> unused() {
    return base::Fail(base::Error::New("not used by this test"));
  }
};

}  // namespace trel::testkit
