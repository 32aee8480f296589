/*
 * Simulates, on one local HTTP server, the web services a package upload talks to, and records
 * what they were asked. An upload is opened with a multipart form of its documents, then
 * registered, after which its missing chunks are listed as URLs and received by PUT; the last
 * chunk triggers the hash check. Compositions and companies must be known before a job can assign
 * them. Handlers run on several threads and share the state in Impl under one mutex. Tests script
 * faults through control and read the record through Stats.
 */
#include "testkit/upload_services.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <thread>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "helpers/hash.hpp"
#include "models/go_json.hpp"
#include "models/upload.hpp"
#include "testkit/dcp_builder.hpp"

namespace trel::testkit {
namespace {

// The name of the form part that carries the asset map in openUpload.
constexpr const char* kNilUUID = "00000000-0000-0000-0000-000000000000";
// The most chunk URLs in one answer of listChunks, and the number given when the request names no
// limit.
constexpr int64_t kPageLimit = 128;

// An error answer that stops a handler: status and text.
struct Refusal {
  // Thrown by handlers and turned into the HTTP answer in route, or in receiveChunk for chunk
  // PUTs. Throwing also releases a held lock_guard.
  int status;
  std::string text;
};

// Gives two characters per byte, so randomHex(4) is 8 characters long.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return base::HexEncode(raw);
}

// "urn:uuid:abc" becomes "abc"; an id without the prefix is returned as it is.
std::string bare(std::string id) {
  if (id.starts_with("urn:uuid:")) id.erase(0, 9);
  return id;
}

// Accepts the 8-4-4-4-12 form with lower-case hex digits: 36 characters with dashes at indexes 8,
// 13, 18 and 23.
bool lowerUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i])) || std::isupper(s[i]))
      return false;
  }
  return true;
}

// The documents, read by local element names with pugixml (not with the code under test).
pugi::xml_node child(const pugi::xml_node& n, const std::string& name) {
  for (pugi::xml_node c : n.children()) {
    if (base::LocalName(c.name()) == name) return c;
  }
  return {};
}

std::vector<pugi::xml_node> children(const pugi::xml_node& n, const std::string& name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c : n.children()) {
    if (base::LocalName(c.name()) == name) out.push_back(c);
  }
  return out;
}

// A missing element gives an empty string, because pugixml answers calls on a null node with empty
// values.
std::string text(const pugi::xml_node& n, const std::string& name) {
  return child(n, name).text().get();
}

// Looks through the namespace declarations of the root element, default or prefixed, and returns
// at the first one it recognises; empty when there is none.
std::string standardOf(const pugi::xml_node& root) {
  for (pugi::xml_attribute a : root.attributes()) {
    const std::string name = a.name();
    if (name != "xmlns" && !name.starts_with("xmlns:")) continue;
    const std::string ns = a.value();
    if (ns.find("digicine.com") != std::string::npos) return "Interop";
    if (ns.find("smpte-ra.org") != std::string::npos) return "SMPTE";
  }
  return "";
}

// A document of the expected root, or the refusal the store gives for it.
pugi::xml_node parseDocument(pugi::xml_document& doc, const std::string& data,
                             const std::string& root, const std::string& what) {
  if (!doc.load_buffer(data.data(), data.size()))
    throw Refusal{400, what + " is not well-formed XML"};
  // The returned node is a handle into `doc`, so the caller's document must outlive it.
  pugi::xml_node r = doc.document_element();
  if (base::LocalName(r.name()) != root) throw Refusal{400, what + " is not a " + root};
  return r;
}

struct StoredAsset {
  models::AssetsList record;
  // Empty for an asset that expects no chunk PUTs: a composition taken from the form, or an asset
  // of size 0.
  std::vector<bool> done;  // per chunk
};

struct Upload {
  std::string id;
  std::string key;  // part of every pre-signed URL of this upload
  // The Id as written in the asset map, by which openUpload recognises the same package.
  std::string assetMap;
  std::string userAgent;
  // Set by registerUpload; listChunks answers 403 until then.
  bool registered = false;
  std::vector<StoredAsset> assets;
};

struct Job {
  std::string bookingNo;
  std::vector<std::string> compositions;
  std::vector<std::string> companies;
};

// A scripted answer for one route: `after` requests pass untouched, then `times` requests get this
// status and body. With after 2 and times 1 the third request fails and the fourth passes.
struct Fault {
  int status;
  std::string body;
  int times;
  int after;
};

// UTC in the form 2024-01-31T09:05:00Z. gmtime_r fills a local struct, so concurrent handlers do
// not share a buffer.
std::string nowText() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

struct UploadServices::Impl {
  explicit Impl(UploadServicesOptions o) : options(std::move(o)) {}

  // Neither the options nor the port change once the server thread runs, so handlers read them
  // without the lock.
  UploadServicesOptions options;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Guards the fields below. It is not recursive: uploadFor, assetOf, storeFile and finish expect
  // the caller to hold it and take no lock, whereas arrive, noCredentials and control lock it
  // themselves and must be called without it.
  mutable std::mutex mu;
  // Keyed by the route names given in routes(), not by URL; requests answered by a fault count
  // too.
  std::map<std::string, int> requests;
  std::vector<std::string> targets;
  std::map<std::string, Upload> uploads;  // by id
  std::set<std::string> compositions;
  std::set<std::pair<std::string, std::string>> grants;  // composition, company
  std::vector<Job> jobs;
  std::map<std::string, Fault> faults;
  int chunkPuts = 0;
  // Requests that carried an Authorization header to an endpoint that takes none.
  int leaks = 0;
  bool countWithoutData = false;
  std::optional<std::pair<std::string, int64_t>> extraAsset;  // path, size
  std::optional<int64_t> creep;                               // the next creeping offset

  std::string url() const { return "http://" + options.host + ":" + std::to_string(port); }

  // Counts the request and applies a scripted fault; true when the fault answered.
  bool arrive(const std::string& route, httplib::Response& res) {
    std::lock_guard lock(mu);
    // Counted before the fault lookup, so Stats shows every attempt of a client that retries.
    ++requests[route];
    auto it = faults.find(route);
    if (it == faults.end()) return false;
    if (it->second.after > 0) {
      --it->second.after;
      return false;
    }
    res.status = it->second.status;
    res.set_content(it->second.body, "text/plain");
    // The fault is dropped with its last answer; a `times` of 0 or less still answers once.
    if (--it->second.times <= 0) faults.erase(it);
    return true;
  }

  void checkToken(const httplib::Request& req) const {
    if (req.get_header_value("Authorization") != "Bearer " + options.token)
      throw Refusal{401, "invalid or missing token"};
  }
  void checkClient(const httplib::Request& req) const {
    if (req.get_param_value("client_id") != options.clientId) throw Refusal{403, "unknown client"};
  }
  void noCredentials(const httplib::Request& req) {
    if (!req.has_header("Authorization")) return;
    std::lock_guard lock(mu);
    // Counted before the refusal, so a test can see the leak in Stats even when the client copes
    // with the 400.
    ++leaks;
    throw Refusal{400, "this service takes no credentials"};
  }

  // Runs `handle` for a route; a Refusal becomes its answer.
  template <typename F>
  void route(const std::string& name, httplib::Response& res, F&& handle) {
    // A faulted request stops here: its handler runs no checks and changes no state.
    if (arrive(name, res)) return;
    try {
      res.set_content(handle().dump(), "application/json");
    } catch (const Refusal& r) {
      res.status = r.status;
      res.set_content(r.text, "text/plain");
    } catch (const nlohmann::json::exception& e) {
      res.status = 400;
      res.set_content(std::string("bad JSON: ") + e.what(), "text/plain");
    }
  }

  nlohmann::ordered_json validate(const httplib::Request& req) {
    noCredentials(req);
    // The XML travels as a string inside a JSON object.
    const auto wrapper = nlohmann::json::parse(req.body).get<models::JSONWrapper>();
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(wrapper.Data.data(), wrapper.Data.size());
    if (!parsed)
      throw Refusal{400, std::string("malformed XML: ") + parsed.description() + " at offset " +
                             std::to_string(parsed.offset)};
    // A document no schema applies to is malformed; one that breaks its schema is invalid.
    pugi::xml_node root = doc.document_element();
    models::ValidatorResponse r{.Standard = standardOf(root),
                                .FileType = std::string(base::LocalName(root.name()))};
    static const std::set<std::string> kKnown = {"AssetMap", "PackingList", "CompositionPlaylist"};
    if (!kKnown.count(r.FileType))
      throw Refusal{400, "no schema for documents of type " + r.FileType};
    if (r.Standard.empty()) throw Refusal{400, "no schema for the namespace of " + r.FileType};
    // A broken Id is reported inside a normal 200 answer with IsValid false, unlike the refusals
    // above, which are 400. A missing Id reads as empty and fails the same test.
    if (!text(root, "Id").starts_with("urn:uuid:"))
      r.Error.push_back(r.FileType + ": Id is missing or not a urn:uuid");
    r.IsValid = r.Error.empty();
    return r;
  }

  nlohmann::ordered_json registerComposition(const httplib::Request& req) {
    checkToken(req);
    checkClient(req);
    pugi::xml_document doc;
    pugi::xml_node root = parseDocument(doc, req.body, "CompositionPlaylist", "the body");
    const std::string id = bare(text(root, "Id"));
    if (id.empty()) throw Refusal{400, "composition without Id"};
    std::lock_guard lock(mu);
    // A set, so registering the same composition again changes nothing. assign accepts just the
    // ids found here.
    compositions.insert(id);
    return models::UploadId{id};
  }

  nlohmann::ordered_json registerUpload(const httplib::Request& req) {
    checkToken(req);
    checkClient(req);
    const auto body = nlohmann::json::parse(req.body).get<models::UploadIdRegistration>();
    std::lock_guard lock(mu);
    auto it = uploads.find(body.UploadId);
    if (it == uploads.end()) throw Refusal{404, "unknown upload " + body.UploadId};
    it->second.registered = true;
    return nlohmann::ordered_json::object();
  }

  nlohmann::ordered_json openUpload(const httplib::Request& req);
  void storeFile(const std::string& uploadId, const std::string& path, const std::string& data);

  // The reference points into the map and is meant for use while mu is held.
  Upload& uploadFor(const std::string& id) {
    auto it = uploads.find(id);
    if (it == uploads.end()) throw Refusal{404, "unknown upload " + id};
    return it->second;
  }

  nlohmann::ordered_json listAssets(const httplib::Request& req) {
    checkToken(req);
    std::lock_guard lock(mu);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // matches[1] is the first group of the route's pattern, the upload id.
    for (const StoredAsset& a : uploadFor(req.matches[1]).assets) out.push_back(a.record);
    return out;
  }

  // Lists the chunks that have not arrived yet, from the lowest offset on, as URLs that carry the
  // upload's key. A client that uploads a page and asks again gets the next ones, and an empty
  // array once all are in.
  nlohmann::ordered_json listChunks(const httplib::Request& req) {
    checkToken(req);
    if (req.get_param_value("status") != models::kStatusUploading)
      throw Refusal{400, "only status=uploading is listed"};
    // A requested limit is forced into 1 to 128: 0 becomes 1 and 500 becomes 128.
    int64_t limit = kPageLimit;
    if (req.has_param("limit"))
      limit = std::clamp<int64_t>(std::stoll(req.get_param_value("limit")), 1, kPageLimit);
    std::lock_guard lock(mu);
    Upload& up = uploadFor(req.matches[1]);
    if (!up.registered) throw Refusal{403, "upload " + up.id + " is not registered"};
    // While this is on, no page is empty: each request gets one chunk of size 2 at an offset one
    // higher than the last, so neighbours overlap. The URL leads to /sink, which keeps nothing,
    // and the asset id is not looked up.
    if (creep) {
      const int64_t offset = (*creep)++;
      return nlohmann::ordered_json::array(
          {models::ChunkUrl{url() + "/sink/" + std::to_string(offset), offset, 2}});
    }
    const StoredAsset& asset = assetOf(up, req.matches[2]);
    nlohmann::ordered_json page = nlohmann::ordered_json::array();
    // With chunkSize 4, a Size of 10 and only the first chunk done, the page holds offset 4 with
    // size 4 and offset 8 with size 2.
    for (size_t k = 0; k < asset.done.size() && static_cast<int64_t>(page.size()) < limit; ++k) {
      if (asset.done[k]) continue;
      const int64_t offset = static_cast<int64_t>(k) * options.chunkSize;
      page.push_back(
          models::ChunkUrl{.UploadUrl = url() + "/chunks/" + up.id + "/" + asset.record.ID + "/" +
                                        std::to_string(offset) + "?key=" + up.key,
                           .Offset = offset,
                           .Size = std::min(options.chunkSize, asset.record.Size - offset)});
    }
    return page;
  }

  // The reference points into the upload's vector, so it needs mu held as uploadFor does.
  StoredAsset& assetOf(Upload& up, const std::string& id) {
    for (StoredAsset& a : up.assets) {
      if (a.record.ID == id) return a;
    }
    throw Refusal{404, "unknown asset " + id};
  }

  void receiveChunk(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader);
  void finish(const std::string& uploadId, StoredAsset& asset);

  nlohmann::ordered_json findCompanies(const httplib::Request& req) {
    checkToken(req);
    checkClient(req);
    const std::string q = req.get_param_value("q");
    models::CompanyList list;
    for (const models::Companies& c : options.companies) {
      // Matches the whole Id in any case, the exact Number, or a part of the legal name. The empty
      // query is kept from the name search because an empty string is found in every name.
      if (base::ToLower(c.Id) == base::ToLower(q) || c.Number == q ||
          (!q.empty() && base::ToLower(c.LegalName).find(base::ToLower(q)) != std::string::npos))
        list.Data.push_back(c);
    }
    // Taken before the list may be emptied, so with countWithoutData set the answer claims matches
    // that it does not contain.
    list.TotalCount = static_cast<int64_t>(list.Data.size());
    std::lock_guard lock(mu);
    if (countWithoutData) list.Data.clear();
    return list;
  }

  nlohmann::ordered_json checkRights(const httplib::Request& req) {
    checkToken(req);
    std::lock_guard lock(mu);
    // The set holds a pair at most once, so this is 1 when the company has the right to the
    // composition and 0 otherwise.
    const auto n = static_cast<int64_t>(grants.count(
        {req.get_param_value("compositionId"), req.get_param_value("targetCompanyId")}));
    return models::AssignmentCheckResponse{.Size = n, .TotalCount = n};
  }

  nlohmann::ordered_json assign(const httplib::Request& req) {
    checkToken(req);
    checkClient(req);
    const auto job = nlohmann::json::parse(req.body).get<models::AssignContent>();
    std::lock_guard lock(mu);
    // Checked before the loop over companies, so a job with an unknown composition grants nothing.
    for (const std::string& c : job.Compositions) {
      if (!compositions.count(c)) throw Refusal{404, "unknown composition " + c};
    }
    for (const std::string& company : job.Companies) {
      const bool known = std::any_of(options.companies.begin(), options.companies.end(),
                                     [&](const auto& c) { return c.Id == company; });
      if (!known) throw Refusal{404, "unknown company " + company};
      for (const std::string& c : job.Compositions) grants.insert({c, company});
    }
    char booking[32];
    // Numbers follow the count of jobs: the first is BK-000001.
    std::snprintf(booking, sizeof booking, "BK-%06zu", jobs.size() + 1);
    jobs.push_back({booking, job.Compositions, job.Companies});
    return models::AssignDCPReference{booking};
  }

  nlohmann::ordered_json control(const nlohmann::json& order);
  void routes();
};

// Applies a scripting order, from POST /control or from FailNext. Keys that are absent leave their
// setting alone, so one order can change several things or just one. A missing required field
// throws a JSON exception, which route answers with 400.
nlohmann::ordered_json UploadServices::Impl::control(const nlohmann::json& order) {
  std::lock_guard lock(mu);
  if (order.contains("fail")) {
    const nlohmann::json& f = order["fail"];
    // Replaces a fault still pending on the same route. Without further fields it has an empty
    // body and hits the next request once.
    faults[f.at("route").get<std::string>()] = {f.at("status").get<int>(),
                                                f.value("body", std::string()), f.value("times", 1),
                                                f.value("after", 0)};
  }
  if (order.contains("extraAsset")) {
    const nlohmann::json& a = order["extraAsset"];
    extraAsset = std::make_pair(a.at("path").get<std::string>(), a.at("size").get<int64_t>());
    // An empty path switches the extra asset off again.
    if (extraAsset->first.empty()) extraAsset.reset();
  }
  if (order.contains("creepingChunks")) {
    // Turning it on starts again at offset 0, also when it was already on.
    creep = order["creepingChunks"].get<bool>() ? std::optional<int64_t>(0) : std::nullopt;
  }
  return nlohmann::ordered_json::object();
}

// Builds the asset list from the form: the asset map gives the paths, the packing lists give sizes
// and hashes, and JSON parts describe folders sent as one tar. Parts are checked before the lock
// is taken; under it the package is matched with earlier uploads or stored as a new one.
nlohmann::ordered_json UploadServices::Impl::openUpload(const httplib::Request& req) {
  checkToken(req);
  // Returns a reference into the request, which outlives the handler; `documents` below relies on
  // that for its pointers.
  auto part = [&](const std::string& name) -> const httplib::MultipartFormData& {
    auto it = req.files.find(name);
    if (it == req.files.end()) throw Refusal{400, "the form lacks " + name};
    return it->second;
  };
  pugi::xml_document amDoc;
  pugi::xml_node am = parseDocument(amDoc, part(kNilUUID).content, "AssetMap", "the asset map");
  const std::string standard = standardOf(am);
  std::map<std::string, std::string> paths;  // asset id -> first chunk path
  std::vector<std::string> pkls;
  for (pugi::xml_node a : children(child(am, "AssetList"), "Asset")) {
    const std::string id = text(a, "Id");
    // Just the first chunk of an asset is looked at.
    paths[id] = text(child(child(a, "ChunkList"), "Chunk"), "Path");
    pugi::xml_node mark = child(a, "PackingList");
    const std::string m = mark.text().get();
    // An empty element and one saying "true" both mark a packing list. The test of `mark` is
    // needed because a missing element reads as empty too.
    if (mark && (m.empty() || m == "true")) pkls.push_back(id);
  }
  std::map<std::string, models::InteropDcpUpload> folders;
  for (const auto& [name, f] : req.files) {
    // A folder is described by a JSON part whose name and file name are the same lower-case UUID.
    if (f.content_type == "application/json" && f.filename == name && lowerUUID(name))
      folders[name] = nlohmann::json::parse(f.content).get<models::InteropDcpUpload>();
  }
  std::vector<StoredAsset> assets;
  std::vector<std::pair<std::string, const std::string*>> documents = {
      {part(kNilUUID).filename, &part(kNilUUID).content}};
  for (const std::string& pklId : pkls) {
    const httplib::MultipartFormData& pklPart = part(pklId);
    documents.emplace_back(pklPart.filename, &pklPart.content);
    pugi::xml_document doc;
    pugi::xml_node pkl =
        parseDocument(doc, pklPart.content, "PackingList", "packing list " + pklId);
    for (pugi::xml_node a : children(child(pkl, "AssetList"), "Asset")) {
      const std::string id = text(a, "Id"), type = text(a, "Type");
      auto path = paths.find(id);
      if (path == paths.end()) throw Refusal{400, "asset " + id + " is not in the asset map"};
      const std::string first = path->second.substr(0, path->second.find('/'));
      // Files inside a described folder are not listed one by one, since its tar brings them: with
      // a folder part U, the path "U/font.ttf" is skipped, while a bare "font.ttf" is kept.
      if (path->second.find('/') != std::string::npos && folders.count(first)) continue;
      models::AssetsList r{.ID = bare(id),
                           .Size = std::stoll(text(a, "Size")),
                           .Hash = text(a, "Hash"),
                           .Type = type,
                           .Path = path->second,
                           .IsSmpte = standard == "SMPTE",
                           .Status = models::kStatusUploading};
      // "text/xml;asdcpKind=CPL" and plain "text/xml" count as compositions,
      // "text/xml;asdcpKind=Subtitle" does not.
      const bool composition =
          (type.find("CPL") != std::string::npos || type.find("text/xml") != std::string::npos) &&
          type.find("Subtitle") == std::string::npos;
      if (composition) {
        // Compositions come whole in the form, so they are checked against the packing list's hash
        // at once and marked uploaded, with no chunks to follow. A missing part is refused by
        // part().
        const httplib::MultipartFormData& cpl = part(id);
        if (Sha1Base64(cpl.content) != r.Hash)
          throw Refusal{400, "composition " + id + " does not match its packing list"};
        documents.emplace_back(cpl.filename, &cpl.content);
        r.Status = "uploaded";
        r.AssetStatusDetails.BytesCompleted = r.Size;
      }
      assets.push_back({r, {}});
    }
  }
  for (const auto& [name, record] : folders) {
    // The tar is one asset under the folder's UUID, with the size and hash its JSON part declared.
    assets.push_back({{.ID = name,
                       .Size = record.Size,
                       .Hash = record.Hash,
                       .Type = "application/x-tar",
                       .Path = name + ".tar",
                       .Status = models::kStatusUploading},
                      {}});
  }
  // Adds an asset that the client did not declare, to show how it handles one it does not know.
  if (extraAsset) {
    assets.push_back({{.ID = "extra-asset",
                       .Size = extraAsset->second,
                       .Path = extraAsset->first,
                       .Status = models::kStatusUploading},
                      {}});
  }
  for (StoredAsset& a : assets) {
    // Covers the extra asset as well, so a scripted path that is not local is refused here.
    if (!base::IsLocalName(a.record.Path))
      throw Refusal{400, "path " + a.record.Path + " leaves the package"};
    a.record.AssetStatusDetails.UpdatedAt = nowText();
    if (a.record.Status != models::kStatusUploading) continue;
    // Rounds up: with chunkSize 4, a Size of 10 gives (10 + 3) / 4 = 3 chunks, and a Size of 0
    // gives none.
    a.done.assign(static_cast<size_t>((a.record.Size + options.chunkSize - 1) / options.chunkSize),
                  false);
    // No chunk will arrive to trigger finish, so an empty asset is complete from the start.
    if (a.done.empty()) a.record.Status = "uploaded";
  }
  const std::string amId = text(am, "Id");
  std::lock_guard lock(mu);
  // The same package again: its upload, with what already arrived.
  for (auto& [id, up] : uploads) {
    // The same asset map Id, and the same assets by id, hash and size in the same order; paths are
    // not compared. Any difference opens a new upload.
    const bool same = up.assetMap == amId && up.assets.size() == assets.size() &&
                      std::equal(up.assets.begin(), up.assets.end(), assets.begin(),
                                 [](const StoredAsset& x, const StoredAsset& y) {
                                   return x.record.ID == y.record.ID &&
                                          x.record.Hash == y.record.Hash &&
                                          x.record.Size == y.record.Size;
                                 });
    if (same) {
      up.userAgent = req.get_header_value("User-Agent");
      // The earlier upload keeps its registration, key and received chunks, so a client can resume
      // after a restart.
      return models::UploadId{id};
    }
  }
  // The running number keeps ids apart and the random part makes them unpredictable. The key goes
  // into every chunk URL and is compared on each PUT.
  Upload up{.id = "upload-" + std::to_string(uploads.size() + 1) + "-" + randomHex(4),
            .key = randomHex(16),
            .assetMap = amId,
            .userAgent = req.get_header_value("User-Agent")};
  // The records were built before the upload had an id, so it is filled in here.
  for (StoredAsset& a : assets) a.record.UploadID = up.id;
  up.assets = std::move(assets);
  for (const auto& [name, data] : documents) storeFile(up.id, name, *data);
  // Copied out first, because `up` is moved into the map on the next line while the id is still
  // needed for the answer.
  const std::string id = up.id;
  uploads[id] = std::move(up);
  return models::UploadId{id};
}

void UploadServices::Impl::storeFile(const std::string& uploadId, const std::string& path,
                                     const std::string& data) {
  // `path` is a file name sent with the form; one that is not local is skipped, so nothing is
  // written outside the upload's folder.
  if (!base::IsLocalName(path)) return;
  const std::string file = base::JoinPath({options.dir, uploadId, path});
  std::error_code ec;
  std::filesystem::create_directories(base::DirName(file), ec);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
}

// Takes one chunk in three steps: check the request under the lock, write the body without it,
// then record the arrival under the lock again. Several chunks, even of one file, can thus be
// received at the same time.
void UploadServices::Impl::receiveChunk(const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
  if (arrive("put", res)) {
    // Read to its end, so that the connection still carries whole requests.
    (void)reader([](const char*, size_t) { return true; });
    return;
  }
  try {
    if (req.has_header("Authorization")) {
      std::lock_guard lock(mu);
      ++leaks;
      throw Refusal{400, "pre-signed URLs take no Authorization header"};
    }
    const std::string uploadId = req.matches[1], assetId = req.matches[2];
    const int64_t offset = std::stoll(req.matches[3]);
    std::string file;
    int64_t size = 0;
    {
      std::lock_guard lock(mu);
      Upload& up = uploadFor(uploadId);
      if (req.get_param_value("key") != up.key) throw Refusal{403, "bad signature"};
      StoredAsset& asset = assetOf(up, assetId);
      // With chunkSize 4 and a Size of 10 the valid offsets are 0, 4 and 8; 2 is not a multiple
      // and 12 lies past the end.
      if (offset % options.chunkSize != 0 || offset >= asset.record.Size)
        throw Refusal{400, "no chunk at offset " + std::to_string(offset)};
      // The last chunk is shorter: at offset 8 of 10 bytes it is min(4, 2) = 2.
      size = std::min(options.chunkSize, asset.record.Size - offset);
      file = base::JoinPath({options.dir, uploadId, asset.record.Path});
    }
    // Compared as text, so a body sent without a Content-Length is refused as well.
    if (req.get_header_value("Content-Length") != std::to_string(size))
      throw Refusal{400, "chunk needs Content-Length " + std::to_string(size)};
    // Opened without O_TRUNC, since the file may already hold other chunks; they arrive in any
    // order, each written at its own offset.
    auto opened = base::MkdirAll(base::DirName(file), 0755)
                      ? base::Open(file, O_WRONLY | O_CREAT, 0644)
                      : base::Result<base::UniqueFd>(base::Fail(base::Error::New("no folder")));
    if (!opened) throw Refusal{500, "cannot open " + file};
    const base::UniqueFd fd = std::move(*opened);
    int64_t received = 0;
    const bool whole = reader([&](const char* data, size_t n) {
      // Returning false stops the reader, so a body that is too long cannot run into the next
      // chunk's range.
      if (received + static_cast<int64_t>(n) > size) return false;
      if (::pwrite(fd.get(), data, n, offset + received) != static_cast<ssize_t>(n)) return false;
      received += static_cast<int64_t>(n);
      return true;
    });
    if (!whole || received != size) throw Refusal{400, "chunk cut short"};
    // Slept without the lock, so parallel uploads are each delayed but do not queue behind one
    // another.
    if (options.chunkDelay.count() > 0) std::this_thread::sleep_for(options.chunkDelay);
    std::lock_guard lock(mu);
    // Looked up afresh because the lock was released while the body was read.
    Upload& up = uploadFor(uploadId);
    StoredAsset& asset = assetOf(up, assetId);
    const size_t k = static_cast<size_t>(offset / options.chunkSize);
    // A chunk sent again is written again but its bytes are counted once; chunkPuts below counts
    // each accepted PUT.
    if (!asset.done[k]) asset.record.AssetStatusDetails.BytesCompleted += size;
    asset.done[k] = true;
    asset.record.AssetStatusDetails.UpdatedAt = nowText();
    ++chunkPuts;
    if (std::all_of(asset.done.begin(), asset.done.end(), [](bool d) { return d; }))
      finish(uploadId, asset);
    res.status = 200;
  } catch (const Refusal& r) {
    res.status = r.status;
    res.set_content(r.text, "text/plain");
  }
}

// Every chunk arrived: the asset is "uploaded" when its bytes hash to what was declared.
void UploadServices::Impl::finish(const std::string& uploadId, StoredAsset& asset) {
  // Hashes the assembled file with mu held by the caller. A file that cannot be hashed ends as
  // "corrupt", the same as a mismatch.
  auto hash = helpers::HashFile(base::JoinPath({options.dir, uploadId, asset.record.Path}));
  asset.record.Status = hash && *hash == asset.record.Hash ? "uploaded" : "corrupt";
}

void UploadServices::Impl::routes() {
  // Makes a server handler from a member function. The name is the key for request counts and
  // scripted faults; it is kept as a pointer, so it must be a string literal or live as long as
  // the server.
  auto on = [this](const char* name, auto method) {
    return [this, name, method](const httplib::Request& req, httplib::Response& res) {
      route(name, res, [&] { return (this->*method)(req); });
    };
  };
  server.Post("/library/dcp/schema-validator", on("validator", &Impl::validate));
  server.Post("/pellum/v1/compositions", on("compositions", &Impl::registerComposition));
  server.Post("/pellum/v1/dcp/uploads", on("registrations", &Impl::registerUpload));
  server.Post("/pellum/v1/dkdmgenjobs", on("jobs", &Impl::assign));
  server.Post("/store/api/v2/uploads", on("uploads", &Impl::openUpload));
  server.Get("/store/api/v1/uploads/([^/]+)/assets", on("assets", &Impl::listAssets));
  server.Get("/store/api/v1/uploads/([^/]+)/assets/([^/]+)/chunks",
             on("chunks", &Impl::listChunks));
  server.Get("/tessary/v1/companies", on("companies", &Impl::findCompanies));
  server.Get("/tessary/v2/content-rights", on("content-rights", &Impl::checkRights));
  // Reads and discards the body before looking for a fault, so the connection stays in step in
  // either case.
  server.Put("/sink/([0-9]+)", [this](const httplib::Request&, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
    (void)reader([](const char*, size_t) { return true; });
    if (!arrive("sink", res)) res.status = 200;
  });
  server.Post("/control", [this](const httplib::Request& req, httplib::Response& res) {
    route("control", res, [&] { return control(nlohmann::json::parse(req.body)); });
  });
  server.Put("/chunks/([^/]+)/([^/]+)/([0-9]+)",
             [this](const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) { receiveChunk(req, res, reader); });
}

UploadServices::UploadServices(UploadServicesOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  // A request held by chunkDelay occupies one of these 32 threads for that time. The server takes
  // ownership of the pool.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // 128 << 20 is 134217728 bytes, or 128 MiB, the upper limit for one request body.
  impl_->server.set_payload_max_length(128 << 20);
  impl_->server.set_keep_alive_max_count(1000);
  impl_->server.set_tcp_nodelay(true);
  // Idle connections are given up soon, so that stopping does not wait long for their threads.
  impl_->server.set_keep_alive_timeout(1);
  impl_->routes();
  // Every target the services are asked for, routed or not, but chunk PUTs and the tests' own.
  impl_->server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    const bool own = req.path == "/stats" || req.path == "/control";
    if (req.method != "PUT" && !own) {
      std::lock_guard lock(impl_->mu);
      impl_->targets.push_back(req.method + " " + req.target);
    }
    // Lets the normal routing go on; this handler just takes notes.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  impl_->server.Get("/stats", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(Stats().dump(), "application/json");
  });
  // Binding before the thread starts makes the port known to URL() as soon as the constructor
  // returns. If it fails, no thread is started and the port is not positive.
  impl_->port = impl_->server.bind_to_any_port(impl_->options.host);
  if (impl_->port <= 0) return;
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // Stopping before the loop runs would leave it running: wait (a bounded while) until it does.
  for (int i = 0; i < 5000 && !impl_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UploadServices::~UploadServices() {
  impl_->server.stop();
  // The thread uses *impl_, so it must have ended before the members are destroyed. It is not
  // joinable when binding failed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string UploadServices::URL() const { return impl_->url(); }

// Copies everything under one lock, so the numbers belong to the same moment. GET /stats serves
// this same object.
nlohmann::json UploadServices::Stats() const {
  std::lock_guard lock(impl_->mu);
  nlohmann::json uploads = nlohmann::json::object();
  for (const auto& [id, up] : impl_->uploads) {
    nlohmann::json assets = nlohmann::json::array();
    for (const StoredAsset& a : up.assets) {
      assets.push_back({{"id", a.record.ID},
                        {"path", a.record.Path},
                        {"status", a.record.Status},
                        {"size", a.record.Size},
                        {"hash", a.record.Hash},
                        {"received", a.record.AssetStatusDetails.BytesCompleted}});
    }
    uploads[id] = {{"assetMap", up.assetMap},
                   {"registered", up.registered},
                   {"userAgent", up.userAgent},
                   {"assets", assets}};
  }
  nlohmann::json jobs = nlohmann::json::array();
  for (const Job& j : impl_->jobs) {
    jobs.push_back(
        {{"bookingNo", j.bookingNo}, {"compositions", j.compositions}, {"companies", j.companies}});
  }
  return {
      {"requests", impl_->requests},    {"targets", impl_->targets},           {"uploads", uploads},
      {"chunkPuts", impl_->chunkPuts},  {"compositions", impl_->compositions}, {"jobs", jobs},
      {"credentialLeaks", impl_->leaks}};
}

// Adds the right directly, without a job and without checking that the composition or company is
// known; checkRights then reports it.
void UploadServices::Grant(const std::string& composition, const std::string& company) {
  std::lock_guard lock(impl_->mu);
  impl_->grants.insert({composition, company});
}

// Goes through control, so it behaves like the same order sent over HTTP. `route` is a name from
// routes(), such as "uploads" or "put", and a name that nothing uses has no effect.
void UploadServices::FailNext(const std::string& route, int status, std::string body, int times,
                              int after) {
  (void)impl_->control({{"fail",
                         {{"route", route},
                          {"status", status},
                          {"body", std::move(body)},
                          {"times", times},
                          {"after", after}}}});
}

void UploadServices::CountCompaniesWithoutData(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->countWithoutData = on;
}

}  // namespace trel::testkit
