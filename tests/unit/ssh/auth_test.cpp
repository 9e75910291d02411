// The service request and authentication dialogue, message by message.
#include <gtest/gtest.h>

#include "common/quote.h"
#include "ssh/auth.h"

namespace {

using ssh::AuthDialogue;
using ssh::Bytes;

// The message number goes in as one byte and the name as a length-prefixed string, so
// "ssh-userauth" becomes 05, 0000000c, then its twelve letters.
Bytes ServiceRequest(std::string_view name) {
  Bytes b;
  wl::WireWriter(b).U8(5).String(name);
  return b;
}

// Builds the part that requests of all methods share. Callers append the fields of their method to
// the result; "none" has no such fields. On the wire the service stands between user and method,
// although it comes last in the parameters.
Bytes Request(std::string_view user, std::string_view method, std::string_view service = "ssh-connection") {
  Bytes b;
  wl::WireWriter(b).U8(50).String(user).String(service).String(method);
  return b;
}

// The false flag marks a plain password check. True would announce a password change, with an old
// and a new password after it.
Bytes Password(std::string_view user, std::string_view pass) {
  Bytes b = Request(user, "password");
  wl::WireWriter(b).Bool(false).String(pass);
  return b;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What a step sent, as message numbers.
std::vector<int> Types(const AuthDialogue::Step& s) {
  std::vector<int> t;
  // The first byte of a message is its number, so m must not be empty.
  for (const auto& m : s.send) t.push_back(m[0]);
  return t;
}

// Fixture with one dialogue at the default failure limit, which the tests below take to be six.
// The callbacks are set in the constructor body, after dialogue has been built from cfg, and the
// expected banners and password results depend on the dialogue seeing them.
class Auth : public ::testing::Test {
 protected:
  Auth() {
    cfg.passwordCallback = [this](const ssh::ConnMetadata& m, std::span<const uint8_t> pw) -> wl::Status {
      // Counted before the comparison, so accepted and rejected passwords both show in checks,
      // while requests that never reach the callback leave it alone.
      ++checks;
      if (m.user == "alice" && std::string(pw.begin(), pw.end()) == "secret") return wl::Ok();
      return wl::Error("password rejected for " + wl::Quote(m.user));
    };
    cfg.bannerCallback = [](const ssh::ConnMetadata&) { return std::string("hello\n"); };
  }
  // A failed ASSERT here returns from Accept only; the calling test still runs on.
  void Accept() {
    auto s = dialogue.OnMessage(ServiceRequest("ssh-userauth"));
    ASSERT_EQ(s.result, AuthDialogue::Result::Continue);
    ASSERT_EQ(Types(s), std::vector<int>{6});
  }
  AuthDialogue::Step Send(const Bytes& m) { return dialogue.OnMessage(m); }

  ssh::ServerConfig cfg;
  ssh::ConnMetadata meta;
  // Must stay below cfg and meta: members are initialised in declaration order, and the dialogue
  // is constructed from both.
  AuthDialogue dialogue{cfg, meta};
  int checks = 0;
};

TEST_F(Auth, ServiceRequestFailures) {
  struct Case {
    Bytes msg;
    std::string error;
  };
  Bytes other;
  wl::WireWriter(other).U8(90).String("session");
  const Case cases[] = {
      {ServiceRequest("ssh-connection"), "ssh: requested service 'ssh-connection' before authenticating"},
      {Request("alice", "none"), "ssh: unexpected message type 50 (expected one of [5])"},
      {other, "ssh: unexpected message type 90 (expected one of [5])"},
      {Bytes{5, 0, 0}, "ssh: parse error in message type 5"},
  };
  for (const auto& c : cases) {
    ssh::ConnMetadata m;
    // A fresh dialogue for each case, since a failure ends the one it happens in.
    AuthDialogue d(cfg, m);
    auto s = d.OnMessage(c.msg);
    EXPECT_EQ(s.result, AuthDialogue::Result::Fail);
    EXPECT_TRUE(s.send.empty());
    EXPECT_EQ(s.error.message(), c.error);
    EXPECT_TRUE(d.OnPeerClosed().IsEof());  // leaving before the service request: "EOF"
  }
}

TEST_F(Auth, BannerBeforeFirstReplyThenSuccess) {
  Accept();
  // Once the service is accepted, leaving gives the list of attempt errors, here empty, instead of
  // EOF. Asking for the list does not end the dialogue, which is used further below.
  EXPECT_EQ(dialogue.OnPeerClosed().message(), "[]");
  auto s = Send(Request("alice", "none"));
  EXPECT_EQ(Types(s), (std::vector<int>{53, 51}));
  wl::WireReader r(s.send[0]);
  uint8_t t;
  std::string text, lang;
  ASSERT_TRUE(r.U8(t) && r.String(text) && r.String(lang));
  EXPECT_EQ(text, "hello\n");
  EXPECT_EQ(lang, "");
  Bytes failure;
  // The failure reply names the methods that can continue, here just "password" because no other
  // method has a callback in cfg, and then a false partial-success flag.
  wl::WireWriter(failure).U8(51).String("password").Bool(false);
  EXPECT_EQ(s.send[1], failure);
  s = Send(Password("alice", "secret"));
  EXPECT_EQ(s.result, AuthDialogue::Result::Success);
  // No 53 this time: the banner goes out once, with the first reply.
  EXPECT_EQ(Types(s), std::vector<int>{52});
  EXPECT_EQ(meta.user, "alice");
}

// If the five "none" requests counted, the first wrong password would already be the sixth
// failure. As they are free, all six passwords get their turn.
TEST_F(Auth, FreeNoneThenSixPasswords) {
  Accept();
  for (int i = 0; i < 5; ++i) {
    auto s = Send(Request("bob", "none"));
    ASSERT_EQ(s.result, AuthDialogue::Result::Continue);
    EXPECT_EQ(Types(s), i == 0 ? (std::vector<int>{53, 51}) : std::vector<int>{51});
  }
  for (int i = 1; i <= 6; ++i) {
    auto s = Send(Password("bob", "wrong"));
    if (i < 6) {
      ASSERT_EQ(s.result, AuthDialogue::Result::Continue) << i;
      EXPECT_EQ(Types(s), std::vector<int>{51});
      continue;
    }
    ASSERT_EQ(s.result, AuthDialogue::Result::Fail);
    // The last attempt still gets its ordinary failure reply, and the disconnect message follows
    // in the same step.
    EXPECT_EQ(Types(s), (std::vector<int>{51, 1}));
    EXPECT_EQ(s.send[1], ssh::DisconnectMessage(2, "too many authentication failures"));
    EXPECT_EQ(s.error.message(), "ssh: disconnect, reason 2: too many authentication failures");
  }
  // The sixth password was checked too: the limit is applied after an attempt fails, not before it
  // is tried.
  EXPECT_EQ(checks, 6);
}

// The same request that is free at the start of a dialogue uses up a try here, because a password
// was rejected before it.
TEST_F(Auth, NoneCountsOnceSomethingFailed) {
  Accept();
  // password, none, none, none, none, none: the sixth counted failure ends it.
  ASSERT_EQ(Send(Password("bob", "x")).result, AuthDialogue::Result::Continue);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Send(Request("bob", "none")).result, AuthDialogue::Result::Continue);
  auto s = Send(Request("bob", "none"));
  EXPECT_EQ(s.result, AuthDialogue::Result::Fail);
  EXPECT_EQ(Types(s), (std::vector<int>{51, 1}));
}

TEST_F(Auth, SixPublicKeysEndBeforeAPassword) {
  Accept();
  for (int i = 1; i <= 6; ++i) {
    Bytes pk = Request("alice", "publickey");
    // False means the client only asks whether the key would do, so no signature follows. Such a
    // query uses up a try all the same, even with public keys not configured.
    wl::WireWriter(pk).Bool(false).String("ssh-ed25519").String("blob");
    auto s = Send(pk);
    EXPECT_EQ(s.result, i < 6 ? AuthDialogue::Result::Continue : AuthDialogue::Result::Fail) << i;
  }
  EXPECT_EQ(checks, 0);
}

TEST_F(Auth, AttemptErrorsWhenThePeerLeaves) {
  Accept();
  Send(Request("eve", "none"));
  Send(Password("eve", "x"));
  // Sent without the key fields this method normally carries. The expected error is still "not
  // configured", not a parse error, as the method is turned down before its fields matter.
  Send(Request("eve", "publickey"));
  Send(Request("eve", "keyboard-interactive"));
  Send(Request("eve", "gssapi-with-mic"));
  EXPECT_EQ(dialogue.OnPeerClosed().message(),
            "[ssh: no auth passed yet, password rejected for \"eve\", ssh: publickey auth not configured, "
            "ssh: keyboard-interactive auth not configured, ssh: gssapi-with-mic auth not configured]");
  ssh::ConnMetadata m;
  AuthDialogue d(cfg, m);
  d.OnMessage(ServiceRequest("ssh-userauth"));
  d.OnMessage(Request("x", "hostbased"));
  // An empty method name is handled like any other unknown one and shows up as a pair of quotes.
  d.OnMessage(Request("x", ""));
  EXPECT_EQ(d.OnPeerClosed().message(), "[ssh: unknown method \"hostbased\", ssh: unknown method \"\"]");
}

// Equal errors in a row share one entry, so free "none" requests keep no more memory however
// many come; up to ten in a row still read as they always did.
TEST_F(Auth, AttemptErrorsKeepOneEntryPerRun) {
  const std::string none = "ssh: no auth passed yet";
  // Writes e out n times with commas between, without the brackets: n = 2 gives "e, e".
  auto spelled = [](const std::string& e, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + e;
    return out;
  };
  struct Case {
    int leadingNones;
    bool thenPasswordAndTwoNones;
    std::string list;
  };
  // Ten and eleven stand on either side of the switch from spelling a run out to counting it. A
  // different error in between ends a run, so the "none" errors before and after the password are
  // not added together.
  const Case cases[] = {
      {10, false, "[" + spelled(none, 10) + "]"},
      {11, false, "[" + none + " (11 times)]"},
      {60000, false, "[" + none + " (60000 times)]"},
      {3, true, "[" + spelled(none, 3) + ", password rejected for \"eve\", " + spelled(none, 2) + "]"},
      {60000, true, "[" + none + " (60000 times), password rejected for \"eve\", " + spelled(none, 2) + "]"},
  };
  for (const auto& c : cases) {
    ssh::ConnMetadata m;
    AuthDialogue d(cfg, m);
    d.OnMessage(ServiceRequest("ssh-userauth"));
    const Bytes noneRequest = Request("eve", "none");
    for (int i = 0; i < c.leadingNones; ++i) ASSERT_EQ(d.OnMessage(noneRequest).result, AuthDialogue::Result::Continue);
    if (c.thenPasswordAndTwoNones) {
      ASSERT_EQ(d.OnMessage(Password("eve", "x")).result, AuthDialogue::Result::Continue);
      // These two count, since the password failed first: 1 + 2 = 3 failures, still below six.
      for (int i = 0; i < 2; ++i) ASSERT_EQ(d.OnMessage(noneRequest).result, AuthDialogue::Result::Continue);
    }
    EXPECT_EQ(d.OnPeerClosed().message(), c.list) << c.leadingNones;
    // Entries are runs, not attempts: "none", password, "none" makes three, however long the first
    // run is.
    EXPECT_EQ(d.AttemptEntries(), c.thenPasswordAndTwoNones ? 3u : 1u) << c.leadingNones;
  }

  // Without a limit on failures, different errors are kept up to a cap and the rest counted.
  cfg.maxAuthTries = 0;
  ssh::ConnMetadata m;
  AuthDialogue d(cfg, m);
  d.OnMessage(ServiceRequest("ssh-userauth"));
  std::string want = "[";
  const size_t total = AuthDialogue::kMaxAttemptEntries + 8;
  for (size_t i = 0; i < total; ++i) {
    const std::string method = "m" + std::to_string(i);
    ASSERT_EQ(d.OnMessage(Request("eve", method)).result, AuthDialogue::Result::Continue);
    if (i < AuthDialogue::kMaxAttemptEntries) want += (i ? ", " : "") + ("ssh: unknown method \"" + method + "\"");
  }
  // Equal to the first entry but not to the error just before it, so it joins no run and is
  // counted as left out: 8 + 1 = 9.
  d.OnMessage(Request("eve", "m0"));
  EXPECT_EQ(d.OnPeerClosed().message(), want + ", and 9 more]");
  EXPECT_EQ(d.AttemptEntries(), AuthDialogue::kMaxAttemptEntries);
}

// paramiko asks for the service before every method: a repeated "ssh-userauth" request is
// accepted again without counting as an attempt; any other message still ends the dialogue.
TEST_F(Auth, RepeatedUserauthServiceRequestIsAcceptedAgain) {
  Accept();
  Bytes pk = Request("alice", "publickey");
  wl::WireWriter(pk).Bool(true).String("ssh-ed25519").String("blob").String("signature");
  EXPECT_EQ(Types(Send(pk)), (std::vector<int>{53, 51}));
  Bytes accept;
  wl::WireWriter(accept).U8(6).String("ssh-userauth");
  // Ten repeats are more than the six tries allowed, so the loop could not finish if they counted.
  // Each reply is the accept message alone, without a second banner.
  for (int i = 0; i < 10; ++i) {
    auto s = Send(ServiceRequest("ssh-userauth"));
    ASSERT_EQ(s.result, AuthDialogue::Result::Continue);
    ASSERT_EQ(s.send, std::vector<Bytes>{accept});
  }
  // Four more failures leave one try of six.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Send(Password("alice", "wrong")).result, AuthDialogue::Result::Continue);
  EXPECT_EQ(dialogue.OnPeerClosed().message(),
            "[ssh: publickey auth not configured, password rejected for \"alice\", password rejected for \"alice\", "
            "password rejected for \"alice\", password rejected for \"alice\"]");
  EXPECT_EQ(Send(ServiceRequest("ssh-userauth")).result, AuthDialogue::Result::Continue);
  auto s = Send(Password("alice", "secret"));
  EXPECT_EQ(s.result, AuthDialogue::Result::Success);
  // Four wrong passwords and the right one. The public key attempt used a try but never reached
  // the password callback.
  EXPECT_EQ(checks, 5);
}

// Each message ends the dialogue with an error and nothing to send, unlike a failed attempt, which
// is answered with 51.
TEST_F(Auth, RequestsThatEndWithoutReply) {
  Bytes change = Request("alice", "password");
  // A password change request. The old password is the right one, yet the message is refused as a
  // parse error and not checked.
  wl::WireWriter(change).Bool(true).String("secret").String("new");
  Bytes trailing = Password("alice", "secret");
  trailing.push_back(0);
  Bytes truncated = Request("alice", "password");
  // Only the flag byte is there; the password string is missing.
  truncated.push_back(0);
  Bytes other;
  wl::WireWriter(other).U8(80).String("keepalive@openssh.com").Bool(true);
  struct Case {
    Bytes msg;
    std::string error;
  };
  const Case cases[] = {
      {change, "ssh: parse error in message type 50"},
      {trailing, "ssh: parse error in message type 50"},
      {truncated, "ssh: parse error in message type 50"},
      {Request("alice", "none", "ssh-sftp"), "ssh: client attempted to negotiate for unknown service: ssh-sftp"},
      {other, "ssh: unexpected message type 80 (expected one of [50])"},
      {ServiceRequest("ssh-connection"), "ssh: unexpected message type 5 (expected one of [50])"},
      {Bytes{5, 0, 0}, "ssh: unexpected message type 5 (expected one of [50])"},
      {Concat(ServiceRequest("ssh-userauth"), Bytes{0}), "ssh: unexpected message type 5 (expected one of [50])"},
  };
  for (const auto& c : cases) {
    ssh::ConnMetadata m;
    AuthDialogue d(cfg, m);
    d.OnMessage(ServiceRequest("ssh-userauth"));
    d.OnMessage(Request("alice", "none"));  // banner already shown
    auto s = d.OnMessage(c.msg);
    EXPECT_EQ(s.result, AuthDialogue::Result::Fail) << c.error;
    EXPECT_TRUE(s.send.empty()) << c.error;
    EXPECT_EQ(s.error.message(), c.error);
  }
  // Two of the messages carry the right password, so this shows that a malformed request is
  // refused before the callback sees it.
  EXPECT_EQ(checks, 0);
}

}  // namespace
