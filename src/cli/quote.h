// Quoting of words in messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Double quotes around s; backslash before '"' and '\\'; control characters and invalid
// UTF-8 bytes as backslash escapes ("\n", "\x01").
std::string Quote(std::string_view s);
// One character between single quotes, escaped the same way ('p', '\'').
std::string QuoteLetter(char c);
// A list of words in square brackets, separated by spaces, each between back quotes, or
// quoted by Quote when it holds a back quote or a control character: [`foo` "a\tb"].
std::string QuoteWordList(const std::vector<std::string>& words);

}  // namespace cli
