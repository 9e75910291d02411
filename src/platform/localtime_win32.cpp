#include <chrono>

#include "platform/localtime.h"

namespace platform {

// _localtime64_s keeps its result in the caller's structure, as localtime_r does elsewhere,
// but refuses times before 1970: those are given in UTC.
std::tm LocalTime(int64_t t) {
  const __time64_t tt = t;
  std::tm tm{};
  if (_localtime64_s(&tm, &tt) == 0) return tm;
  using namespace std::chrono;
  const sys_seconds at{seconds{t}};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss hms{at - day};
  tm = std::tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  return tm;
}

}  // namespace platform
