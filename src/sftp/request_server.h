// The SFTP version 3 request server: serves one byte stream with four handlers.
//
// The intake (the thread that calls Serve) reads packets, numbers them in arrival order and
// dispatches them: reads and writes to eight workers that may run them at the same time,
// every other request to one worker that carries them out one at a time in arrival order;
// a CLOSE is dispatched only once every earlier request has its reply. Replies leave
// strictly in request order: the thread that finishes the next reply in order sends it and
// every later reply that is ready, so no extra thread hand-off lies on the road of a reply.
// Queues hold 8 requests; when they are full the intake reads no further packet. While the
// storage answers fast, the intake carries requests out itself instead of handing them over
// (reads and writes up to eight at once; others only while the single worker is idle), so
// the order rules above still hold.
#pragma once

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

class RequestServer {
 public:
  RequestServer(wl::ByteStream& stream, Handlers handlers);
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
