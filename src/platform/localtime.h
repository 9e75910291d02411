// The system's local time zone.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// The broken-down local time of t, whole seconds since 1970-01-01 00:00:00 UTC. Safe from
// many threads.
std::tm LocalTime(int64_t t);

}  // namespace platform
