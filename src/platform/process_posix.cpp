#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "platform/process.h"

namespace platform {

std::optional<std::string> ParentExecutableName() {
  std::string dir = "/proc/" + std::to_string(::getppid());
  // The executable itself first; its name as the kernel keeps it (at most 15 bytes)
  // when the link cannot be read (another user's process).
  char buf[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string path(buf, static_cast<size_t>(n));
    static constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path.substr(path.find_last_of('/') + 1);
  }
  std::ifstream comm(dir + "/comm");
  std::string name;
  if (comm && std::getline(comm, name) && !name.empty()) return name;
  return std::nullopt;
}

void ExitNow(int code) { std::quick_exit(code); }

void SleepSeconds(unsigned seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void TuneHeap() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

namespace {

// The limits of open descriptors; none (both unlimited) when they cannot be read, which
// getrlimit only does for a bad argument.
struct rlimit FileLimits() {
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) rl.rlim_cur = rl.rlim_max = RLIM_INFINITY;
  return rl;
}

uint64_t LimitValue(rlim_t v) {
  return v == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
}

}  // namespace

uint64_t OpenFileLimit() { return LimitValue(FileLimits().rlim_cur); }

uint64_t RaiseOpenFileLimit() {
  struct rlimit rl = FileLimits();
  if (rl.rlim_cur == rl.rlim_max) return LimitValue(rl.rlim_cur);
  // The soft limit may go up to the hard one without privileges.
  struct rlimit raised = rl;
  raised.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return LimitValue(rl.rlim_cur);
  return LimitValue(raised.rlim_cur);
}

}  // namespace platform
