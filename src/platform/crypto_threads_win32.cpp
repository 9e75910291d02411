#include <openssl/crypto.h>

#include <atomic>

#include "platform/crypto_threads.h"
#include "platform/winapi.h"

namespace platform {
namespace {

std::atomic<bool> gFree{false};

// The loader calls the program's TLS callbacks when each thread starts and ends, after the
// thread's C++ thread_local objects are gone.
void NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_DETACH && gFree.load(std::memory_order_relaxed)) OPENSSL_thread_stop();
}

}  // namespace

// Referenced from here, so that the linker keeps this file's callback with the program.
extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK wicklite_crypto_thread_callback =
    OnThreadEvent;

void FreeCryptoStateOfEndingThreads() {
  gFree.store(true, std::memory_order_relaxed);
  (void)wicklite_crypto_thread_callback;
}

}  // namespace platform
