// The console log: one coloured line per call on standard output, six kinds.
#pragma once

#include <string>
#include <string_view>

namespace logger {

// Every text is written with its control characters, bytes that are not UTF-8 and characters
// that do not print escaped (wl::Escape): whatever a client put into it (paths, names, its
// version text, user names, the words of its errors) stays on its one line and cannot send
// the terminal a command. The colours are the only control sequences written.
void Banner(std::string_view text);
void Err(std::string_view text);
void Conn(std::string_view text);
void In(std::string_view text);
void Out(std::string_view text);
void Stats(std::string_view text);

// Err for a text of several lines that the program composed itself (a stack trace): its line
// feeds stay line breaks, each line coloured on its own; everything else escaped as above.
void ErrLines(std::string_view text);

// Reads options nolog and nocolor from the option store; sets noLog (and turns colour off
// for --nocolor). Called once by serve before any other thread exists.
void LogInit();

// Decides the colour switch from FORCE_COLOR, TERM and whether standard output is a
// terminal. Called once at program start, before the command line is read.
void DecideColor();

// Exposed for tests and for callers that must set the switches directly.
void SetNoLog(bool v);
void SetColor(bool v);
bool ColorOn();

// The colour decision as a pure function of its inputs.
// force_color: value of FORCE_COLOR, or nullptr when unset; term likewise.
// stdout_is_terminal: whether standard output is a console; vt_ok: whether switching
// the console to virtual-terminal processing succeeds.
bool ColorDecision(const char* force_color, bool stdout_is_terminal, const char* term, bool vt_ok);

enum class Kind { Banner, Err, Conn, In, Out, Stats };
// The line (without the final line feed) that a kind writes for an escaped text with colour
// on or off. Line feeds and colour sequences in the text itself are reached only by ErrLines
// and by tests.
std::string Style(Kind kind, std::string_view text, bool color);

// The lines of one request, gathered and written together with one write when Flush is
// called or the batch goes: the same bytes, in the same order, as one call per line, and no
// other thread's line comes between them.
class Batch {
 public:
  Batch() = default;
  ~Batch() { Flush(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void Add(Kind kind, std::string_view text);
  void Flush();

 private:
  std::string lines_;
};

}  // namespace logger
