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
// Windows sets no descriptor limit short of its 16.7 million handles a process, and every open
// file costs kernel memory (the file object, the file system's context) and the server's own
// long before that; so the program sets itself a limit, as the system does on Linux: 16,384
// files and sockets. The handle cap taken from it leaves clients 14,336 open handles, far more
// than any client holds, and 2,048 for the listener, the connections and the program's own.
// Under Wine every open file and socket of the program is a descriptor of the Wine server,
// whose limit is the user's descriptor limit (often 20,000 or less in containers); with the
// cap the server stays within it and goes on serving.
constexpr uint64_t kHandleLimit = 16384;
}  // namespace

uint64_t OpenFileLimit() { return kHandleLimit; }

uint64_t RaiseOpenFileLimit() { return kHandleLimit; }

}  // namespace platform
