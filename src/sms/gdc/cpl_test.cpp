/*
 * Checks playlist decoding and the conversion to a list entry together, on small documents built
 * by string helpers. The first test runs a table of reel lists through both steps and compares
 * running time and frame rate, while identifier, title and kind are the same for each row. The
 * second covers refusals: a foreign root element and cut-off XML fail in decoding, but a malformed
 * Id passes decoding and fails in the conversion.
 */
#include "sms/gdc/cpl.hpp"

#include <gtest/gtest.h>

namespace trel::sms::gdc {
namespace {

std::string reel(const std::string& picture) {
  return "<Reel><Id>urn:uuid:0b9e0a0e-4c4b-4d3e-9d55-0a1b2c3d4e5f</Id><AssetList><MainPicture>" +
         picture + "</MainPicture></AssetList></Reel>";
}

std::string cplDocument(const std::string& id, const std::string& reels) {
  return "<?xml version=\"1.0\"?>\n<CompositionPlaylist "
         "xmlns=\"http://www.smpte-ra.org/schemas/429-7/2006/CPL\"><Id>" +
         id +
         "</Id><ContentTitleText>Feature_FTR</ContentTitleText><ContentKind>feature"
         "</ContentKind><ReelList>" +
         reels + "</ReelList></CompositionPlaylist>";
}

TEST(GDCCompositionPlaylist, RunningTimeInWholeSecondsOverEveryReel) {
  struct Case {
    std::string name;
    std::string reels;
    int64_t seconds;
    double frameRate;
  };
  // 2400 and 1212 units at 24 a second give 100 + 50.5 seconds, cut once at the end to 150; 1000
  // units at 24000/1001 last about 41.708 seconds, hence 41.
  const std::vector<Case> cases = {
      {"two reels at 24",
       reel("<EditRate>24 1</EditRate><Duration>2400</Duration>") +
           reel("<EditRate>24 1</EditRate><Duration>1212</Duration>"
                "<FrameRate>24 1</FrameRate>"),
       150, 24},
      {"fractional rate truncated",
       reel("<EditRate>24000 1001</EditRate><Duration>1000</Duration>"
            "<FrameRate>24000 1001</FrameRate>"),
       41, 24000.0 / 1001},
      {"no Duration: what follows the entry point",
       reel("<EditRate>48 1</EditRate><IntrinsicDuration>4848</IntrinsicDuration>"
            "<EntryPoint>48</EntryPoint>"),
       100, 0},
      // The frame rate of the last reel wins; an earlier reel's stays when the last has none.
      {"last reel wins",
       reel("<EditRate>24 1</EditRate><Duration>24</Duration>"
            "<FrameRate>25 1</FrameRate>") +
           reel("<EditRate>24 1</EditRate><Duration>24</Duration>"),
       2, 25},
      {"unreadable rate counts nothing",
       reel("<EditRate>24</EditRate><Duration>2400</Duration>"
            "<FrameRate>24 0</FrameRate>"),
       0, 0},
      {"no reels", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Id goes in with upper-case digits and is expected back in lower case, which shows that
    // it was parsed and printed anew, not copied.
    auto cpl = decodeCompositionPlaylist(
        cplDocument("urn:uuid:5D2F8E4A-1B3C-4D5E-8F90-A1B2C3D4E5F6", c.reels));
    ASSERT_TRUE(cpl) << cpl.error().What();
    auto info = cplInfo(*cpl);
    ASSERT_TRUE(info) << info.error().What();
    EXPECT_EQ(info->ID.String(), "5d2f8e4a-1b3c-4d5e-8f90-a1b2c3d4e5f6");
    EXPECT_EQ(info->ContentTitleText, "Feature_FTR");
    EXPECT_EQ(info->ContentKind, "feature");
    EXPECT_EQ(info->Duration, std::chrono::seconds(c.seconds));
    EXPECT_DOUBLE_EQ(info->Video.FrameRate, c.frameRate);
    // cplInfo sets neither of these fields, so they must keep their defaults.
    EXPECT_FALSE(info->IsEncrypted);
    EXPECT_EQ(info->Video.EssenceType, "");
  }
}

TEST(GDCCompositionPlaylist, RefusesOtherDocumentsAndBadIds) {
  auto other = decodeCompositionPlaylist("<PackingList><Id>x</Id></PackingList>");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().What(),
            "expected element type <CompositionPlaylist> but have <PackingList>");
  EXPECT_FALSE(decodeCompositionPlaylist("<CompositionPlaylist><Id>"));

  auto cpl = decodeCompositionPlaylist(cplDocument("not-a-uuid", ""));
  ASSERT_TRUE(cpl);
  EXPECT_FALSE(cplInfo(*cpl));
}

}  // namespace
}  // namespace trel::sms::gdc
