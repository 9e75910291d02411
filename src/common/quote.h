// Quoting of text for messages: command-line errors and help screens, peer-supplied names in
// error texts, and the escaping of every console line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wl {

// s between double quotes. Escaped: '"' and '\\' with a backslash; the C0 controls and DEL
// as \a \b \f \n \r \t \v or \xNN; each byte that does not start a valid UTF-8 sequence
// (truncated, overlong, surrogate, above U+10FFFF, lead byte C0, C1 or F5..FF) as \xNN; and a
// valid character that does not print (C1 controls, spaces other than ' ', invisible format
// characters, private use, non-characters) as \uNNNN or \UNNNNNNNN. Everything else is
// copied as it is.
std::string Quote(std::string_view s);

// s as Quote writes it between its quotes, but without the quotes and with '"' and '\\'
// copied as they are: every control character (C0, DEL, C1), byte that is not valid UTF-8 and
// character that does not print becomes its escape; printable text, non-ASCII included, is
// copied byte for byte. What the console log writes of every text, so that no text of a peer
// can start a line of its own or send the terminal a command.
std::string Escape(std::string_view s);

// One byte between single quotes, escaped as Quote escapes ASCII, with '\'' in place of '"';
// a byte of 0x80 or more as \xNN ('p', '\'', '\x00').
std::string QuoteLetter(char c);

// Words in square brackets, separated by spaces: each between back quotes, or quoted by
// Quote when it holds a back quote, a control character (C0, DEL, C1) or bytes that are not
// valid UTF-8: [`foo` "a\tb"].
std::string QuoteWordList(const std::vector<std::string>& words);

}  // namespace wl
