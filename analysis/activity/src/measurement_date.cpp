#include "morvexcalc_analysis/measurement_date.hpp"

#include <date/date.h>

#include <array>
#include <sstream>

namespace morvex::analysis {

namespace {

constexpr size_t LONGEST_DATE = 40;

// One layout, tried on the whole text: true when it reads all of it and names a real time.
bool parse_as(const std::string& text, const char* layout, bool with_offset, TimePoint& out) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  date::sys_time<std::chrono::milliseconds> local{};
  std::chrono::minutes offset{0};
  if (with_offset)
    in >> date::parse(layout, local, offset);
  else
    in >> date::parse(layout, local);
  if (in.fail()) return false;
  if (in.peek() != std::char_traits<char>::eof()) return false;  // text left over
  // An offset of a day or more is no time zone.
  if (offset <= std::chrono::minutes(-24 * 60) || offset >= std::chrono::minutes(24 * 60))
    return false;
  // parse() subtracts the offset already: the result is UTC.
  out = local;
  return true;
}

}  // namespace

TimePoint parse_date(std::string_view text) {
  const auto refuse = [&](const std::string& why) -> DateError {
    return DateError("'" + std::string(text.substr(0, LONGEST_DATE)) +
                     (text.size() > LONGEST_DATE ? "...'" : "'") + " is not a date: " + why);
  };
  if (text.empty()) throw refuse("it is empty");
  if (text.size() > LONGEST_DATE) throw refuse("longer than any date");
  std::string normal(text);
  // Only digits, the separators of the layouts, a Z and a T (or a space for it).
  for (char& c : normal) {
    if (c == ' ') c = 'T';
    const bool allowed = (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '.' || c == '+' ||
                         c == 'T' || c == 'Z';
    if (!allowed) throw refuse("expected YYYY-MM-DD or YYYY-MM-DDThh:mm[:ss][Z|+hh:mm]");
  }
  struct Layout {
    const char* format;
    bool offset;
  };
  static constexpr std::array<Layout, 9> layouts = {{
      {"%Y-%m-%dT%H:%M:%S%Ez", true},
      {"%Y-%m-%dT%H:%M:%S%z", true},
      {"%Y-%m-%dT%H:%M:%SZ", false},
      {"%Y-%m-%dT%H:%M:%S", false},
      {"%Y-%m-%dT%H:%M%Ez", true},
      {"%Y-%m-%dT%H:%M%z", true},
      {"%Y-%m-%dT%H:%MZ", false},
      {"%Y-%m-%dT%H:%M", false},
      {"%Y-%m-%d", false},
  }};
  // Years of four digits only: date::parse would read "22-05-12" as the year 22.
  if (normal.size() < 10 || normal[4] != '-' || normal[7] != '-')
    throw refuse("expected YYYY-MM-DD or YYYY-MM-DDThh:mm[:ss][Z|+hh:mm]");
  TimePoint time{};
  for (const Layout& layout : layouts)
    if (parse_as(normal, layout.format, layout.offset, time)) return time;
  throw refuse("not a calendar date and time of the form YYYY-MM-DD[Thh:mm[:ss][Z|+hh:mm]]");
}

std::string format_date(TimePoint time) {
  const bool whole =
      time.time_since_epoch() % std::chrono::seconds(1) == std::chrono::milliseconds(0);
  if (whole) return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::seconds>(time));
  return date::format("%Y-%m-%dT%H:%M:%SZ", time);
}

double seconds_between(TimePoint from, TimePoint to) noexcept {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace morvex::analysis
