// The SFTP version 3 request server: serves one byte stream with four handlers.
//
// The intake (the thread that calls Serve) reads packets, numbers them in arrival order and
// dispatches them: reads and writes to eight workers that may run them at the same time,
// every other request to one worker that carries them out one at a time in arrival order;
// a CLOSE is dispatched only once every earlier request has its reply, and takes its handle
// out of the table there and then, so that no later request finds it. A WRITE waits for the
// earlier WRITEs of its handle still running whose bytes overlap its own; the READs and
// WRITEs of a handle opened for reading and writing, and the WRITEs of an append handle, go
// to the single worker, so that they are carried out in arrival order. Replies leave
// strictly in request order: the thread that finishes the next reply in order sends it and
// every later reply that is ready, so no extra thread hand-off lies on the road of a reply.
// Queues hold 8 requests; when they are full the intake reads no further packet. While the
// storage answers fast, the intake carries requests out itself instead of handing them over
// (reads and writes up to eight at once; others only while the single worker is idle), so
// the order rules above still hold.
//
// The pieces: intake.h reads and decodes packets, request_kinds.h holds the table of request
// kinds (fields, lane, operation), operations.h answers each kind, handle_table.h keeps the
// handles and their rules, reply_sequencer.h sends replies in order, buffer.h pools the
// buffers; request_server.cpp dispatches and runs the workers.
#pragma once

#include <memory>

#include "common/result.h"
#include "common/stream.h"
#include "sftp/handle_table.h"
#include "sftp/handlers.h"
#include "sftp/intake.h"
#include "sftp/limits.h"

namespace sftp {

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
  // stream (the stream is ended first), or the stream's own read error.
  wl::Error Serve();

  // Ends the stream with the exit status of a service that ended with `end`, what Serve
  // gave (see ExitStatus); fails with Error::Eof() when the stream was ended already, as at a
  // malformed stream.
  wl::Status End(const wl::Error& end);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sftp
