// The SFTP version 3 request server: serves one byte stream with four handlers.
//
// The intake (the thread that calls Serve) reads packets, numbers them in arrival order and
// dispatches them: reads and writes to eight workers that may run them at the same time,
// every other request to one worker that carries them out one at a time in arrival order;
// a CLOSE is dispatched only once every earlier request has its reply, and takes its handle
// out of the table there and then, so that no later request finds it. A WRITE waits for the
// earlier WRITEs of its handle still running whose bytes overlap its own. Replies leave
// strictly in request order: the thread that finishes the next reply in order sends it and
// every later reply that is ready, so no extra thread hand-off lies on the road of a reply.
// Queues hold 8 requests; when they are full the intake reads no further packet. While the
// storage answers fast, the intake carries requests out itself instead of handing them over
// (reads and writes up to eight at once; others only while the single worker is idle), so
// the order rules above still hold.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/result.h"
#include "common/stream.h"
#include "sftp/handlers.h"

namespace sftp {

// Limits of the service.
constexpr uint32_t kMaxPacketLength = 262144;  // largest length field taken
constexpr uint32_t kMaxReadLength = 32768;     // data bytes per DATA reply
constexpr size_t kReaddirPage = 100;           // entries per NAME reply to READDIR
constexpr int kReadWriteWorkers = 8;
constexpr size_t kQueueDepth = 8;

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

class RequestServer {
 public:
  RequestServer(wl::ByteStream& stream, Handlers handlers,
                std::shared_ptr<HandleCap> handleCap = ProcessHandleCap());
  ~RequestServer();
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // Serves until the stream ends; every request read is answered and every handle still
  // open is closed before it returns. Gives Error::Eof() for a clean end with no handle
  // open, Error::UnexpectedEof() for an end with handles open or inside a packet,
  // "packet too long", "packet too short", "unhandled packet type: <name>" for a malformed
  // stream (the stream is closed first for the last two), or the stream's own read error.
  wl::Error Serve();

  // Closes the stream.
  wl::Status Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sftp
