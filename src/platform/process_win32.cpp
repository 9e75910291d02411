// winapi.h brings windows.h, which the headers after it need.
#include "platform/winapi.h"

#include <malloc.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <thread>

#include "platform/process.h"

namespace platform {

std::optional<std::string> ParentExecutableName() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
  const DWORD self = GetCurrentProcessId();
  std::optional<DWORD> parent;
  std::optional<std::string> name;
  // Two walks over the one snapshot: our own entry gives the parent's id, the parent's entry
  // its executable's file name.
  for (int pass = 0; pass < 2 && !name; ++pass) {
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
      if (pass == 0 && e.th32ProcessID == self) {
        parent = e.th32ParentProcessID;
        break;
      }
      if (pass == 1 && parent && e.th32ProcessID == *parent) {
        name = win::Narrow(e.szExeFile);
        break;
      }
    }
    if (!parent) break;
  }
  CloseHandle(snap);
  return name;
}

// TerminateProcess rather than the C runtime's _exit, which calls ExitProcess: that one stops
// the other threads wherever they are and then runs every library's detach code, which may
// wait on what a stopped thread held.
void ExitNow(int code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  _exit(code);  // not reached
}

void SleepSeconds(unsigned seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

void ReleaseFreeMemory() { _heapmin(); }

void TuneHeap() {}

namespace {
// Handles, files and sockets alike, are limited only by memory (about 16 million a process).
constexpr uint64_t kHandleLimit = 1u << 24;
}  // namespace

uint64_t OpenFileLimit() { return kHandleLimit; }

uint64_t RaiseOpenFileLimit() { return kHandleLimit; }

}  // namespace platform
