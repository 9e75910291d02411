#include <new>
#include <shared_mutex>

#include "platform/rwlock.h"

namespace platform {
namespace {

std::shared_mutex& Get(unsigned char* storage) { return *std::launder(reinterpret_cast<std::shared_mutex*>(storage)); }

}  // namespace

static_assert(sizeof(std::shared_mutex) <= 64 && alignof(std::shared_mutex) <= alignof(std::max_align_t));

RwLock::RwLock() { new (storage_) std::shared_mutex(); }
RwLock::~RwLock() { Get(storage_).~shared_mutex(); }
void RwLock::lock() { Get(storage_).lock(); }
void RwLock::unlock() { Get(storage_).unlock(); }
void RwLock::lock_shared() { Get(storage_).lock_shared(); }
void RwLock::unlock_shared() { Get(storage_).unlock_shared(); }

}  // namespace platform
