// GDC command documents and their KLV frames: a 16-byte key, a BER length in the long form with
// three length bytes, then the XML.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace trel::sms::gdc {

using FrameKey = std::array<uint8_t, 16>;
inline constexpr FrameKey kRequestKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                                         0x0F, 0x15, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00};
inline constexpr FrameKey kResponseKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                                          0x0F, 0x15, 0x01, 0x11, 0x00, 0x00, 0x00, 0x00};
// Key, the BER long-form marker 0x83 and three length bytes.
inline constexpr size_t kFrameHeaderSize = 20;
// Three length bytes: the largest document a frame can carry either way.
inline constexpr uint32_t kMaxDocumentLength = (1u << 24) - 1;

struct element {
  std::string Name;
  std::string Value;  // the element's content
  std::map<std::string, std::string> Attrs;
};

struct command {
  std::map<std::string, std::string> Params;  // attributes of the root element
  std::vector<element> Elements;
};

struct gdcRequest {
  FrameKey Header = kRequestKey;
  uint32_t CommandLength = 0;
  std::string CommandString;
  bool BubbleError = false;  // hand an "ERROR" answer back instead of failing

  // "gdc request command <document>"
  std::string String() const;
};

// Renders command `name` with `params` merged over the command's own defaults and `elements` in
// their order: an XML declaration, then <command> with its attributes sorted by name and one
// child per element. Attribute values and element contents are escaped as XML character data,
// so no value can end its element early or add attributes. Fails, before anything is sent, when
// the document is too long for a frame (wrapping ErrTooLong).
base::Result<gdcRequest> makeRequest(const std::string& name,
                                     const std::map<std::string, std::string>& params,
                                     const std::vector<element>& elements);

// The whole frame of `req`: key, 0x83, the length in three big-endian bytes, the document.
std::string frame(const gdcRequest& req);

// `text` as XML character data: quote, apostrophe, ampersand, angle brackets, tab, line feed and
// carriage return become character references or entities.
std::string escapeXML(std::string_view text);

}  // namespace trel::sms::gdc
