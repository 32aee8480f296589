// What the agent says to one playback server: which client (and credentials) the manufacturer and
// model table allows, the package URL on the site's FTP share, and the entities to ingest.
#include <algorithm>

#include "app/ingest/agent.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "helpers/asset_map.hpp"
#include "models/dcp.hpp"
#include "models/delivery_manifest.hpp"

namespace trel::app::ingest {

namespace {

bool isLumo4Version(const std::string& version) {
  const std::string_view v = base::TrimSpace(version);
  return !v.empty() && v.front() == '4';
}

bool isLumo4Model(const std::string& modelID) {
  return std::find(std::begin(kLumo4ModelIDs), std::end(kLumo4ModelIDs), modelID) !=
         std::end(kLumo4ModelIDs);
}

// The composition playlist's file in the package folder, relative to it, for a GDC server to
// fetch. A package names its files as its maker chose, so the path comes from the package's own
// asset map; the name made up from the playlist's texts is only a guess for a package whose
// asset map does not list the composition.
std::string gdcCPLFile(const std::string& packageDir, const models::CompositionPlaylist& cpl) {
  std::string listed;
  if (helpers::AssetMapLookup found = helpers::findAssetMap(packageDir); found.status) {
    if (auto map = models::ParseXMLFile<models::AssetMap>(found.path)) {
      // Of entries sharing an id the later one counts, as for the verifier.
      for (const models::Asset& a : map->AssetList) {
        auto id = base::Uuid::Parse(a.ID);
        if (id && *id == cpl.Id && !a.ChunkList.empty()) listed = a.ChunkList.front().Path;
      }
    }
  }
  if (!listed.empty()) return listed;
  if (!cpl.ContentTitleText.empty()) return cpl.AnnotationText + ".cpl.xml";
  return "cpl-" + cpl.Id.String() + ".cpl.xml";
}

}  // namespace

base::Result<sms::ClientPtr> IngestManifest::createSMSClient(const base::Context& ctx,
                                                             const config::IngestCfg& cfg,
                                                             const models::Devices& device) {
  sms::Options options{{"model", device.Model}, {"softwareVersion", device.SoftwareVersion}};
  const std::string& maker = device.ManufacturerID;
  if (maker == kVornManufacturerID) {
    if (isLumo4Model(device.ModelID) && isLumo4Version(device.SoftwareVersion)) {
      options["username"] = cfg.Lumo4UserName;
      options["password"] = cfg.Lumo4Password;
    }
  } else if (maker == kDolbyManufacturerID) {
    if (device.ModelID == kDolbyCredentialModelID) {
      options["username"] = cfg.DolbyUserName;
      options["password"] = cfg.DolbyPassword;
    }
  } else if (maker == kGDCManufacturerID) {
    if (device.ModelID != kGDCModelID) return base::Fail(base::Error::New("unsupported GDC model"));
  } else {
    return base::Fail(base::Error::New("server_not_supported"));
  }
  return env_.newClient(ctx, device.Address, options);
}

base::Result<std::vector<sms::CPLInfo>> IngestManifest::fetchIngestedCPLs(
    const base::Context& ctx, sms::Client& client, const log::Logger& logger) {
  auto cpls = client.ListCPLs(ctx);
  // A new server without compositions answers "no content"; it must still get its first package.
  if (!cpls && base::Is(cpls.error(), sms::ErrNoContent)) return std::vector<sms::CPLInfo>{};
  if (!cpls) logger.Error("error.getting.cpls", {{"error", masked(cpls.error())}});
  return cpls;
}

base::Result<helpers::URL> IngestManifest::constructDCPFTPPath(const std::string& address,
                                                               const std::string& dirName) {
  auto ip = env_.routeIP(address);
  if (!ip) {
    return base::Fail(
        base::Errorf("error getting route ip for server address {}: {}", address, ip.error()));
  }
  helpers::URL url;
  url.Scheme = "ftp";
  url.User = dir_->ftpUserInfo.UserName;
  url.Password = dir_->ftpUserInfo.Password;
  url.HasPassword = true;
  url.Host = ip->find(':') == std::string::npos ? *ip : "[" + *ip + "]";
  url.Path = "DCPs/" + dirName;
  logger_.Info("dcp.ftp.path", {{"dcpURL", url.Redacted()}});
  return url;
}

base::Result<models::CompositionPlaylist> IngestManifest::readCPL(const std::string& cplID) {
  auto text = models::ReadDocument(base::JoinPath(dir_->assetsDir, cplID));
  if (!text) return base::Fail(base::Errorf("error reading CPL file: {}", text.error()));
  auto cpl = models::ParseXML<models::CompositionPlaylist>(*text);
  if (!cpl) return base::Fail(base::Errorf("error parsing CPL file: {}", cpl.error()));
  return cpl;
}

base::Result<sms::IngestableEntity> IngestManifest::getIngestableEntity(
    const helpers::URL& url, const models::Devices& device, const models::DCP& dcp) {
  if (dcp.Cpls.empty()) {
    return base::Fail(
        base::Errorf("error reading CPL file: package {} has no composition", dcp.ID));
  }
  TREL_TRY_ASSIGN(models::CompositionPlaylist cpl, readCPL(dcp.Cpls.front().ID));
  if (isLumo4Version(device.SoftwareVersion) && device.ManufacturerID == kVornManufacturerID) {
    return sms::IngestableEntity{cpl.Id,
                                 std::string(sms::EntityTypeDCP),
                                 cpl.ContentTitleText,
                                 url,
                                 {{"lumo4.entity.id", dcp.ID}, {"lumo4.entity.name", dcp.Name}}};
  }
  return sms::IngestableEntity{{}, std::string(sms::EntityTypeDCP), "", url, {}};
}

base::Result<sms::IngestableEntity> IngestManifest::getIngestableEntityForGDC(
    const helpers::URL& url, const std::string& cplID, const models::Devices& /*device*/,
    const models::DCP& dcp) {
  TREL_TRY_ASSIGN(models::CompositionPlaylist cpl, readCPL(cplID));
  const std::string file =
      gdcCPLFile(base::JoinPath(dir_->dcpsDir, models::PackageFolderName(dcp.Name, dcp.ID)), cpl);
  // The name comes from the package: it must not point the server at another file of the share.
  if (!base::IsLocalName(file)) {
    return base::Fail(base::Errorf("CPL file name \"{}\" leads out of the package", file));
  }
  helpers::URL cplURL = url;
  cplURL.Path = base::JoinPath(url.Path, file);
  return sms::IngestableEntity{cpl.Id,
                               std::string(sms::EntityTypeCPL),
                               cpl.ContentTitleText,
                               cplURL,
                               {{"gdc.entity.id", dcp.ID}, {"gdc.entity.name", dcp.Name}}};
}

base::Result<sms::IngestID> IngestManifest::triggerIngest(const base::Context& ctx,
                                                          sms::Client& client,
                                                          const helpers::URL& url,
                                                          const models::Devices& device,
                                                          const models::DCP& dcp) {
  TREL_TRY_ASSIGN(sms::IngestableEntity entity, getIngestableEntity(url, device, dcp));
  return client.IngestEntity(ctx, entity);
}

base::Result<sms::IngestID> IngestManifest::triggerIngestForGDC(
    const base::Context& ctx, sms::Client& client, const helpers::URL& url,
    const std::string& cplID, const models::Devices& device, const models::DCP& dcp) {
  TREL_TRY_ASSIGN(sms::IngestableEntity entity, getIngestableEntityForGDC(url, cplID, device, dcp));
  return client.IngestEntity(ctx, entity);
}

std::string IngestManifest::masked(const base::Error& err) const {
  std::string text = err.What();
  for (const std::string& secret : secrets_)
    text = base::ReplaceAll(std::move(text), secret, "xxxxx");
  return text;
}

void IngestManifest::setSecrets(const config::IngestCfg& cfg) {
  secrets_ = {cfg.Lumo4Password, cfg.DolbyPassword};
  if (dir_) {
    // The FTP password also appears percent-escaped, as package URLs carry it.
    helpers::URL probe{
        .Scheme = "ftp", .Password = dir_->ftpUserInfo.Password, .HasPassword = true, .Host = "h"};
    const std::string s = probe.String();  // ftp://:<escaped>@h
    secrets_.push_back(dir_->ftpUserInfo.Password);
    secrets_.push_back(s.substr(7, s.size() - 9));
  }
  std::erase(secrets_, std::string());
  // Longer secrets first, so that one containing another is masked whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

}  // namespace trel::app::ingest
