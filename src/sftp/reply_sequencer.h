// The ordered sender: replies are filed by their request's place in arrival order and leave
// strictly in that order. There is no sending thread: whichever thread finds the next reply
// in order ready (the one that files it, or the intake before it blocks) takes the sending
// role and sends it together with every later reply that is ready, in one gathered write, so
// no extra thread hand-off lies on the road of a reply.
#pragma once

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

class ReplySequencer {
 public:
  ReplySequencer(wl::ByteStream& stream, BufPool& pool) : stream_(stream), pool_(pool) {}

  // Files the reply of request seq. With send, it and every later one that is ready are sent
  // unless another thread is sending already; without, they wait for the next Flush or Post.
  void Post(uint64_t seq, Buf reply, bool send = true);

  // Sends the replies that are ready in order, unless another thread is sending already.
  void Flush();

  // Blocks until fewer than kMaxUnsent requests before `next` await their reply on the
  // stream, and the replies they may hold leave room for `bytes` more within kMaxUnsentBytes
  // (counted until their write has returned); sends the ready ones itself when no other
  // thread is at it. The intake calls it before it takes request `next` in, with what that
  // request's reply may hold, so a client that stops reading its replies stops its own
  // requests from being read, instead of making finished replies pile up without end.
  void WaitForRoom(uint64_t next, size_t bytes = 0);

  // Blocks until n replies have been filed (sent or not).
  void WaitFiled(uint64_t n);

  // Bytes of replies filed and not yet taken for sending.
  size_t HeldBytes() const { return heldBytes_.load(std::memory_order_relaxed); }

  static constexpr uint64_t kMaxUnsent = 128;
  // What 128 replies of 32 KiB reads hold: 16 reads of the largest length.
  static constexpr size_t kMaxUnsentBytes = 4 * 1024 * 1024;

 private:
  void SendReady(std::unique_lock<std::mutex>& lk);
  void SendBatch(const std::vector<Buf>& batch);

  wl::ByteStream& stream_;
  BufPool& pool_;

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

  // Under the sending role.
  bool writeFailed_ = false;
  std::vector<std::span<const uint8_t>> gather_;
  static constexpr size_t kGatherLimit = 256 * 1024;
};

}  // namespace sftp
