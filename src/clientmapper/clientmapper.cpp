#include "clientmapper/clientmapper.h"

#include <mutex>

namespace clientmapper {

// The Windows threads library sets a reader-writer lock up at its first use, and two threads
// that use a new lock first at the same moment may both get in (seen in tests: a count lost,
// an address counted twice). Taken once here, the lock is set up before any other thread sees it.
ClientMap::ClientMap() { std::unique_lock lock(mu); }

void ClientMap::OneUp(const std::string& addr) {
  std::unique_lock lock(mu);
  ++Clients[addr];
  ++CurrTot;
}

void ClientMap::OneDown(const std::string& addr) {
  std::unique_lock lock(mu);
  auto it = Clients.find(addr);
  if (it == Clients.end()) return;
  --CurrTot;
  if (--it->second < 1) Clients.erase(it);
}

int64_t ClientMap::Distinct() const {
  std::shared_lock lock(mu);
  return static_cast<int64_t>(Clients.size());
}

bool ClientMap::IsNew(const std::string& addr) const {
  std::shared_lock lock(mu);
  return Clients.find(addr) == Clients.end();
}

int64_t ClientMap::Total() const {
  std::shared_lock lock(mu);
  return CurrTot;
}

int64_t ClientMap::Count(const std::string& addr) const {
  std::shared_lock lock(mu);
  auto it = Clients.find(addr);
  return it == Clients.end() ? 0 : it->second;
}

std::shared_ptr<ClientMap> New() { return std::make_shared<ClientMap>(); }

}  // namespace clientmapper
