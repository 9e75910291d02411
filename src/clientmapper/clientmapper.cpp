/*
 * Keeps a count for each address and their sum under one reader-writer lock; each call is
 * consistent in itself, but the map may change between two calls.
 */
#include "clientmapper/clientmapper.h"

namespace clientmapper {

void ClientMap::OneUp(const std::string& addr) {
  platform::WriteLock lock(mu);
  ++Clients[addr];
  ++CurrTot;
}

void ClientMap::OneDown(const std::string& addr) {
  platform::WriteLock lock(mu);
  auto it = Clients.find(addr);
  if (it == Clients.end()) return;
  // Comes after the lookup, so an unknown address cannot pull the sum below the counts.
  --CurrTot;
  // A count of 1 drops to 0 and its entry goes, because Distinct and IsNew go by entries.
  if (--it->second < 1) Clients.erase(it);
}

int64_t ClientMap::Distinct() const {
  platform::ReadLock lock(mu);
  return static_cast<int64_t>(Clients.size());
}

bool ClientMap::IsNew(const std::string& addr) const {
  platform::ReadLock lock(mu);
  return Clients.find(addr) == Clients.end();
}

int64_t ClientMap::Total() const {
  platform::ReadLock lock(mu);
  return CurrTot;
}

int64_t ClientMap::Count(const std::string& addr) const {
  platform::ReadLock lock(mu);
  auto it = Clients.find(addr);
  return it == Clients.end() ? 0 : it->second;
}

std::shared_ptr<ClientMap> New() { return std::make_shared<ClientMap>(); }

}  // namespace clientmapper
