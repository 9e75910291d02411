#include "platform/stacktrace.h"
#include "platform/winapi.h"

// dbghelp.h needs windows.h first.
#include <dbghelp.h>

#include <cstdio>
#include <mutex>

namespace platform {
namespace {

// dbghelp is single-threaded: every call goes through this lock.
std::mutex& SymbolLock() {
  static std::mutex mu;
  return mu;
}

std::string ModuleName(void* addr, uintptr_t* base) {
  HMODULE mod = nullptr;
  *base = 0;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(addr), &mod)) {
    return "?";
  }
  *base = reinterpret_cast<uintptr_t>(mod);
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(mod, path, MAX_PATH);
  std::wstring_view p(path, n);
  const size_t slash = p.find_last_of(L"\\/");
  return win::Narrow(slash == std::wstring_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

// One line a frame: "module(symbol+0xoffset) [0xaddress]" where the symbol is known,
// "module(+0xoffset) [0xaddress]" (offset from the module's start) where it is not.
std::string StackTrace() {
  void* frames[64];
  const USHORT n = CaptureStackBackTrace(0, 64, frames, nullptr);
  std::lock_guard lock(SymbolLock());
  const HANDLE self = GetCurrentProcess();
  static const bool symbols = [&] {
    SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    return SymInitialize(self, nullptr, TRUE) != FALSE;
  }();
  alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + 256];
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    const auto addr = reinterpret_cast<uintptr_t>(frames[i]);
    // Some systems (Wine) walk on past the thread's start: the first null frame ends it.
    if (addr == 0) break;
    if (i > 0) out += '\n';
    uintptr_t base = 0;
    out += ModuleName(frames[i], &base);
    auto* sym = reinterpret_cast<SYMBOL_INFO*>(storage);
    sym->SizeOfStruct = sizeof(SYMBOL_INFO);
    sym->MaxNameLen = 256;
    DWORD64 displacement = 0;
    char buf[64];
    if (symbols && SymFromAddr(self, addr, &displacement, sym)) {
      std::snprintf(buf, sizeof buf, "+0x%llx) [0x%llx]", static_cast<unsigned long long>(displacement),
                    static_cast<unsigned long long>(addr));
      out.append("(").append(sym->Name, sym->NameLen).append(buf);
    } else {
      std::snprintf(buf, sizeof buf, "(+0x%llx) [0x%llx]", static_cast<unsigned long long>(addr - base),
                    static_cast<unsigned long long>(addr));
      out += buf;
    }
  }
  return out;
}

}  // namespace platform
