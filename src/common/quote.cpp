#include "common/quote.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

namespace wl {
namespace {

// One decoded UTF-8 sequence; len is 0 when the bytes at that place are not valid UTF-8.
struct Rune {
  uint32_t cp = 0;
  size_t len = 0;
};

// Decodes the sequence at s[i] (s[i] >= 0x80). Lead bytes C0 and C1 would only start
// overlong forms and F5..FF would start values above U+10FFFF (or no form at all), so they
// are never valid; overlong 3- and 4-byte forms and surrogates are not valid either.
Rune DecodeRune(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t c = byte(0);
  const size_t n = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {};
  uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return {};
  if (cp >= 0xD800 && cp <= 0xDFFF) return {};
  return {cp, n};
}

struct RuneRange {
  uint32_t first, last;
};

// The characters from U+0080 up that do not print: the C1 controls, the spaces and format
// characters that commonly occur in text (no-break space, soft hyphen, the Ogham and
// ideographic spaces, the Mongolian vowel separator, the general-punctuation spaces, marks
// and invisible operators, the byte order mark, the interlinear annotation marks), and the
// private use areas (the one in the basic plane, and planes 15 and 16 whole). The non-characters (U+xxFFFE and U+xxFFFF of every plane) are a rule
// of their own in Printable.
constexpr std::array<RuneRange, 12> kHiddenRunes = {{
    {0x0080, 0x00A0},
    {0x00AD, 0x00AD},
    {0x1680, 0x1680},
    {0x180E, 0x180E},
    {0x2000, 0x200F},
    {0x2028, 0x202F},
    {0x205F, 0x206F},
    {0x3000, 0x3000},
    {0xE000, 0xF8FF},
    {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},
    {0xF0000, 0x10FFFF},
}};

bool Printable(uint32_t cp) {
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  for (const RuneRange& r : kHiddenRunes) {
    if (cp >= r.first && cp <= r.last) return false;
  }
  return true;
}

bool IsControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

void AppendHex(std::string& out, const char* format, uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, static_cast<unsigned>(v));
  out += buf;
}

// An ASCII byte, or a byte that is not part of valid UTF-8, between quotes of kind quote; with
// quote 0 (no quotes around) the backslash is copied as it is.
void AppendByte(std::string& out, uint8_t c, char quote) {
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (c == '\\' && quote != 0) {
    out += "\\\\";
  } else if (quote != 0 && c == static_cast<uint8_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (c < 0x20 || c >= 0x7F) {
    AppendHex(out, "\\x%02x", c);
  } else {
    out += static_cast<char>(c);
  }
}

bool NeedsDoubleQuotes(std::string_view w) {
  for (size_t i = 0; i < w.size();) {
    const auto c = static_cast<uint8_t>(w[i]);
    if (c < 0x80) {
      if (c == '`' || IsControl(c)) return true;
      ++i;
      continue;
    }
    const Rune r = DecodeRune(w, i);
    if (r.len == 0 || IsControl(r.cp)) return true;
    i += r.len;
  }
  return false;
}

// Appends s with the escapes of Quote for text between quotes of kind quote (0: none).
void AppendEscaped(std::string& out, std::string_view s, char quote) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    const Rune r = c < 0x80 ? Rune{} : DecodeRune(s, i);
    if (r.len == 0) {
      AppendByte(out, c, quote);
      ++i;
      continue;
    }
    if (Printable(r.cp)) {
      out.append(s.substr(i, r.len));
    } else {
      AppendHex(out, r.cp < 0x10000 ? "\\u%04x" : "\\U%08x", r.cp);
    }
    i += r.len;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s, '"');
  out += '"';
  return out;
}

std::string Escape(std::string_view s) {
  // Most text is printable ASCII: copied without a look at characters.
  const bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<uint8_t>(ch);
    return c >= 0x20 && c < 0x7F;
  });
  if (plain) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  AppendEscaped(out, s, 0);
  return out;
}

std::string QuoteLetter(char c) {
  std::string out = "'";
  AppendByte(out, static_cast<uint8_t>(c), '\'');
  out += '\'';
  return out;
}

std::string QuoteWordList(const std::vector<std::string>& words) {
  std::string out = "[";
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

}  // namespace wl
