// A readable, writable, closable byte stream: what the SFTP request server serves over
// (a session channel in production, standard input/output or a socket pair in tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace wl {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one and at most buf.size() bytes, blocking until some arrive.
  // At the clean end of the stream gives Error::Eof(); other failures give their error.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;

  // Writes all of data or fails. Safe to call from one writer at a time.
  virtual Status Write(std::span<const uint8_t> data) = 0;

  // Writes the buffers back to back, as one Write of their concatenation would. Streams
  // that can send from several buffers at once override it; this one writes them in turn.
  virtual Status WriteV(std::span<const std::span<const uint8_t>> bufs) {
    for (auto b : bufs) {
      if (b.empty()) continue;
      if (auto st = Write(b); !st.ok()) return st;
    }
    return Ok();
  }

  // Whether bytes are there for a Read to give at once. Streams that cannot tell say no.
  virtual bool ReadReady() { return false; }

  // The size of the pieces the stream sends its bytes in (a channel's largest data message),
  // or 0 when it sends them as they are given.
  virtual size_t PieceSize() const { return 0; }

  // Ends the stream towards the peer. A second close fails with Error::Eof().
  virtual Status Close() = 0;

  // Ends the stream towards the peer with the exit status of the service that ran over it:
  // a stream that carries one (a session channel) sends it before its close; others close.
  // A stream closed already fails with Error::Eof().
  virtual Status End(uint32_t exitStatus) {
    (void)exitStatus;
    return Close();
  }
};

}  // namespace wl
