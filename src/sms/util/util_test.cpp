/*
 * Checks the status errors and the duration parser by tables of inputs and expected results. The
 * error texts are compared in full, so a change of wording fails here. The refused durations cover
 * three stages: the pattern, the number of a single part and the sum of the parts.
 */
#include "sms/util/util.hpp"

#include <gtest/gtest.h>

#include "sms/client.hpp"

namespace trel::sms::util {
namespace {

using namespace std::chrono_literals;

TEST(GetHTTPStatusError, TheSixCodesGiveTheSentinelsThemselves) {
  const std::vector<std::pair<int, base::Error>> cases = {
      {400, ErrBadRequest},
      {404, ErrNotFound},
      {409, ErrConflict},
      {412, ErrPreconditionFailed},
      {500, ErrInternalServerError},
      {204, ErrNoContent},
  };
  for (const auto& [code, sentinel] : cases) {
    SCOPED_TRACE(code);
    // SameAs tests for the identical error value; a new error with the same text would not pass.
    EXPECT_TRUE(GetHTTPStatusError(code).SameAs(sentinel));
  }
}

TEST(GetHTTPStatusError, OtherCodesNameTheCodeAndItsStandardReason) {
  // 299 has no standard reason phrase, so its text ends right after the dash and the space.
  const std::vector<std::pair<int, std::string>> cases = {
      {418, "unsuccessful http response. status: 418 - I'm a teapot"},
      {401, "unsuccessful http response. status: 401 - Unauthorized"},
      {507, "unsuccessful http response. status: 507 - Insufficient Storage"},
      {299, "unsuccessful http response. status: 299 - "},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    base::Error err = GetHTTPStatusError(code);
    EXPECT_EQ(err.What(), text);
    EXPECT_FALSE(err.SameAs(GetHTTPStatusError(code)));  // a new error each time
  }
}

TEST(ParseISO8601Duration, ParsesHoursMinutesAndSecondsWithFractions) {
  // The longest span is exactly 2^63 - 1 ns: 2562047 hours and 47 minutes are 9223372020 s, and
  // 16.854775807 s bring it to 9223372036.854775807 s. In "PT1e2S" the 'e' stands where the dot
  // would, so the number parse sees 1e2 = 100.
  const std::vector<std::pair<std::string, base::Duration>> cases = {
      {"PT1H30M", 90min},
      {"PT0.5S", 500ms},
      {"PT", 0s},
      {"PT2H3M4S", 2h + 3min + 4s},
      {"PT1.25M", 75s},
      {"PT0.000000001S", 1ns},
      {"PT0.0000000019S", 1ns},  // truncated, not rounded
      {"PT1e2S", 100s},
      {"PT2562047H47M16.854775807S",
       base::Duration::max()},  // the unescaped dot lets an exponent through to the number
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = ParseISO8601Duration(text);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, want);
  }
}

TEST(ParseISO8601Duration, RefusesWhatIsNotASpanOfHoursMinutesSeconds) {
  // "PT1M1S2H" fails in the pattern because the hours come after the smaller units.
  // "PT99999999999H" fails in its only part, at about 3.6e23 ns. In "PT2562047H47M17S" each part
  // fits, but the sum is about 0.145 s past the maximum. The row with the line break shows that
  // "$" matches only at the very end of the text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"P1D", "invalid ISO8601 duration string P1D"},
      {"-PT1S", "invalid ISO8601 duration string -PT1S"},
      {"PT1S\n", "invalid ISO8601 duration string PT1S\n"},
      {"PT1M1S2H", "invalid ISO8601 duration string PT1M1S2H"},
      // The dot before a fraction takes any character, so "1M1" reaches the number parse.
      {"PT1M1H",
       "invalid ISO8601 duration part value 1M1: strconv.ParseFloat: parsing \"1M1\": invalid "
       "syntax"},
      {"", "invalid ISO8601 duration string "},
      {"PT1,5S",
       "invalid ISO8601 duration part value 1,5: strconv.ParseFloat: parsing \"1,5\": invalid "
       "syntax"},
      {"PT1x5H",
       "invalid ISO8601 duration part value 1x5: strconv.ParseFloat: parsing \"1x5\": invalid "
       "syntax"},
      {"PT1e999S",
       "invalid ISO8601 duration part value 1e999: strconv.ParseFloat: parsing \"1e999\": value "
       "out of range"},
      {"PT99999999999H", "invalid ISO8601 duration part value 99999999999: duration out of range"},
      {"PT2562047H47M17S", "ISO8601 duration PT2562047H47M17S out of range"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = ParseISO8601Duration(text);
    // A fatal check, since error() is read on the next line.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), want);
  }
}

}  // namespace
}  // namespace trel::sms::util
