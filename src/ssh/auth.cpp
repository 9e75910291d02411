/*
 * Runs the server's side of the service request and user authentication as a state machine that
 * takes one payload at a time and returns a step: messages to send, a result and, on failure, an
 * error. OnMessage picks the handler by phase_; an accepted service request moves it from Service
 * to Auth, and a password success or a spent try limit moves it to Done. Refused attempts add to
 * failures_ and to a bounded list of error texts, which OnPeerClosed turns into the handshake's
 * error if the peer leaves.
 */
#include "ssh/auth.h"

#include "common/quote.h"

namespace ssh {

namespace {

constexpr uint32_t kReasonProtocolError = 2;
constexpr std::string_view kUserauth = "ssh-userauth";

Bytes FailureMessage() {
  Bytes b;
  // The list names the methods a client may go on with, here only password; the false says that no
  // partial success was reached.
  wl::WireWriter(b).U8(kMsgUserauthFailure).NameList({"password"}).Bool(false);
  return b;
}

Bytes ServiceAccept(std::string_view service) {
  Bytes b;
  wl::WireWriter(b).U8(kMsgServiceAccept).String(service);
  return b;
}

// A well-formed SSH_MSG_SERVICE_REQUEST for "ssh-userauth".
bool IsUserauthServiceRequest(ByteView payload) {
  wl::WireReader r(payload);
  uint8_t type = 0;
  std::string service;
  // The tests run in wire order and stop at the first mismatch, so a payload of another type, or
  // one with trailing bytes, gives false and is left for the caller to judge.
  return r.U8(type) && type == kMsgServiceRequest && r.String(service) && r.AtEnd() && service == kUserauth;
}

}  // namespace

Bytes DisconnectMessage(uint32_t reason, std::string_view description) {
  Bytes b;
  wl::WireWriter(b).U8(kMsgDisconnect).U32(reason).String(description).String("");
  return b;
}

wl::Error DisconnectError(uint32_t reason, std::string_view description) {
  return wl::Error("ssh: disconnect, reason " + std::to_string(reason) + ": " + std::string(description));
}

wl::Error UnexpectedMessage(uint8_t got, uint8_t expected) {
  return wl::Error("ssh: unexpected message type " + std::to_string(got) + " (expected one of [" +
                   std::to_string(expected) + "])");
}

wl::Error ParseError(uint8_t type) {
  return wl::Error("ssh: parse error in message type " + std::to_string(type));
}

AuthDialogue::Step AuthDialogue::OnMessage(ByteView payload) {
  switch (phase_) {
    case Phase::Service: return OnServiceRequest(payload);
    case Phase::Auth: return OnAuthRequest(payload);
    case Phase::Done: break;
  }
  // Reached only in Phase::Done: nothing is sent and the state stays as it is.
  Step s;
  s.result = Result::Fail;
  s.error = wl::Error("ssh: authentication is over");
  return s;
}

namespace {

// Reads the message number; false (with the error set in s) unless it is expected.
bool ExpectType(wl::WireReader& r, uint8_t expected, AuthDialogue::Step& s) {
  uint8_t type = 0;
  if (!r.U8(type)) {
    // An empty payload has no message number to report, so 0 stands in for it.
    s.error = ParseError(0);
    return false;
  }
  if (type != expected) {
    s.error = UnexpectedMessage(type, expected);
    return false;
  }
  return true;
}

}  // namespace

AuthDialogue::Step AuthDialogue::OnServiceRequest(ByteView payload) {
  Step s;
  // Set first, so that each early return below is a failure; only the accepted request at the end
  // turns it into Continue.
  s.result = Result::Fail;
  wl::WireReader r(payload);
  std::string service;
  if (!ExpectType(r, kMsgServiceRequest, s)) return s;
  if (!r.String(service) || !r.AtEnd()) {
    s.error = ParseError(kMsgServiceRequest);
    return s;
  }
  if (service != kUserauth) {
    s.error = wl::Error("ssh: requested service '" + service + "' before authenticating");
    return s;
  }
  s.send.push_back(ServiceAccept(kUserauth));
  s.result = Result::Continue;
  phase_ = Phase::Auth;
  return s;
}

AuthDialogue::Step AuthDialogue::OnAuthRequest(ByteView payload) {
  Step s;
  // Some clients (paramiko) ask for the service again before every method they try: the
  // request is accepted again and changes nothing else.
  if (IsUserauthServiceRequest(payload)) {
    s.send.push_back(ServiceAccept(kUserauth));
    return s;
  }
  s.result = Result::Fail;
  wl::WireReader r(payload);
  if (!ExpectType(r, kMsgUserauthRequest, s)) return s;
  std::string user, service, method;
  if (!r.String(user) || !r.String(service) || !r.String(method)) {
    s.error = ParseError(kMsgUserauthRequest);
    return s;
  }
  if (service != "ssh-connection") {
    s.error = wl::Error("ssh: client attempted to negotiate for unknown service: " + service);
    return s;
  }
  // Stored before the banner and password callbacks run, since both are given meta_.
  meta_.user = user;

  if (!bannerShown_) {
    // Set before the callback is asked, so the banner gets one chance per dialogue, even when
    // there is no callback or its text is empty.
    bannerShown_ = true;
    if (config_.bannerCallback) {
      std::string text = config_.bannerCallback(meta_);
      if (!text.empty()) {
        Bytes banner;
        wl::WireWriter(banner).U8(kMsgUserauthBanner).String(text).String("");
        s.send.push_back(std::move(banner));
      }
    }
  }

  std::string attemptError;
  if (method == "none") {
    attemptError = "ssh: no auth passed yet";
    // The increment below brings -1 back to 0, so this request costs no try. After one wrong
    // password failures_ is 1, and a "none" then counts like any other failure, making it 2.
    if (failures_ == 0) failures_ = -1;  // free while nothing has failed
  } else if (method == "password") {
    // Exactly boolean FALSE and one string: a change request (TRUE, two strings) or any
    // other shape ends the handshake without a reply.
    uint8_t change = 0;
    ByteView password;
    if (!r.U8(change) || change != 0 || !r.String(password) || !r.AtEnd()) {
      s.error = ParseError(kMsgUserauthRequest);
      phase_ = Phase::Done;
      return s;
    }
    // Without a callback every password is refused.
    wl::Status ok = config_.passwordCallback ? config_.passwordCallback(meta_, password)
                                             : wl::Status(wl::Error("ssh: password auth not configured"));
    if (ok) {
      s.send.emplace_back(1, kMsgUserauthSuccess);
      s.result = Result::Success;
      phase_ = Phase::Done;
      return s;
    }
    attemptError = ok.error().message();
  } else if (method == "publickey") {
    attemptError = "ssh: publickey auth not configured";
  } else if (method == "keyboard-interactive") {
    attemptError = "ssh: keyboard-interactive auth not configured";
  } else if (method == "gssapi-with-mic") {
    attemptError = "ssh: gssapi-with-mic auth not configured";
  } else {
    attemptError = "ssh: unknown method " + wl::Quote(method);
  }

  AddAttemptError(std::move(attemptError));
  s.send.push_back(FailureMessage());
  ++failures_;
  // A limit of 0 or less means no limit. With a limit of 3, a first "none" and then three wrong
  // passwords leave failures_ at 0, 1, 2 and 3; the last one gets the failure message followed by
  // the disconnect, and the result is still Fail from above.
  if (config_.maxAuthTries > 0 && failures_ >= config_.maxAuthTries) {
    static constexpr std::string_view kTooMany = "too many authentication failures";
    s.send.push_back(DisconnectMessage(kReasonProtocolError, kTooMany));
    s.error = DisconnectError(kReasonProtocolError, kTooMany);
    phase_ = Phase::Done;
    return s;
  }
  s.result = Result::Continue;
  return s;
}

void AuthDialogue::AddAttemptError(std::string text) {
  // Once an entry has been dropped, a text equal to the last kept one no longer follows it
  // directly, so it is counted as not kept instead of lengthening that run.
  if (attemptsNotKept_ == 0 && !attemptErrors_.empty() && attemptErrors_.back().text == text) {
    ++attemptErrors_.back().count;
  } else if (attemptErrors_.size() < kMaxAttemptEntries) {
    attemptErrors_.push_back({std::move(text), 1});
  } else {
    ++attemptsNotKept_;
  }
}

wl::Error AuthDialogue::OnPeerClosed() const {
  // Leaving before the service was accepted is a plain end of stream, as no authentication had
  // begun.
  if (phase_ == Phase::Service) return wl::Error::Eof();
  std::string text = "[";
  bool first = true;
  auto add = [&](std::string_view entry) {
    if (!first) text += ", ";
    first = false;
    text += entry;
  };
  for (const AttemptError& e : attemptErrors_) {
    // Ten equal errors in a row are written out ten times; eleven become one entry ending in "(11
    // times)".
    if (e.count > kRunSpelledOut) {
      add(e.text + " (" + std::to_string(e.count) + " times)");
      continue;
    }
    for (uint64_t i = 0; i < e.count; ++i) add(e.text);
  }
  if (attemptsNotKept_ > 0) add("and " + std::to_string(attemptsNotKept_) + " more");
  text += "]";
  return wl::Error(text);
}

}  // namespace ssh
