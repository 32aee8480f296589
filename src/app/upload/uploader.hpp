// The uploader: sends one local package to the cloud. It has the package's documents checked by
// the schema validator, registers its compositions with Pellum, opens an upload with the store
// (asset map, packing lists, compositions and, for Interop, the folders' tar records), registers
// the upload with Pellum, reads back which assets the store still lacks, verifies the package's
// files locally and sends every missing asset in chunks; then, when asked, it assigns the rights
// to the package's compositions to another company.
//
// Resuming is the store's business: a second run of a package whose assets the store holds ends
// with "dcp.already.uploaded", and a run after an interrupted one sends only the chunks the store
// still lists.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/upload/folder_members.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "helpers/http/client.hpp"
#include "log/logger.hpp"
#include "models/dcp.hpp"
#include "models/upload.hpp"
#include "runtime/clock.hpp"

namespace trel::app::upload {

// Wraps every refusal of a package's documents by the validator or by Pellum's composition
// registration (a 400-series answer other than those below). The watcher never tries such a
// package again.
extern const base::Error ErrMalformedDCP;  // "malformed DCP"

// Statuses that say nothing about the package (credentials, address, time-out, throttling): they
// fail the upload with their own error instead of ErrMalformedDCP.
bool IsServiceRefusal(int status);

struct UploaderOptions {
  std::string Package;  // the package directory, absolute
  std::string Token;    // bearer token of the store, Pellum and Tessary; never logged
  int Workers = 10;     // parallel chunk transfers per asset; below 1 counts as 1
  std::string ClientID;
  std::string AssigneeID;  // company that gets rights to the compositions; empty: none
  std::string PellumHost;
  std::string StoreHost;
  std::string TessaryHost;
  std::string CliVersion;  // part of the user agent
  bool QuickVerify = false;
  log::Logger Logger = log::Logger::Discard();
  // The asset library's base URL, under which the schema validator answers. A deployment value,
  // not a flag; a field so that tests can point it at their own service.
  std::string ValidatorHost;
  // The waits between chunk attempts and the watcher's ticker.
  std::shared_ptr<runtime::Clock> Clock = runtime::SystemClock();
};

// The defaults: the working directory as package, 10 workers, the deployment's client id, hosts
// and validator.
UploaderOptions NewUploadOptions();

// True for a lower-case canonical UUID (8-4-4-4-12 hexadecimal digits).
bool isUUID(std::string_view text);

// The user agent of the upload request: "VornTrel-CLI/<version> <os>-<arch>" with the build's
// operating system and processor names as Go spells them ("linux-amd64").
std::string UserAgent(std::string_view version);

// Identifier -> file name of every document sent when an upload is opened.
using UploadFileTable = std::map<std::string, std::string>;
// Interop folder name -> its tar stream's size and hash.
using InteropFolderTable = std::map<std::string, models::InteropDcpUpload>;

// A file of the package that the store may ask for: a plain file read by range, or a UUID
// folder sent as its tar stream.
struct AssetFile {
  std::string path;     // the package directory joined with the file's path in the package
  bool folder = false;  // a folder, named "<folder>.tar" by the store
  int64_t size = 0;     // bytes: a folder's tar stream's, a plain file's once it is open
  std::shared_ptr<const base::UniqueFd> fd;  // a plain file, opened inside the package
};

// What the package can send, by its cleaned path in the package: every path of its asset map
// (its documents included), the asset map itself and, for Interop, each UUID folder as
// "<folder>.tar". The store asks for assets by path; it gets nothing else.
using PackageFiles = std::map<std::string, AssetFile>;

// A document as read and as the schema validator judged it.
struct CheckedDocument {
  std::string text;
  models::ValidatorResponse validation;
};

// What the upload status step learned.
struct UploadStatus {
  std::vector<models::AssetsList> assets;
  std::vector<std::string> compositions;  // composition ids without "urn:uuid:", in order
  bool uploaded = false;                  // no asset is "uploading" any more
  PackageFiles files;                     // what the assets may be read from
};

class Uploader {
 public:
  explicit Uploader(UploaderOptions options);

  // One whole run; the error says why it stopped. Every step logs what it did.
  base::Status Upload(const base::Context& ctx);

  const UploaderOptions& options() const { return o_; }

  // The steps of a run, in the order Upload takes them; used directly by this module's tests.
  base::Result<models::ValidatorResponse> validateDcpSchema(const base::Context& ctx,
                                                            std::string_view document);
  base::Result<UploadStatus> dcpUploadStatus(const base::Context& ctx,
                                             const std::string& assetMapPath,
                                             FolderMembers& members,
                                             const models::AssetMap& assetMap,
                                             const models::ValidatorResponse& validation);
  base::Status uploadCPL(const base::Context& ctx, const std::string& cpl);
  base::Result<std::string> getUploadID(const base::Context& ctx, const UploadFileTable& files,
                                        const InteropFolderTable& folders);
  base::Status sendUploadIdtoPellum(const base::Context& ctx, const std::string& uploadId);
  base::Result<std::vector<models::AssetsList>> getAssetList(const base::Context& ctx,
                                                             const std::string& uploadId);
  base::Status initiateUploads(const base::Context& ctx,
                               const std::vector<models::AssetsList>& assets,
                               const PackageFiles& files, const FolderMembers& members);
  base::Result<std::vector<models::ChunkUrl>> getChunkUrl(const base::Context& ctx,
                                                          const std::string& uploadId,
                                                          const std::string& assetId);
  // The package's file for the store's asset, a plain one opened inside the package; an asset
  // whose path is no file of the package is refused.
  base::Result<AssetFile> openAsset(const models::AssetsList& asset,
                                    const PackageFiles& files) const;
  PackageFiles packageFiles(const std::string& assetMapPath, const models::AssetMap& assetMap,
                            const InteropFolderTable& folders) const;
  // `file` is open (openAsset); every chunk the store asks for must lie inside it.
  base::Status uploadChunks(const base::Context& ctx, const std::string& uploadId,
                            const std::string& assetId, const AssetFile& file,
                            const FolderMembers& members);
  base::Status sendChunk(const helpers::http::Client& client, const std::string& uploadUrl,
                         int64_t offset, int64_t size, const AssetFile& file,
                         const FolderMembers& members);
  base::Status assignContentRights(const base::Context& ctx,
                                   const std::vector<std::string>& compositions);

 private:
  // The log messages of reading and validating one kind of document.
  struct DocumentSteps {
    const char* readError;
    const char* responseError;
    const char* invalid;
  };
  // Reads the document at `path` and has it validated; an invalid one fails with the validator's
  // first message.
  base::Result<CheckedDocument> readValid(const base::Context& ctx, const std::string& path,
                                          const DocumentSteps& steps);
  // The document at `path`, which must be a file of the package (no symbolic link leads out).
  base::Result<std::string> readDocument(const std::string& path) const;
  base::Status verifyLocally(const base::Context& ctx, const models::AssetMap& assetMap);
  base::Status verifyPackingList(const base::Context& ctx, const models::Asset& entry,
                                 const std::map<std::string, models::Asset>& byId);
  base::Result<InteropFolderTable> hashFolders(const FolderMembers& members);
  base::Status assignIfAsked(const base::Context& ctx,
                             const std::vector<std::string>& compositions);
  base::Result<std::string> resolveAssignee(const base::Context& ctx);
  // The header every call of the store, Pellum and Tessary carries, with `contentType` if any.
  helpers::http::Header authorized(std::string contentType = "") const;

  UploaderOptions o_;
  log::Logger log_;
};

Uploader NewUploader(UploaderOptions options);

}  // namespace trel::app::upload
