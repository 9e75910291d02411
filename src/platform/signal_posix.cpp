#include "platform/signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// Self-pipe: the handler writes one byte, the waiting thread reads it.
int pipeFds[2] = {-1, -1};

extern "C" void OnInterrupt(int) {
  const int saved = errno;
  const char b = 1;
  ssize_t rc = write(pipeFds[1], &b, 1);  // full pipe: an interrupt is already pending
  (void)rc;
  errno = saved;
}

}  // namespace

void CatchInterrupt() {
  if (pipeFds[0] < 0) {
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
  }
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
}

void WaitInterrupt() {
  char b = 0;
  for (;;) {
    const ssize_t n = read(pipeFds[0], &b, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) pause();  // no pipe: wait for the process to end
  }
}

}  // namespace platform
