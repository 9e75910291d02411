#include "ssh/transport.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "ssh/auth.h"
#include "ssh/hostkey.h"
#include "ssh/kex.h"

namespace ssh {

namespace {

// Room for the largest packet we accept, its MAC or tag, and a generous read beyond it.
constexpr size_t kInputCapacity = kMaxIncomingPacket + 256 + 64 * 1024;
constexpr size_t kMinReadSpace = 16 * 1024;

wl::Error Fail(std::string text) { return wl::Error("ssh: " + std::move(text)); }

}  // namespace

Transport::Transport(const ServerConfig& config)
    : config_(config),
      serverVersion_(config.serverVersion),
      opener_(NewPlainOpener()),
      inBudget_(config.rekeyLimits.initialBytes),
      sealer_(NewPlainSealer()),
      outBudget_(config.rekeyLimits.initialBytes) {
  out_.reserve(64 * 1024);
  out_.insert(out_.end(), serverVersion_.begin(), serverVersion_.end());
  out_.push_back('\r');
  out_.push_back('\n');
}

// The input buffer may still hold decrypted packets (a password among them, if its packet
// failed a check after decryption); what lies beyond inHigh_ was never written.
Transport::~Transport() {
  if (inHigh_ != 0) OPENSSL_cleanse(in_.data(), inHigh_);
}

// ---------------------------------------------------------------- input side

std::span<uint8_t> Transport::InputSpace() {
  lastSize_ = 0;  // what it pointed to may be moved or overwritten from here on
  if (in_.empty()) in_.resize(kInputCapacity);
  if (rpos_ == wpos_) rpos_ = wpos_ = 0;
  if (in_.size() - wpos_ < kMinReadSpace && rpos_ > 0) {
    std::memmove(in_.data(), in_.data() + rpos_, wpos_ - rpos_);
    wpos_ -= rpos_;
    rpos_ = 0;
  }
  return std::span<uint8_t>(in_).subspan(wpos_);
}

void Transport::CommitInput(size_t n) {
  wpos_ += std::min(n, in_.size() - wpos_);
  inHigh_ = std::max(inHigh_, wpos_);
}

wl::Result<Transport::Event> Transport::Next(ByteView* payload) {
  if (!identDone_) {
    size_t used = 0;
    auto st = ident_.Consume(ByteView(in_).subspan(rpos_, wpos_ - rpos_), &used);
    rpos_ += used;
    if (st == IdentReader::State::Overflow) return Fail("overflow reading version string");
    if (st == IdentReader::State::NeedMore) return Event::NeedInput;
    identDone_ = true;
    return Event::IdentDone;
  }
  size_t avail = wpos_ - rpos_;
  if (pendingSize_ == 0) {
    size_t hs = opener_->HeaderSize();
    if (avail < hs) return Event::NeedInput;
    auto size = opener_->PacketSize(inSeq_, std::span<uint8_t>(in_).subspan(rpos_, hs));
    if (!size) return size.error();
    if (*size > in_.size()) return Fail("packet too large");
    pendingSize_ = *size;
  }
  if (avail < pendingSize_) return Event::NeedInput;
  auto opened = opener_->Open(inSeq_, std::span<uint8_t>(in_).subspan(rpos_, pendingSize_));
  if (!opened) return opened.error();
  lastStart_ = rpos_;
  lastSize_ = pendingSize_;
  rpos_ += pendingSize_;
  inBytes_ += pendingSize_;
  pendingSize_ = 0;
  ++inPackets_;
  ++inSeq_;
  if (opened->empty()) return Fail("empty packet");
  *payload = *opened;
  return Event::Packet;
}

void Transport::WipeLastPacket() {
  if (lastSize_ != 0 && lastStart_ + lastSize_ <= in_.size()) OPENSSL_cleanse(in_.data() + lastStart_, lastSize_);
  lastSize_ = 0;
}

wl::Error Transport::EofError() const {
  if (identDone_ && (rpos_ != wpos_ || pendingSize_ != 0)) return wl::Error::UnexpectedEof();
  return wl::Error::Eof();
}

// ---------------------------------------------------------------- shared side

void Transport::Seal(std::span<const ByteView> payload) {
  size_t before = out_.size();
  sealer_->SealParts(outSeq_++, payload, out_);
  outBytes_ += out_.size() - before;
  ++outPackets_;
  if (!KexRunning() && firstKexDone_ &&
      (outPackets_ >= config_.rekeyLimits.packets || outBytes_ >= outBudget_)) {
    StartKex();
  }
}

void Transport::SendNow(ByteView payload) { Seal(payload); }

void Transport::Send(std::span<const ByteView> payload) {
  if (KexRunning() || !held_.empty()) {
    Bytes& msg = held_.emplace_back();
    for (ByteView part : payload) msg.insert(msg.end(), part.begin(), part.end());
    heldBytes_ += msg.size();
    return;
  }
  Seal(payload);
}

void Transport::FlushHeld() {
  while (!held_.empty() && !KexRunning()) {
    Bytes msg = std::move(held_.front());
    held_.pop_front();
    heldBytes_ -= msg.size();
    Seal(msg);
  }
}

void Transport::OnIdentDone() { StartKex(); }

void Transport::StartKex() {
  kex_ = std::make_unique<Exchange>();
  kex_->ours = ServerKexInit();
  kex_->oursPayload = EncodeKexInit(kex_->ours);
  Seal(kex_->oursPayload);
}

uint64_t Transport::BudgetFor(const std::string& cipher) const {
  return RekeyBudgetOf(cipher) == RekeyBudget::Aes ? config_.rekeyLimits.aesBytes : config_.rekeyLimits.chachaBytes;
}

wl::Status Transport::Handle(ByteView p, bool* deliver) {
  *deliver = false;
  const uint8_t type = p[0];
  // Past its budget the client should have answered our KEXINIT long ago (RFC 4253 section
  // 9); a client that never does must not take the sequence numbers round under one key.
  if (inPackets_ >= config_.rekeyLimits.packets + config_.rekeyLimits.gracePackets ||
      inBytes_ >= inBudget_ + config_.rekeyLimits.graceBytes) {
    return Fail("key exchange not completed within the rekey limits");
  }
  if (kex_ && kex_->discardNext) {  // the client's wrongly guessed key exchange packet
    kex_->discardNext = false;
    return wl::Ok();
  }
  if (type == kMsgDisconnect) {
    wl::WireReader r(p.subspan(1));
    uint32_t reason = 0;
    std::string description;
    // The language tag after the description is not needed, so it is not read.
    if (!r.U32(reason) || !r.String(description)) return ParseError(kMsgDisconnect);
    return DisconnectError(reason, description);
  }
  if (firstKexDone_ && !KexRunning() &&
      (inPackets_ >= config_.rekeyLimits.packets || inBytes_ >= inBudget_)) {
    StartKex();
  }
  if (auto st = Admit(type); !st) return st;
  switch (type) {
    case kMsgIgnore:
    case kMsgDebug:
      if (!clientKexInitSeen_) ++packetsBeforeKexInit_;
      return wl::Ok();
    case kMsgUnimplemented:
      return wl::Ok();
    case kMsgKexInit:
      return OnKexInit(p);
    case kMsgNewKeys:
      return OnNewKeys(p);
    default:
      break;
  }
  if (type >= kMsgKexMethodFirst && type <= kMsgKexMethodLast) return OnKexMessage(p);
  *deliver = true;
  return wl::Ok();
}

wl::Status Transport::Admit(uint8_t type) const {
  using Step = Exchange::Step;
  if (!clientKexInitSeen_ && type != kMsgKexInit && type != kMsgIgnore && type != kMsgDebug) {
    return Fail("first packet should be msgKexInit");
  }
  if (strict_ && !firstKexDone_ && type != kMsgKexInit) {
    // During the first exchange only the exchange's own next message may arrive.
    bool expected = (kex_ && kex_->step == Step::WaitKexReply && type == kMsgKexMethodInit) ||
                    (kex_ && kex_->step == Step::WaitNewKeys && type == kMsgNewKeys);
    if (!expected) {
      return Fail("strict key exchange: unexpected message type " + std::to_string(type) +
                  " during the initial key exchange");
    }
  }
  // Between the client's KEXINIT and its NEWKEYS only transport messages (1 to 49) may come,
  // and of those not the service request or accept (RFC 4253 section 7.1).
  if (Exchanging() &&
      (type == 0 || type == kMsgServiceRequest || type == kMsgServiceAccept || type > kMsgTransportLast)) {
    return Fail("unexpected message type " + std::to_string(type) + " during key exchange");
  }
  // The exchange's own messages only at their step.
  if (type == kMsgKexInit && Exchanging()) return Fail("unexpected KEXINIT during key exchange");
  if (type >= kMsgKexMethodFirst && type <= kMsgKexMethodLast && !(kex_ && kex_->step == Step::WaitKexReply)) {
    return Fail("unexpected key exchange message type " + std::to_string(type));
  }
  if (type == kMsgNewKeys && !(kex_ && kex_->step == Step::WaitNewKeys)) return Fail("unexpected NEWKEYS");
  // Messages of the layers above only once the first exchange has completed.
  const bool transportHandled = type == kMsgIgnore || type == kMsgDebug || type == kMsgUnimplemented ||
                                type == kMsgKexInit || type == kMsgNewKeys ||
                                (type >= kMsgKexMethodFirst && type <= kMsgKexMethodLast);
  if (!firstKexDone_ && !transportHandled) {
    return Fail("unexpected message type " + std::to_string(type) + " during key exchange");
  }
  return wl::Ok();
}

wl::Status Transport::OnKexInit(ByteView p) {
  KexInitMsg client;
  if (!ParseKexInit(p, client)) return ParseError(kMsgKexInit);
  if (!clientKexInitSeen_) {
    clientKexInitSeen_ = true;
    // Only the first KEXINIT of the connection announces strict key exchange.
    if (HasName(client.kex, kStrictKexClient)) {
      strict_ = true;
      if (packetsBeforeKexInit_ > 0) return Fail("strict key exchange: KEXINIT was not the first packet");
    }
  }
  if (!kex_) StartKex();  // the client started it: answer with ours
  kex_->clientPayload.assign(p.begin(), p.end());
  auto algs = Negotiate(client, kex_->ours);
  if (!algs) return algs.error();
  algs_ = std::move(*algs);
  kex_->discardNext = GuessedPacketIsWrong(client, kex_->ours);
  kex_->step = Exchange::Step::WaitKexReply;
  return wl::Ok();
}

wl::Status Transport::OnKexMessage(ByteView p) {
  ExchangeContext ctx;
  ctx.clientVersion = ident_.Line();
  ctx.serverVersion = serverVersion_;
  ctx.clientKexInit = kex_->clientPayload;
  ctx.serverKexInit = kex_->oursPayload;
  ctx.hostKey = config_.hostKey.get();
  if (ctx.hostKey == nullptr) return Fail("no host key");
  auto ex = ServerKex(algs_.kex, p, ctx);
  if (!ex) return ex.error();
  if (!firstKexDone_) sessionId_ = ex->exchangeHash;

  auto outKeys = DeriveDirectionKeys(*ex, sessionId_, KeyDirection::ServerToClient, algs_.cipherS2C, algs_.macS2C);
  if (!outKeys) return outKeys.error();
  auto inKeys = DeriveDirectionKeys(*ex, sessionId_, KeyDirection::ClientToServer, algs_.cipherC2S, algs_.macC2S);
  if (!inKeys) return inKeys.error();
  auto sealer = NewSealer(algs_.cipherS2C, algs_.macS2C, *outKeys);
  if (!sealer) return sealer.error();
  auto opener = NewOpener(algs_.cipherC2S, algs_.macC2S, *inKeys);
  if (!opener) return opener.error();

  Seal(ex->reply);
  static constexpr uint8_t kNewKeys[] = {kMsgNewKeys};
  Seal(kNewKeys);
  // Everything after our NEWKEYS goes out under the new keys.
  sealer_ = std::move(*sealer);
  if (strict_) outSeq_ = 0;
  outPackets_ = outBytes_ = 0;
  outBudget_ = BudgetFor(algs_.cipherS2C);
  kex_->nextOpener = std::move(*opener);
  kex_->nextInCipher = algs_.cipherC2S;
  kex_->step = Exchange::Step::WaitNewKeys;
  return wl::Ok();
}

wl::Status Transport::OnNewKeys(ByteView p) {
  if (p.size() != 1) return Fail("unexpected NEWKEYS");
  // Next() has already counted this packet; everything after it is read with the new keys.
  opener_ = std::move(kex_->nextOpener);
  if (strict_) inSeq_ = 0;
  inPackets_ = inBytes_ = 0;
  inBudget_ = BudgetFor(kex_->nextInCipher);
  kex_.reset();
  firstKexDone_ = true;
  ++kexCount_;
  FlushHeld();
  return wl::Ok();
}

}  // namespace ssh
