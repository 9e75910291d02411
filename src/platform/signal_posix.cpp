/*
 * Takes Ctrl+C without a handler: SIGINT is blocked in the thread mask, so it stays pending until
 * sigwait in WaitInterrupt collects it.
 */
#include "platform/signal.h"

#include <pthread.h>
#include <signal.h>

namespace platform {
namespace {

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void HoldInterruptFromNewThreads() {
  const sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void AllowInterrupt() {
  const sigset_t set = InterruptSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The mask covers the calling thread and those it starts later; a thread already running with
// SIGINT unblocked could still take it and end the process.
void CatchInterrupt() { HoldInterruptFromNewThreads(); }

void IgnoreFileSizeLimitSignal() { signal(SIGXFSZ, SIG_IGN); }

void WaitInterrupt() {
  const sigset_t set = InterruptSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0 || sig != SIGINT) {
  }
}

}  // namespace platform
