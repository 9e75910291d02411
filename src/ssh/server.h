// The SSH-2 server layer as the rest of the program sees it: the server configuration, the
// server handshake over an accepted TCP connection, and the authenticated message transport
// that the connection layer (channels, requests) runs on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace ssh {

// What the handshake knows of a connection when it calls the configuration's callbacks.
struct ConnMetadata {
  std::string user;            // user name of the current authentication request
  std::string remoteAddr;      // "a.b.c.d:port"
  std::string clientVersion;   // the peer's identification line without CR LF
  std::vector<uint8_t> sessionId;
};

class HostKey;  // ssh/hostkey.h

// When the server starts a key exchange by itself: after this many packets in either
// direction, or once a direction has carried its cipher's byte budget since the last
// exchange. Tests lower them through the configuration.
struct RekeyLimits {
  uint64_t packets = uint64_t{1} << 31;
  uint64_t aesBytes = uint64_t{1} << 36;     // aes*-ctr, aes128-gcm@openssh.com
  uint64_t chachaBytes = uint64_t{1} << 30;  // chacha20-poly1305@openssh.com
  uint64_t initialBytes = uint64_t{1} << 30; // until the first exchange has completed
  // How far the client may go past the packet count or its byte budget under one key without
  // completing the exchange (it may go on sending until our KEXINIT reaches it); beyond that
  // the connection ends, long before its sequence numbers could wrap under that key.
  uint64_t gracePackets = uint64_t{1} << 30;
  uint64_t graceBytes = uint64_t{1} << 30;
};

// How long a connection may take from its start to a successful login before the server
// ends it.
inline constexpr std::chrono::milliseconds kLoginGraceTime = std::chrono::seconds(120);

struct ServerConfig {
  std::string serverVersion;               // identification line without CR LF
  std::shared_ptr<const HostKey> hostKey;  // the one host key
  // Password check: ok to accept; an error (text never sent to the peer) to reject.
  std::function<wl::Status(const ConnMetadata&, std::span<const uint8_t> password)> passwordCallback;
  // Authentication banner text; sent when non-empty.
  std::function<std::string(const ConnMetadata&)> bannerCallback;
  int maxAuthTries = 6;
  RekeyLimits rekeyLimits;
  // Tests shorten it; zero for no limit.
  std::chrono::milliseconds loginGraceTime = kLoginGraceTime;
};

// The authenticated transport: connection-protocol messages in and out, with key
// re-exchange handled inside.
class MessageTransport {
 public:
  virtual ~MessageTransport() = default;

  // Blocks for the next connection-protocol message (payload starting with its message
  // number). Gives an error when the connection ends (Error::Eof() for a clean end) or the
  // peer breaks the protocol; after an error every later call gives an error too.
  virtual wl::Result<std::vector<uint8_t>> ReadMessage() = 0;
  // Gives back the buffer of a message ReadMessage gave, once its reader is done with it,
  // so that later messages may be read into it instead of a new allocation. Safe from any
  // thread; the contents are not looked at.
  virtual void Recycle(std::vector<uint8_t> buf) { (void)buf; }

  // Sends one whole message; safe from many threads at once, including the thread that
  // calls ReadMessage. While a key exchange runs, messages are held back and sent in order
  // afterwards. Fails once the connection can no longer be written to.
  virtual wl::Status WriteMessage(std::span<const uint8_t> payload) = 0;
  // One message given in parts laid end to end.
  using MessageParts = std::span<const std::span<const uint8_t>>;
  // Sends several messages in order, as WriteMessage would one after another, but together:
  // sealed under one lock and written with as few system calls as they allow.
  virtual wl::Status WriteMessages(std::span<const MessageParts> msgs);
  // Like WriteMessage, but the message may wait in the output until the next write or
  // Flush sends it (used for messages that need not leave alone, such as window
  // adjustments). Whoever queues must make sure that a write or Flush follows.
  virtual wl::Status QueueMessage(std::span<const uint8_t> payload) { return WriteMessage(payload); }
  // Sends what has been queued.
  virtual wl::Status Flush() { return wl::Ok(); }

  // Closes the TCP connection without any SSH message; wakes blocked readers and writers.
  virtual void Close() = 0;

  // The peer's remote address text ("a.b.c.d:port").
  virtual std::string RemoteAddr() const = 0;

  // Diagnostics: key exchanges completed so far (the first included), and the algorithms
  // of the latest one as "kex hostkey cipherC2S/macC2S cipherS2C/macS2C".
  virtual uint64_t KeyExchanges() const { return 0; }
  virtual std::string Algorithms() const { return {}; }
};

// Runs identification, key exchange, service request and authentication on an accepted
// TCP socket (owned from here on). On failure the socket is closed and the error text is
// the one the console shows after "failed to perform handshake: ". A peer that has not
// logged in once the configuration's grace time has passed is cut off, whatever it is doing,
// with the error LoginGraceError(config.loginGraceTime). `loggedIn`, when given, is called
// once the password has been accepted and before the peer is told so.
wl::Result<std::unique_ptr<MessageTransport>> ServerHandshake(int fd, const ServerConfig& config,
                                                               const std::function<void()>& loggedIn = {});

// "ssh: not logged in within 120 s" (in milliseconds when not whole seconds).
wl::Error LoginGraceError(std::chrono::milliseconds grace);

}  // namespace ssh
