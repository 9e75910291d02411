/*
 * Turns each log text into an escaped, optionally coloured line and writes it to standard output.
 * Text is escaped before Style adds the colour sequences, so these are not escaped themselves.
 * Single calls write at once, while a Batch gathers finished lines and hands them over in one
 * piece; both end in WriteLines, which holds the one mutex. DecideColor has to run before LogInit,
 * or it would overwrite the colour that LogInit turned off.
 */
#include "logger/logger.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cli/option_store.h"
#include "common/quote.h"
#include "platform/console.h"

namespace logger {
namespace {

std::atomic<bool> noLog{false};
std::atomic<bool> colorOn{false};
std::mutex writeMu;

// A close ends one attribute and leaves the others: 39 the foreground, 49 the background, 22 the
// intensity.
struct StylePart {
  const char* open;
  const char* close;
};

constexpr StylePart kBold{"\x1b[1m", "\x1b[22m"};
constexpr StylePart kRedBg{"\x1b[41m", "\x1b[49m"};
constexpr StylePart kYellow{"\x1b[33m", "\x1b[39m"};
constexpr StylePart kCyan{"\x1b[36m", "\x1b[39m"};
constexpr StylePart kGrey{"\x1b[90m", "\x1b[39m"};
constexpr StylePart kBrightGreen{"\x1b[92m", "\x1b[39m"};
constexpr StylePart kBrightYellow{"\x1b[93m", "\x1b[39m"};

struct Composed {
  // Parts stand in opening order. Entries from n on hold null pointers, so loops must stop at n.
  std::array<StylePart, 3> parts;
  size_t n;
};

Composed ComposedFor(Kind k) {
  switch (k) {
    case Kind::Banner: return {{kYellow}, 1};
    case Kind::Err: return {{kBold, kRedBg, kBrightYellow}, 3};
    case Kind::Conn: return {{kBrightYellow}, 1};
    case Kind::In: return {{kCyan}, 1};
    case Kind::Out: return {{kBrightGreen}, 1};
    case Kind::Stats: return {{kGrey}, 1};
  }
  return {{kGrey}, 1};
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // A hit moves pos forward by at least one byte, so 0 means nothing was found.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

void WriteLines(std::string_view lines) {
  std::lock_guard lock(writeMu);
  platform::WriteStdout(lines);
}

// The line of a text as the console gets it, line feed included.
std::string Line(Kind k, std::string_view text) {
  std::string line = Style(k, wl::Escape(text), colorOn.load(std::memory_order_relaxed));
  line.push_back('\n');
  return line;
}

void Write(Kind k, std::string_view text) {
  if (noLog.load(std::memory_order_relaxed)) return;
  WriteLines(Line(k, text));
}

}  // namespace

std::string Style(Kind kind, std::string_view text, bool color) {
  std::string s(text);
  if (!color || s.empty()) return s;
  Composed c = ComposedFor(kind);
  std::string open, close;
  for (size_t i = 0; i < c.n; ++i) open += c.parts[i].open;
  for (size_t i = c.n; i-- > 0;) close += c.parts[i].close;

  // A close inside the text would end this style too early, so it becomes a reopening: in an Err
  // text an inner 39 turns into 93. The 22 is kept before bold reopens, because it also ends faint
  // text. This comes before the line feed step, whose own closes must stay.
  if (s.find('\x1b') != std::string::npos) {
    for (size_t i = c.n; i-- > 0;) {
      const StylePart& p = c.parts[i];
      if (std::strcmp(p.close, kBold.close) == 0) {
        ReplaceAll(s, p.close, std::string(p.close) + p.open);
      } else {
        ReplaceAll(s, p.close, p.open);
      }
    }
  }
  // The style is closed before each line break and reopened after it, so a background does not
  // spill into the next row. A "\r\n" counts as one break.
  if (s.find('\n') != std::string::npos) {
    std::string out;
    out.reserve(s.size() + 32);
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
        out += close;
        out += "\r\n";
        out += open;
        ++i;
      } else if (s[i] == '\n') {
        out += close;
        out += '\n';
        out += open;
      } else {
        out.push_back(s[i]);
      }
    }
    s = std::move(out);
  }
  return open + s + close;
}

bool ColorDecision(const char* force_color, bool stdout_is_terminal, const char* term, bool vt_ok) {
  bool forced = false;
  if (force_color != nullptr) {
    std::string_view fc(force_color);
    if (fc.empty() || fc == "true") {
      forced = true;
    } else if (fc == "false") {
      return false;
    } else {
      // The whole value must be a number from -128 to 127: "0" turns colour off, "1" sets forced,
      // while "200" or "1x" is ignored as if the variable were unset.
      int n = 0;
      auto [p, ec] = std::from_chars(fc.data(), fc.data() + fc.size(), n);
      if (ec == std::errc() && p == fc.data() + fc.size() && n >= -128 && n <= 127) {
        if (n <= 0) return false;
        forced = true;
      }
    }
  }
  if (!forced && !stdout_is_terminal) return false;
  if (term != nullptr && std::string_view(term) == "dumb") return forced;
  return vt_ok;
}

void DecideColor() {
  bool tty = platform::StdoutIsTerminal();
  bool vt_ok = tty && platform::EnableVirtualTerminal();
  colorOn = ColorDecision(std::getenv("FORCE_COLOR"), tty, std::getenv("TERM"), vt_ok);
}

void LogInit() {
  noLog = cli::Store().GetBool("nolog");
  // --nocolor turns colour off: users expect the switch to work.
  if (cli::Store().GetBool("nocolor")) colorOn = false;
}

void SetNoLog(bool v) { noLog = v; }
void SetColor(bool v) { colorOn = v; }
bool ColorOn() { return colorOn; }

// Colour and noLog are applied here, not in Flush, so lines gathered before noLog is set are still
// written. lines_ has no lock: threads must not use one batch at the same time.
void Batch::Add(Kind kind, std::string_view text) {
  if (noLog.load(std::memory_order_relaxed)) return;
  lines_ += Line(kind, text);
}

void Batch::Flush() {
  if (lines_.empty()) return;
  WriteLines(lines_);
  lines_.clear();
}

void Banner(std::string_view t) { Write(Kind::Banner, t); }
void Err(std::string_view t) { Write(Kind::Err, t); }
void Conn(std::string_view t) { Write(Kind::Conn, t); }
void In(std::string_view t) { Write(Kind::In, t); }
void Out(std::string_view t) { Write(Kind::Out, t); }
void Stats(std::string_view t) { Write(Kind::Stats, t); }

void ErrLines(std::string_view t) {
  if (noLog.load(std::memory_order_relaxed)) return;
  std::string text;
  for (size_t start = 0;;) {
    const size_t end = t.find('\n', start);
    // Cutting at the line feeds keeps them from being escaped. "a\nb" gives "a" and "b"; "a\n"
    // gives "a" and an empty piece, which ends up as a blank line.
    text += wl::Escape(t.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    text += '\n';
    start = end + 1;
  }
  std::string lines = Style(Kind::Err, text, colorOn.load(std::memory_order_relaxed));
  lines.push_back('\n');
  WriteLines(lines);
}

}  // namespace logger
