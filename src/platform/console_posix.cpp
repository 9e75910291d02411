/*
 * Sends console bytes straight to the descriptor, unbuffered, in a loop that continues after
 * partial writes.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace platform {
namespace {
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal came before any byte went out, so the same data is tried again.
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool EnableVirtualTerminal() { return StdoutIsTerminal(); }
void WriteStdout(std::string_view data) { WriteAll(STDOUT_FILENO, data); }
void WriteStderr(std::string_view data) { WriteAll(STDERR_FILENO, data); }

}  // namespace platform
