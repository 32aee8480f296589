/*
 * Checks the text form against known values in both directions, round-trips a large sparse map and
 * pins down which texts the parser refuses. Comparing a parsed map with a built one also shows
 * that both routes reach the same stored words, since equality compares those.
 */
#include "helpers/bitmap/bitmap.hpp"

#include <gtest/gtest.h>

using trel::helpers::bitmap::BitMap;
using trel::helpers::bitmap::NewBitMapFrom;

namespace {
BitMap withBits(std::initializer_list<size_t> bits) {
  BitMap b;
  for (size_t i : bits) b.Set(i, true);
  return b;
}
}  // namespace

TEST(BitMap, TextFormsOfTheDocumentedExamples) {
  struct Case {
    std::initializer_list<size_t> bits;
    const char* text;
  } cases[] = {
      {{}, "0"},
      {{0, 1, 2, 3}, "f"},
      {{0, 1, 2, 3, 4, 5}, "11"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "gv"},
      {{5}, "w"},
      {{0, 1, 3}, "b"},
      {{61}, "2KkMHfDwhH2"},  // 2^61 in base 62: crosses a word boundary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    BitMap b = withBits(c.bits);
    EXPECT_EQ(b.String(), c.text);
    auto parsed = NewBitMapFrom(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, b);
  }
}

TEST(BitMap, LargeMapsRoundTripAndBitsClear) {
  BitMap b;
  for (size_t i = 0; i < 5000; i += 7) b.Set(i, true);  // an 80 GB asset
  auto parsed = NewBitMapFrom(b.String());
  ASSERT_TRUE(parsed);
  // The loop runs past 4998, the highest index set, so stray bits just above it would show.
  for (size_t i = 0; i < 5010; i++) ASSERT_EQ(parsed->Test(i), i % 7 == 0 && i < 5000) << i;
  for (size_t i = 0; i < 5000; i += 7) b.Set(i, false);
  EXPECT_EQ(b.String(), "0");
  // This holds only because words that became zero are dropped as the bits are cleared.
  EXPECT_EQ(b, BitMap());
  b.Set(100000, false);  // clearing beyond the end is a no-op
  EXPECT_EQ(b.String(), "0");
}

TEST(BitMap, ParsesLeadingZerosAndRefusesNonDigits) {
  auto b = NewBitMapFrom("00b");
  ASSERT_TRUE(b);
  // The digit b is 11, binary 1011, so bits 0, 1 and 3 are set.
  EXPECT_TRUE(b->Test(0) && b->Test(1) && !b->Test(2) && b->Test(3));
  EXPECT_EQ(b->String(), "b");
  for (const char* bad : {"", "-1", "+b", "1_0", "a b", "<nil>"}) {
    SCOPED_TRACE(bad);
    auto r = NewBitMapFrom(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), std::string("bitmap string '") + bad + "' is invalid");
  }
}
