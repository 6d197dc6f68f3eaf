/*
 * Checks that date text becomes the right instant, that malformed or impossible dates throw
 * DateError, and that formatting gives UTC text which parses back to the same instant. Instants
 * are compared as seconds since the clock's epoch, which the expected values take to be 1970 in
 * UTC.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "morvexcalc_analysis/measurement_date.hpp"

namespace morvex::analysis {
namespace {

double epoch_seconds(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

TEST(ParseDate, ReadsTheLayoutsLaboratoriesWrite) {
  struct Case {
    const char* text;
    double seconds;  // since 1970-01-01T00:00:00Z
  };
  // Without an offset the time is read as UTC, and a date alone as midnight. An offset is
  // subtracted: 15:00:31+02:00 and 08:00:31-0500 are both 13:00:31Z.
  const Case cases[] = {
      {"2022-05-12", 1652313600.0},
      {"2022-05-12T13:00:31", 1652360431.0},
      {"2022-05-12 13:00:31", 1652360431.0},
      {"2022-05-12T13:00:31Z", 1652360431.0},
      {"2022-05-12T13:00", 1652360400.0},
      {"2022-05-12T15:00:31+02:00", 1652360431.0},
      {"2022-05-12T08:00:31-0500", 1652360431.0},
      {"2022-05-12T13:00:31.250Z", 1652360431.25},
      {"2024-02-29", 1709164800.0},  // a leap day
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(epoch_seconds(parse_date(c.text)), c.seconds);
  }
}

TEST(ParseDate, RefusesWhatIsNotADate) {
  for (const char* text :
       {"", "yesterday", "2022-02-30", "2023-02-29", "2022-13-01", "2022-05-12T24:00:00",
        "2022-05-12T13:61", "22-05-12", "2022/05/12", "2022-05-12T13:00:31 extra", "2022-05-12x",
        "12.05.2022", "2022-05-12T13:00:31+25:00", "2022-05-12T13:00:31$(rm -rf)",
        "2022-05-12T13:00:31.000000000000000000000000000000Z"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_date(text), DateError);
  }
}

TEST(FormatDate, WritesUtcAndReadsBack) {
  const TimePoint t = parse_date("2022-05-12T15:00:31+02:00");
  EXPECT_EQ(format_date(t), "2022-05-12T13:00:31Z");
  // The round trip is exact because t holds whole seconds, all that the written form shows here.
  EXPECT_EQ(parse_date(format_date(t)), t);
  EXPECT_DOUBLE_EQ(seconds_between(parse_date("2017-12-30"), parse_date("2017-12-31")), 86400.0);
  EXPECT_DOUBLE_EQ(seconds_between(parse_date("2017-12-31"), parse_date("2017-12-30")), -86400.0);
}

}  // namespace
}  // namespace morvex::analysis
