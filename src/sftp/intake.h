// The intake's framing: reads the client's byte stream packet by packet (a length field, then
// that many bytes), checks the packet type against the table of request kinds and decodes
// the fields. Small reads go through a stage of 64 KiB, so that one read of the stream takes
// the next packets too; the body of a large packet is read straight into its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/result.h"
#include "common/stream.h"
#include "sftp/buffer.h"
#include "sftp/request.h"

namespace sftp {

// The exit status of a service whose intake stopped with `end`: 0 when its stream ended,
// between packets or inside one, with handles open or not; 1 when it stopped on a malformed
// stream (or the stream itself failed).
inline constexpr uint32_t kExitEnded = 0;
inline constexpr uint32_t kExitFailed = 1;
uint32_t ExitStatus(const wl::Error& end);

class Intake {
 public:
  // beforeBlocking runs before every read of the stream (replies held back while packets
  // were waiting leave then).
  Intake(wl::ByteStream& stream, BufPool& pool, std::function<void()> beforeBlocking)
      : stream_(stream), pool_(pool), beforeBlocking_(std::move(beforeBlocking)) {}

  // Reads and decodes the next request into r (its packet, kind and fields). Errors: the
  // stream's own (Error::Eof() at a clean end between packets, Error::UnexpectedEof() inside
  // one), "packet too long" (above kMaxPacketLength), "packet too short" (length 0, or fields
  // past the end), "unhandled packet type: <name>"; the stream is ended first for these last
  // three, with their exit status.
  wl::Status Next(Request& r);

  // Whether the next packet has been read whole already, so that Next takes it without a
  // read of the stream.
  bool NextIsStaged() const;

 private:
  // Ends the stream at a packet that cannot be taken and gives err.
  wl::Error StopAt(wl::Error err);

  wl::Status ReadPacket(Buf& pkt);
  wl::Status ReadFull(uint8_t* dst, size_t n, size_t* got);

  wl::ByteStream& stream_;
  BufPool& pool_;
  std::function<void()> beforeBlocking_;
  // Bytes read ahead of the current packet.
  Buf stage_;
  size_t stagePos_ = 0;
};

}  // namespace sftp
