#include "sms/client.hpp"

#include <fmt/format.h>

namespace trel::sms {

std::string String(ServerModel m) {
  switch (m) {
    case ServerModel::ServerModelVornLegacyLumo:
      return "ServerModelVornLegacyLumo";
    case ServerModel::ServerModelVornLumo4:
      return "ServerModelVornLumo4";
    case ServerModel::ServerModelDolby:
      return "ServerModelDolby";
    case ServerModel::ServerModelGDC:
      return "ServerModelGDC";
    case ServerModel::ServerModelUnknown:
      return "ServerModelUnknown";
  }
  // The switch has no default, so a compiler that checks enum switches can flag a missing
  // enumerator. A value cast from outside the set, such as 7, gets here and prints as
  // "ServerModel(7)".
  return fmt::format("ServerModel({})", static_cast<int>(m));
}

std::string String(CertificateType t) {
  switch (t) {
    case CertificateType::CertificateTypeSHA1:
      return "CertificateTypeSHA1";
    case CertificateType::CertificateTypeSHA256:
      return "CertificateTypeSHA256";
  }
  return fmt::format("CertificateType({})", static_cast<int>(t));
}

std::string String(LogSource s) {
  if (s == LogSource::LogSourceSM) return "LogSourceSM";
  // LogSourceSMS takes this path too and prints as "LogSource(1)".
  return fmt::format("LogSource({})", static_cast<int>(s));
}

const base::Error ErrNotImplemented = base::Error::New("method not implemented");

base::Result<std::vector<IngestableEntity>> Client::EnumerateIngestableEntities(
    const base::Context&, const helpers::URL&, const EnumerationOptions&) {
  return base::Fail(ErrNotImplemented);
}
base::Result<FetchLogResult> Client::FetchLog(const base::Context&, const FetchLogParams&) {
  return base::Fail(ErrNotImplemented);
}
base::Result<std::vector<std::string>> Client::GetCertificates(const base::Context&,
                                                               CertificateType) {
  return base::Fail(ErrNotImplemented);
}
base::Result<ServerInfo> Client::GetInfo(const base::Context&) {
  return base::Fail(ErrNotImplemented);
}
base::Result<IngestStatus> Client::GetIngestStatus(const base::Context&, const IngestID&) {
  return base::Fail(ErrNotImplemented);
}
base::Result<PlaybackStatus> Client::GetPlaybackStatus(const base::Context&) {
  return base::Fail(ErrNotImplemented);
}
base::Result<IngestID> Client::IngestEntity(const base::Context&, const IngestableEntity&) {
  return base::Fail(ErrNotImplemented);
}
base::Status Client::IngestXML(const base::Context&, const EntityType&, const std::string&) {
  return base::Fail(ErrNotImplemented);
}
base::Result<std::vector<CPLInfo>> Client::ListCPLs(const base::Context&) {
  return base::Fail(ErrNotImplemented);
}
base::Status Client::ControlIngest(const base::Context&, IngestControl, const IngestID&) {
  return base::Fail(ErrNotImplemented);
}

std::shared_ptr<const helpers::http::Client> DeviceHTTPClient() {
  static const auto client = helpers::http::NewClient({.timeout = kRequestTimeout});
  return client;
}

// The extern declarations in the header give these constants external linkage; a const without one
// would be local to this file. An error made elsewhere with the same text does not match.
const base::Error ErrTimedOut = base::Error::New("timed out");
const base::Error ErrPlaybackServerBusy = base::Error::New("playback server busy");
const base::Error ErrCertificateNotAvailable =
    base::Error::New("playback server certificate not available");
const base::Error ErrBadRequest = base::Error::New("bad request");
const base::Error ErrInternalServerError = base::Error::New("internal server error");
const base::Error ErrNoContent = base::Error::New("no content");
const base::Error ErrPreconditionFailed = base::Error::New("precondition failed");
const base::Error ErrNotFound = base::Error::New("not found");
const base::Error ErrConflict = base::Error::New("conflict");
const base::Error ErrTooLong = base::Error::New("too long");
const base::Error ErrDatabaseIDMismatch = base::Error::New("database id mismatch");

}  // namespace trel::sms
