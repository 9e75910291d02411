/*
 * Converts through localtime_r, which fills the caller's structure instead of shared storage.
 */
#include "platform/localtime.h"

namespace platform {

std::tm LocalTime(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

}  // namespace platform
