// Process specifics of the operating system.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The executable file name (without directories) of the process that started this one;
// nothing when it cannot be found.
std::optional<std::string> ParentExecutableName();

// Blocks the calling thread for the given number of seconds.
void SleepSeconds(unsigned seconds);

}  // namespace platform
