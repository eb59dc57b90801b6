// Checks of the form of generated header values (std::regex is avoided: GCC 12 warns inside it
// under the sanitizers).
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <sstream>
#include <string>
#include <string_view>

inline bool AllOf(std::string_view text, int (*test)(int)) {
  return std::all_of(text.begin(), text.end(),
                     [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

inline bool IsUpperHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
  });
}

// "yyyymmddhhnnsszzz.XXXXXXXXXXXXXXXX@host": 17 digits, a point, 16 upper-case hex digits, "@"
// and a host name.
inline bool IsMessageIdForm(std::string_view id) {
  return id.size() > 35 && AllOf(id.substr(0, 17), isdigit) && id[17] == '.' &&
         IsUpperHex(id.substr(18, 16)) && id[34] == '@';
}

// The zone of a Date value of the form "Sat, 7 Apr 2007 13:15:00 +0200"; empty when the value
// has another form.
inline std::string ZoneOfDate(std::string_view value) {
  static constexpr std::array<std::string_view, 7> days = {"Sun,", "Mon,", "Tue,", "Wed,",
                                                            "Thu,", "Fri,", "Sat,"};
  static constexpr std::array<std::string_view, 12> months = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::istringstream in{std::string(value)};
  std::string day, date, month, year, time, zone, rest;
  if (!(in >> day >> date >> month >> year >> time >> zone) || (in >> rest)) return {};
  const bool valid =
      std::find(days.begin(), days.end(), day) != days.end() && !date.empty() &&
      date.size() <= 2 && date[0] != '0' && AllOf(date, isdigit) &&
      std::find(months.begin(), months.end(), month) != months.end() && year.size() == 4 &&
      AllOf(year, isdigit) && time.size() == 8 && time[2] == ':' && time[5] == ':' &&
      AllOf(time.substr(0, 2) + time.substr(3, 2) + time.substr(6, 2), isdigit) &&
      zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') && AllOf(zone.substr(1), isdigit) &&
      value == day + " " + date + " " + month + " " + year + " " + time + " " + zone;
  return valid ? zone : std::string();
}
