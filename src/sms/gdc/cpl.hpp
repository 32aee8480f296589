// The part of a composition playlist that the CPL list of a GDC server is built from.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sms/client.hpp"

namespace trel::sms::gdc {

struct MainPicture {
  std::string Id;
  std::string EditRate;  // "24 1"
  std::string IntrinsicDuration;
  std::string EntryPoint;
  std::string Duration;  // edit units
  std::string Hash;
  std::string FrameRate;  // "24 1"
  std::string ScreenAspectRatio;
};

// One record for every reel: each reel is read into it in turn, so values of the last reel win.
struct Reel {
  std::string Id;
  sms::gdc::MainPicture MainPicture;
};

struct CompositionPlaylist {
  std::string Xmlns;
  std::string Id;
  std::string ContentTitleText;
  std::string ContentKind;
  sms::gdc::Reel Reel;
  // The main picture's running time summed over every reel, in seconds (not truncated).
  double Seconds = 0;
};

// Decodes a document whose root is CompositionPlaylist; errors read like other XML errors.
base::Result<CompositionPlaylist> decodeCompositionPlaylist(std::string_view text);

// The list entry for `cpl`: ID (the "urn:uuid:" form is accepted), title, kind, the frame rate
// of the last reel's main picture, and Duration in whole seconds. Fails when Id is no UUID.
base::Result<sms::CPLInfo> cplInfo(const CompositionPlaylist& cpl);

}  // namespace trel::sms::gdc
