// The SSH connection protocol (RFC 4254) of the server over an authenticated transport:
// channels with flow control, channel requests and global requests.
//
// One reading thread per connection takes every message from the transport and dispatches
// it. It never waits on a consumer: new channels, global requests and channel requests are
// put into bounded queues of 16 entries, and what does not fit is answered by this layer
// at once (see Connection), so channel data keeps flowing whatever the consumers do.
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/result.h"
#include "common/stream.h"
#include "ssh/messages.h"
#include "ssh/server.h"
#include "ssh/bytes.h"

namespace ssh {

// Channel-open failure reasons (RFC 4254 section 5.1).
enum : uint32_t {
  kOpenAdministrativelyProhibited = 1,
  kOpenConnectFailed = 2,
  kOpenUnknownChannelType = 3,
  kOpenResourceShortage = 4,
};

// What this server offers on every channel it confirms.
inline constexpr uint32_t kChannelWindow = 2097152;
inline constexpr uint32_t kChannelMaxPacket = 32768;
// Accepted range of the peer's maximum packet size.
inline constexpr uint32_t kMinPeerMaxPacket = 9;
inline constexpr uint32_t kMaxPeerMaxPacket = 2147483648u;
// Entries a queue holds while its consumer does not take them. The reading thread never
// waits on a queue: it uses TryPush, which fails when the queue is full or closed.
inline constexpr size_t kQueueCapacity = 16;

class Connection;
class Channel;

// A request on one channel (SSH_MSG_CHANNEL_REQUEST).
class ChannelRequest {
 public:
  std::string type;
  bool wantReply = false;
  Bytes payload;  // the type-specific data after the want-reply flag

  // Sends SSH_MSG_CHANNEL_SUCCESS or _FAILURE when the request asked for a reply; succeeds
  // without sending anything otherwise. Fails with "EOF" when the channel's close has been
  // sent or the channel has ended, and with the write error when the connection fails.
  wl::Status Reply(bool ok) const;

 private:
  friend class Connection;
  std::weak_ptr<Channel> channel_;  // weak: the channel's own queue holds its requests
};

using RequestQueue = wl::BoundedQueue<ChannelRequest>;

// A global request (SSH_MSG_GLOBAL_REQUEST).
class GlobalRequest {
 public:
  std::string name;
  bool wantReply = false;
  Bytes payload;

  // SSH_MSG_REQUEST_SUCCESS (without data) or _FAILURE when a reply was asked for.
  wl::Status Reply(bool ok) const;

 private:
  friend class Connection;
  std::shared_ptr<Connection> conn_;
};

// A channel-open request of the peer, waiting to be accepted or rejected (once).
class NewChannel {
 public:
  const std::string& ChannelType() const { return type_; }
  const Bytes& ExtraData() const { return extra_; }

  // Confirms the channel (window 2097152, maximum packet 32768) under the lowest free
  // channel number. Fails only when the confirmation cannot be written.
  wl::Result<std::shared_ptr<Channel>> Accept();
  // Sends SSH_MSG_CHANNEL_OPEN_FAILURE with the reason, description and language "en".
  wl::Status Reject(uint32_t reason, std::string_view description);

 private:
  friend class Connection;
  std::shared_ptr<Connection> conn_;
  std::string type_;
  uint32_t peerId_ = 0;
  uint32_t peerWindow_ = 0;
  uint32_t peerMaxPacket_ = 0;
  Bytes extra_;
};

// What a channel sends its messages through: the connection's transport, narrowed to the
// ways of sending (each as the MessageTransport call of the same kind).
class ChannelSender {
 public:
  virtual wl::Status SendMessage(ByteView payload) = 0;                                   // WriteMessage
  virtual wl::Status SendMessages(std::span<const MessageTransport::MessageParts> msgs) = 0;  // WriteMessages
  virtual wl::Status QueueMessage(ByteView payload) = 0;                                  // QueueMessage
  virtual wl::Status FlushMessages() = 0;                                                 // Flush
  virtual void RecycleMessage(Bytes msg) = 0;                                             // Recycle

 protected:
  ~ChannelSender() = default;
};

// Window given back to the peer in one adjustment: the bytes read are owed until this many
// have gathered. The peer may still send at least the window less this step less what
// waits unread, so it never waits on credit that a reader has not yet earned.
inline constexpr uint32_t kWindowAdjustStep = 131072;
// A reader about to block gives back what it owes once it is this much: a peer may be waiting
// for the acknowledgement that such an adjustment carries (see Channel::Read).
inline constexpr uint32_t kWindowAdjustBeforeBlocking = 16384;

// An open channel as a byte stream. Read gives the peer's data and gives the window for the
// bytes taken back in steps of kWindowAdjustStep; Write sends data in pieces of at most the
// peer's maximum packet, never beyond the peer's window, waiting for window adjustments.
class Channel : public wl::ByteStream {
 public:
  Channel(std::shared_ptr<ChannelSender> conn, uint32_t localId, uint32_t peerId, uint32_t peerWindow,
          uint32_t peerMaxPacket);

  // Blocks until data arrives; "EOF" once the buffered data is read and the peer has sent
  // EOF or CLOSE, the connection has ended, or this side has closed the channel.
  wl::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Writes all of data or fails ("EOF" once the channel is closed or the connection ended).
  wl::Status Write(std::span<const uint8_t> data) override;
  // Writes the buffers back to back; pieces may span buffers. The pieces of up to 256 KiB
  // of data are sealed together and leave in one system call.
  wl::Status WriteV(std::span<const std::span<const uint8_t>> bufs) override;
  bool ReadReady() override;
  size_t PieceSize() const override { return std::min<size_t>(peerMaxPacket_, kChannelMaxPacket); }
  // Sends SSH_MSG_CHANNEL_CLOSE once; later calls, and calls after the channel has ended,
  // fail with "EOF".
  wl::Status Close() override;
  // Ends the channel as a server ends a session whose program has exited: SSH_MSG_CHANNEL_EOF,
  // the "exit-status" request (without want-reply) and SSH_MSG_CHANNEL_CLOSE, together. Once,
  // like Close, and failing like it.
  wl::Status End(uint32_t exitStatus) override;

  // The channel's requests in arrival order; ends when the peer closes the channel or the
  // connection ends (requests that came before are still given out; their replies fail).
  std::shared_ptr<RequestQueue> Requests() const { return requests_; }

  uint32_t LocalId() const { return localId_; }

 private:
  friend class Connection;
  friend class ChannelRequest;

  // Reading-thread side; each returns false on a protocol violation.
  // Keeps msg (moving it away) when it holds the data without a copy.
  bool OnData(Bytes& msg, size_t offset, size_t len);
  bool OnExtendedData(size_t len);
  bool OnWindowAdjust(uint32_t n);
  void OnEof();
  // Answers the peer's close unless ours was sent already; the channel is over afterwards.
  void OnClose();
  void OnConnectionEnd();
  // Sends one message of this channel, or fails with "EOF" once the channel is closing. A
  // close decided while messages are in flight is sent after the last of them, so nothing of
  // the channel ever follows its close.
  wl::Status SendBeforeClose(ByteView msg);
  // The same rule for any way of sending the channel's messages.
  template <class F>
  wl::Status BeforeClose(F send);
  // Close and End: decides this side's end, with or without an exit status.
  wl::Status Finish(std::optional<uint32_t> exitStatus);
  // Marks our close as sent (mu_ held); true when the caller sends it now.
  bool MarkCloseSentLocked(std::optional<uint32_t> exitStatus);
  // Sends the messages of this side's end: the close, after EOF and the exit status if any.
  wl::Status SendEnd(std::optional<uint32_t> exitStatus);
  // Queues SSH_MSG_CHANNEL_WINDOW_ADJUST for n bytes (mu_ not held); it leaves with the next
  // write or flush of the connection.
  void QueueWindowAdjust(uint32_t n);

  std::shared_ptr<ChannelSender> conn_;
  const uint32_t localId_;
  const uint32_t peerId_;
  const uint32_t peerMaxPacket_;
  std::shared_ptr<RequestQueue> requests_ = std::make_shared<RequestQueue>(kQueueCapacity);

  std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::mutex writeMu_;  // one writer's pieces are not interleaved with another's
  // The message heads and parts of one batch of data, kept for reuse (under writeMu_).
  std::vector<std::array<uint8_t, 9>> heads_;
  std::vector<ByteView> parts_;
  std::vector<MessageTransport::MessageParts> msgs_;
  std::vector<size_t> firstPart_;  // index in parts_ of each message's head

  // Received data: whole messages with the offset of the unread part.
  struct Chunk {
    Bytes msg;
    size_t pos;
    size_t end;
  };
  std::deque<Chunk> inbound_;
  uint32_t localWindow_ = kChannelWindow;  // what the peer may still send
  uint32_t owed_ = 0;                      // read, not yet given back to the peer
  uint64_t peerWindow_;                    // what we may still send
  bool peerEof_ = false;
  bool peerClosed_ = false;
  bool closeSent_ = false;   // decided; on the wire now or after the messages in flight
  bool closeOwed_ = false;   // the last message in flight sends the close
  std::optional<uint32_t> exitStatus_;  // sent before the close (End)
  int sending_ = 0;          // messages of this channel being written now
  bool connEnded_ = false;
};

// The connection layer over one authenticated transport. Start() launches the reading
// thread, which holds the connection until the transport ends; the last holder frees it.
//
// Beyond 16 waiting entries this layer answers by itself, so the reading thread never waits:
// a channel open is refused with reason 4 (resource shortage), a global request or a
// channel request asking for a reply gets a failure reply.
class Connection final : public std::enable_shared_from_this<Connection>, public ChannelSender {
 public:
  static std::shared_ptr<Connection> Start(std::unique_ptr<MessageTransport> transport);
  ~Connection();

  wl::BoundedQueue<NewChannel>& NewChannels() { return newChannels_; }
  wl::BoundedQueue<GlobalRequest>& GlobalRequests() { return globalRequests_; }
  std::string RemoteAddr() const { return remoteAddr_; }

  // Blocks until the reading thread has ended every channel and queue, and has ended itself.
  // The reading thread ends when the transport does (the peer leaves, the network fails, a
  // protocol violation); nothing else wakes it.
  void Wait();

  // Number of channels currently known (tests).
  size_t OpenChannels();

 private:
  friend class NewChannel;
  friend class GlobalRequest;

  explicit Connection(std::unique_ptr<MessageTransport> transport);
  void ReadLoop();
  // Handles one message; false on a protocol violation. msg is moved away when kept.
  bool Dispatch(Bytes& msg);
  bool OnGlobalRequest(ByteView body);
  bool OnChannelOpen(ByteView body);
  bool OnChannelMessage(uint8_t type, Bytes& msg);
  void Shutdown();

  // ChannelSender: what channels (and this layer's own replies) send through.
  wl::Status SendMessage(ByteView payload) override { return transport_->WriteMessage(payload); }
  wl::Status SendMessages(std::span<const MessageTransport::MessageParts> msgs) override {
    return transport_->WriteMessages(msgs);
  }
  wl::Status QueueMessage(ByteView payload) override { return transport_->QueueMessage(payload); }
  wl::Status FlushMessages() override { return transport_->Flush(); }
  void RecycleMessage(Bytes msg) override { transport_->Recycle(std::move(msg)); }
  wl::Result<std::shared_ptr<Channel>> AddChannel(const NewChannel& nc);
  void RemoveChannel(uint32_t localId);

  std::unique_ptr<MessageTransport> transport_;
  const std::string remoteAddr_;
  wl::BoundedQueue<NewChannel> newChannels_{kQueueCapacity};
  wl::BoundedQueue<GlobalRequest> globalRequests_{kQueueCapacity};

  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Channel>> channels_;
  bool stopped_ = false;  // no new channels: the reading thread is ending

  std::mutex joinMu_;
  std::thread reader_;
};

}  // namespace ssh
