#include "sms/lumo4/certificates.hpp"

#include <string_view>

#include "base/archive.hpp"
#include "base/text.hpp"

namespace trel::sms::lumo4::detail {

namespace {

// The whole content of the current member, at most `limit` bytes.
base::Result<std::string> readMember(archive* a, const std::string& name, int64_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0)
      return base::Fail(
          base::Errorf("error reading certificate zip file: {}", base::ArchiveError(a)));
    if (n == 0) return out;
    if (static_cast<int64_t>(out.size()) + n > limit) {
      return base::Fail(
          base::Errorf("error reading certificate zip file: {}",
                       base::Error::New(fmt::format("{} holds more than {} bytes", name, limit))));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

base::Result<std::vector<std::string>> CertificatesFromZip(const std::string& zip,
                                                           CertificateType type,
                                                           int64_t memberLimit) {
  const bool sha1 = type == CertificateType::CertificateTypeSHA1;
  const std::string_view deviceEnding = sha1 ? "_sha1.pem" : "_kdm_sha256.pem";
  const std::string_view chainEnding = sha1 ? "_sha1_chain.pem" : "_kdm_chain.pem";

  base::ArchiveReadPtr a(archive_read_new());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), zip.data(), zip.size()) != ARCHIVE_OK)
    return base::Fail(
        base::Errorf("error reading certificates zip: {}", base::ArchiveError(a.get())));
  std::string device, chain;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return base::Fail(
          base::Errorf("error reading certificates zip: {}", base::ArchiveError(a.get())));
    const char* path = archive_entry_pathname(entry);
    const std::string name = path != nullptr ? path : "";
    const bool isDevice = name.ends_with(deviceEnding);
    if (!isDevice && !name.ends_with(chainEnding)) continue;
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > memberLimit) {
      return base::Fail(
          base::Errorf("error opening certificate zip file: {}",
                       base::Error::New(fmt::format("{} declares {} bytes, more than {}", name,
                                                    archive_entry_size(entry), memberLimit))));
    }
    TREL_TRY_ASSIGN(std::string text, readMember(a.get(), name, memberLimit));
    (isDevice ? device : chain) = std::move(text);
  }

  std::vector<std::string> out{device};
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string_view rest = chain;
  for (;;) {
    size_t at = rest.find(kEnd);
    std::string piece(base::TrimSpace(rest.substr(0, at)));
    if (!piece.empty()) out.push_back(piece + "\n" + std::string(kEnd) + "\n");
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kEnd.size());
  }
  return out;
}

}  // namespace trel::sms::lumo4::detail
