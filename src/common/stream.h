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

  // Ends the stream towards the peer. A second close fails with Error::Eof().
  virtual Status Close() = 0;
};

}  // namespace wl
