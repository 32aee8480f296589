/*
 * Checks the extraction of certificates against small zip archives built in memory, with no server
 * involved. The cases cover the choice of members by type, the cutting of the chain, absent
 * members, and archives that are damaged or too large. Failures are compared by their text,
 * because the prefix tells which stage refused the archive.
 */
#include "sms/lumo4/certificates.hpp"

#include <gtest/gtest.h>

#include "testkit/zip_archive.hpp"

namespace trel::sms::lumo4::detail {
namespace {

using testkit::MakeZip;
using testkit::ZipMember;

// Has the exact shape the splitter gives back, one line end after the end marker, so results can
// be compared without normalising.
std::string pem(const std::string& body) {
  return "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n";
}

TEST(CertificatesFromZip, DeviceCertificateFirstThenEachOfTheChain) {
  // The blank lines and spaces around the certificates must vanish from the result and must not
  // produce an extra entry.
  const std::string chain = pem("INTERMEDIATE") + "\r\n\n" + pem("ROOT") + "  \n";
  const std::string zip = MakeZip({
      {"readme.txt", "not a certificate"},
      {"certs/LUMO_sha1.pem", pem("OLD-SHA1-DEVICE")},
      {"certs/LUMO_kdm_sha256.pem", "first device, replaced"},
      {"certs/LUMO_kdm_sha256.pem", pem("DEVICE")},
      {"certs/LUMO_kdm_chain.pem", chain},
      {"certs/LUMO_sha1_chain.pem", pem("SHA1-ROOT")},
  });
  struct Case {
    CertificateType type;
    std::vector<std::string> want;
  };
  // The value 7 matches no named type here and is expected to select the same members as SHA256.
  const std::vector<Case> cases = {
      {CertificateType::CertificateTypeSHA256, {pem("DEVICE"), pem("INTERMEDIATE"), pem("ROOT")}},
      {static_cast<CertificateType>(7), {pem("DEVICE"), pem("INTERMEDIATE"), pem("ROOT")}},
      {CertificateType::CertificateTypeSHA1, {pem("OLD-SHA1-DEVICE"), pem("SHA1-ROOT")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(String(c.type));
    auto got = CertificatesFromZip(zip, c.type);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CertificatesFromZip, AZipWithOnlyTheChainStartsWithAnEmptyDeviceCertificate) {
  auto got = CertificatesFromZip(MakeZip({{"a_kdm_chain.pem", pem("ONE") + pem("TWO")}}),
                                 CertificateType::CertificateTypeSHA256);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, (std::vector<std::string>{"", pem("ONE"), pem("TWO")}));

  // A zip with no members is still a valid archive, so the result is one empty device text and not
  // an error.
  got = CertificatesFromZip(MakeZip({}), CertificateType::CertificateTypeSHA256);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, std::vector<std::string>{""});
}

TEST(CertificatesFromZip, BrokenOrHostileArchivesAreErrors) {
  std::string truncated = MakeZip({{"a_kdm_chain.pem", pem("ONE")}});
  // The expected prefix is the one used while reading member data, so the cut has to leave the
  // member's header whole and fall inside its content.
  truncated.resize(truncated.size() / 2);
  struct Case {
    std::string name;
    std::string zip;
    std::string want;  // the error's beginning
  };
  // The last case declares 1 << 30 = 1073741824 bytes for a tiny member, so it must be refused on
  // the declared size alone.
  const std::vector<Case> cases = {
      {"not a zip", "this is not a zip archive at all, just text",
       "error reading certificates zip: "},
      {"empty", "", "error reading certificates zip: "},
      {"truncated", truncated, "error reading certificate zip file: Truncated ZIP file data"},
      {"member of 1 GiB declared size",
       MakeZip({{"a_kdm_sha256.pem", pem("DEVICE"), uint32_t{1} << 30}}),
       "error opening certificate zip file: a_kdm_sha256.pem declares 1073741824 bytes, more than "
       "67108864"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CertificatesFromZip(c.zip, CertificateType::CertificateTypeSHA256);
    ASSERT_FALSE(got);
    // Only the beginning is compared, as the rest may be libarchive's own wording.
    EXPECT_TRUE(got.error().What().starts_with(c.want)) << got.error().What();
  }
}

// Passes a bound of 64 explicitly; the 100 byte member is turned down by its declared size before
// any data is read.
TEST(CertificatesFromZip, MembersPastTheBoundAreRefused) {
  auto got = CertificatesFromZip(MakeZip({{"a_kdm_chain.pem", std::string(100, 'x')}}),
                                 CertificateType::CertificateTypeSHA256, 64);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(),
            "error opening certificate zip file: a_kdm_chain.pem declares 100 bytes, more than 64");
}

}  // namespace
}  // namespace trel::sms::lumo4::detail
