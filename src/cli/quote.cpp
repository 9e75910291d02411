/*
 * Turns words into printable text for messages. Quote and QuoteLetter send bytes through
 * AppendEscaped, which writes the escapes; Quote first lets valid UTF-8 sequences pass unchanged.
 * QuoteWordList prefers back quotes, which keep a word as it is, and falls back to Quote when
 * NeedsDoubleQuotes finds a byte that cannot stand there.
 */
#include "cli/quote.h"

#include <cstdio>

namespace cli {
namespace {

// Length of the valid UTF-8 sequence at s[i] (at least two bytes), 0 when there is none.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // Bytes from 0xf5 up match the test for 3 here, and the next line sets them to 0; 0x80 to 0xc1
  // give 0 at once.
  size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
  if (c >= 0xf5) len = 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (c == 0xe0 && c1 < 0xa0) return 0;                // overlong
  if (c == 0xed && c1 >= 0xa0) return 0;               // surrogates
  if (c == 0xf0 && c1 < 0x90) return 0;                // overlong
  if (c == 0xf4 && c1 >= 0x90) return 0;               // beyond U+10FFFF
  if (c == 0xc2 && c1 < 0xa0) return 0;                // C1 control characters
  return len;
}

void AppendEscaped(std::string& out, unsigned char c, char quote) {
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (c == static_cast<unsigned char>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  // Bytes of 0x80 and more that are not part of a valid sequence end here too: a lone 0xc3 becomes
  // \xc3.
  if (c < 0x20 || c >= 0x7f) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
    return;
  }
  out += static_cast<char>(c);
}

bool NeedsDoubleQuotes(std::string_view w) {
  for (size_t i = 0; i < w.size(); ++i) {
    auto c = static_cast<unsigned char>(w[i]);
    if (c == '`' || c < 0x20 || c == 0x7f) return true;
    if (c >= 0x80) {
      size_t len = Utf8SequenceLength(w, i);
      if (len == 0) return true;
      // One less than the length, because the loop header adds 1.
      i += len - 1;
    }
  }
  return false;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = Utf8SequenceLength(s, i);
      if (len > 0) {
        out.append(s.substr(i, len));
        i += len - 1;
        continue;
      }
    }
    AppendEscaped(out, c, '"');
  }
  out += '"';
  return out;
}

// Takes one byte, so a byte of a longer UTF-8 character is written as a hex escape.
std::string QuoteLetter(char c) {
  std::string out = "'";
  AppendEscaped(out, static_cast<unsigned char>(c), '\'');
  out += '\'';
  return out;
}

std::string QuoteWordList(const std::vector<std::string>& words) {
  std::string out = "[";
  // An empty list gives "[]", and an empty word gives two back quotes.
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    if (NeedsDoubleQuotes(words[i])) {
      out += Quote(words[i]);
    } else {
      out += '`';
      out += words[i];
      out += '`';
    }
  }
  out += ']';
  return out;
}

}  // namespace cli
