// Process specifics of the operating system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The executable file name (without directories) of the process that started this one;
// nothing when it cannot be found.
std::optional<std::string> ParentExecutableName();

// Ends the process at once with the given exit code: no exit handlers and no static
// destructors run, so threads that are still running never see what they use freed.
[[noreturn]] void ExitNow(int code);

// Blocks the calling thread for the given number of seconds.
void SleepSeconds(unsigned seconds);

// Hands memory the allocator holds free back to the system. Each connection's threads may
// allocate from their own heap arena, and freed pages there otherwise stay resident after
// the connection has ended.
void ReleaseFreeMemory();

// Sets the allocator up for a long-running server; called once at start, before other threads
// run, and does nothing where the allocator has no such settings:
// - two heap arenas shared by every thread, in place of up to one per thread that allocates at
//   the same time as another: the server's threads spend little of their time allocating, and
//   each arena keeps freed pages of its own resident after the connections that used it ended;
// - blocks of 256 KiB and more always mapped on their own and given back when freed. Left to
//   itself the allocator raises that bound to the size of the largest such block freed so far,
//   and later blocks below it (a wide directory's listing) stay in the heap once freed.
void TuneHeap();

// How many files and sockets the process may hold open at once.
uint64_t OpenFileLimit();

// Raises that number as far as the system lets the process raise it by itself, and gives the
// number in force afterwards (the old one when it could not be raised).
uint64_t RaiseOpenFileLimit();

}  // namespace platform
