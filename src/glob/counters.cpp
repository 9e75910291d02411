/*
 * Keeps process-wide atomic totals that threads may add to and read concurrently. Each addition is
 * one read-modify-write, so simultaneous ones are not lost. The totals start at zero and no
 * function here resets them.
 */
#include "glob/counters.h"

#include <atomic>

namespace glob {
namespace {
std::atomic<uint64_t> sessionsOK{0};
std::atomic<uint64_t> sessionsKO{0};
std::atomic<uint64_t> filesUp{0};
std::atomic<uint64_t> filesDn{0};
std::atomic<uint64_t> bytesUp{0};
std::atomic<uint64_t> bytesDn{0};
}  // namespace

// Relaxed ordering: the counters order nothing else, they only have to add up.
void AddSessionsOK() { sessionsOK.fetch_add(1, std::memory_order_relaxed); }
void AddSessionsKO() { sessionsKO.fetch_add(1, std::memory_order_relaxed); }
void AddFilesUp() { filesUp.fetch_add(1, std::memory_order_relaxed); }
void AddFilesDn() { filesDn.fetch_add(1, std::memory_order_relaxed); }
// The sum is taken modulo 2^64: an unsigned atomic wraps round on overflow.
void AddBytesUp(uint64_t n) { bytesUp.fetch_add(n, std::memory_order_relaxed); }
void AddBytesDn(uint64_t n) { bytesDn.fetch_add(n, std::memory_order_relaxed); }

// Relaxed loads give the count alone: seeing a new value does not make other memory written by the
// adding thread visible.
uint64_t GetSessionsOK() { return sessionsOK.load(std::memory_order_relaxed); }
uint64_t GetSessionsKO() { return sessionsKO.load(std::memory_order_relaxed); }
uint64_t GetFilesUp() { return filesUp.load(std::memory_order_relaxed); }
uint64_t GetFilesDn() { return filesDn.load(std::memory_order_relaxed); }
uint64_t GetBytesUp() { return bytesUp.load(std::memory_order_relaxed); }
uint64_t GetBytesDn() { return bytesDn.load(std::memory_order_relaxed); }

}  // namespace glob
