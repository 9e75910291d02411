#include "sftp/request_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sftp/buffer.h"
#include "sftp/codec.h"
#include "sftp/intake.h"
#include "sftp/operations.h"
#include "common/bounded_queue.h"
#include "sftp/reply_sequencer.h"
#include "sftp/request_kinds.h"

namespace sftp {

namespace {

// The bytes the reply of a request may hold, as far as it matters for memory: a READ's data
// (cut to the largest read), nothing worth counting for the others.
size_t ReplyBytes(const Request& r) {
  if (r.kind->type != kFxpRead) return 0;
  return kDataReplyHeader + std::min(r.len, kMaxReadLength);
}

}  // namespace

// The dispatcher: takes requests from the intake, decides who carries each out, and runs
// the workers.
struct RequestServer::Impl {
  Impl(wl::ByteStream& s, Handlers h, std::shared_ptr<HandleCap> c)
      : stream(s), handlers(std::move(h)), table(std::move(c)) {}

  wl::ByteStream& stream;
  Handlers handlers;
  // A new buffer holds a whole DATA reply of the usual read, and a little more; a larger
  // read makes its buffer grow, and the pool keeps it grown.
  BufPool pool{4 + kDataReplyHeader + kCommonReadLength + 64};
  HandleTable table;
  ReplySequencer replies{stream, pool};
  Operations ops{handlers, table, pool};
  // Before the intake reads. While the client has sent more already, the replies the intake
  // carried out itself wait until kRepliesTogether have gathered, so that a client that keeps
  // requests in flight (an upload's writes) gets their replies a few at a time and not each
  // in a message of its own; then, or once nothing more has come, the ready replies leave,
  // and while more has come the end of their last piece may wait for the replies to come.
  Intake intake{stream, pool, [this] {
                  const bool more = stream.ReadReady();
                  replies.Flush(/*moreComing=*/more, /*atLeast=*/more ? kRepliesTogether : 0);
                }};

  wl::BoundedQueue<Request> rwQ{kQueueDepth};
  std::atomic<int> rwRunning{0};  // reads and writes being carried out
  // Reads and writes in a row that took longer than kInlineBelowNanos. Storage counts as
  // slow from kSlowRun of them on, and as fast again after one quick one: a thread that the
  // scheduler puts aside now and then on a busy machine does not make the storage slow.
  // Starts slow, so the first ones go to the workers.
  static constexpr int64_t kInlineBelowNanos = 200'000;
  static constexpr int kSlowRun = 4;
  std::atomic<int> slowInRow{kSlowRun};
  bool FastStorage() const { return slowInRow.load(std::memory_order_relaxed) < kSlowRun; }
  wl::BoundedQueue<Request> singleQ{kQueueDepth};
  // Requests given to the single worker and not yet carried out (the intake adds, the
  // worker takes away once the reply is filed).
  std::atomic<int> singlePending{0};
  // Replies the intake carried out itself leave once this many bytes of them are held.
  static constexpr size_t kEagerFlush = 64 * 1024;
  static constexpr size_t kRepliesTogether = 8;

  wl::Error RunIntake() {
    uint64_t seq = 0;
    wl::Error end;
    for (;;) {
      Request r;
      if (wl::Status st = intake.Next(r); !st.ok()) {
        end = st.error();
        break;
      }
      // Replies the intake carried out itself leave once there is a good batch of them, so
      // that the client works on the first ones while the intake carries out the rest; the
      // request in hand has a reply to come, which can take the end of theirs.
      if (replies.HeldBytes() >= kEagerFlush) replies.Flush(/*moreComing=*/true);
      replies.WaitForRoom(seq, ReplyBytes(r));
      r.seq = seq++;
      Dispatch(std::move(r));
    }
    rwQ.Close();
    singleQ.Close();
    return end;
  }

  // Reads and writes to the eight workers, everything else to the single worker; CLOSE
  // only once every earlier request has its reply. Runs on the intake thread, so a full
  // queue or a waiting CLOSE stops the intake from reading further packets.
  void Dispatch(Request r) {
    const RequestKind& kind = *r.kind;
    bool rw = kind.lane == Lane::kReadWrite;
    if (kind.atDispatch == AtDispatch::kOrderRead || kind.atDispatch == AtDispatch::kOrderWrite) {
      r.entry = table.Lookup(r.handle);
      if (r.entry && r.entry->InArrivalOrder()) {
        // Writes to the end of a file land in the order they are carried out, and a read of a
        // handle that also writes sees exactly the writes that came before it: the reads and
        // writes of such a handle run one after another in arrival order, the single
        // worker's way.
        rw = false;
      } else if (kind.atDispatch == AtDispatch::kOrderWrite && r.entry && r.entry->writer && !r.data.empty()) {
        r.mustWait = r.entry->EnterWrite(r.Span());
        r.registered = true;
      }
    }
    // While reads and writes take less time than handing them to a worker costs (two
    // thread switches), the intake thread carries them out itself, still at most eight at
    // once; its replies wait until it is about to block, and then leave together. Slow
    // storage keeps them on the workers, side by side. A write that has to wait for an
    // earlier one goes to a worker too, so that the intake reads on meanwhile.
    if (rw && !r.mustWait && FastStorage() &&
        rwRunning.load(std::memory_order_relaxed) < kReadWriteWorkers) {
      CarryOutReadWrite(std::move(r), /*send=*/false);
      return;
    }
    replies.Flush(/*moreComing=*/intake.NextIsStaged() || stream.ReadReady());
    if (rw) {
      rwQ.Push(std::move(r));
      return;
    }
    if (kind.atDispatch == AtDispatch::kTakeOutHandle) {
      // Only requests before this one have been dispatched, so once that many are
      // answered, all earlier ones are.
      replies.WaitFiled(r.seq);
      // Out of the table before any later request is dispatched: none of them can find the
      // handle, whichever thread carries them out and whenever the close itself runs.
      r.entry = table.TakeOut(r.handle);
    }
    // With nothing waiting for the single worker and fast storage, the intake carries the
    // request out itself: still one at a time in arrival order, without the two thread
    // switches of the hand-off on the road of each open, close, status or listing.
    if (singlePending.load(std::memory_order_acquire) == 0 && FastStorage()) {
      CarryOutSingle(std::move(r));
      return;
    }
    singlePending.fetch_add(1, std::memory_order_relaxed);
    singleQ.Push(std::move(r));
  }

  // ---- read and write workers ----

  void RunReadWriteWorker() {
    while (auto r = rwQ.Pop()) CarryOutReadWrite(std::move(*r));
  }

  void CarryOutReadWrite(Request r, bool send = true) {
    rwRunning.fetch_add(1, std::memory_order_relaxed);
    auto t0 = std::chrono::steady_clock::now();
    Buf reply = CarryOut(ops, r);
    int64_t d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    // Races between workers only blur the count.
    if (d < kInlineBelowNanos) {
      slowInRow.store(0, std::memory_order_relaxed);
    } else if (slowInRow.load(std::memory_order_relaxed) < kSlowRun) {
      slowInRow.fetch_add(1, std::memory_order_relaxed);
    }
    pool.Put(std::move(r.pkt));
    rwRunning.fetch_sub(1, std::memory_order_relaxed);
    replies.Post(r.seq, std::move(reply), send);
  }

  // ---- the single worker ----

  void RunSingleWorker() {
    while (auto r = singleQ.Pop()) {
      CarryOutSingle(std::move(*r));
      singlePending.fetch_sub(1, std::memory_order_release);
    }
  }

  void CarryOutSingle(Request r) {
    Buf reply = CarryOut(ops, r);
    pool.Put(std::move(r.pkt));
    replies.Post(r.seq, std::move(reply));
  }
};

RequestServer::RequestServer(wl::ByteStream& stream, Handlers handlers, std::shared_ptr<HandleCap> handleCap)
    : impl_(std::make_unique<Impl>(stream, std::move(handlers), std::move(handleCap))) {}

RequestServer::~RequestServer() = default;

wl::Error RequestServer::Serve() {
  Impl& m = *impl_;
  std::vector<std::thread> threads;
  threads.emplace_back([&] { m.RunSingleWorker(); });
  for (int i = 0; i < kReadWriteWorkers; ++i) threads.emplace_back([&] { m.RunReadWriteWorker(); });

  wl::Error end = m.RunIntake();

  // Every request taken is answered before the workers end; the last replies may still
  // wait to be sent.
  for (auto& t : threads) t.join();
  m.replies.Flush();
  size_t left = m.table.CloseAll();
  if (end.IsEof() && left > 0) return wl::Error::UnexpectedEof();
  return end;
}

wl::Status RequestServer::End(const wl::Error& end) { return impl_->stream.End(ExitStatus(end)); }

}  // namespace sftp
