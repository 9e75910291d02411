// Quoting of peer-supplied text for error messages: double quotes around it, with quote,
// backslash and non-printable characters escaped (\n, \t, \x00, \u00a0, ...).
#pragma once

#include <string>
#include <string_view>

namespace ssh {

std::string Quote(std::string_view s);

}  // namespace ssh
