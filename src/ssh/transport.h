// The server side of the SSH transport layer (RFC 4253) as a state machine without I/O:
// identification, binary packets, algorithm negotiation, key exchange and re-exchange,
// strict key exchange, hold-back of outgoing messages while an exchange runs.
//
// It is fed the bytes that arrive and gives back the bytes to send. Two sides, used by at
// most one thread each at a time:
//  - the input side (InputSpace, CommitInput, Next, EofError) belongs to the one reading
//    thread and needs no lock;
//  - everything else (Output, Send, SendNow, OnIdentDone, Handle, ...) shares state with
//    writers and must be serialised by the caller. Handle must also be called from the
//    reading thread, on the payload that Next gave, before Next is called again.
#pragma once

#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/pages.h"
#include "ssh/cipher.h"
#include "ssh/ident.h"
#include "ssh/messages.h"
#include "ssh/negotiate.h"
#include "ssh/server.h"
#include "ssh/bytes.h"

namespace ssh {

class Transport {
 public:
  // config outlives the transport. Our identification line is queued for output at once.
  explicit Transport(const ServerConfig& config);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // ---- input side (reading thread) ----
  // Free space at the end of the input buffer to receive into (never empty).
  std::span<uint8_t> InputSpace();
  // n bytes were written at the start of InputSpace().
  void CommitInput(size_t n);

  enum class Event { NeedInput, IdentDone, Packet };
  // Works through the buffered input: the identification line first, then one packet at
  // a time, decrypted in place. For Packet, *payload views the payload (message number
  // first); it stays valid until InputSpace() is called again. Errors end the connection.
  wl::Result<Event> Next(ByteView* payload);
  // The error for a peer that closed now: "EOF" between packets, "unexpected EOF" inside one.
  wl::Error EofError() const;
  // Wipes the bytes of the packet that Next gave last (e.g. once a password in it has been
  // checked). Call before Next or InputSpace is called again.
  void WipeLastPacket();

  // ---- shared side (serialised by the caller) ----
  // Sealed bytes waiting to be sent; the caller takes them (e.g. by swapping the vector
  // with an empty one) and sends them in order.
  Bytes& Output() { return out_; }
  // The client's identification has been read: sends our KEXINIT.
  void OnIdentDone();
  // Handles one packet. Transport messages are dealt with here; for a message of the
  // layers above (service request, authentication, connection) *deliver is set.
  wl::Status Handle(ByteView payload, bool* deliver);
  // Sends a message of the layers above; held back while a key exchange runs and sent in
  // order once it has completed.
  void Send(ByteView payload) {
    const ByteView one[1] = {payload};
    Send(std::span<const ByteView>(one));
  }
  // The same for a payload given in parts laid end to end.
  void Send(std::span<const ByteView> payload);
  // Sends a transport message at once, also during a key exchange (DISCONNECT).
  void SendNow(ByteView payload);

  bool KexRunning() const { return kex_ != nullptr; }
  bool FirstKexDone() const { return firstKexDone_; }
  bool StrictKex() const { return strict_; }
  size_t HeldBytes() const { return heldBytes_; }
  uint64_t KexCount() const { return kexCount_; }
  const std::string& ClientVersion() const { return ident_.Line(); }
  const Bytes& SessionId() const { return sessionId_; }
  const Algorithms& Negotiated() const { return algs_; }

 private:
  // One key exchange, from our KEXINIT until the client's NEWKEYS; it exists only meanwhile.
  struct Exchange {
    enum class Step { WaitClientKexInit, WaitKexReply, WaitNewKeys };
    Step step = Step::WaitClientKexInit;
    KexInitMsg ours;
    Bytes oursPayload;
    Bytes clientPayload;
    bool discardNext = false;  // the client's key exchange packet follows a wrong guess
    std::unique_ptr<PacketOpener> nextOpener;  // the client's keys once its NEWKEYS has come
    std::string nextInCipher;
  };
  // Between the client's KEXINIT and its NEWKEYS.
  bool Exchanging() const { return kex_ && kex_->step != Exchange::Step::WaitClientKexInit; }

  void Seal(std::span<const ByteView> payload);
  void Seal(ByteView payload) {
    const ByteView one[1] = {payload};
    Seal(std::span<const ByteView>(one));
  }
  void StartKex();
  // Whether a message may come now, by its number and the phase; checked before dispatch.
  wl::Status Admit(uint8_t type) const;
  wl::Status OnKexInit(ByteView payload);
  wl::Status OnKexMessage(ByteView payload);
  wl::Status OnNewKeys(ByteView payload);
  void FlushHeld();
  uint64_t BudgetFor(const std::string& cipher) const;

  const ServerConfig& config_;
  std::string serverVersion_;

  // Input side.
  IdentReader ident_;
  bool identDone_ = false;
  // Made at the first read, of pages of its own left unwritten: an idle connection holds
  // only what has arrived, and an ended one gives all of it back.
  std::vector<uint8_t, platform::PageAllocator<uint8_t>> in_;
  size_t inHigh_ = 0;  // how much of in_ has ever been written to
  size_t rpos_ = 0, wpos_ = 0;
  size_t pendingSize_ = 0;  // size of the packet whose header has been read, 0 if none
  size_t lastStart_ = 0, lastSize_ = 0;  // where in in_ the packet Next gave last lies
  std::unique_ptr<PacketOpener> opener_;
  uint32_t inSeq_ = 0;
  uint64_t inPackets_ = 0, inBytes_ = 0, inBudget_;

  // Shared side.
  Bytes out_;
  std::unique_ptr<PacketSealer> sealer_;
  uint32_t outSeq_ = 0;
  uint64_t outPackets_ = 0, outBytes_ = 0, outBudget_;
  std::deque<Bytes> held_;
  size_t heldBytes_ = 0;

  std::unique_ptr<Exchange> kex_;  // the exchange running now, if any
  Algorithms algs_;                // of the latest exchange
  bool clientKexInitSeen_ = false;
  uint64_t packetsBeforeKexInit_ = 0;
  bool strict_ = false;
  bool firstKexDone_ = false;
  uint64_t kexCount_ = 0;
  Bytes sessionId_;
};

}  // namespace ssh
