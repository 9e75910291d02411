// The open handles of a session, and the cap that counts open handles across sessions.
//
// The lifetime of a handle:
//  - OPEN and OPENDIR take the next handle number first, whatever then happens, and enter the
//    handle in the table once the handler has given its reader, writer or lister; they are
//    refused, before the handler is asked, while the cap is reached.
//  - A CLOSE takes its handle out of the table when it is dispatched, once every earlier
//    request has its reply: no later request finds the handle, whichever thread carries it
//    out and whenever the close itself runs. A request that found the entry before keeps it
//    (it is shared) until that request is done; the file is closed and the handle counted
//    closed by the CLOSE, before its reply can tell the client.
//  - WRITEs of one handle whose bytes overlap land in arrival order: each is entered with its
//    handle's running writes when it is dispatched and waits for the earlier ones it
//    overlaps. Writes only ever wait for earlier ones, and the earliest never waits, so they
//    all finish.
//  - When the session ends, every handle still open is closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sftp/handlers.h"

namespace sftp {

// Open handles counted against one cap, across every session that shares it: OPEN and
// OPENDIR are refused while the cap is reached, so that clients cannot use up the
// descriptors the process needs for its listener and connections.
class HandleCap {
 public:
  explicit HandleCap(size_t max) : max_(max) {}
  // Counts one more open handle; false, counting nothing, when max are open already.
  bool TryOpen();
  // Counts one handle closed.
  void Closed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  size_t Max() const { return max_; }

 private:
  const size_t max_;
  std::atomic<size_t> open_{0};
};

// The handles a limit of open descriptors leaves for clients, once the listener, the
// connections and the process's own files are provided for.
size_t HandleCapFor(uint64_t openFileLimit);

// The cap of the whole process, from its descriptor limit at the first call (so the limit is
// to be raised before the first session starts).
std::shared_ptr<HandleCap> ProcessHandleCap();

// The bytes [begin, end) of a WRITE, and its place in arrival order.
struct WriteSpan {
  uint64_t seq = 0;
  uint64_t begin = 0, end = 0;
  // The span of n bytes at offset, cut at the largest offset.
  static WriteSpan Of(uint64_t seq, uint64_t offset, uint64_t n) {
    return {seq, offset, offset > UINT64_MAX - n ? UINT64_MAX : offset + n};
  }
  bool Overlaps(const WriteSpan& o) const { return begin < o.end && o.begin < end; }
};

// An open handle: the request it was opened with and its reader, writer or lister; a file
// opened for reading and writing has a reader and a writer, one object.
class OpenEntry {
 public:
  explicit OpenEntry(std::shared_ptr<HandleCap> cap) : cap_(std::move(cap)) {}
  ~OpenEntry() { ReleaseSlot(); }
  OpenEntry(const OpenEntry&) = delete;
  OpenEntry& operator=(const OpenEntry&) = delete;

  FileRequest req;
  std::shared_ptr<ReaderAt> reader;
  std::shared_ptr<WriterAt> writer;
  std::shared_ptr<ListerAt> lister;

  // Listing entries sent so far, and the page the next ones are copied into (kept, so that
  // its names keep their storage from one page to the next), under listMu.
  std::mutex listMu;
  int64_t sent = 0;
  std::vector<FileInfo> page;

  // Enters a WRITE with the running ones, in arrival order (the intake, the one thread that
  // sees that order, calls it); true when an earlier one still running overlaps it.
  bool EnterWrite(const WriteSpan& s);
  // Waits until no earlier write entered before s overlaps it.
  void WaitForEarlierWrites(const WriteSpan& s);
  // Takes the write entered as seq out, once it is carried out.
  void WriteDone(uint64_t seq);

  // Whether the handle's reads and writes are carried out one after another in arrival order:
  // a handle opened for reading and writing, or for appending.
  bool InArrivalOrder() const { return writer && (reader || (req.Flags & kFxfAppend)); }

  // Closes the file and counts the handle closed.
  wl::Status Close();

 private:
  void ReleaseSlot();

  std::shared_ptr<HandleCap> cap_;  // nothing once counted closed
  // WRITEs entered and not yet carried out, in arrival order, and how many of them wait for
  // an earlier one (under writesMu_).
  std::mutex writesMu_;
  std::condition_variable writesCv_;
  std::vector<WriteSpan> writes_;
  int waiting_ = 0;
};

// The handle numbers of a session and the entries behind them. Lookups run on any thread;
// NextHandle is called by one thread at a time (the single worker, or the intake while the
// worker has nothing to do).
class HandleTable {
 public:
  explicit HandleTable(std::shared_ptr<HandleCap> cap) : cap_(std::move(cap)) {}

  // The next handle number, as its text.
  std::string NextHandle() { return std::to_string(++counter_); }
  // A new entry counted against the cap; nothing when the cap is reached.
  std::shared_ptr<OpenEntry> NewEntry();
  // The refusal of an open at the cap.
  wl::Error TooManyHandles() const;

  void Enter(const std::string& handle, std::shared_ptr<OpenEntry> e);
  // The entry of an open handle; nothing for a handle not open.
  std::shared_ptr<OpenEntry> Lookup(std::string_view handle);
  // Takes the entry of a handle out of the table: no lookup finds it again.
  std::shared_ptr<OpenEntry> TakeOut(std::string_view handle);
  // Closes and drops every handle left open; gives how many there were.
  size_t CloseAll();

 private:
  std::shared_ptr<HandleCap> cap_;
  int64_t counter_ = 0;
  // A plain mutex (lookups hold it for a map search): with the Windows threads library a
  // std::shared_mutex's destructor frees nothing, which left four heap blocks per session.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<OpenEntry>, std::less<>> open_;
};

// The error of a request that names a handle that is not open.
inline wl::Error BadHandle() { return wl::Error("bad file descriptor"); }

}  // namespace sftp
