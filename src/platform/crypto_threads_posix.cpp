#include "platform/crypto_threads.h"

namespace platform {

// The library's own handler frees a thread's state when the thread ends.
void FreeCryptoStateOfEndingThreads() {}

}  // namespace platform
