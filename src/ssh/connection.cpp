#include "ssh/connection.h"

#include <algorithm>
#include <thread>

#include "common/byte_order.h"

namespace ssh {
namespace {

// The largest window RFC 4254 allows (2^32-1 bytes).
constexpr uint32_t kMaxWindow = 0xFFFFFFFFu;
// Channel data below this size is copied into gathering buffers of kGatherBuffer bytes.
constexpr size_t kSmallData = 4096;
constexpr size_t kGatherBuffer = 65536;

Bytes ChannelMessage(uint8_t type, uint32_t peerId) {
  Bytes out;
  out.reserve(5);
  wl::WireWriter(out).U8(type).U32(peerId);
  return out;
}

// The head of SSH_MSG_CHANNEL_DATA: message number, recipient channel, data length.
void DataHead(std::array<uint8_t, 9>& h, uint32_t peerId, uint32_t len) {
  h[0] = kMsgChannelData;
  wl::StoreBe32(h.data() + 1, peerId);
  wl::StoreBe32(h.data() + 5, len);
}

}  // namespace

// ---- requests and new channels ----

wl::Status ChannelRequest::Reply(bool ok) const {
  if (!wantReply) return wl::Ok();
  auto ch = channel_.lock();
  if (!ch) return wl::Error::Eof();
  return ch->SendBeforeClose(ChannelMessage(ok ? kMsgChannelSuccess : kMsgChannelFailure, ch->peerId_));
}

wl::Status GlobalRequest::Reply(bool ok) const {
  if (!wantReply) return wl::Ok();
  const uint8_t msg[1] = {ok ? kMsgRequestSuccess : kMsgRequestFailure};
  return conn_->SendMessage(msg);
}

wl::Result<std::shared_ptr<Channel>> NewChannel::Accept() {
  auto ch = conn_->AddChannel(*this);
  if (!ch) return ch.error();
  Bytes out;
  wl::WireWriter(out)
      .U8(kMsgChannelOpenConfirmation)
      .U32(peerId_)
      .U32((*ch)->LocalId())
      .U32(kChannelWindow)
      .U32(kChannelMaxPacket);
  if (auto st = conn_->SendMessage(out); !st) {
    conn_->RemoveChannel((*ch)->LocalId());
    return st.error();
  }
  return ch;
}

wl::Status NewChannel::Reject(uint32_t reason, std::string_view description) {
  Bytes out;
  wl::WireWriter(out).U8(kMsgChannelOpenFailure).U32(peerId_).U32(reason).String(description).String("en");
  return conn_->SendMessage(out);
}

// ---- channel ----

Channel::Channel(std::shared_ptr<ChannelSender> conn, uint32_t localId, uint32_t peerId, uint32_t peerWindow,
                 uint32_t peerMaxPacket)
    : conn_(std::move(conn)),
      localId_(localId),
      peerId_(peerId),
      peerMaxPacket_(peerMaxPacket),
      peerWindow_(peerWindow) {}

wl::Status Channel::SendBeforeClose(ByteView msg) {
  return BeforeClose([&] { return conn_->SendMessage(msg); });
}

template <class F>
wl::Status Channel::BeforeClose(F send) {
  {
    std::lock_guard lock(mu_);
    if (closeSent_ || peerClosed_ || connEnded_) return wl::Error::Eof();
    ++sending_;
  }
  auto st = send();
  bool owed = false;
  std::optional<uint32_t> exitStatus;
  {
    std::lock_guard lock(mu_);
    owed = --sending_ == 0 && closeOwed_;
    if (owed) {
      closeOwed_ = false;
      exitStatus = exitStatus_;
    }
  }
  if (owed) (void)SendEnd(exitStatus);
  return st;
}

bool Channel::MarkCloseSentLocked(std::optional<uint32_t> exitStatus) {
  closeSent_ = true;
  exitStatus_ = exitStatus;
  if (sending_ == 0) return true;
  closeOwed_ = true;  // the last message in flight sends it
  return false;
}

wl::Status Channel::SendEnd(std::optional<uint32_t> exitStatus) {
  const Bytes close = ChannelMessage(kMsgChannelClose, peerId_);
  if (!exitStatus) return conn_->SendMessage(close);
  // In the order of a server whose session program has ended: no more data, how it ended,
  // the close; sealed together, so nothing of the channel comes between them.
  const Bytes eof = ChannelMessage(kMsgChannelEof, peerId_);
  Bytes status;
  wl::WireWriter(status).U8(kMsgChannelRequest).U32(peerId_).String("exit-status").Bool(false).U32(*exitStatus);
  const ByteView parts[3] = {eof, status, close};
  const MessageTransport::MessageParts msgs[3] = {{&parts[0], 1}, {&parts[1], 1}, {&parts[2], 1}};
  return conn_->SendMessages(msgs);
}

bool Channel::ReadReady() {
  std::lock_guard lock(mu_);
  return !inbound_.empty();
}

wl::Result<size_t> Channel::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  size_t n = 0;
  uint32_t give = 0;
  {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !inbound_.empty() || peerEof_ || peerClosed_ || connEnded_ || closeSent_; };
    if (!ready()) {
      // Before this reader blocks, a sizeable debt is paid at once: a peer that holds back
      // the small tail of a message until its last data is acknowledged (Nagle's rule)
      // gets the acknowledgement with the adjustment now, instead of after the delayed-ACK
      // timer of the system. Window adjustments of earlier reads that still wait in the
      // output leave now too.
      uint32_t pay = 0;
      if (owed_ >= kWindowAdjustBeforeBlocking) {
        pay = owed_;
        owed_ = 0;
        localWindow_ += pay;
      }
      lock.unlock();
      if (pay > 0) QueueWindowAdjust(pay);
      (void)conn_->FlushMessages();
      lock.lock();
    }
    readable_.wait(lock, ready);
    if (inbound_.empty() || closeSent_) return wl::Error::Eof();
    while (n < buf.size() && !inbound_.empty()) {
      Chunk& c = inbound_.front();
      size_t take = std::min(buf.size() - n, c.end - c.pos);
      std::copy_n(c.msg.begin() + static_cast<ptrdiff_t>(c.pos), take, buf.begin() + static_cast<ptrdiff_t>(n));
      c.pos += take;
      n += take;
      if (c.pos == c.end) {
        conn_->RecycleMessage(std::move(c.msg));
        inbound_.pop_front();
      }
    }
    // The bytes read are given back once a step of them has gathered: one adjustment for
    // many small reads, and for a peer that cannot tell it from a reader reading in larger
    // pieces. Under kWindowAdjustStep owed, the peer still has most of the window.
    owed_ += static_cast<uint32_t>(n);
    if (owed_ < kWindowAdjustStep) return n;
    give = owed_;
    owed_ = 0;
    localWindow_ += give;
  }
  // The adjustment leaves with the next write (typically the reply to what was read), or
  // before this reader blocks, whichever comes first.
  QueueWindowAdjust(give);
  return n;
}

void Channel::QueueWindowAdjust(uint32_t n) {
  Bytes adj;
  wl::WireWriter(adj).U8(kMsgChannelWindowAdjust).U32(peerId_).U32(n);
  // Not sent once the channel is closing; a failed write ends the connection. Either way the
  // data read stays valid.
  (void)BeforeClose([&] { return conn_->QueueMessage(adj); });
}

wl::Status Channel::Write(std::span<const uint8_t> data) {
  const std::span<const uint8_t> one[1] = {data};
  return WriteV(one);
}

wl::Status Channel::WriteV(std::span<const std::span<const uint8_t>> bufs) {
  // Data taken from the window per batch: bounds the time the connection's lock is held.
  constexpr size_t kBatch = 256 * 1024;
  std::lock_guard writer(writeMu_);
  const size_t maxPiece = PieceSize();
  size_t left = 0;
  for (auto b : bufs) left += b.size();
  size_t bi = 0, off = 0;  // where the next piece starts
  while (left > 0) {
    size_t n = 0;
    {
      std::unique_lock lock(mu_);
      writable_.wait(lock, [&] { return peerWindow_ > 0 || closeSent_ || peerClosed_ || connEnded_; });
      if (closeSent_ || peerClosed_ || connEnded_) return wl::Error::Eof();
      n = std::min<size_t>({left, static_cast<size_t>(peerWindow_), kBatch});
      peerWindow_ -= n;
    }
    left -= n;
    // Cut the n bytes into pieces of at most maxPiece; each message is its head followed by
    // the piece's parts, which point into the caller's buffers.
    const size_t pieces = (n + maxPiece - 1) / maxPiece;
    heads_.resize(pieces);
    parts_.clear();
    firstPart_.resize(pieces + 1);
    for (size_t i = 0; i < pieces; ++i) {
      const size_t len = std::min(maxPiece, n - i * maxPiece);
      DataHead(heads_[i], peerId_, static_cast<uint32_t>(len));
      firstPart_[i] = parts_.size();
      parts_.push_back(ByteView(heads_[i]));
      for (size_t need = len; need > 0;) {
        while (off == bufs[bi].size()) ++bi, off = 0;
        const size_t take = std::min(need, bufs[bi].size() - off);
        parts_.push_back(bufs[bi].subspan(off, take));
        off += take;
        need -= take;
      }
    }
    firstPart_[pieces] = parts_.size();
    msgs_.clear();
    for (size_t i = 0; i < pieces; ++i) {
      msgs_.push_back(std::span<const ByteView>(parts_).subspan(firstPart_[i], firstPart_[i + 1] - firstPart_[i]));
    }
    if (auto st = BeforeClose([&] { return conn_->SendMessages(msgs_); }); !st) return st;
  }
  return wl::Ok();
}

wl::Status Channel::Close() { return Finish(std::nullopt); }

wl::Status Channel::End(uint32_t exitStatus) { return Finish(exitStatus); }

wl::Status Channel::Finish(std::optional<uint32_t> exitStatus) {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    if (closeSent_ || peerClosed_ || connEnded_) return wl::Error::Eof();
    now = MarkCloseSentLocked(exitStatus);
  }
  readable_.notify_all();
  writable_.notify_all();
  // The number stays taken until the peer's close arrives (OnChannelMessage removes it).
  return now ? SendEnd(exitStatus) : wl::Ok();
}

bool Channel::OnData(Bytes& msg, size_t offset, size_t len) {
  {
    std::lock_guard lock(mu_);
    if (len > kChannelMaxPacket || len > localWindow_) return false;
    localWindow_ -= static_cast<uint32_t>(len);
    // After EOF the peer sends no more data, and after our close nobody reads it: drop it.
    if (len == 0 || peerEof_ || closeSent_) return true;
    if (len >= kSmallData) {
      inbound_.push_back(Chunk{std::move(msg), offset, offset + len});  // kept without a copy
    } else {
      // Small pieces are gathered into shared buffers, so that a window's worth of tiny
      // messages costs about the window in memory, not a message buffer each.
      const uint8_t* data = msg.data() + offset;
      if (inbound_.empty() || inbound_.back().msg.capacity() - inbound_.back().msg.size() < len ||
          inbound_.back().end != inbound_.back().msg.size()) {
        Bytes buf;
        buf.reserve(kGatherBuffer);
        inbound_.push_back(Chunk{std::move(buf), 0, 0});
      }
      Chunk& c = inbound_.back();
      c.msg.insert(c.msg.end(), data, data + len);
      c.end += len;
    }
  }
  readable_.notify_one();
  return true;
}

bool Channel::OnExtendedData(size_t len) {
  {
    std::lock_guard lock(mu_);
    if (len > kChannelMaxPacket || len > localWindow_) return false;
    if (closeSent_ || len == 0) {
      localWindow_ -= static_cast<uint32_t>(len);
      return true;
    }
  }
  // Dropped at once, so the window is given straight back.
  Bytes adj;
  wl::WireWriter(adj).U8(kMsgChannelWindowAdjust).U32(peerId_).U32(static_cast<uint32_t>(len));
  (void)SendBeforeClose(adj);
  return true;
}

bool Channel::OnWindowAdjust(uint32_t n) {
  {
    std::lock_guard lock(mu_);
    if (peerWindow_ + n > kMaxWindow) return false;
    peerWindow_ += n;
  }
  writable_.notify_all();
  return true;
}

void Channel::OnEof() {
  {
    std::lock_guard lock(mu_);
    peerEof_ = true;
  }
  readable_.notify_all();
}

void Channel::OnClose() {
  bool answer = false;
  {
    std::lock_guard lock(mu_);
    peerClosed_ = true;
    if (!closeSent_) answer = MarkCloseSentLocked(std::nullopt);
  }
  readable_.notify_all();
  writable_.notify_all();
  if (answer) (void)SendEnd(std::nullopt);
  requests_->Close();
}

void Channel::OnConnectionEnd() {
  {
    std::lock_guard lock(mu_);
    connEnded_ = true;
  }
  readable_.notify_all();
  writable_.notify_all();
  requests_->Close();
}

// ---- connection ----

Connection::Connection(std::unique_ptr<MessageTransport> transport)
    : transport_(std::move(transport)), remoteAddr_(transport_->RemoteAddr()) {}

Connection::~Connection() {
  // Nobody waited for the reading thread. It holds the connection until its very end, so it
  // is either this thread, or past its last step.
  if (!reader_.joinable()) return;
  if (reader_.get_id() == std::this_thread::get_id()) {
    reader_.detach();
  } else {
    reader_.join();
  }
}

std::shared_ptr<Connection> Connection::Start(std::unique_ptr<MessageTransport> transport) {
  std::shared_ptr<Connection> conn(new Connection(std::move(transport)));
  // The thread's own reference keeps the connection until it ends; ours keeps it until
  // reader_ is set.
  conn->reader_ = std::thread([conn] { conn->ReadLoop(); });
  return conn;
}

void Connection::Wait() {
  std::lock_guard lock(joinMu_);
  if (reader_.joinable()) reader_.join();
}

size_t Connection::OpenChannels() {
  std::lock_guard lock(mu_);
  return channels_.size();
}

void Connection::ReadLoop() {
  for (;;) {
    auto msg = transport_->ReadMessage();
    if (!msg) break;
    const bool ok = Dispatch(*msg);
    transport_->Recycle(std::move(*msg));
    if (!ok) break;  // protocol violation: drop without a message
  }
  transport_->Close();
  Shutdown();
}

void Connection::Shutdown() {
  std::map<uint32_t, std::shared_ptr<Channel>> channels;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    channels.swap(channels_);
  }
  for (auto& [id, ch] : channels) ch->OnConnectionEnd();
  newChannels_.Close(/*dropPending=*/true);
  globalRequests_.Close(/*dropPending=*/true);
}

bool Connection::Dispatch(Bytes& msg) {
  if (msg.empty()) return false;
  const uint8_t type = msg[0];
  ByteView body = ByteView(msg).subspan(1);
  switch (type) {
    case kMsgGlobalRequest:
      return OnGlobalRequest(body);
    case kMsgChannelOpen:
      return OnChannelOpen(body);
    case kMsgChannelWindowAdjust:
    case kMsgChannelData:
    case kMsgChannelExtendedData:
    case kMsgChannelEof:
    case kMsgChannelClose:
    case kMsgChannelRequest:
    case kMsgChannelSuccess:
    case kMsgChannelFailure:
      return OnChannelMessage(type, msg);
    default:
      // Replies to requests this server never sends, confirmations of channels it never
      // opens, and message numbers the connection protocol does not define.
      return false;
  }
}

bool Connection::OnGlobalRequest(ByteView body) {
  wl::WireReader r(body);
  GlobalRequest req;
  if (!r.String(req.name) || !r.Bool(req.wantReply)) return false;
  req.payload.assign(r.Rest().begin(), r.Rest().end());
  req.conn_ = shared_from_this();
  const bool wantReply = req.wantReply;
  if (globalRequests_.TryPush(std::move(req))) return true;
  if (wantReply) {
    const uint8_t fail[1] = {kMsgRequestFailure};
    (void)SendMessage(fail);
  }
  return true;
}

bool Connection::OnChannelOpen(ByteView body) {
  wl::WireReader r(body);
  NewChannel nc;
  if (!r.String(nc.type_) || !r.U32(nc.peerId_) || !r.U32(nc.peerWindow_) || !r.U32(nc.peerMaxPacket_)) {
    return false;
  }
  nc.extra_.assign(r.Rest().begin(), r.Rest().end());
  nc.conn_ = shared_from_this();
  if (nc.peerMaxPacket_ < kMinPeerMaxPacket || nc.peerMaxPacket_ > kMaxPeerMaxPacket) {
    Bytes out;
    wl::WireWriter(out)
        .U8(kMsgChannelOpenFailure)
        .U32(nc.peerId_)
        .U32(kOpenConnectFailed)
        .String("invalid request")
        .String("en_US.UTF-8");
    (void)SendMessage(out);
    return true;
  }
  const uint32_t peerId = nc.peerId_;
  if (newChannels_.TryPush(std::move(nc))) return true;
  Bytes out;
  wl::WireWriter(out)
      .U8(kMsgChannelOpenFailure)
      .U32(peerId)
      .U32(kOpenResourceShortage)
      .String("too many channels waiting")
      .String("en");
  (void)SendMessage(out);
  return true;
}

bool Connection::OnChannelMessage(uint8_t type, Bytes& msg) {
  wl::WireReader r(ByteView(msg).subspan(1));
  uint32_t id = 0;
  if (!r.U32(id)) return false;
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(mu_);
    if (auto it = channels_.find(id); it != channels_.end()) ch = it->second;
  }

  if (type == kMsgChannelRequest) {
    ChannelRequest req;
    if (!r.String(req.type) || !r.Bool(req.wantReply)) return false;
    req.payload.assign(r.Rest().begin(), r.Rest().end());
    if (ch) {
      req.channel_ = ch;
      const bool wantReply = req.wantReply;
      if (ch->requests_->TryPush(std::move(req))) return true;
      if (wantReply) (void)ch->SendBeforeClose(ChannelMessage(kMsgChannelFailure, ch->peerId_));
      return true;
    }
    if (req.wantReply) (void)SendMessage(ChannelMessage(kMsgChannelFailure, id));
    return true;
  }
  if (!ch) return false;

  switch (type) {
    case kMsgChannelWindowAdjust: {
      uint32_t n = 0;
      if (!r.U32(n) || !r.AtEnd()) return false;
      return ch->OnWindowAdjust(n);
    }
    case kMsgChannelData: {
      uint32_t len = 0;
      if (!r.U32(len) || r.Remaining() != len) return false;
      const size_t offset = r.Position() + 1;
      return ch->OnData(msg, offset, len);
    }
    case kMsgChannelExtendedData: {
      uint32_t code = 0;
      ByteView data;
      if (!r.U32(code) || !r.String(data) || !r.AtEnd()) return false;
      return ch->OnExtendedData(data.size());
    }
    case kMsgChannelEof:
      if (!r.AtEnd()) return false;
      ch->OnEof();
      return true;
    case kMsgChannelClose:
      if (!r.AtEnd()) return false;
      ch->OnClose();
      RemoveChannel(id);
      return true;
    default:
      // SSH_MSG_CHANNEL_SUCCESS / _FAILURE: this server sends no channel requests.
      return false;
  }
}

wl::Result<std::shared_ptr<Channel>> Connection::AddChannel(const NewChannel& nc) {
  std::lock_guard lock(mu_);
  if (stopped_) return wl::Error::Eof();
  uint32_t id = 0;
  for (const auto& [used, ch] : channels_) {
    if (used != id) break;
    ++id;
  }
  auto ch = std::make_shared<Channel>(shared_from_this(), id, nc.peerId_, nc.peerWindow_, nc.peerMaxPacket_);
  channels_.emplace(id, ch);
  return ch;
}

void Connection::RemoveChannel(uint32_t localId) {
  std::lock_guard lock(mu_);
  channels_.erase(localId);
}

}  // namespace ssh
