/*
 * Keeps open files under their handle strings and limits how many are open at once. NewEntry takes
 * a slot from the cap, Enter makes the entry findable, and TakeOut or CloseAll removes it; closing
 * the entry returns the slot. Writes to an entry register with EnterWrite, can wait for earlier
 * overlapping ones, and leave through WriteDone.
 */
#include "sftp/handle_table.h"

#include <algorithm>

#include "platform/process.h"

namespace sftp {

bool HandleCap::TryOpen() {
  size_t n = open_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads n, so the limit is tested against the current count on each round.
    if (n >= max_) return false;
  } while (!open_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

size_t HandleCapFor(uint64_t openFileLimit) {
  // An eighth of the descriptors, and at least 256, stay for the listener, the connections
  // and the process's own files; of a very small limit, half.
  uint64_t room = std::max<uint64_t>(openFileLimit / 8, 256);
  // A limit of 1024 keeps back 256 and allows 768 handles; a limit of 300 keeps back 150 and
  // allows 150.
  room = std::min(room, openFileLimit / 2);
  uint64_t cap = openFileLimit - room;
  return cap > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(cap);
}

std::shared_ptr<HandleCap> ProcessHandleCap() {
  static const auto cap = std::make_shared<HandleCap>(HandleCapFor(platform::OpenFileLimit()));
  return cap;
}

// ---- OpenEntry ----

bool OpenEntry::EnterWrite(const WriteSpan& s) {
  std::lock_guard lk(writesMu_);
  bool overlaps = std::any_of(writes_.begin(), writes_.end(), [&](const WriteSpan& w) { return w.Overlaps(s); });
  // The span is added even when it overlaps, so that later writes see it; WriteDone must follow or
  // they wait on it forever.
  writes_.push_back(s);
  return overlaps;
}

// Waiting on lower sequence numbers alone keeps two overlapping writes from waiting for each
// other.
void OpenEntry::WaitForEarlierWrites(const WriteSpan& s) {
  std::unique_lock lk(writesMu_);
  ++waiting_;
  writesCv_.wait(lk, [&] {
    return std::none_of(writes_.begin(), writes_.end(),
                        [&](const WriteSpan& w) { return w.seq < s.seq && w.Overlaps(s); });
  });
  --waiting_;
}

void OpenEntry::WriteDone(uint64_t seq) {
  std::lock_guard lk(writesMu_);
  std::erase_if(writes_, [&](const WriteSpan& w) { return w.seq == seq; });
  // Waiters watch different spans, so all of them have to check again.
  if (waiting_ > 0) writesCv_.notify_all();
}

wl::Status OpenEntry::Close() {
  wl::Status st;
  // A handle that reads and writes has one file behind both: closed once, as its writer.
  if (writer) {
    st = writer->Close();
  } else if (reader) {
    st = reader->Close();
  }
  ReleaseSlot();
  return st;
}

void OpenEntry::ReleaseSlot() {
  if (cap_) cap_->Closed();
  // Dropping the cap makes a second release do nothing.
  cap_.reset();
}

// ---- HandleTable ----

std::shared_ptr<OpenEntry> HandleTable::NewEntry() {
  if (!cap_->TryOpen()) return nullptr;
  return std::make_shared<OpenEntry>(cap_);
}

wl::Error HandleTable::TooManyHandles() const {
  return wl::Error("too many open handles (at most " + std::to_string(cap_->Max()) + " at a time)");
}

void HandleTable::Enter(const std::string& handle, std::shared_ptr<OpenEntry> e) {
  std::unique_lock lk(mu_);
  open_.emplace(handle, std::move(e));
}

std::shared_ptr<OpenEntry> HandleTable::Lookup(std::string_view handle) {
  std::lock_guard lk(mu_);
  auto it = open_.find(handle);
  return it == open_.end() ? nullptr : it->second;
}

std::shared_ptr<OpenEntry> HandleTable::TakeOut(std::string_view handle) {
  std::unique_lock lk(mu_);
  auto it = open_.find(handle);
  if (it == open_.end()) return nullptr;
  std::shared_ptr<OpenEntry> e = std::move(it->second);
  open_.erase(it);
  return e;
}

size_t HandleTable::CloseAll() {
  std::map<std::string, std::shared_ptr<OpenEntry>, std::less<>> left;
  {
    std::unique_lock lk(mu_);
    // Emptying the table under the lock lets the files be closed without holding it.
    left.swap(open_);
  }
  for (auto& [h, e] : left) (void)e->Close();
  return left.size();
}

}  // namespace sftp
