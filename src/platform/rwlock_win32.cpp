#include <new>

#include "platform/rwlock.h"
#include "platform/winapi.h"

namespace platform {
namespace {

SRWLOCK* Get(unsigned char* storage) { return std::launder(reinterpret_cast<SRWLOCK*>(storage)); }

}  // namespace

static_assert(sizeof(SRWLOCK) <= 64 && alignof(SRWLOCK) <= alignof(std::max_align_t));

// A slim reader/writer lock needs no clean-up: it holds no system resources.
RwLock::RwLock() { new (storage_) SRWLOCK(SRWLOCK_INIT); }
RwLock::~RwLock() = default;
void RwLock::lock() { AcquireSRWLockExclusive(Get(storage_)); }
void RwLock::unlock() { ReleaseSRWLockExclusive(Get(storage_)); }
void RwLock::lock_shared() { AcquireSRWLockShared(Get(storage_)); }
void RwLock::unlock_shared() { ReleaseSRWLockShared(Get(storage_)); }

}  // namespace platform
