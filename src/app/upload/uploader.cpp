#include "app/upload/uploader.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "app/upload/tar_stream.hpp"
#include "base/fs.hpp"
#include "base/inside.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/sha1.hpp"
#include "config/deployment.hpp"
#include "helpers/asset_map.hpp"
#include "helpers/hash.hpp"

namespace trel::app::upload {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Key of the asset map's own entry in the table sent to the store; packing lists and compositions
// go under their own ids.
constexpr const char* kNilUUID = "00000000-0000-0000-0000-000000000000";

// Ids without the prefix come back unchanged. The match is case-sensitive, so "URN:UUID:" would
// stay.
std::string withoutUrn(std::string_view id) {
  if (id.starts_with(kUrnPrefix)) id.remove_prefix(kUrnPrefix.size());
  return std::string(id);
}

// Goes by the packing list's type text. A plain "text/xml" counts as a composition, while
// "text/xml;asdcpKind=Subtitle" matches the first test and is ruled out by the second.
bool isComposition(const models::PKLAsset& a) {
  const bool cplOrXML =
      a.Type.find("CPL") != std::string::npos || a.Type.find("text/xml") != std::string::npos;
  return cplOrXML && a.Type.find("Subtitle") == std::string::npos;
}

// The first message of an invalid document's answer; a validator that gives none still says no.
std::string invalidReason(const models::ValidatorResponse& r) {
  // The empty check has to come first, because front() on an empty vector is undefined.
  return r.Error.empty() ? "document is not valid" : r.Error.front();
}

// The first chunk path of the asset-map entry `id`: every file the uploader opens is found here.
base::Result<std::string> chunkPath(const std::map<std::string, models::Asset>& byId,
                                    const std::string& id) {
  auto it = byId.find(id);
  if (it == byId.end())
    return base::Fail(base::Errorf("packing list asset {} is not in the asset map", id));
  // An entry without chunks has no path, and front() below needs at least one. Of an entry with
  // several chunks, only the first path is used.
  if (it->second.ChunkList.empty())
    return base::Fail(base::Errorf("asset map entry {} has no chunk", id));
  return it->second.ChunkList.front().Path;
}

// Every path of the asset map must name something inside the package: nothing is read or sent
// for a package whose map points elsewhere.
base::Status checkPaths(const models::AssetMap& assetMap) {
  for (const models::Asset& a : assetMap.AssetList) {
    for (const models::Chunk& c : a.ChunkList) {
      // Looks at each chunk, not just the first one chunkPath returns. "../outside.mxf" and
      // "/etc/hostname" both fail here, so later steps join asset-map paths to the package
      // directory without checking again.
      if (!base::IsLocalName(c.Path))
        return base::Fail(base::Errorf("asset map path {} of asset {} leaves the package",
                                       base::Quote(c.Path), a.ID));
    }
  }
  return base::Ok();
}

}  // namespace

// Token, AssigneeID and CliVersion stay empty for the caller to fill; Workers and QuickVerify keep
// the defaults of the struct.
UploaderOptions NewUploadOptions() {
  const config::Deployment& d = config::GetDeployment();
  UploaderOptions o;
  // The working directory, or empty when it cannot be determined.
  if (char* cwd = ::getcwd(nullptr, 0)) {
    o.Package = cwd;
    ::free(cwd);
  }
  o.ClientID = d.PortalClientId;
  o.PellumHost = d.PellumApiUrl;
  o.StoreHost = d.StoreApiUrl;
  o.TessaryHost = d.TessaryApiUrl;
  o.ValidatorHost = d.AssetLibraryUrl;
  return o;
}

bool isUUID(std::string_view text) {
  // Built on the first call and kept, since compiling the pattern costs far more than a match.
  // Upper-case digits and a leading "urn:uuid:" do not match.
  static const re2::RE2 kUUID("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return re2::RE2::FullMatch(text, kUUID);
}

// Both names are chosen by the preprocessor, so they describe the build and not the machine: an
// x86_64 build run under emulation still reports "amd64".
std::string UserAgent(std::string_view version) {
#if defined(__linux__)
  constexpr const char* os = "linux";
#elif defined(__APPLE__)
  constexpr const char* os = "darwin";
#else
  constexpr const char* os = "unknown";
#endif
#if defined(__x86_64__)
  constexpr const char* arch = "amd64";
#elif defined(__aarch64__)
  constexpr const char* arch = "arm64";
#elif defined(__i386__)
  constexpr const char* arch = "386";
#elif defined(__arm__)
  constexpr const char* arch = "arm";
#else
  constexpr const char* arch = "unknown";
#endif
  return fmt::format("VornTrel-CLI/{} {}-{}", version, os, arch);
}

// The logger's fields read o_, not the moved-from parameter. This relies on o_ being declared
// before log_ in the class, as members are initialised in declaration order. Workers is logged as
// given, so 0 shows as 0.
Uploader::Uploader(UploaderOptions options)
    : o_(std::move(options)),
      log_(o_.Logger.With(
          {log::MakeGroup("trel.link.uploader",
                          {{"package", o_.Package}, {"workers", std::to_string(o_.Workers)}})})) {}

Uploader NewUploader(UploaderOptions options) { return Uploader(std::move(options)); }

helpers::http::Header Uploader::authorized(std::string contentType) const {
  helpers::http::Header h;
  helpers::http::HeaderSet(h, "Authorization", "Bearer " + o_.Token);
  if (!contentType.empty()) helpers::http::HeaderSet(h, "Content-Type", std::move(contentType));
  return h;
}

base::Status Uploader::Upload(const base::Context& ctx) {
  log_.Info("uploading.package", {{"package", o_.Package}});
  const helpers::AssetMapLookup lookup = helpers::FindAssetMap(o_.Package);
  if (!lookup.status) {
    log_.Error("error.finding.assetmap", {{"error", lookup.status.error()}});
    return base::Fail(lookup.status.error());
  }
  TREL_TRY_ASSIGN(
      const CheckedDocument doc,
      readValid(ctx, lookup.path,
                {"error.reading.assetmap", "validation.error.response", "validation.error"}));
  TREL_TRY_ASSIGN(const models::AssetMap assetMap, models::ParseXML<models::AssetMap>(doc.text));
  TREL_TRY(checkPaths(assetMap));
  FolderMembers members;
  auto status = dcpUploadStatus(ctx, lookup.path, members, assetMap, doc.validation);
  if (!status) {
    log_.Error("dcp.upload.error", {{"error", status.error()}});
    return base::Fail(status.error());
  }
  if (status->uploaded) {
    log_.Info("dcp.already.uploaded", {{"package", o_.Package}});
    return assignIfAsked(ctx, status->compositions);
  }
  TREL_TRY(verifyLocally(ctx, assetMap));
  TREL_TRY(initiateUploads(ctx, status->assets, status->files, members));
  log_.Info("dcp.upload.success", {{"package", o_.Package}});
  return assignIfAsked(ctx, status->compositions);
}

base::Result<CheckedDocument> Uploader::readValid(const base::Context& ctx, const std::string& path,
                                                  const DocumentSteps& steps) {
  auto text = readDocument(path);
  if (!text) {
    log_.Error(steps.readError, {{"error", text.error()}});
    return base::Fail(text.error());
  }
  auto validation = validateDcpSchema(ctx, *text);
  if (!validation) {
    log_.Error(steps.responseError, {{"error", validation.error()}});
    return base::Fail(validation.error());
  }
  if (!validation->IsValid) {
    const std::string reason = invalidReason(*validation);
    log_.Error(steps.invalid, {{"error", reason}});
    return base::Fail(base::Error::New(reason));
  }
  return CheckedDocument{std::move(*text), std::move(*validation)};
}

base::Status Uploader::assignIfAsked(const base::Context& ctx,
                                     const std::vector<std::string>& compositions) {
  // No assignee means nothing to do, which counts as success.
  if (o_.AssigneeID.empty()) return base::Ok();
  if (auto st = assignContentRights(ctx, compositions); !st) {
    log_.Error("error.assigning.package", {{"error", st.error()}});
    return st;
  }
  return base::Ok();
}

base::Status Uploader::verifyLocally(const base::Context& ctx, const models::AssetMap& assetMap) {
  // Built once here and shared by the packing lists, which refer to assets by id while the paths
  // stand in the asset map.
  const auto byId = assetMap.IDMap();
  for (const models::Asset& entry : assetMap.AssetList) {
    if (entry.IsPKL()) TREL_TRY(verifyPackingList(ctx, entry, byId));
  }
  return base::Ok();
}

base::Status Uploader::verifyPackingList(const base::Context& ctx, const models::Asset& entry,
                                         const std::map<std::string, models::Asset>& byId) {
  TREL_TRY_ASSIGN(const std::string rel, chunkPath(byId, entry.ID));
  const std::string path = base::JoinPath(o_.Package, rel);
  log_.Info("packing.list", {{"asset", entry.ID}, {"path", path}});
  TREL_TRY_ASSIGN(
      const CheckedDocument doc,
      readValid(ctx, path,
                {"error.reading.pkl", "validation.pkl.error.response", "validation.pkl.error"}));
  log_.Info("validated.data", {{"data", doc.validation.FileType}});
  auto pkl = models::ParseXML<models::PackingList>(doc.text);
  if (!pkl) {
    log_.Error("error.parsing.pkl", {{"error", pkl.error()}});
    return base::Fail(pkl.error());
  }
  for (const models::PKLAsset& a : pkl->AssetList) {
    TREL_TRY_ASSIGN(const std::string assetRel, chunkPath(byId, a.ID));
    const std::string file = base::JoinPath(o_.Package, assetRel);
    log_.Info(
        "pkl.asset",
        {{"asset", a.ID}, {"hash", a.Hash}, {"size", a.Size}, {"type", a.Type}, {"path", file}});
    struct stat st {};
    TREL_TRY_ASSIGN(const base::UniqueFd fd, base::OpenInside(o_.Package, file, O_RDONLY));
    if (::fstat(fd.get(), &st) != 0) return base::Fail(base::SysError("stat", file, errno));
    if (st.st_size != a.Size) {
      log_.Error("pkl.asset.size.mismatch", {{"asset", a.ID},
                                             {"expected", a.Size},
                                             {"actual", static_cast<int64_t>(st.st_size)},
                                             {"path", file}});
      return base::Fail(base::Error::New("found a size mismatch"));
    }
    log_.Info(
        "pkl.asset.size.match",
        {{"asset", a.ID}, {"expected", a.Size}, {"actual", static_cast<int64_t>(st.st_size)}});
    if (o_.QuickVerify) continue;
    TREL_TRY_ASSIGN(const std::string hash, helpers::HashOpenFile(fd.get(), file));
    if (hash != a.Hash) {
      log_.Error("pkl.asset.hash.mismatch",
                 {{"asset", a.ID}, {"expected", a.Hash}, {"actual", hash}, {"path", file}});
      return base::Fail(
          base::Errorf("hash mismatch: expected {}, got {} on asset {}", a.Hash, hash, a.ID));
    }
    log_.Info("pkl.asset.hash.match", {{"asset", a.ID}, {"expected", a.Hash}, {"actual", hash}});
  }
  return base::Ok();
}

base::Result<UploadStatus> Uploader::dcpUploadStatus(const base::Context& ctx,
                                                     const std::string& assetMapPath,
                                                     FolderMembers& members,
                                                     const models::AssetMap& assetMap,
                                                     const models::ValidatorResponse& validation) {
  UploadStatus out;
  UploadFileTable files{{kNilUUID, base::BaseName(assetMapPath)}};
  const auto byId = assetMap.IDMap();
  for (const models::Asset& entry : assetMap.AssetList) {
    if (!entry.IsPKL()) continue;
    TREL_TRY_ASSIGN(const std::string rel, chunkPath(byId, entry.ID));
    const std::string path = base::JoinPath(o_.Package, rel);
    log_.Info("packing.list", {{"asset", entry.ID}, {"path", path}});
    TREL_TRY_ASSIGN(const std::string pklText, readDocument(path));
    TREL_TRY_ASSIGN(const models::PackingList pkl, models::ParseXML<models::PackingList>(pklText));
    files[pkl.ID] = base::BaseName(rel);
    for (const models::PKLAsset& a : pkl.AssetList) {
      TREL_TRY_ASSIGN(const std::string assetRel, chunkPath(byId, a.ID));
      if (isComposition(a)) {
        files[a.ID] = base::BaseName(assetRel);
        out.compositions.push_back(withoutUrn(a.ID));
        TREL_TRY_ASSIGN(const std::string cpl, readDocument(base::JoinPath(o_.Package, assetRel)));
        TREL_TRY(uploadCPL(ctx, cpl));
      }
      const size_t slash = assetRel.find('/');
      if (slash == std::string::npos) continue;
      const std::string folder = assetRel.substr(0, slash);
      const size_t end = assetRel.find('/', slash + 1);
      if (isUUID(folder)) members[assetRel.substr(0, end)] = withoutUrn(a.ID);
    }
  }
  log_.Info("dcp.standard.check", {{"standard", validation.Standard}});
  InteropFolderTable folders;
  if (validation.Standard == "Interop") {
    TREL_TRY_ASSIGN(folders, hashFolders(members));
  }
  auto id = getUploadID(ctx, files, folders);
  if (!id) {
    log_.Error("upload.id.error", {{"error", id.error()}});
    return base::Fail(id.error());
  }
  log_.Info("dcp.upload.pellum", {{"package", *id}});
  TREL_TRY(sendUploadIdtoPellum(ctx, *id));
  TREL_TRY_ASSIGN(out.assets, getAssetList(ctx, *id));
  out.files = packageFiles(assetMapPath, assetMap, folders);
  out.uploaded = std::none_of(out.assets.begin(), out.assets.end(),
                              [](const auto& a) { return a.Status == models::kStatusUploading; });
  return out;
}

base::Result<std::string> Uploader::readDocument(const std::string& path) const {
  TREL_TRY_ASSIGN(const base::UniqueFd fd, base::OpenInside(o_.Package, path, O_RDONLY));
  return models::ReadDocument(fd.get(), path);
}

PackageFiles Uploader::packageFiles(const std::string& assetMapPath,
                                    const models::AssetMap& assetMap,
                                    const InteropFolderTable& folders) const {
  PackageFiles files;
  auto add = [&](const std::string& rel, bool folder, int64_t size) {
    files[base::CleanPath(rel)] = {
        .path = base::JoinPath(o_.Package, rel), .folder = folder, .size = size};
  };
  add(base::BaseName(assetMapPath), false, 0);
  for (const models::Asset& a : assetMap.AssetList) {
    for (const models::Chunk& c : a.ChunkList) add(c.Path, false, 0);
  }
  for (const auto& [name, record] : folders) add(name + ".tar", true, record.Size);
  return files;
}

base::Result<AssetFile> Uploader::openAsset(const models::AssetsList& asset,
                                            const PackageFiles& files) const {
  auto it = files.find(base::CleanPath(asset.Path));
  if (it == files.end()) {
    return base::Fail(base::Errorf("refusing asset {}: its path {} is no file of the package",
                                   asset.ID, base::Quote(asset.Path)));
  }
  AssetFile file = it->second;
  if (file.folder) return file;
  TREL_TRY_ASSIGN(base::UniqueFd fd, base::OpenInside(o_.Package, file.path, O_RDONLY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::SysError("stat", file.path, errno));
  file.size = st.st_size;
  file.fd = std::make_shared<const base::UniqueFd>(std::move(fd));
  return file;
}

// Runs each folder's tar stream through SHA-1 without writing it to disk. Size and hash are those
// of the stream, headers and padding included, not of the files in it.
base::Result<InteropFolderTable> Uploader::hashFolders(const FolderMembers& members) {
  auto entries = base::ReadDir(o_.Package);
  if (!entries) {
    // ReadDir names the step that failed first: the folder could not be opened, or not listed.
    const bool opening = entries.error().What().starts_with("open ");
    log_.Error(opening ? "error.opening.dir" : "error.reading.dir", {{"error", entries.error()}});
    return base::Fail(entries.error());
  }
  std::vector<std::string> names;
  for (const base::DirEntry& e : *entries) {
    // Only directories at the top level with a lower-case UUID name qualify, the same test that
    // fills `members`.
    if (e.IsDir && isUUID(e.Name)) names.push_back(e.Name);
  }
  InteropFolderTable folders;
  // One 256 KiB buffer serves all folders, so memory use does not grow with their size.
  std::vector<char> buf(256 << 10);
  for (const std::string& name : names) {
    auto tar = createTar(base::JoinPath(o_.Package, name), members, log_);
    base::Sha1 sha;
    int64_t size = 0;
    for (;;) {
      auto n = tar->Read(buf.data(), buf.size());
      if (!n) {
        log_.Error("error.copying.hash", {{"error", n.error()}});
        return base::Fail(n.error());
      }
      // A read of zero bytes is the end of the stream, not an error.
      if (*n == 0) break;
      sha.Update(std::string_view(buf.data(), *n));
      size += static_cast<int64_t>(*n);
    }
    TREL_TRY_ASSIGN(std::string hash, sha.FinishBase64());
    folders[name] = {.Size = size, .Hash = std::move(hash)};
  }
  return folders;
}

}  // namespace trel::app::upload
