// Service request and user authentication dialogue (RFC 4253 section 10, RFC 4252), fed one
// message at a time after the first key exchange. Holds no I/O: each step gives the
// messages to send and whether the dialogue goes on, succeeded or failed.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "ssh/messages.h"
#include "ssh/server.h"
#include "ssh/bytes.h"

namespace ssh {

class AuthDialogue {
 public:
  // config and meta outlive the dialogue; meta.user is set from every request.
  AuthDialogue(const ServerConfig& config, ConnMetadata& meta) : config_(config), meta_(meta) {}

  enum class Result { Continue, Success, Fail };
  struct Step {
    Result result = Result::Continue;
    std::vector<Bytes> send;  // messages to send, in order (also when failing)
    wl::Error error;          // when Fail: the handshake's error text
  };

  // One message (whole payload, message number first) of the service request or
  // authentication phase. After Success or Fail, no further message is accepted.
  Step OnMessage(ByteView payload);

  // The peer closed the connection cleanly between messages: the handshake's error.
  wl::Error OnPeerClosed() const;

  bool ServiceAccepted() const { return phase_ != Phase::Service; }

  // Entries kept for OnPeerClosed's list (diagnostics and tests): a run of equal errors in a
  // row is one entry, and there are at most kMaxAttemptEntries of them.
  size_t AttemptEntries() const { return attemptErrors_.size(); }
  static constexpr size_t kMaxAttemptEntries = 32;
  // A run up to this long is spelled out in full in the list; a longer one is shown once with
  // its count.
  static constexpr uint64_t kRunSpelledOut = 10;

 private:
  enum class Phase { Service, Auth, Done };
  Step OnServiceRequest(ByteView payload);
  Step OnAuthRequest(ByteView payload);
  void AddAttemptError(std::string text);

  const ServerConfig& config_;
  ConnMetadata& meta_;
  Phase phase_ = Phase::Service;
  int failures_ = 0;
  bool bannerShown_ = false;
  // One entry per authentication request, except that equal errors in a row share an entry
  // (a client may send any number of free "none" requests).
  struct AttemptError {
    std::string text;
    uint64_t count;
  };
  std::vector<AttemptError> attemptErrors_;
  uint64_t attemptsNotKept_ = 0;  // beyond kMaxAttemptEntries
};

// DISCONNECT payload: reason, description, empty language tag.
Bytes DisconnectMessage(uint32_t reason, std::string_view description);
// "ssh: disconnect, reason %d: %s"
wl::Error DisconnectError(uint32_t reason, std::string_view description);
// "ssh: unexpected message type %d (expected one of [%d])"
wl::Error UnexpectedMessage(uint8_t got, uint8_t expected);
// "ssh: parse error in message type %d"
wl::Error ParseError(uint8_t type);

}  // namespace ssh
