// What the crypto library keeps for each thread (its error queue, random generators), freed
// when the thread ends.
#pragma once

namespace platform {

// From now on every thread that ends frees the crypto library's state for it. On POSIX
// systems the library does this by itself (a thread-exit handler of its own); linked
// statically on Windows it gets no word of ending threads, and each thread that used it
// would leave a few KiB behind.
void FreeCryptoStateOfEndingThreads();

}  // namespace platform
