// The strftime-style formatter of the Windows platform layer. It is ours
// rather than the C runtime's, whose strftime knows only some of the
// conversions and takes its zone from its own copy of TZ, not from the
// system settings the rest of the layer uses.
#include <cstdio>

#include "platform/win32.h"

namespace vesh::platform::win {
namespace {

constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March", "April",
                                   "May", "June", "July", "August",
                                   "September", "October", "November", "December"};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The names come from the system's settings at the moment of the call, and `daylight` only picks
// between the two. A failed query gives an empty string, so %Z then adds nothing.
std::string zone_name(bool daylight) {
  TIME_ZONE_INFORMATION tz;
  if (::GetTimeZoneInformation(&tz) == TIME_ZONE_ID_INVALID) return {};
  return to_utf8_lossy(daylight ? tz.DaylightName : tz.StandardName);
}

// `width` is a minimum: 7 at width 2 gives "07", while the year 12345 at width 4 keeps its five
// digits. A fill other than '0' pads with spaces.
void pad(std::string& out, long long v, int width, char fill = '0') {
  char buf[32];
  std::snprintf(buf, sizeof buf, fill == '0' ? "%0*lld" : "%*lld", width, v);
  out += buf;
}

}  // namespace

int day_of_year(int y, int m, int d) {
  static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // `m` must be 1 to 12, as it indexes the table unchecked. The leap day counts from March on: 1
  // March gives 59 in 2023 and 60 in 2024.
  return kBefore[m - 1] + d - 1 + (m > 2 && leap(y) ? 1 : 0);
}

void format_into(std::string& out, const LocalTime& t, std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A % that ends the pattern has no letter after it to read, so it is copied as text.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out.push_back(pattern[i]);
      continue;
    }
    char c = pattern[++i];
    switch (c) {
      case 'a': out.append(kDays[t.weekday], 3); break;
      case 'A': out += kDays[t.weekday]; break;
      case 'b': case 'h': out.append(kMonths[t.month - 1], 3); break;
      case 'B': out += kMonths[t.month - 1]; break;
      // Composite conversions call back with a fixed pattern of simple ones, so the recursion is
      // one level deep.
      case 'c': format_into(out, t, "%a %b %e %H:%M:%S %Y"); break;
      case 'C': pad(out, t.year / 100, 2); break;
      case 'd': pad(out, t.day, 2); break;
      case 'D': format_into(out, t, "%m/%d/%y"); break;
      case 'e': pad(out, t.day, 2, ' '); break;
      case 'F': format_into(out, t, "%Y-%m-%d"); break;
      case 'H': pad(out, t.hour, 2); break;
      // Hours 0 and 12 both show as 12, and 13 as 01.
      case 'I': pad(out, t.hour % 12 == 0 ? 12 : t.hour % 12, 2); break;
      case 'j': pad(out, t.yearday + 1, 3); break;
      case 'm': pad(out, t.month, 2); break;
      case 'M': pad(out, t.minute, 2); break;
      case 'n': out.push_back('\n'); break;
      case 'p': out += t.hour < 12 ? "AM" : "PM"; break;
      case 'r': format_into(out, t, "%I:%M:%S %p"); break;
      case 'R': format_into(out, t, "%H:%M"); break;
      case 'S': pad(out, t.second, 2); break;
      case 't': out.push_back('\t'); break;
      case 'T': case 'X': format_into(out, t, "%H:%M:%S"); break;
      case 'u': pad(out, t.weekday == 0 ? 7 : t.weekday, 1); break;
      // Weeks start on Sunday, and days before the first Sunday are week 00. With 1 January a
      // Wednesday: (0 + 7 - 3) / 7 = 0, and Sunday the 5th gives (4 + 7 - 0) / 7 = 1.
      case 'U': pad(out, (t.yearday + 7 - t.weekday) / 7, 2); break;
      case 'w': pad(out, t.weekday, 1); break;
      // As %U with weeks from Monday: the inner remainder renumbers Monday to 0 and Sunday to 6.
      case 'W': pad(out, (t.yearday + 7 - (t.weekday + 6) % 7) / 7, 2); break;
      case 'x': format_into(out, t, "%m/%d/%y"); break;
      case 'y': pad(out, t.year % 100, 2); break;
      case 'Y': pad(out, t.year, 4); break;
      case 'z': {
        // The sign is written once and the fields come from the magnitude, else both could carry a
        // minus: -12600 gives "-0330".
        std::int64_t off = t.offset < 0 ? -t.offset : t.offset;
        out.push_back(t.offset < 0 ? '-' : '+');
        pad(out, off / 3600, 2);
        pad(out, off % 3600 / 60, 2);
        break;
      }
      case 'Z': out += zone_name(t.daylight); break;
      case '%': out.push_back('%'); break;
      default:  // not a conversion this formatter knows: kept as written
        out.push_back('%');
        out.push_back(c);
    }
  }
}

}  // namespace vesh::platform::win
