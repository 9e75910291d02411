// Console specifics of the operating system.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Whether standard output is a console (terminal).
bool StdoutIsTerminal();
// Switches standard output's console to escape-sequence processing; true on success.
// Terminals on POSIX systems always process escape sequences.
bool EnableVirtualTerminal();
// Writes all of data to standard output in one write where the system allows; errors ignored.
void WriteStdout(std::string_view data);
// Same for standard error.
void WriteStderr(std::string_view data);

}  // namespace platform
