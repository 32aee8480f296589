/*
 * Builds a complete zip archive in memory. MakeZip() walks the members once, appending each local
 * header and its content to the output while collecting the matching central directory records in
 * a second string. The directory and the end record follow last, since they need the offsets and
 * sizes known by then.
 */
#include "testkit/zip_archive.hpp"

#include <array>

namespace trel::testkit {

namespace {

uint32_t crc32(const std::string& data) {
  // One entry per byte value, computed on the first call and shared by later ones.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Low byte first, as zip requires: 0x0403 is written as 03 04.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

std::string MakeZip(const std::vector<ZipMember>& members) {
  std::string out, central;
  for (const ZipMember& m : members) {
    // Taken before the local header is appended, because the central record must point at that
    // header's first byte.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    // A declared size changes the headers alone; the CRC and the stored bytes still come from the
    // real content.
    const uint32_t size = m.declaredSize.value_or(static_cast<uint32_t>(m.content.size()));
    const uint32_t crc = crc32(m.content);
    // Version, flags, method (stored), time, date, CRC, sizes, name length, extra length.
    auto common = [&](std::string& h) {
      put16(h, 20);
      put16(h, 0);
      put16(h, 0);
      put16(h, 0);
      // DOS date for 1 January 1980: year 0, month 1 << 5, day 1.
      put16(h, 0x21);
      put32(h, crc);
      put32(h, size);
      put32(h, size);
      put16(h, static_cast<uint32_t>(m.name.size()));
      put16(h, 0);
    };
    put32(out, 0x04034b50);
    common(out);
    out += m.name;
    out += m.content;

    put32(central, 0x02014b50);
    put16(central, 20);  // made by
    common(central);
    put16(central, 0);  // comment length
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += m.name;
  }
  // Must be read before the directory is appended, as it marks where the directory starts.
  const uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(members.size()));
  put16(out, static_cast<uint32_t>(members.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, centralOffset);
  put16(out, 0);
  return out;
}

}  // namespace trel::testkit
