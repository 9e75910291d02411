/*
 * Turns up to 64 frames of the calling thread into text lines.
 */
#include "platform/stacktrace.h"

#include <execinfo.h>

#include <cstdlib>

namespace platform {

std::string StackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += names ? names[i] : "?";
  }
  // One block holds both the pointers and the strings.
  std::free(names);
  return out;
}

}  // namespace platform
