// What the process holds for its data, for tests that find what a repeated step keeps back.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <malloc.h>
#endif

#include <cstdint>

// Private bytes on Windows; the allocator's blocks in use elsewhere.
inline int64_t MemoryInUse() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
  return static_cast<int64_t>(pmc.PagefileUsage);
#else
  return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}
