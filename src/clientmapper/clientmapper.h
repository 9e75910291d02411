// ClientMap: open connections per client address, safe for many threads at once.
// It only counts; the one-client admission rule belongs to the listener.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/rwlock.h"

namespace clientmapper {

class ClientMap {
 public:
  // Counts one more connection of addr.
  void OneUp(const std::string& addr);
  // Counts one connection of addr less; removes addr at zero; unknown addr: no change.
  void OneDown(const std::string& addr);
  // Number of distinct addresses counted.
  int64_t Distinct() const;
  // True when addr has no count.
  bool IsNew(const std::string& addr) const;

  // Sum of all counts (kept for the invariant; read by tests).
  int64_t Total() const;
  // Count of one address, 0 when absent (read by tests).
  int64_t Count(const std::string& addr) const;

 private:
  mutable platform::RwLock mu;
  int64_t CurrTot = 0;
  std::unordered_map<std::string, int64_t> Clients;
};

// Makes a new, empty map.
std::shared_ptr<ClientMap> New();

}  // namespace clientmapper
