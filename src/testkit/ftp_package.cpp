#include "testkit/ftp_package.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <pugixml.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "helpers/hash.hpp"
#include "helpers/url.hpp"
#include "models/dcp.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::testkit {

namespace {

// Compositions are small documents; anything larger is a track file.
constexpr uint64_t kMaxComposition = 4 << 20;

pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node c : node.children()) {
    if (base::LocalName(c.name()) == name) return c;
  }
  return {};
}

std::string text(const pugi::xml_node& node, std::string_view name) {
  return child(node, name).child_value();
}

// Asset ids as the documents write them ("urn:uuid:ABC...") compared as lower-case bare UUIDs.
std::string bareID(std::string id) {
  if (id.rfind("urn:uuid:", 0) == 0) id.erase(0, 9);
  return base::ToLower(id);
}

bool hasElement(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node c : node.children()) {
    if (base::LocalName(c.name()) == name || hasElement(c, name)) return true;
  }
  return false;
}

base::Status writeFile(const std::string& path, std::string_view data) {
  TREL_TRY(base::MkdirAll(base::DirName(path), 0755));
  TREL_TRY_ASSIGN(const base::UniqueFd fd, base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) return base::Fail(base::SysError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

}  // namespace

std::optional<Composition> ParseComposition(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  if (base::LocalName(root.name()) != "CompositionPlaylist") return std::nullopt;
  Composition c;
  c.id = bareID(text(root, "Id"));
  c.title = text(root, "ContentTitleText");
  c.kind = text(root, "ContentKind");
  if (c.kind.empty()) c.kind = "feature";
  pugi::xml_node reels = child(root, "ReelList");
  c.encrypted = hasElement(reels, "KeyId");
  for (pugi::xml_node reel : reels.children()) {
    pugi::xml_node picture = child(child(reel, "AssetList"), "MainPicture");
    std::string rate = text(picture, "EditRate");
    long num = 0, den = 0;
    const int64_t frames = std::atoll(text(picture, "Duration").c_str());
    if (std::sscanf(rate.c_str(), "%ld %ld", &num, &den) != 2 || num <= 0 || den <= 0) continue;
    if (c.editRate.empty()) c.editRate = std::to_string(num) + "/" + std::to_string(den);
    c.durationMillis += frames * 1000 * den / num;
  }
  if (c.editRate.empty()) c.editRate = "24/1";
  return c;
}

base::Result<FtpPackage> FtpPackage::Open(FtpClient& ftp, const std::string& url) {
  FtpPackage p;
  p.url_ = url;
  std::string name = "ASSETMAP.xml";
  auto text = ftp.Fetch(p.fileURL(name), models::kMaxXMLDocumentSize);
  if (!text) {
    name = "ASSETMAP";
    text = ftp.Fetch(p.fileURL(name), models::kMaxXMLDocumentSize);
  }
  if (!text) return base::Fail(base::Errorf("no asset map in the package: {}", text.error()));
  TREL_TRY_ASSIGN(auto map, models::ParseXML<models::AssetMap>(*text));
  p.id_ = bareID(map.ID);
  p.documents_.emplace_back(name, std::move(*text));
  std::map<std::string, models::PKLAsset> listed;
  for (const models::Asset& asset : map.AssetList) {
    if (asset.ChunkList.empty()) continue;
    const std::string& path = asset.ChunkList.front().Path;
    if (!base::IsLocalName(path))
      return base::Fail(base::Error::New("asset path " + path + " leaves the package"));
    if (!asset.IsPKL()) {
      p.files_.push_back({.path = path, .id = bareID(asset.ID)});
      continue;
    }
    TREL_TRY_ASSIGN(std::string pklText, ftp.Fetch(p.fileURL(path), models::kMaxXMLDocumentSize));
    TREL_TRY_ASSIGN(auto pkl, models::ParseXML<models::PackingList>(pklText));
    for (const models::PKLAsset& a : pkl.AssetList) listed[bareID(a.ID)] = a;
    p.documents_.emplace_back(path, std::move(pklText));
  }
  for (File& f : p.files_) {
    auto it = listed.find(f.id);
    if (it == listed.end()) continue;
    f.size = static_cast<uint64_t>(std::max<int64_t>(it->second.Size, 0));
    f.hash = it->second.Hash;
    f.type = it->second.Type;
  }
  return p;
}

uint64_t FtpPackage::TotalBytes() const {
  uint64_t total = 0;
  for (const File& f : files_) total += f.size;
  return total;
}

base::Status FtpPackage::FetchInto(FtpClient& ftp, const std::string& dir,
                                   const std::function<void(uint64_t)>& progress,
                                   const std::function<bool()>& keepGoing) {
  for (const auto& [name, text] : documents_) TREL_TRY(writeFile(base::JoinPath(dir, name), text));
  for (const File& f : files_) {
    const std::string target = base::JoinPath(dir, f.path);
    TREL_TRY(base::MkdirAll(base::DirName(target), 0755));
    TREL_TRY_ASSIGN(const base::UniqueFd fd,
                    base::Open(target, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    TREL_TRY(ftp.Get(
        fileURL(f.path),
        [&](std::string_view data) -> base::Status {
          if (::write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
            return base::Fail(base::SysError("write", target, errno));
          progress(data.size());
          return base::Ok();
        },
        keepGoing));
  }
  return base::Ok();
}

base::Status FtpPackage::Verify(const std::string& dir) const {
  for (const File& f : files_) {
    if (f.hash.empty()) continue;
    const std::string target = base::JoinPath(dir, f.path);
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(target, ec);
    if (ec || size != f.size) {
      return base::Fail(base::Error::New(
          fmt::format("{}: {} bytes, the packing list says {}", f.path, size, f.size)));
    }
    TREL_TRY_ASSIGN(std::string hash, helpers::HashFile(target));
    if (hash != f.hash) {
      return base::Fail(base::Error::New(
          fmt::format("{}: hash {}, the packing list says {}", f.path, hash, f.hash)));
    }
  }
  return base::Ok();
}

std::vector<Composition> FtpPackage::CompositionsIn(const std::string& dir) const {
  std::vector<Composition> out;
  for (const File& f : files_) {
    const std::string path = base::JoinPath(dir, f.path);
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) > kMaxComposition || ec) continue;
    if (auto c = ParseComposition(ReadFile(path))) out.push_back(std::move(*c));
  }
  return out;
}

base::Result<std::vector<Composition>> FtpPackage::FetchCompositions(FtpClient& ftp) const {
  std::vector<Composition> out;
  for (const File& f : files_) {
    if (f.type.find("CPL") == std::string::npos && f.type.rfind("text/xml", 0) != 0) continue;
    TREL_TRY_ASSIGN(std::string xml, ftp.Fetch(fileURL(f.path), kMaxComposition));
    if (auto c = ParseComposition(xml)) out.push_back(std::move(*c));
  }
  return out;
}

std::string FtpPackage::fileURL(const std::string& path) const {
  auto u = helpers::URL::Parse(url_);
  if (!u) return url_ + "/" + path;  // the fetch then fails with the URL's own fault
  u->Path = base::JoinPath(u->Path.empty() ? "/" : u->Path, path);
  return u->String();
}

}  // namespace trel::testkit
