/*
 * Pins the JSON forms of the delivery manifest and the status report. Manifest tests pass literal
 * JSON to the public decoder, through a helper where success is expected and directly where an
 * error is wanted. One shared manifest serves both the field-by-field check and the equality test,
 * which alters copies of it. The status report is compared as exact text, so its key order is
 * checked too.
 */
#include "models/delivery_manifest.hpp"

#include <gtest/gtest.h>

using trel::models::ClientStatus;
using trel::models::DecodeDeliveryManifest;
using trel::models::DeliveryManifest;
using trel::models::EncodeClientStatus;

namespace {

// Carries an unknown key, a braced upper-case UUID, and times with a fraction and an offset, so
// that decoding has something to ignore and something to normalise.
constexpr const char* kManifest = R"({
  "theatreId": "site-7", "extra": [1, 2],
  "assets": {"0b4e3a6c-1a2b-4c3d-8e9f-001122334455": {"size": 123, "hash": "qUqP5cyxm6YcTAhz05Hph5gvu9M="}},
  "assetMaps": [{
    "id": "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed", "annotationText": "Feature One 2D",
    "assetPaths": {"reel1/picture.mxf": "{0B4E3A6C-1A2B-4C3D-8E9F-001122334455}"},
    "deliveryDeadline": "2024-05-01T10:00:00Z", "expiresOn": "2024-06-01T00:00:00.5+02:00"
  }]
})";

// A failed decode is recorded and gives an empty manifest, so the calling test can go on without
// dereferencing an error.
DeliveryManifest decode(const std::string& text) {
  auto m = DecodeDeliveryManifest(text);
  EXPECT_TRUE(m) << m.error().What();
  return m ? *m : DeliveryManifest{};
}

}  // namespace

TEST(DeliveryManifest, DecodesEveryFieldAndNormalisesUuids) {
  DeliveryManifest m = decode(kManifest);
  EXPECT_EQ(m.TheatreId, "site-7");
  ASSERT_EQ(m.Assets.size(), 1u);
  EXPECT_EQ(m.Assets.begin()->second.Size, 123);
  EXPECT_EQ(m.Assets.begin()->second.Hash, "qUqP5cyxm6YcTAhz05Hph5gvu9M=");
  ASSERT_EQ(m.AssetMaps.size(), 1u);
  const auto& map = m.AssetMaps[0];
  EXPECT_EQ(map.AnnotationText, "Feature One 2D");
  // The braced upper-case text comes out spelled like the key in "assets", which is what lets a
  // path be matched to its asset.
  EXPECT_EQ(map.AssetPaths.at("reel1/picture.mxf").String(),
            "0b4e3a6c-1a2b-4c3d-8e9f-001122334455");
  EXPECT_EQ(map.DeliveryDeadline.seconds, 1714557600);
  // The fraction .5 is kept as 500000000 nanoseconds, apart from the whole seconds.
  EXPECT_EQ(map.ExpiresOn.nanos, 500000000);
}

TEST(DeliveryManifest, MissingKeysAndNullLeaveZeroValues) {
  // Null is tried both for a map and for a time; the time matters most, since an empty text is not
  // a valid one.
  DeliveryManifest m = decode(R"({"assets": null, "assetMaps": [{"id": "x", "expiresOn": null}]})");
  EXPECT_EQ(m.TheatreId, "");
  EXPECT_TRUE(m.Assets.empty());
  ASSERT_EQ(m.AssetMaps.size(), 1u);
  EXPECT_EQ(m.AssetMaps[0].ExpiresOn, trel::base::UnixTime{});
  EXPECT_EQ(decode("{}"), DeliveryManifest{});
}

// The last row fails in the JSON parser itself, the others in the readers. The oversized number is
// the largest uint64_t, which parses as JSON and fails only when it must fit int64_t.
TEST(DeliveryManifest, RefusesBadValues) {
  struct Case {
    const char* name;
    const char* json;
  } cases[] = {
      {"asset path not a uuid", R"({"assetMaps": [{"assetPaths": {"a.mxf": "not-a-uuid"}}]})"},
      {"asset path not a string", R"({"assetMaps": [{"assetPaths": {"a.mxf": 7}}]})"},
      {"size with a fraction", R"({"assets": {"a": {"size": 1.5}}})"},
      {"size beyond int64", R"({"assets": {"a": {"size": 18446744073709551615}}})"},
      {"hash not a string", R"({"assets": {"a": {"hash": 1}}})"},
      {"time not RFC 3339", R"({"assetMaps": [{"expiresOn": "tomorrow"}]})"},
      {"asset maps not a list", R"({"assetMaps": {}})"},
      {"not an object", R"([1])"},
      {"not JSON", R"({"theatreId": )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeDeliveryManifest(c.json);
    ASSERT_FALSE(m);
    EXPECT_FALSE(m.error().What().empty());
  }
  // "abc" has three characters, and the UUID parser's own reason must reach the caller inside the
  // longer message.
  auto m = DecodeDeliveryManifest(R"({"assetMaps": [{"assetPaths": {"a.mxf": "abc"}}]})");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().What().find("invalid UUID length: 3"), std::string::npos) << m.error().What();
  // The type errors name the member and the Go type, as Go's decoder does.
  struct Text {
    const char* json;
    const char* text;
  } texts[] = {
      {R"({"assets": {"a": {"hash": 1}}})", R"(cannot decode number into "hash" of type string)"},
      {R"({"assets": {"a": {"size": 18446744073709551615}}})",
       R"(cannot decode number into "size" of type int64)"},
      {R"({"assetMaps": {}})", R"(cannot decode object into "assetMaps" of type array)"},
      {R"({"assets": []})", R"(cannot decode array into "assets" of type object)"},
      {R"({"assetMaps": [7]})", R"(cannot decode number into "" of type DeliveryAssetMap)"},
  };
  // Only part of the message is compared, because nlohmann puts its own prefix before it. The last
  // row names an empty member, as a list element has no key.
  for (const auto& t : texts) {
    SCOPED_TRACE(t.json);
    auto bad = DecodeDeliveryManifest(t.json);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().What().find(t.text), std::string::npos) << bad.error().What();
  }
}

TEST(DeliveryManifest, EqualityIsTheChangeDetection) {
  const DeliveryManifest base = decode(kManifest);
  // The same instant written in another offset, and keys in another order, are no change.
  std::string same =
      R"({"assetMaps": [{"expiresOn": "2024-05-31T22:00:00.5Z", "deliveryDeadline": "2024-05-01T12:00:00+02:00",
    "assetPaths": {"reel1/picture.mxf": "0b4e3a6c-1a2b-4c3d-8e9f-001122334455"},
    "annotationText": "Feature One 2D", "id": "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed"}],
    "assets": {"0b4e3a6c-1a2b-4c3d-8e9f-001122334455": {"hash": "qUqP5cyxm6YcTAhz05Hph5gvu9M=", "size": 123}},
    "theatreId": "site-7"})";
  // Midnight and a half second on 1 June at +02:00 is 22:00:00.5Z on 31 May, and 12:00 at +02:00
  // is 10:00Z, so both times are the same instants as in the base.
  EXPECT_EQ(decode(same), base);

  DeliveryManifest expires = base;
  expires.AssetMaps[0].ExpiresOn.seconds += 1;
  DeliveryManifest path = base;
  // The new path points at an asset already listed, so only the set of paths changes.
  path.AssetMaps[0].AssetPaths["reel1/sound.mxf"] = path.AssetMaps[0].AssetPaths.begin()->second;
  DeliveryManifest size = base;
  size.Assets.begin()->second.Size++;
  DeliveryManifest site = base;
  site.TheatreId = "site-8";
  for (const DeliveryManifest* changed : {&expires, &path, &size, &site}) EXPECT_NE(*changed, base);

  DeliveryManifest two = base;
  two.AssetMaps.push_back(base.AssetMaps[0]);
  // The two maps need different ids; otherwise swapping them would give an equal list.
  two.AssetMaps[1].Id = "other";
  DeliveryManifest swapped = two;
  std::swap(swapped.AssetMaps[0], swapped.AssetMaps[1]);
  EXPECT_NE(swapped, two);  // the list order counts
}

TEST(ClientStatus, EncodesInOrderAndLeavesOutEmptyAssets) {
  ClientStatus s{1000, 400, {}};
  EXPECT_EQ(EncodeClientStatus(s), R"({"diskSizeTotal":1000,"diskSizeFree":400})");
  // The largest uint64_t must be written in full, with no sign or exponent.
  s.Assets.push_back({"0b4e3a6c-1a2b-4c3d-8e9f-001122334455", 18446744073709551615u});
  EXPECT_EQ(
      EncodeClientStatus(s),
      R"({"diskSizeTotal":1000,"diskSizeFree":400,"assets":[{"id":"0b4e3a6c-1a2b-4c3d-8e9f-001122334455","bytesCompleted":18446744073709551615}]})");
}
