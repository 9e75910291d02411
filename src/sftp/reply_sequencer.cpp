#include "sftp/reply_sequencer.h"

#include <utility>

namespace sftp {

ReplyShare& ProcessReplyShare() {
  static ReplyShare share(ReplySequencer::kMaxUnsentBytes);
  return share;
}

void ReplySequencer::Post(uint64_t seq, Buf reply, bool send) {
  std::unique_lock lk(mu_);
  heldBytes_.fetch_add(reply.size(), std::memory_order_relaxed);
  ready_.emplace(seq, std::move(reply));
  {
    std::lock_guard fl(filedMu_);
    ++filed_;
  }
  filedCv_.notify_one();
  if (send && !sending_) SendReady(lk);
}

void ReplySequencer::Flush(bool moreComing, size_t atLeast) {
  std::unique_lock lk(mu_);
  // Set under the lock the sender checks it with: a sender busy now sees it before it stops.
  intakeMore_ = moreComing;
  if (!sending_ && ready_.size() >= atLeast) SendReady(lk);
}

void ReplySequencer::WaitForRoom(uint64_t next, size_t bytes) {
  std::unique_lock lk(mu_);
  admitted_ = std::max(admitted_, next + 1);  // its reply is to come, whatever the wait
  // One request alone is always let in, whatever its size.
  auto full = [&] {
    return next - nextSend_ >= kMaxUnsent || (reservedBytes_ > 0 && reservedBytes_ + bytes > share_.PerSession());
  };
  while (full()) {
    const uint64_t before = nextSend_;
    const size_t reservedBefore = reservedBytes_;
    if (!sending_) SendReady(lk);
    if (nextSend_ == before && reservedBytes_ == reservedBefore) sentCv_.wait(lk);
  }
  reserved_.push_back(bytes);
  reservedBytes_ += bytes;
}

void ReplySequencer::WaitFiled(uint64_t n) {
  std::unique_lock lk(filedMu_);
  filedCv_.wait(lk, [&] { return filed_ >= n; });
}

void ReplySequencer::SendReady(std::unique_lock<std::mutex>& lk) {
  sending_ = true;
  std::vector<Buf> batch;
  for (;;) {
    // Take every reply that is next in order; they leave together in one write.
    size_t bytes = 0;
    for (auto it = ready_.begin(); it != ready_.end() && it->first == nextSend_ && bytes < kGatherLimit;
         it = ready_.erase(it)) {
      bytes += it->second.size();
      heldBytes_.fetch_sub(it->second.size(), std::memory_order_relaxed);
      batch.push_back(std::move(it->second));
      ++nextSend_;
    }
    // A reply is on its way: the next request is taken in and not yet sent, or the intake
    // goes on to take one in.
    const bool more = intakeMore_ || admitted_ > nextSend_;
    if (batch.empty() && (more || heldFrom_ == held_.size())) break;
    sentCv_.notify_all();
    lk.unlock();
    const size_t replies = batch.size();
    SendBatch(batch, more);
    // Grown reply buffers are kept only up to the session's share: buffers grown while the
    // session had more to itself are not held on to once other sessions share the room.
    const size_t share = share_.PerSession();
    for (Buf& b : batch) pool_.Put(std::move(b), share);
    lk.lock();
    // Written (or dropped): their room is free again.
    for (size_t i = 0; i < replies && !reserved_.empty(); ++i) {
      reservedBytes_ -= reserved_.front();
      reserved_.pop_front();
    }
    batch.clear();
    sentCv_.notify_all();
  }
  sending_ = false;
}

// Writes the replies in one gathered write, straight from their buffers.
void ReplySequencer::SendBatch(std::vector<Buf>& batch, bool more) {
  Buf sent = std::exchange(held_, Buf{});
  const size_t sentFrom = std::exchange(heldFrom_, 0);
  if (!writeFailed_) {
    gather_.clear();
    size_t total = sent.size() - sentFrom;
    if (total > 0) gather_.emplace_back(sent.data() + sentFrom, total);
    for (const Buf& b : batch) {
      gather_.emplace_back(b.data(), b.size());
      total += b.size();
    }
    // Only a batch that fills a piece holds back its end, and only from its last reply.
    const size_t piece = stream_.PieceSize();
    size_t hold = 0;
    if (more && piece > 0 && !batch.empty() && total > piece && total % piece <= batch.back().size()) hold = total % piece;
    if (hold > 0) gather_.back() = gather_.back().first(gather_.back().size() - hold);
    // A reply that cannot be written is dropped, and so is every later one.
    if (!stream_.WriteV(gather_).ok()) {
      writeFailed_ = true;
    } else if (hold > 0) {
      held_ = std::move(batch.back());
      batch.pop_back();
      heldFrom_ = held_.size() - hold;
    }
  }
  if (sent.capacity() > 0) pool_.Put(std::move(sent), share_.PerSession());
}

}  // namespace sftp
