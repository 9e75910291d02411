#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>

#include "platform/console.h"
#include "platform/winapi.h"

namespace platform {
namespace {

// What the C runtime writes (a fatal message through stdio) stays byte-exact as well: no
// "\r" before each "\n".
const bool kBinaryStdio = [] {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

// A console takes text as UTF-16 (no code page applies); a file or a pipe takes the bytes
// unchanged, so that "\n" stays "\n".
void WriteAll(DWORD which, std::string_view data) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || data.empty()) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    const std::wstring text = win::WidenLossy(data);
    std::wstring_view rest(text);
    while (!rest.empty()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 1u << 20));
      if (!WriteConsoleW(h, rest.data(), chunk, &n, nullptr) || n == 0) return;
      rest.remove_prefix(n);
    }
    return;
  }
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!WriteFile(h, data.data(), chunk, &n, nullptr) || n == 0) return;
    data.remove_prefix(n);
  }
}

}  // namespace

bool StdoutIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool EnableVirtualTerminal() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void WriteStdout(std::string_view data) { WriteAll(STD_OUTPUT_HANDLE, data); }
void WriteStderr(std::string_view data) { WriteAll(STD_ERROR_HANDLE, data); }

}  // namespace platform
