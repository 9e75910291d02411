#include "platform/signal.h"
#include "platform/winapi.h"

namespace platform {
namespace {

// Set by the first Ctrl+C or Ctrl+Break and never reset: later ones change nothing.
HANDLE InterruptEvent() {
  static HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return ev;
}

// Runs on a thread of its own that the system starts for each console event. Closing the
// console window, logging off and shutting down go on to the default handler, which ends
// the process without the statistics.
BOOL WINAPI OnConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  SetEvent(InterruptEvent());
  return TRUE;
}

}  // namespace

// Console events arrive on a thread of their own, not on the program's threads: there is
// nothing to hold back from new threads or to allow again.
void HoldInterruptFromNewThreads() {}
void AllowInterrupt() {}

void CatchInterrupt() {
  InterruptEvent();
  // A process started in a new process group begins with Ctrl+C ignored; take it again.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

// A write beyond what the file system takes fails with an error; no signal exists for it.
void IgnoreFileSizeLimitSignal() {}

void WaitInterrupt() { WaitForSingleObject(InterruptEvent(), INFINITE); }

}  // namespace platform
