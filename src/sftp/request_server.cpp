#include "sftp/request_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "sftp/codec.h"
#include "sftp/queue.h"
#include "sftp/wire.h"

namespace sftp {
namespace {

// A byte buffer that grows without zero-filling; packets and replies live in these.
class Buf {
 public:
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  uint8_t* data() { return d_.get(); }
  const uint8_t* data() const { return d_.get(); }
  void resize(size_t n) {
    if (n > cap_) grow(std::max(n, cap_ * 2));
    size_ = n;
  }
  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }

 private:
  void grow(size_t n) {
    auto p = std::make_unique_for_overwrite<uint8_t[]>(n);
    if (size_ > 0) std::memcpy(p.get(), d_.get(), size_);
    d_ = std::move(p);
    cap_ = n;
  }
  std::unique_ptr<uint8_t[]> d_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Buffers handed back by the sender and the workers, so that steady transfers allocate
// nothing per packet.
class BufPool {
 public:
  Buf Get(size_t minCap) {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        Buf b = std::move(free_.back());
        free_.pop_back();
        b.resize(0);
        b.reserve(minCap);
        return b;
      }
    }
    Buf b;
    b.reserve(std::max(minCap, kDefaultCap));
    return b;
  }
  void Put(Buf b) {
    std::lock_guard lk(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kDefaultCap = 4 + 13 + kMaxReadLength + 64;
  static constexpr size_t kKeep = 32;  // about what a session has in flight
  std::mutex mu_;
  std::vector<Buf> free_;
};

// One handle counted against the cap, given back once when released or dropped.
class CapSlot {
 public:
  explicit CapSlot(std::shared_ptr<HandleCap> cap) : cap_(std::move(cap)) {}
  ~CapSlot() { Release(); }
  CapSlot(const CapSlot&) = delete;
  CapSlot& operator=(const CapSlot&) = delete;
  void Release() {
    if (cap_) cap_->Closed();
    cap_.reset();
  }

 private:
  std::shared_ptr<HandleCap> cap_;
};

// The bytes [begin, end) of a WRITE, and its place in arrival order.
struct WriteSpan {
  uint64_t seq = 0;
  uint64_t begin = 0, end = 0;
  bool Overlaps(const WriteSpan& o) const { return begin < o.end && o.begin < end; }
};

// An open handle: the request it was opened with and its reader, writer or lister.
struct OpenEntry {
  explicit OpenEntry(std::shared_ptr<HandleCap> cap) : slot(std::move(cap)) {}
  FileRequest req;
  std::shared_ptr<ReaderAt> reader;
  std::shared_ptr<WriterAt> writer;
  std::shared_ptr<ListerAt> lister;
  std::mutex listMu;
  int64_t sent = 0;  // listing entries sent so far (under listMu)
  // WRITEs taken in and not yet carried out, in arrival order, and how many of them wait
  // for an earlier one (under writesMu).
  std::mutex writesMu;
  std::condition_variable writesCv;
  std::vector<WriteSpan> writes;
  int waiting = 0;
  CapSlot slot;
};

// One decoded request. The views point into pkt, which the request owns.
struct Request {
  uint64_t seq = 0;
  uint8_t type = 0;
  uint32_t id = 0;
  Buf pkt;
  std::string_view path, path2, handle, extName;
  uint64_t offset = 0;
  uint32_t len = 0;
  uint32_t pflags = 0;
  uint32_t attrFlags = 0;
  std::span<const uint8_t> attrs, data;
  // Set by the intake: the handle's entry of a WRITE (nothing when the handle was not open
  // when the WRITE arrived), or the entry a CLOSE took out of the table (nothing when the
  // handle was not open).
  std::shared_ptr<OpenEntry> entry;
  bool registered = false;  // a WRITE entered with its entry's writes
  bool mustWait = false;    // ... that overlaps an earlier one still running
};

constexpr std::string_view kExtHardlink = "hardlink@openssh.com";
constexpr std::string_view kExtPosixRename = "posix-rename@openssh.com";
constexpr std::string_view kExtStatvfs = "statvfs@openssh.com";

bool TypeTaken(uint8_t t) {
  return t == kFxpInit || (t >= kFxpOpen && t <= kFxpSymlink) || t == kFxpExtended;
}

// Decodes the fields of a packet whose type is taken; false when they run past its end.
bool Decode(Request& r) {
  WireReader rd(std::span<const uint8_t>(r.pkt.data(), r.pkt.size()));
  if (!rd.U8(&r.type)) return false;
  if (r.type == kFxpInit) {
    uint32_t version = 0;
    return rd.U32(&version);
  }
  if (!rd.U32(&r.id)) return false;
  switch (r.type) {
    case kFxpOpen:
      if (!rd.String(&r.path) || !rd.U32(&r.pflags)) return false;
      r.attrs = rd.Rest();
      return true;
    case kFxpClose:
    case kFxpReaddir:
    case kFxpFstat:
      return rd.String(&r.handle);
    case kFxpRead:
      return rd.String(&r.handle) && rd.U64(&r.offset) && rd.U32(&r.len);
    case kFxpWrite:
      return rd.String(&r.handle) && rd.U64(&r.offset) && rd.Bytes(&r.data);
    case kFxpLstat:
    case kFxpStat:
    case kFxpOpendir:
    case kFxpRemove:
    case kFxpRmdir:
    case kFxpRealpath:
    case kFxpReadlink:
      return rd.String(&r.path);
    case kFxpMkdir:
      if (!rd.String(&r.path)) return false;
      r.attrs = rd.Rest();
      return true;
    case kFxpSetstat:
      if (!rd.String(&r.path) || !rd.U32(&r.attrFlags)) return false;
      r.attrs = rd.Rest();
      return true;
    case kFxpFsetstat:
      if (!rd.String(&r.handle) || !rd.U32(&r.attrFlags)) return false;
      r.attrs = rd.Rest();
      return true;
    case kFxpRename:
    case kFxpSymlink:
      return rd.String(&r.path) && rd.String(&r.path2);
    case kFxpExtended:
      if (!rd.String(&r.extName)) return false;
      if (r.extName == kExtHardlink || r.extName == kExtPosixRename) {
        return rd.String(&r.path) && rd.String(&r.path2);
      }
      return true;
    default:
      return false;
  }
}

// Reply builder over a pooled buffer: reserves the length field, fills it in at the end.
class ReplyBuilder {
 public:
  ReplyBuilder(Buf& b, uint8_t type) : b_(b), w_(&b) {
    b_.resize(0);
    w_.U32(0);
    w_.U8(type);
  }
  WireWriter<Buf>& w() { return w_; }
  void Finish() { StoreU32(b_.data(), static_cast<uint32_t>(b_.size() - 4)); }

 private:
  Buf& b_;
  WireWriter<Buf> w_;
};

}  // namespace

struct RequestServer::Impl {
  Impl(wl::ByteStream& s, Handlers h, std::shared_ptr<HandleCap> c)
      : stream(s), handlers(std::move(h)), cap(std::move(c)) {}

  wl::ByteStream& stream;
  Handlers handlers;
  std::shared_ptr<HandleCap> cap;
  BufPool pool;

  // Intake: staged bytes read ahead of the current packet.
  Buf stage;
  size_t stagePos = 0;

  BoundedQueue<Request> rwQ{kQueueDepth};
  std::atomic<int> rwRunning{0};  // reads and writes being carried out
  // Reads and writes in a row that took longer than kInlineBelowNanos. Storage counts as
  // slow from kSlowRun of them on, and as fast again after one quick one: a thread that the
  // scheduler puts aside now and then on a busy machine does not make the storage slow.
  // Starts slow, so the first ones go to the workers.
  static constexpr int64_t kInlineBelowNanos = 200'000;
  static constexpr int kSlowRun = 4;
  std::atomic<int> slowInRow{kSlowRun};
  bool FastStorage() const { return slowInRow.load(std::memory_order_relaxed) < kSlowRun; }
  BoundedQueue<Request> singleQ{kQueueDepth};
  // Requests given to the single worker and not yet carried out (the intake adds, the
  // worker takes away once the reply is filed).
  std::atomic<int> singlePending{0};

  // Requests answered so far; CLOSE waits on it.
  std::mutex doneMu;
  std::condition_variable doneCv;
  uint64_t doneCount = 0;

  // Replies waiting for their turn, and the sending role: whichever thread finds the next
  // reply in order ready sends it and every later one that is ready too.
  std::mutex replyMu;
  std::map<uint64_t, Buf> ready;
  uint64_t nextSend = 0;
  bool sending = false;
  bool writeFailed = false;  // under the sending role
  std::vector<std::span<const uint8_t>> gather;  // under the sending role
  static constexpr size_t kGatherLimit = 256 * 1024;
  // Bytes of replies filed and not yet taken for sending.
  std::atomic<size_t> heldBytes{0};
  static constexpr size_t kEagerFlush = 64 * 1024;
  // Requests taken in whose replies have not left yet: the intake waits while this many are
  // outstanding, so a client that stops reading its replies stops its own requests from
  // being read, instead of making finished replies pile up here without end.
  static constexpr uint64_t kMaxUnsent = 128;
  std::condition_variable sentCv;  // with replyMu: nextSend has moved on

  std::shared_mutex tableMu;
  std::map<std::string, std::shared_ptr<OpenEntry>, std::less<>> table;
  // Touched by one thread at a time: the single worker, or the intake while the worker has
  // nothing to do.
  int64_t handleCounter = 0;

  // ---- intake ----

  // Fills dst from the staged bytes and then from the stream. Gives how many bytes were
  // read before an error.
  wl::Status ReadFull(uint8_t* dst, size_t n, size_t* got) {
    *got = 0;
    size_t avail = stage.size() - stagePos;
    if (avail > 0) {
      size_t k = std::min(avail, n);
      std::memcpy(dst, stage.data() + stagePos, k);
      stagePos += k;
      *got = k;
    }
    while (*got < n) {
      size_t want = n - *got;
      // Replies held back while packets were waiting leave before the intake blocks.
      Flush();
      if (want < 4096) {
        // Small remainders go through the stage, so that one read takes the next packets too.
        stage.resize(64 * 1024);
        auto r = stream.Read(std::span<uint8_t>(stage.data(), stage.size()));
        if (!r.ok()) {
          stage.resize(0);
          stagePos = 0;
          return r.error();
        }
        stage.resize(*r);
        stagePos = 0;
        size_t k = std::min(*r, want);
        std::memcpy(dst + *got, stage.data(), k);
        stagePos = k;
        *got += k;
      } else {
        auto r = stream.Read(std::span<uint8_t>(dst + *got, want));
        if (!r.ok()) return r.error();
        *got += *r;
      }
    }
    return wl::Ok();
  }

  // Reads one packet into r.pkt; the end-of-stream rules of the service apply.
  wl::Status ReadPacket(Request& r) {
    uint8_t lenBuf[4];
    size_t got = 0;
    wl::Status st = ReadFull(lenBuf, 4, &got);
    if (!st.ok()) {
      if (st.error().IsEof() && got > 0) return wl::Error::UnexpectedEof();
      return st;
    }
    uint32_t len = LoadU32(lenBuf);
    if (len > kMaxPacketLength) return wl::Error("packet too long");
    if (len == 0) return wl::Error("packet too short");
    r.pkt = pool.Get(len);
    r.pkt.resize(len);
    st = ReadFull(r.pkt.data(), len, &got);
    if (!st.ok()) {
      if (st.error().IsEof() && got > 0) return wl::Error::UnexpectedEof();
      return st;
    }
    return wl::Ok();
  }

  wl::Error RunIntake() {
    uint64_t seq = 0;
    wl::Error end;
    for (;;) {
      Request r;
      wl::Status st = ReadPacket(r);
      if (!st.ok()) {
        end = st.error();
        break;
      }
      uint8_t type = r.pkt.data()[0];
      if (!TypeTaken(type)) {
        (void)stream.Close();
        end = wl::Error("unhandled packet type: " + std::string(PacketTypeName(type)));
        break;
      }
      if (!Decode(r)) {
        (void)stream.Close();
        end = wl::Error("packet too short");
        break;
      }
      WaitForRoom(seq);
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
    bool rw = r.type == kFxpRead || r.type == kFxpWrite;
    if (r.type == kFxpWrite) {
      r.entry = Lookup(r.handle);
      if (r.entry && r.entry->writer) {
        if (r.entry->req.Flags & kFxfAppend) {
          // Writes to the end of a file land in the order they are carried out, so those of
          // one handle must run one after another in arrival order: the single worker's way.
          rw = false;
        } else {
          RegisterWrite(r);
        }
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
      // Held replies leave once there is a good batch of them, so that the client works
      // on the first ones while the intake carries out the rest.
      if (heldBytes.load(std::memory_order_relaxed) >= kEagerFlush) Flush();
      return;
    }
    Flush();
    if (rw) {
      rwQ.Push(std::move(r));
      return;
    }
    if (r.type == kFxpClose) {
      // Only requests before this one have been dispatched, so once that many are
      // answered, all earlier ones are.
      {
        std::unique_lock lk(doneMu);
        doneCv.wait(lk, [&] { return doneCount >= r.seq; });
      }
      // Out of the table before any later request is dispatched: none of them can find the
      // handle, whichever thread carries them out and whenever the close itself runs.
      r.entry = TakeOut(r.handle);
    }
    // With nothing waiting for the single worker and fast storage, the intake carries the
    // request out itself: still one at a time in arrival order, without the two thread
    // switches of the hand-off on the road of each open, close, status or listing.
    if (singlePending.load(std::memory_order_acquire) == 0 &&
        FastStorage()) {
      Buf reply = DoOther(r);
      pool.Put(std::move(r.pkt));
      Post(r.seq, std::move(reply));
      return;
    }
    singlePending.fetch_add(1, std::memory_order_relaxed);
    singleQ.Push(std::move(r));
  }

  // Files a reply. With send, the reply and every later one that is ready are sent unless
  // another thread is sending already; without, they wait for the next Flush or Post.
  void Post(uint64_t seq, Buf reply, bool send = true) {
    std::unique_lock lk(replyMu);
    heldBytes.fetch_add(reply.size(), std::memory_order_relaxed);
    ready.emplace(seq, std::move(reply));
    {
      std::lock_guard dl(doneMu);
      ++doneCount;
    }
    doneCv.notify_one();
    if (send && !sending) SendReady(lk);
  }

  // Blocks the intake until fewer than kMaxUnsent requests before `next` await their reply
  // on the stream; sends the ready ones itself when no other thread is at it.
  void WaitForRoom(uint64_t next) {
    std::unique_lock lk(replyMu);
    while (next - nextSend >= kMaxUnsent) {
      const uint64_t before = nextSend;
      if (!sending) SendReady(lk);
      if (nextSend == before) sentCv.wait(lk);
    }
  }

  // Sends the replies that are ready in order, unless another thread is sending already.
  void Flush() {
    std::unique_lock lk(replyMu);
    if (!sending) SendReady(lk);
  }

  void SendReady(std::unique_lock<std::mutex>& lk) {
    sending = true;
    std::vector<Buf> batch;
    for (;;) {
      // Take every reply that is next in order; they leave together in one write.
      size_t bytes = 0;
      for (auto it = ready.begin(); it != ready.end() && it->first == nextSend && bytes < kGatherLimit;
           it = ready.erase(it)) {
        bytes += it->second.size();
        heldBytes.fetch_sub(it->second.size(), std::memory_order_relaxed);
        batch.push_back(std::move(it->second));
        ++nextSend;
      }
      if (batch.empty()) break;
      sentCv.notify_all();
      lk.unlock();
      SendBatch(batch);
      for (Buf& b : batch) pool.Put(std::move(b));
      batch.clear();
      lk.lock();
    }
    sending = false;
  }

  // Writes the replies in one gathered write, straight from their buffers. Only the thread
  // that holds the sending role calls it.
  void SendBatch(const std::vector<Buf>& batch) {
    if (writeFailed) return;
    gather.clear();
    for (const Buf& b : batch) gather.emplace_back(b.data(), b.size());
    // A reply that cannot be written is dropped, and so is every later one.
    if (!stream.WriteV(gather).ok()) writeFailed = true;
  }

  Buf StatusReply(uint32_t id, const wl::Status& st) {
    sftp::StatusReply s = StatusFor(st);
    Buf b = pool.Get(64 + s.msg.size());
    ReplyBuilder rb(b, kFxpStatus);
    rb.w().U32(id);
    rb.w().U32(s.code);
    rb.w().String(s.msg);
    rb.w().String("");
    rb.Finish();
    return b;
  }

  Buf HandleReply(uint32_t id, std::string_view handle) {
    Buf b = pool.Get(64);
    ReplyBuilder rb(b, kFxpHandle);
    rb.w().U32(id);
    rb.w().String(handle);
    rb.Finish();
    return b;
  }

  // NAME reply of one entry whose filename and longname are both name, with empty attributes.
  Buf SingleNameReply(uint32_t id, std::string_view name) {
    Buf b = pool.Get(64 + 2 * name.size());
    ReplyBuilder rb(b, kFxpName);
    rb.w().U32(id);
    rb.w().U32(1);
    rb.w().String(name);
    rb.w().String(name);
    rb.w().U32(0);
    rb.Finish();
    return b;
  }

  Buf VersionReply() {
    Buf b = pool.Get(128);
    ReplyBuilder rb(b, kFxpVersion);
    rb.w().U32(3);
    rb.w().String(kExtHardlink);
    rb.w().String("1");
    rb.w().String(kExtPosixRename);
    rb.w().String("1");
    rb.w().String(kExtStatvfs);
    rb.w().String("2");
    rb.Finish();
    return b;
  }

  std::shared_ptr<OpenEntry> Lookup(std::string_view handle) {
    std::shared_lock lk(tableMu);
    auto it = table.find(handle);
    return it == table.end() ? nullptr : it->second;
  }

  std::shared_ptr<OpenEntry> TakeOut(std::string_view handle) {
    std::unique_lock lk(tableMu);
    auto it = table.find(handle);
    if (it == table.end()) return nullptr;
    std::shared_ptr<OpenEntry> e = std::move(it->second);
    table.erase(it);
    return e;
  }

  static wl::Error BadHandle() { return wl::Error("bad file descriptor"); }

  // ---- order of overlapping writes ----

  static WriteSpan SpanOf(const Request& r) {
    const uint64_t n = r.data.size();
    const uint64_t end = r.offset > UINT64_MAX - n ? UINT64_MAX : r.offset + n;
    return {r.seq, r.offset, end};
  }

  // Enters a WRITE with its entry in arrival order (on the intake, the one thread that sees
  // that order); marks it to wait when an earlier one still running overlaps it. Writes
  // only ever wait for earlier ones, and the earliest never waits, so they all finish.
  static void RegisterWrite(Request& r) {
    if (r.data.empty()) return;
    const WriteSpan s = SpanOf(r);
    OpenEntry& e = *r.entry;
    std::lock_guard lk(e.writesMu);
    r.mustWait = std::any_of(e.writes.begin(), e.writes.end(), [&](const WriteSpan& w) { return w.Overlaps(s); });
    e.writes.push_back(s);
    r.registered = true;
  }

  static void WaitForEarlierWrites(OpenEntry& e, const WriteSpan& s) {
    std::unique_lock lk(e.writesMu);
    ++e.waiting;
    e.writesCv.wait(lk, [&] {
      return std::none_of(e.writes.begin(), e.writes.end(),
                          [&](const WriteSpan& w) { return w.seq < s.seq && w.Overlaps(s); });
    });
    --e.waiting;
  }

  static void WriteDone(OpenEntry& e, uint64_t seq) {
    std::lock_guard lk(e.writesMu);
    std::erase_if(e.writes, [&](const WriteSpan& w) { return w.seq == seq; });
    if (e.waiting > 0) e.writesCv.notify_all();
  }

  // ---- read and write workers ----

  void RunReadWriteWorker() {
    while (auto r = rwQ.Pop()) CarryOutReadWrite(std::move(*r));
  }

  void CarryOutReadWrite(Request r, bool send = true) {
    rwRunning.fetch_add(1, std::memory_order_relaxed);
    auto t0 = std::chrono::steady_clock::now();
    Buf reply = r.type == kFxpRead ? DoRead(r) : DoWrite(r);
    int64_t d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    // Races between workers only blur the count.
    if (d < kInlineBelowNanos) {
      slowInRow.store(0, std::memory_order_relaxed);
    } else if (slowInRow.load(std::memory_order_relaxed) < kSlowRun) {
      slowInRow.fetch_add(1, std::memory_order_relaxed);
    }
    pool.Put(std::move(r.pkt));
    rwRunning.fetch_sub(1, std::memory_order_relaxed);
    Post(r.seq, std::move(reply), send);
  }

  Buf DoRead(const Request& r) {
    auto e = Lookup(r.handle);
    if (!e) return StatusReply(r.id, BadHandle());
    if (!e->reader) return StatusReply(r.id, wl::Error("unexpected read packet"));
    uint32_t len = std::min(r.len, kMaxReadLength);
    constexpr size_t kHeader = 4 + 1 + 4 + 4;
    Buf b = pool.Get(kHeader + len);
    b.resize(kHeader + len);
    // Read straight into the reply, behind its header.
    IoResult io = e->reader->ReadAt(std::span<uint8_t>(b.data() + kHeader, len),
                                    static_cast<int64_t>(r.offset));
    bool eof = !io.status.ok() && io.status.error().IsEof();
    if (io.status.ok() || (eof && io.n > 0)) {
      b.resize(kHeader + io.n);
      StoreU32(b.data(), static_cast<uint32_t>(1 + 4 + 4 + io.n));
      b.data()[4] = kFxpData;
      StoreU32(b.data() + 5, r.id);
      StoreU32(b.data() + 9, static_cast<uint32_t>(io.n));
      return b;
    }
    pool.Put(std::move(b));
    return StatusReply(r.id, io.status);
  }

  Buf DoWrite(const Request& r) {
    // A handle not yet open when the WRITE arrived is looked up again: a client may send it
    // before its OPEN has been answered. A closed one is never found again.
    auto e = r.entry ? r.entry : Lookup(r.handle);
    if (!e) return StatusReply(r.id, BadHandle());
    if (!e->writer) return StatusReply(r.id, wl::Error("unexpected write packet"));
    if (r.mustWait) WaitForEarlierWrites(*e, SpanOf(r));
    IoResult io = e->writer->WriteAt(r.data, static_cast<int64_t>(r.offset));
    if (r.registered) WriteDone(*e, r.seq);
    return StatusReply(r.id, io.status);
  }

  // ---- the single worker ----

  void RunSingleWorker() {
    while (auto r = singleQ.Pop()) {
      Buf reply = DoOther(*r);
      pool.Put(std::move(r->pkt));
      Post(r->seq, std::move(reply));
      singlePending.fetch_sub(1, std::memory_order_release);
    }
  }

  Buf DoOther(const Request& r) {
    switch (r.type) {
      case kFxpInit: return VersionReply();
      case kFxpWrite: return DoWrite(r);
      case kFxpOpen: return DoOpen(r);
      case kFxpOpendir: return DoOpendir(r);
      case kFxpClose: return DoClose(r);
      case kFxpReaddir: return DoReaddir(r);
      case kFxpStat:
      case kFxpLstat:
        return DoStat(r.id, CleanClientPath(r.path));
      case kFxpFstat: {
        auto e = Lookup(r.handle);
        if (!e) return StatusReply(r.id, BadHandle());
        return DoStat(r.id, e->req.Path);
      }
      case kFxpReadlink: return DoReadlink(r);
      case kFxpRealpath: return SingleNameReply(r.id, CleanClientPath(r.path));
      case kFxpSetstat: return DoSetstat(r.id, CleanClientPath(r.path), r);
      case kFxpFsetstat: {
        auto e = Lookup(r.handle);
        if (!e) return StatusReply(r.id, BadHandle());
        return DoSetstat(r.id, e->req.Path, r);
      }
      case kFxpRemove: return Cmd(r.id, "Remove", r.path, {});
      case kFxpMkdir: return Cmd(r.id, "Mkdir", r.path, {});
      case kFxpRmdir: return Cmd(r.id, "Rmdir", r.path, {});
      case kFxpRename: return Cmd(r.id, "Rename", r.path, r.path2);
      case kFxpSymlink: return Cmd(r.id, "Symlink", r.path, r.path2);
      case kFxpExtended:
        if (r.extName == kExtHardlink) return Cmd(r.id, "Link", r.path, r.path2);
        if (r.extName == kExtPosixRename) return Cmd(r.id, "Rename", r.path, r.path2);
        return StatusReply(r.id, Unsupported());
      default:
        return StatusReply(r.id, Unsupported());
    }
  }

  std::string NextHandle() { return std::to_string(++handleCounter); }

  // A new entry counted against the cap; nothing when the cap is reached.
  std::shared_ptr<OpenEntry> NewEntry() {
    if (!cap->TryOpen()) return nullptr;
    return std::make_shared<OpenEntry>(cap);
  }

  wl::Error TooManyHandles() const {
    return wl::Error("too many open handles (at most " + std::to_string(cap->Max()) + " at a time)");
  }

  void Enter(const std::string& handle, std::shared_ptr<OpenEntry> e) {
    std::unique_lock lk(tableMu);
    table.emplace(handle, std::move(e));
  }

  Buf DoOpen(const Request& r) {
    std::string handle = NextHandle();
    auto e = NewEntry();
    if (!e) return StatusReply(r.id, TooManyHandles());
    e->req.Path = CleanClientPath(r.path);
    e->req.Flags = r.pflags;
    constexpr uint32_t kWriteFlags = kFxfWrite | kFxfAppend | kFxfCreat | kFxfTrunc;
    if (r.pflags & kWriteFlags) {
      e->req.Method = "Put";
      auto w = handlers.FilePut->Filewrite(e->req);
      if (!w.ok()) return StatusReply(r.id, w.error());
      e->writer = std::move(*w);
    } else if (r.pflags & kFxfRead) {
      e->req.Method = "Get";
      auto rd = handlers.FileGet->Fileread(e->req);
      if (!rd.ok()) return StatusReply(r.id, rd.error());
      e->reader = std::move(*rd);
    } else {
      return StatusReply(r.id, wl::Error("bad file flags"));
    }
    Enter(handle, std::move(e));
    return HandleReply(r.id, handle);
  }

  Buf DoOpendir(const Request& r) {
    std::string handle = NextHandle();
    auto e = NewEntry();
    if (!e) return StatusReply(r.id, TooManyHandles());
    e->req.Path = CleanClientPath(r.path);
    e->req.Method = "List";
    auto l = handlers.FileList->Filelist(e->req);
    if (!l.ok()) {
      wl::Error err = l.error();
      // A bare "not found" gets the client's path in front of it.
      if (platform::IsBareSysError(err)) err = platform::PathError("", e->req.Path, err.code);
      return StatusReply(r.id, err);
    }
    if (!*l) return StatusReply(r.id, platform::PathError("", e->req.Path, ENOENT));
    e->lister = std::move(*l);
    Enter(handle, std::move(e));
    return HandleReply(r.id, handle);
  }

  // Closes the entry the intake took out of the table for this CLOSE.
  Buf DoClose(const Request& r) {
    if (!r.entry) return StatusReply(r.id, BadHandle());
    return StatusReply(r.id, CloseEntry(*r.entry));
  }

  // Closes the file and counts the handle closed, before the reply can tell the client.
  static wl::Status CloseEntry(OpenEntry& e) {
    wl::Status st;
    if (e.reader) {
      st = e.reader->Close();
    } else if (e.writer) {
      st = e.writer->Close();
    }
    e.slot.Release();
    return st;
  }

  Buf DoReaddir(const Request& r) {
    auto e = Lookup(r.handle);
    if (!e) return StatusReply(r.id, BadHandle());
    if (!e->lister) return StatusReply(r.id, wl::Error("unexpected dir packet"));
    std::vector<FileInfo> page(kReaddirPage);
    ListResult lr;
    {
      std::lock_guard lk(e->listMu);
      lr = e->lister->ListAt(page, e->sent);
      e->sent += lr.n;
    }
    bool eol = !lr.status.ok() && lr.status.error().IsEof();
    if (!lr.status.ok() && !eol) return StatusReply(r.id, lr.status);
    if (eol && lr.n == 0) return StatusReply(r.id, wl::Error::Eof());
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    Buf b = pool.Get(static_cast<size_t>(lr.n) * 160);
    ReplyBuilder rb(b, kFxpName);
    rb.w().U32(r.id);
    rb.w().U32(static_cast<uint32_t>(lr.n));
    uint8_t attrs[kAttrsSize];
    for (int64_t i = 0; i < lr.n; ++i) {
      const FileInfo& fi = page[static_cast<size_t>(i)];
      rb.w().String(fi.name);
      rb.w().String(LongName(fi, now));
      EncodeAttrs(attrs, fi);
      rb.w().Raw(attrs);
    }
    rb.Finish();
    return b;
  }

  // The one entry of a status or link lister, or an error.
  wl::Result<FileInfo> OneEntry(const std::string& method, const std::string& path) {
    FileRequest fr;
    fr.Method = method;
    fr.Path = path;
    auto l = handlers.FileList->Filelist(fr);
    if (!l.ok()) return l.error();
    FileInfo fi;
    if (*l && (*l)->ListAt(std::span<FileInfo>(&fi, 1), 0).n == 1) return fi;
    return platform::PathError("stat", path, ENOENT);
  }

  Buf DoStat(uint32_t id, const std::string& path) {
    auto fi = OneEntry("Stat", path);
    if (!fi.ok()) return StatusReply(id, fi.error());
    Buf b = pool.Get(64);
    ReplyBuilder rb(b, kFxpAttrs);
    rb.w().U32(id);
    uint8_t attrs[kAttrsSize];
    EncodeAttrs(attrs, *fi);
    rb.w().Raw(attrs);
    rb.Finish();
    return b;
  }

  Buf DoReadlink(const Request& r) {
    auto fi = OneEntry("Readlink", CleanClientPath(r.path));
    if (!fi.ok()) return StatusReply(r.id, fi.error());
    return SingleNameReply(r.id, fi->name);
  }

  Buf DoSetstat(uint32_t id, const std::string& path, const Request& r) {
    FileRequest fr;
    fr.Method = "Setstat";
    fr.Path = path;
    fr.Flags = r.attrFlags;
    fr.Attrs.assign(r.attrs.begin(), r.attrs.end());
    return StatusReply(id, handlers.FileCmd->Filecmd(fr));
  }

  Buf Cmd(uint32_t id, const char* method, std::string_view path, std::string_view target) {
    FileRequest fr;
    fr.Method = method;
    fr.Path = CleanClientPath(path);
    if (fr.Method == "Rename" || fr.Method == "Symlink" || fr.Method == "Link") {
      fr.Target = CleanClientPath(target);
    }
    return StatusReply(id, handlers.FileCmd->Filecmd(fr));
  }

  // Closes and drops every handle left open; gives how many there were.
  size_t CloseAll() {
    std::map<std::string, std::shared_ptr<OpenEntry>, std::less<>> left;
    {
      std::unique_lock lk(tableMu);
      left.swap(table);
    }
    for (auto& [h, e] : left) (void)CloseEntry(*e);
    return left.size();
  }
};

bool HandleCap::TryOpen() {
  size_t n = open_.load(std::memory_order_relaxed);
  do {
    if (n >= max_) return false;
  } while (!open_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

size_t HandleCapFor(uint64_t openFileLimit) {
  // An eighth of the descriptors, and at least 256, stay for the listener, the connections
  // and the process's own files; of a very small limit, half.
  uint64_t room = std::max<uint64_t>(openFileLimit / 8, 256);
  room = std::min(room, openFileLimit / 2);
  uint64_t cap = openFileLimit - room;
  return cap > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(cap);
}

std::shared_ptr<HandleCap> ProcessHandleCap() {
  static const auto cap = std::make_shared<HandleCap>(HandleCapFor(platform::OpenFileLimit()));
  return cap;
}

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
  m.Flush();
  size_t left = m.CloseAll();
  if (end.IsEof() && left > 0) return wl::Error::UnexpectedEof();
  return end;
}

wl::Status RequestServer::Close() { return impl_->stream.Close(); }

}  // namespace sftp
