#include "ssh/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ssh {

namespace {

std::atomic<bool> g_overridden{false};
std::mutex g_mu;
std::function<void(std::span<uint8_t>)> g_source;  // guarded by g_mu

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (g_overridden.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_source) {
      g_source(out);
      return;
    }
  }
  while (!out.empty()) {
    size_t n = out.size() > INT_MAX ? INT_MAX : out.size();
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      // Keys, cookies and padding must never go out without randomness: stop the process
      // rather than carry on with predictable bytes.
      std::fprintf(stderr, "fatal: random source failed: %s\n",
                   ERR_error_string(ERR_get_error(), nullptr));
      std::abort();
    }
    out = out.subspan(n);
  }
}

void SetRandomSourceForTesting(std::function<void(std::span<uint8_t>)> source) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_source = std::move(source);
  g_overridden.store(static_cast<bool>(g_source), std::memory_order_release);
}

}  // namespace ssh
