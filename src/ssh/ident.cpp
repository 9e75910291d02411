/*
 * Collects bytes across calls until a line starting with "SSH-" ends, leaving whatever follows it
 * unconsumed for the caller.
 */
#include "ssh/ident.h"

namespace ssh {

IdentReader::State IdentReader::Consume(ByteView data, size_t* consumed) {
  size_t i = 0;
  while (state_ == State::NeedMore && i < data.size()) {
    if (total_ == kMaxBytes) {
      state_ = State::Overflow;
      break;
    }
    uint8_t b = data[i++];
    ++total_;
    if (b == '\n') {
      if (line_.compare(0, 4, "SSH-") != 0 || line_.size() < 4) {
        line_.clear();  // another line before the identification: skipped
        continue;
      }
      if (line_.back() == '\r') line_.pop_back();
      state_ = State::Done;
      break;
    }
    line_.push_back(static_cast<char>(b));
  }
  // An identification newline as byte number kMaxBytes still gives Done; any other byte there
  // overflows at once.
  if (state_ == State::NeedMore && total_ == kMaxBytes) state_ = State::Overflow;
  *consumed = i;
  return state_;
}

}  // namespace ssh
