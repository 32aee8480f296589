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
  return fmt::format("LogSource({})", static_cast<int>(s));
}

std::shared_ptr<const helpers::http::Client> DeviceHTTPClient() {
  static const auto client = helpers::http::NewClient({.timeout = kRequestTimeout});
  return client;
}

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
