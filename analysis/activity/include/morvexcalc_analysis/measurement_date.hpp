// Dates and times of measurements and certificates: ISO 8601 as laboratories write it, parsed
// whole or refused.
#ifndef MORVEXCALC_ANALYSIS_MEASUREMENT_DATE_HPP
#define MORVEXCALC_ANALYSIS_MEASUREMENT_DATE_HPP

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvex::analysis {

using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

class DateError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Parses YYYY-MM-DD (midnight), or YYYY-MM-DDThh:mm[:ss[.fff]] (a space may stand for the T),
// optionally followed by Z or an offset +hh:mm, +hhmm or -hh:mm. A time without an offset is
// taken as UTC: certificates and spectrum files rarely say, and an hour is nothing against the
// half-lives of calibration sources. Throws DateError for anything else: text left over, a day
// the calendar lacks (2022-02-30), an hour past 23, more than 40 characters.
TimePoint parse_date(std::string_view text);

// ISO 8601 in UTC: "2022-05-12T13:00:31Z" (milliseconds shown when there are any).
std::string format_date(TimePoint time);

// Seconds from `from` to `to` (negative when `to` is earlier).
double seconds_between(TimePoint from, TimePoint to) noexcept;

}  // namespace morvex::analysis

#endif
