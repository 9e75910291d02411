// The calling thread's stack as text, for failure reports.
#pragma once

#include <string>

namespace platform {

// One frame a line (innermost first), symbol names where the executable exports them.
std::string StackTrace();

}  // namespace platform
