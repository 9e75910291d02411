// The identification exchange (RFC 4253 section 4.2), reading side.
#pragma once

#include <cstddef>
#include <string>

#include "ssh/bytes.h"

namespace ssh {

// Reads the peer's identification line from the bytes it is fed, one byte at a time so
// that nothing after the line is taken. Lines that do not begin with "SSH-" are skipped; one
// CR before the LF is removed; at most 255 bytes are read in all.
class IdentReader {
 public:
  static constexpr size_t kMaxBytes = 255;
  enum class State { NeedMore, Done, Overflow };

  // Consumes bytes of data up to the end of the identification line; *consumed tells how
  // many. Once Done or Overflow, later calls consume nothing.
  State Consume(ByteView data, size_t* consumed);
  State state() const { return state_; }
  // The identification without CR LF (valid once Done).
  const std::string& Line() const { return line_; }

 private:
  std::string line_;
  size_t total_ = 0;
  State state_ = State::NeedMore;
};

}  // namespace ssh
