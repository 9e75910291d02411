// The ordered sender: replies are filed by their request's place in arrival order and leave
// strictly in that order. There is no sending thread: whichever thread finds the next reply
// in order ready (the one that files it, or the intake before it blocks) takes the sending
// role and sends it together with every later reply that is ready, in one gathered write, so
// no extra thread hand-off lies on the road of a reply.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "common/stream.h"
#include "sftp/buffer.h"

namespace sftp {

// The reply bytes that the sessions of one process may hold at once, shared equally between
// the sessions that exist: each may hold its share (and one reply alone, whatever its size).
// A session that starts makes the others' shares smaller for their next requests; what they
// hold beyond it drains as their replies are written.
class ReplyShare {
 public:
  explicit ReplyShare(size_t total) : total_(total) {}
  void Join() { sessions_.fetch_add(1, std::memory_order_relaxed); }
  void Leave() { sessions_.fetch_sub(1, std::memory_order_relaxed); }
  size_t PerSession() const { return total_ / std::max<size_t>(1, sessions_.load(std::memory_order_relaxed)); }

 private:
  const size_t total_;
  std::atomic<size_t> sessions_{0};
};

// The share of the whole process (kMaxUnsentBytes in all).
ReplyShare& ProcessReplyShare();

class ReplySequencer {
 public:
  ReplySequencer(wl::ByteStream& stream, BufPool& pool, ReplyShare& share = ProcessReplyShare())
      : stream_(stream), pool_(pool), share_(share) {
    share_.Join();
  }
  ~ReplySequencer() { share_.Leave(); }
  ReplySequencer(const ReplySequencer&) = delete;
  ReplySequencer& operator=(const ReplySequencer&) = delete;

  // Files the reply of request seq. With send, it and every later one that is ready are sent
  // unless another thread is sending already; without, they wait for the next Flush or Post.
  void Post(uint64_t seq, Buf reply, bool send = true);

  // Sends the replies that are ready in order, unless another thread is sending already.
  // The intake says with moreComing whether it goes on to take in a further request (it
  // holds one, or the client has sent more): until its next Flush, replies to come can
  // carry the end of those sent (see SendBatch). A Flush without it sends that end. With
  // atLeast, the ready replies are sent only once that many are held.
  void Flush(bool moreComing = false, size_t atLeast = 0);

  // Blocks until fewer than kMaxUnsent requests before `next` await their reply on the
  // stream, and the replies they may hold leave room for `bytes` more within the session's
  // share of kMaxUnsentBytes (counted until their write has returned); sends the ready ones
  // itself when no other thread is at it. The intake calls it before it takes request `next`
  // in, with what that request's reply may hold, so a client that stops reading its replies
  // stops its own requests from being read, instead of making finished replies pile up
  // without end.
  void WaitForRoom(uint64_t next, size_t bytes = 0);

  // Blocks until n replies have been filed (sent or not).
  void WaitFiled(uint64_t n);

  // Bytes of replies filed and not yet taken for sending.
  size_t HeldBytes() const { return heldBytes_.load(std::memory_order_relaxed); }

  static constexpr uint64_t kMaxUnsent = 128;
  // What the replies of every session of the process together may hold: for one session
  // alone 64 replies of 32 KiB reads (what OpenSSH's sftp keeps in flight) or 8 of the
  // largest length, about what a client's usual window of 2 MiB lets leave at once anyway.
  static constexpr size_t kMaxUnsentBytes = 2 * 1024 * 1024;

 private:
  void SendReady(std::unique_lock<std::mutex>& lk);
  // Writes the held end and then the batch. With more (a reply is on its way), a last piece
  // that would leave short of the stream's piece size is held back to go in front of the
  // next batch: replies that are a little longer than a piece (a DATA reply of a whole
  // piece's worth of file) then leave in whole pieces instead of a whole one and a small one
  // each. Takes the buffer it holds from the end of batch.
  void SendBatch(std::vector<Buf>& batch, bool more);

  wl::ByteStream& stream_;
  BufPool& pool_;
  ReplyShare& share_;

  // Replies filed so far.
  std::mutex filedMu_;
  std::condition_variable filedCv_;
  uint64_t filed_ = 0;

  // Replies waiting for their turn, and the sending role.
  std::mutex mu_;
  std::map<uint64_t, Buf> ready_;
  uint64_t nextSend_ = 0;
  bool sending_ = false;
  std::condition_variable sentCv_;  // with mu_: nextSend_ has moved on, or bytes were released
  std::atomic<size_t> heldBytes_{0};
  // What WaitForRoom let in, from the oldest request whose reply has not been written yet
  // onwards, one entry per request in order, and their sum.
  std::deque<size_t> reserved_;
  size_t reservedBytes_ = 0;
  uint64_t admitted_ = 0;      // requests the intake has taken in or is letting in
  bool intakeMore_ = false;    // the intake's last word on further requests (Flush)

  // Under the sending role.
  bool writeFailed_ = false;
  std::vector<std::span<const uint8_t>> gather_;
  // The end of the last reply written, held back from heldFrom_ on; not counted in any
  // request's room. Held only while a later reply is on its way, which then sends it.
  Buf held_;
  size_t heldFrom_ = 0;
  static constexpr size_t kGatherLimit = 256 * 1024;
};

}  // namespace sftp
