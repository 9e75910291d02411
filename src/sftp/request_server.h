// The SFTP version 3 request server: serves one byte stream with four handlers.
//
// One intake loop (the thread that calls Serve) reads packets and hands them, numbered in
// arrival order, to a dispatcher; reads and writes go to eight workers, every other request
// to one worker that carries them out one at a time in arrival order; CLOSE waits until every
// earlier request has its reply. One sender writes the replies strictly in request order.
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
