/*
 * Turns PEM certificates into text summaries: names, validity, signature algorithm and two
 * thumbprints. extractCertificateInfo runs summarise on each PEM, which takes the names, dates and
 * public key from the certificate OpenSSL parsed but computes the certificate thumbprint from the
 * base64 body. Names pass through DistinguishedName, which prints attribute types without a short
 * name as hex; removeOID then strips the hex dnQualifier and summarise appends the readable one
 * from getDnQualifier.
 */
#include "discover/certificate_summary.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include "base/encoding.hpp"
#include "base/openssl.hpp"
#include "base/sha1.hpp"
#include "varrow/certificate.hpp"

namespace trel::discover {
namespace {

using base::BioPtr;
using base::X509Ptr;

// text stays empty unless isText is set, while der is filled for both kinds of value.
struct Attribute {
  std::string oid;
  std::string text;  // UTF-8 value of a text type
  bool isText = false;
  std::string der;  // the value as the report prints unknown types
};

std::string objectId(const ASN1_OBJECT* obj) {
  std::array<char, 128> buf{};
  // The last argument forces the dotted form even for types OpenSSL has a name for; the
  // comparisons in this code rely on it, as with 2.5.4.46.
  OBJ_obj2txt(buf.data(), static_cast<int>(buf.size()), obj, 1);
  return buf.data();
}

// Below 128 the length is one octet. Above that, the first octet is 0x80 plus the number of length
// octets, most significant first: 300 gives 82 01 2c.
std::string derLength(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
  return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

// Text is encoded again the way the report's peers encode a string: PrintableString when every
// character allows it, UTF8String otherwise.
std::string encodeText(const std::string& text) {
  static constexpr std::string_view kPrintable = " '()+,-./:=?";
  bool printable = true;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // isalnum follows the locale, so the bound keeps letters outside ASCII from counting as
    // printable.
    if (!(std::isalnum(u) && u < 0x80) && kPrintable.find(c) == std::string_view::npos) {
      printable = false;
    }
  }
  // 0x13 tags a PrintableString and 0x0c a UTF8String. ab1 becomes 13 03 61 62 31, while a@b
  // becomes 0c 03 61 40 62 because @ is not in the printable set.
  return std::string(1, printable ? '\x13' : '\x0c') + derLength(text.size()) + text;
}

bool isTextType(int type) {
  switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_VISIBLESTRING:
      return true;
    default:
      return false;
  }
}

// Entries come out as one flat list in certificate order; which of them shared a multi-valued RDN
// is not kept.
std::vector<Attribute> attributes(const X509_NAME* name) {
  std::vector<Attribute> out;
  for (int i = 0; i < X509_NAME_entry_count(name); i++) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    Attribute a{.oid = objectId(X509_NAME_ENTRY_get_object(entry))};
    const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(data));
    const std::string raw(bytes, static_cast<size_t>(ASN1_STRING_length(data)));
    unsigned char* utf8 = nullptr;
    // The result is negative both for a type that is not text and for text that cannot be
    // converted, so either case keeps the raw bytes under their own type number.
    const int n = isTextType(ASN1_STRING_type(data)) ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
    if (n >= 0) {
      a.isText = true;
      // Takes over the buffer OpenSSL allocated, so it is released even if the copy below throws.
      const base::OpensslBytes owned(utf8);
      a.text.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
      a.der = encodeText(a.text);
    } else {
      a.der =
          std::string(1, static_cast<char>(ASN1_STRING_type(data))) + derLength(raw.size()) + raw;
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The attribute types with a short name, in the order their groups are written before reversal.
struct ShortType {
  const char* oid;
  const char* name;
};
// DistinguishedName reverses this order, so a printed name has SERIALNUMBER and CN near the front
// and C after the other short names.
constexpr std::array<ShortType, 9> kShortTypes = {{
    {"2.5.4.6", "C"},
    {"2.5.4.8", "ST"},
    {"2.5.4.7", "L"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.17", "POSTALCODE"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.3", "CN"},
    {"2.5.4.5", "SERIALNUMBER"},
}};

const ShortType* shortType(const std::string& oid) {
  for (const ShortType& t : kShortTypes) {
    if (oid == t.oid) return &t;
  }
  return nullptr;
}

std::string escapeValue(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    const char c = v[i];
    const bool special = std::string_view(",+\"\\<>;").find(c) != std::string_view::npos;
    if (special || (i == 0 && (c == ' ' || c == '#')) || (i + 1 == v.size() && c == ' ')) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::string printValue(const Attribute& a) {
  if (const ShortType* t = shortType(a.oid))
    return std::string(t->name) + "=" + escapeValue(a.text);
  return a.oid + "=#" + base::HexEncode(a.der);
}

std::string utcText(const ASN1_TIME* t) {
  std::tm tm{};
  // A time that cannot be converted leaves the field empty and does not fail the summary.
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "";
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf.data();
}

// The size of the DER element at the start of `der` (tag, length octets and content), if its
// header is well formed and the content fits.
std::optional<size_t> elementSize(std::string_view der, size_t* headerSize) {
  if (der.size() < 2) return std::nullopt;
  const auto first = static_cast<unsigned char>(der[1]);
  size_t header = 2;
  size_t length = first;
  if (first & 0x80) {
    const size_t octets = first & 0x7f;
    // Zero octets would mean the indefinite form, which DER forbids. At most four are accepted, so
    // the shifts below cannot overflow length.
    if (octets == 0 || octets > 4 || der.size() < 2 + octets) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < octets; i++)
      length = (length << 8) | static_cast<unsigned char>(der[2 + i]);
    header += octets;
  }
  // Comparing with what is left avoids adding an unchecked length. The subtraction cannot wrap,
  // since the checks above ensure that the header fits. For 30 82 01 0a the header is 4, the
  // content 266 and the result 270.
  if (length > der.size() - header) return std::nullopt;
  if (headerSize) *headerSize = header;
  return header + length;
}

std::string pemBody(const std::string& pem) {
  std::string body = pem;
  for (std::string_view marker : {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"}) {
    // Each pass shortens the body by a whole marker, so the search ends.
    for (size_t at; (at = body.find(marker)) != std::string::npos;) body.erase(at, marker.size());
  }
  const size_t first = body.find_first_not_of(" \t\r\n\v\f");
  const size_t last = body.find_last_not_of(" \t\r\n\v\f");
  body = first == std::string::npos ? "" : body.substr(first, last - first + 1);
  // Only line feeds go here; a carriage return between lines stays, and generateDCIThumbprint
  // drops it from its own copy.
  std::erase(body, '\n');
  return body;
}

base::Result<models::DeviceCertificate> summarise(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool read = bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  // The owners are set up before the result is tested, so both exits release whatever was
  // allocated.
  const base::OpensslText nameOwner(name), headerOwner(header);
  const base::OpensslBytes dataOwner(data);
  if (!read) {
    // Empties OpenSSL's error queue, so that this failure is not reported by a later, unrelated
    // call.
    ERR_clear_error();
    return base::Fail(base::Error::New("failed to parse certificate PEM"));
  }
  const std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  // d2i_X509 advances the pointer it is given, hence a separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    return base::Fail(
        base::Errorf("failed to parse certificate: {}", base::OpensslError("x509").What()));
  }
  models::DeviceCertificate out{
      .SubjectName = removeOID(DistinguishedName(X509_get_subject_name(cert.get()))),
      .IssuerName = removeOID(DistinguishedName(X509_get_issuer_name(cert.get()))),
      .ValidFrom = utcText(X509_get0_notBefore(cert.get())),
      .ValidTill = utcText(X509_get0_notAfter(cert.get())),
      .CertificateType = varrow::SignatureAlgorithmName(cert.get()),
  };
  // A certificate without any dnQualifier is no error; its names stay as they are. If only one
  // name has it, both still get the suffix, the other with an empty value.
  if (auto dnq = getDnQualifier(cert.get())) {
    out.SubjectName += ", dnQualifier=" + dnq->first;
    out.IssuerName += ", dnQualifier=" + dnq->second;
  }
  out.Certificate = pemBody(pem);
  // Needs out.Certificate from the line above. A body that does not decode fails the whole
  // summary.
  TREL_TRY_ASSIGN(out.Thumbprint, generateDCIThumbprint(out.Certificate));
  unsigned char* spki = nullptr;
  // Given a null pointer, i2d allocates the buffer. The hash covers the full SubjectPublicKeyInfo,
  // algorithm included; if encoding fails, the thumbprint stays empty.
  const int spkiLen = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  const base::OpensslBytes spkiOwner(spki);
  if (spkiLen > 0) {
    TREL_TRY_ASSIGN(out.PublicKeyThumbprint,
                    base::Sha1::Base64Of(std::string_view(reinterpret_cast<const char*>(spki),
                                                          static_cast<size_t>(spkiLen))));
  }
  return out;
}

std::string firstDnQualifier(const X509_NAME* name) {
  for (const Attribute& a : attributes(name)) {
    if (a.oid == "2.5.4.46") return a.text;
  }
  return "";
}

}  // namespace

std::string DistinguishedName(const X509_NAME* name) {
  const std::vector<Attribute> attrs = attributes(name);
  std::vector<std::vector<const Attribute*>> rdns;
  for (const Attribute& a : attrs) {
    // Types without a short name get an RDN each and come first, so the reversal puts them at the
    // end, behind a comma whenever a short name is printed. removeOID's pattern needs that comma.
    if (!shortType(a.oid)) rdns.push_back({&a});
  }
  for (const ShortType& t : kShortTypes) {
    const bool single = std::strcmp(t.name, "CN") == 0 || std::strcmp(t.name, "SERIALNUMBER") == 0;
    std::vector<const Attribute*> group;
    for (const Attribute& a : attrs) {
      // A short-named attribute whose value is not text is left out of the name.
      if (a.oid != t.oid || !a.isText) continue;
      if (single) group.clear();  // one common name and one serial number: the last one listed
      group.push_back(&a);
    }
    if (!group.empty()) rdns.push_back(std::move(group));
  }
  std::string out;
  // Only the groups are reversed, not their members: C=US, O=Org, OU=a, OU=b, CN=x prints as
  // CN=x,OU=a+OU=b,O=Org,C=US.
  std::reverse(rdns.begin(), rdns.end());  // printed last first
  for (const auto& rdn : rdns) {
    if (!out.empty()) out += ',';
    for (size_t j = 0; j < rdn.size(); j++) {
      if (j > 0) out += '+';
      out += printValue(*rdn[j]);
    }
  }
  return out;
}

std::string removeOID(const std::string& text) {
  static const re2::RE2 kRawDnQualifier(R"(,\b2\.5\.4\.46=#[0-9a-fA-F]+\b)");
  std::string out = text;
  re2::RE2::GlobalReplace(&out, kRawDnQualifier, "");
  const size_t first = out.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

base::Result<std::pair<std::string, std::string>> getDnQualifier(const X509* cert) {
  std::string subject = firstDnQualifier(X509_get_subject_name(cert));
  std::string issuer = firstDnQualifier(X509_get_issuer_name(cert));
  // One of the two is enough; the missing one is returned as an empty string.
  if (subject.empty() && issuer.empty()) {
    return base::Fail(base::Error::New("dnQualifier not found in both subject and issuer"));
  }
  return std::pair{std::move(subject), std::move(issuer)};
}

base::Result<std::string> generateDCIThumbprint(const std::string& body) {
  std::string compact = body;
  std::erase(compact, '\n');
  std::erase(compact, '\r');
  const std::optional<std::string> der = base::Base64Decode(compact);
  if (!der) {
    return base::Fail(base::Error::New("Error decoding base64 certificate: illegal base64 data"));
  }
  size_t outerHeader = 0;
  if (der->empty() || (*der)[0] != 0x30 || !elementSize(*der, &outerHeader)) {
    return base::Fail(base::Error::New("Error decoding certificate: not a DER certificate"));
  }
  // Skips only the outer SEQUENCE's header, which leaves the TBSCertificate, the first element
  // inside, at the front.
  const std::string_view rest = std::string_view(*der).substr(outerHeader);
  const std::optional<size_t> tbsSize = elementSize(rest, nullptr);
  if (rest.empty() || rest[0] != 0x30 || !tbsSize) {
    return base::Fail(base::Error::New("Error decoding certificate: no TBSCertificate"));
  }
  // Hashes the TBSCertificate with its own header but without the signature that follows, so the
  // result differs from a fingerprint of the whole certificate.
  return base::Sha1::Base64Of(rest.substr(0, *tbsSize));
}

base::Result<std::vector<models::DeviceCertificate>> extractCertificateInfo(
    const std::vector<std::string>& pems) {
  std::vector<models::DeviceCertificate> out;
  for (const std::string& pem : pems) {
    // The first PEM that fails ends the call and drops the summaries made so far. On success,
    // results match the input by index, and no input gives an empty list.
    TREL_TRY_ASSIGN(models::DeviceCertificate summary, summarise(pem));
    out.push_back(std::move(summary));
  }
  return out;
}

}  // namespace trel::discover
