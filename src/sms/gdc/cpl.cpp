#include "sms/gdc/cpl.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <sstream>
#include <vector>

#include "base/text.hpp"
#include "sms/gdc/document.hpp"

namespace trel::sms::gdc {

namespace {

std::optional<double> number(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use and also accepts "inf" and "nan", so the
  // end pointer and finiteness are tested too: "24fps" and "nan" both give nullopt.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// "24 1" -> 24; "24000 1001" -> 23.976...; anything else nullopt.
std::optional<double> ratio(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> parts;
  for (std::string part; in >> part;) parts.push_back(part);
  if (parts.size() != 2) return std::nullopt;
  const auto num = number(parts[0]), den = number(parts[1]);
  if (!num || !den || *den == 0) return std::nullopt;
  return *num / *den;
}

// The reel's main picture in seconds: Duration edit units, or, without it, what follows the
// entry point of the intrinsic duration.
double reelSeconds(const MainPicture& p) {
  const auto rate = ratio(p.EditRate);
  std::optional<double> units = number(p.Duration);
  if (!units) {
    const auto intrinsic = number(p.IntrinsicDuration);
    // IntrinsicDuration 4848 with EntryPoint 48 leaves 4800 units, which at 48 units a second is
    // 100 seconds; a missing entry point counts as 0.
    if (intrinsic) units = *intrinsic - number(p.EntryPoint).value_or(0);
  }
  // Returning 0 lets a reel with unusable timing drop out of the sum while the others still count.
  if (!rate || *rate <= 0 || !units || *units < 0) return 0;
  return *units / *rate;
}

// Sets `out` when `node` has the child `name`.
void readInto(const pugi::xml_node& node, std::string_view name, std::string& out) {
  if (pugi::xml_node c = child(node, name)) out = text(c);
}

// `base` with every field that `pic` has replaced by its value.
MainPicture overlay(const pugi::xml_node& pic, MainPicture base) {
  readInto(pic, "Id", base.Id);
  readInto(pic, "EditRate", base.EditRate);
  readInto(pic, "IntrinsicDuration", base.IntrinsicDuration);
  readInto(pic, "EntryPoint", base.EntryPoint);
  readInto(pic, "Duration", base.Duration);
  readInto(pic, "Hash", base.Hash);
  readInto(pic, "FrameRate", base.FrameRate);
  readInto(pic, "ScreenAspectRatio", base.ScreenAspectRatio);
  return base;
}

}  // namespace

base::Result<CompositionPlaylist> decodeCompositionPlaylist(std::string_view document) {
  TREL_TRY_ASSIGN(auto doc, parseDocument(document));
  const pugi::xml_node root = doc->document_element();
  if (base::LocalName(root.name()) != "CompositionPlaylist") {
    return base::Fail(base::Errorf("expected element type <CompositionPlaylist> but have <{}>",
                                   base::LocalName(root.name())));
  }
  CompositionPlaylist cpl;
  cpl.Xmlns = attr(root, "xmlns");
  cpl.Id = childText(root, "Id");
  cpl.ContentTitleText = childText(root, "ContentTitleText");
  cpl.ContentKind = childText(root, "ContentKind");
  for (const pugi::xml_node& reel : children(child(root, "ReelList"), "Reel")) {
    readInto(reel, "Id", cpl.Reel.Id);
    const pugi::xml_node pic = child(child(reel, "AssetList"), "MainPicture");
    cpl.Seconds += reelSeconds(overlay(pic, {}));
    cpl.Reel.MainPicture = overlay(pic, cpl.Reel.MainPicture);
  }
  return cpl;
}

base::Result<sms::CPLInfo> cplInfo(const CompositionPlaylist& cpl) {
  TREL_TRY_ASSIGN(base::Uuid id, base::Uuid::Parse(cpl.Id));
  sms::CPLInfo info;
  info.ID = id;
  info.ContentTitleText = cpl.ContentTitleText;
  info.ContentKind = cpl.ContentKind;
  info.Video.FrameRate = ratio(cpl.Reel.MainPicture.FrameRate).value_or(0);
  // Whole seconds, as the other drivers give the running time; a century bounds what a broken
  // document can claim.
  constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
  if (cpl.Seconds > 0) {
    // The clamp must precede the cast, because converting a double beyond the int64_t range is
    // undefined.
    info.Duration = std::chrono::seconds(static_cast<int64_t>(std::min(cpl.Seconds, kMaxSeconds)));
  }
  return info;
}

}  // namespace trel::sms::gdc
