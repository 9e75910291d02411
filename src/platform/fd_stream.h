// A byte stream over two file descriptors (or one descriptor for both directions): standard
// input and output, a pipe pair or a socket.
#pragma once

#include <utility>

#include "common/result.h"
#include "common/stream.h"

namespace platform {

class FdStream final : public wl::ByteStream {
 public:
  // Reads from readFd and writes to writeFd; both are closed by Close or at destruction
  // when owned.
  FdStream(int readFd, int writeFd, bool owned);
  ~FdStream() override;

  wl::Result<size_t> Read(std::span<uint8_t> buf) override;
  wl::Status Write(std::span<const uint8_t> data) override;
  // One writev for the buffers (more only for a partial write or beyond the system's limit).
  wl::Status WriteV(std::span<const std::span<const uint8_t>> bufs) override;
  // Ends the stream towards the peer: closes the write side (a socket is shut down).
  wl::Status Close() override;

 private:
  int rfd_;
  int wfd_;
  bool owned_;
  bool closed_ = false;
};

// Standard input and output moved to descriptors of their own, {read, write}, for a program
// that speaks a byte protocol over them (not inherited by child processes). Standard output
// then goes where standard error goes, so that console lines written later cannot mix into
// the stream.
wl::Result<std::pair<int, int>> TakeStdio();

}  // namespace platform
