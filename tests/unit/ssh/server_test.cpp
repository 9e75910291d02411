// The server handshake and message transport over a socket pair, with the test client on the
// other end: what the reading thread sends by itself is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "ssh/auth.h"
#include "ssh/hostkey.h"
#include "ssh/server.h"
#include "test_client.h"

namespace {

using ssh::Bytes;

Bytes Message(uint8_t type, size_t size) {
  Bytes m(size, 0x5a);
  m[0] = type;
  return m;
}

class OverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_TRUE(testsock::Pair(sv));
    serverFd_ = sv[0];
    clientFd_ = sv[1];
    cfg_.serverVersion = "SSH-2.0-Velorinth_Wickerlight";
    auto key = ssh::GenerateP256Key();
    ASSERT_TRUE(key.ok());
    auto hostKey = ssh::HostKey::FromPrivateKey(std::move(*key));
    ASSERT_TRUE(hostKey.ok());
    cfg_.hostKey = *hostKey;
    cfg_.passwordCallback = [](const ssh::ConnMetadata& m, std::span<const uint8_t> pw) -> wl::Status {
      if (m.user == "alice" && std::string(pw.begin(), pw.end()) == "secret") return wl::Ok();
      return wl::Error("rejected");
    };
  }
  void TearDown() override { testsock::Close(clientFd_); }

  // Key exchange and login; the server's transport afterwards.
  // `loggedIn` and `heard` as the server's and the client's ends of the login.
  std::unique_ptr<ssh::MessageTransport> Login(sshtest::Client& c, const std::function<void()>& loggedIn = {},
                                               const std::function<void()>& heard = {}) {
    auto server = std::async(std::launch::async, [this, &loggedIn] { return ssh::ServerHandshake(serverFd_, cfg_, loggedIn); });
    c.Handshake();
    Bytes service, password;
    wl::WireWriter(service).U8(ssh::kMsgServiceRequest).String("ssh-userauth");
    wl::WireWriter(password).U8(ssh::kMsgUserauthRequest).String("alice").String("ssh-connection").String("password");
    wl::WireWriter(password).Bool(false).String("secret");
    if (!::testing::Test::HasFatalFailure()) {
      c.Send(service);
      c.WaitFor(ssh::kMsgServiceAccept);
      c.Send(password);
      c.WaitFor(ssh::kMsgUserauthSuccess);
      if (heard) heard();
    }
    if (::testing::Test::HasFailure()) testsock::ShutdownBoth(clientFd_);  // the server stops waiting
    auto t = server.get();
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message());
    return t.ok() ? std::move(*t) : nullptr;
  }

  // Reads the client's messages on this thread (the reading thread) and answers each with a
  // 32 KiB message, until a reply or a read fails or `max` messages have been answered.
  // Gives the replies accepted and the error.
  std::pair<int, std::string> AnswerEach(ssh::MessageTransport& t, int max) {
    const Bytes reply = Message(94, 32768);
    for (int n = 0; n < max; ++n) {
      auto m = t.ReadMessage();
      if (!m) return {n, "read: " + m.error().message()};
      if (auto st = t.WriteMessage(reply); !st) {
        auto again = t.ReadMessage();  // the connection ends with the next read
        EXPECT_EQ(again.ok() ? "a message" : again.error().message(), st.error().message());
        return {n, st.error().message()};
      }
    }
    return {max, ""};
  }

  // kMessages channel requests in one write.
  static void SendRequests(sshtest::Client& c) {
    const Bytes request = Message(98, 16);
    std::vector<ssh::ByteView> all(kMessages, request);
    c.SendAll(all);
  }

  // Whether the client's end reads the end of the connection after whatever was still to come.
  bool EndedByServer() {
    uint8_t buf[4096];
    for (int i = 0; i < 100 && testsock::WaitReadable(clientFd_, 20000); ++i) {
      if (testsock::Recv(clientFd_, buf, sizeof buf) <= 0) return true;
    }
    return false;
  }

  // With a login grace time of 200 ms, the handshake's error once the client has gone as far
  // as `upTo` and waits; the client finds the connection ended.
  std::string CutOffAfter(const std::function<void(sshtest::Client&)>& upTo) {
    cfg_.loginGraceTime = std::chrono::milliseconds(200);
    sshtest::Client c(clientFd_, true, "aes128-gcm@openssh.com", "");
    auto server = std::async(std::launch::async, [this] { return ssh::ServerHandshake(serverFd_, cfg_); });
    upTo(c);
    if (server.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting for a login";
      testsock::ShutdownBoth(clientFd_);
    }
    auto t = server.get();
    EXPECT_TRUE(EndedByServer());
    return t.ok() ? "logged in" : t.error().message();
  }

  static constexpr int kMessages = 400;  // 12.5 MiB of replies: far beyond any bound
  int serverFd_ = -1, clientFd_ = -1;  // the server's is owned by the handshake
  ssh::ServerConfig cfg_;
};

// What the login frees (the listener's place for a connection not logged in) is free before
// the client learns of the login and opens its next connection.
TEST_F(OverSocket, TheLoginIsAnnouncedInsideBeforeThePeerHearsOfIt) {
  sshtest::Client c(clientFd_, true, "aes128-gcm@openssh.com", "");
  std::atomic<bool> announced{false};
  bool announcedWhenHeard = false;
  auto t = Login(
      c,
      [&announced] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        announced = true;
      },
      [&] { announcedWhenHeard = announced; });
  EXPECT_TRUE(t);
  EXPECT_TRUE(announcedWhenHeard);
}

// During authentication too: the server has started an exchange (its packet count is low)
// and the client sends free "none" requests without ever answering it.
TEST_F(OverSocket, HeldAuthenticationRepliesAreBounded) {
  cfg_.rekeyLimits.packets = 2;
  sshtest::Client c(clientFd_, true, "aes128-gcm@openssh.com", "");
  auto server = std::async(std::launch::async, [this] { return ssh::ServerHandshake(serverFd_, cfg_); });
  c.Handshake();
  Bytes service, none;
  wl::WireWriter(service).U8(ssh::kMsgServiceRequest).String("ssh-userauth");
  wl::WireWriter(none).U8(ssh::kMsgUserauthRequest).String("alice").String("ssh-connection").String("none");
  c.Send(service);
  const std::vector<ssh::ByteView> batch(10000, none);
  // Each failure reply waits as 14 bytes: about 450,000 of them fill the bound.
  int batches = 0;
  for (; batches < 100 && c.status.ok(); ++batches) {
    if (server.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    c.SendAll(batch);
  }
  testsock::ShutdownBoth(clientFd_);  // in case the server still reads
  auto t = server.get();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "ssh: too many replies waiting for the peer");
  EXPECT_GE(batches, 40);
  EXPECT_LT(batches, 100);
}

// The server has started a key exchange that the client never answers: replies are held back.
TEST_F(OverSocket, HeldRepliesOfTheReadingThreadAreBounded) {
  cfg_.rekeyLimits.packets = 4;  // the login's two packets, then two more
  sshtest::Client c(clientFd_, true, "aes128-ctr", "hmac-sha2-256");
  auto t = Login(c);
  ASSERT_TRUE(t);
  SendRequests(c);
  auto [accepted, error] = AnswerEach(*t, kMessages);
  EXPECT_EQ(error, "ssh: too many replies waiting for the peer");
  EXPECT_GT(accepted, 100);  // several MiB may wait
  EXPECT_LT(accepted, 256);  // but not 8 MiB
  EXPECT_EQ(c.WaitFor(ssh::kMsgKexInit)[0], ssh::kMsgKexInit);
  t->Close();
}

// Another thread is stuck sending to a client that reads nothing: replies wait in the output.
TEST_F(OverSocket, QueuedRepliesOfTheReadingThreadAreBounded) {
  sshtest::Client c(clientFd_, true, "aes128-ctr", "hmac-sha2-256");
  auto t = Login(c);
  ASSERT_TRUE(t);
  // 2 MiB cannot leave through the socket pair's buffers while the client reads nothing.
  auto writer = std::async(std::launch::async, [&] { return t->WriteMessage(Message(94, 2 << 20)); });
  ASSERT_TRUE(testsock::WaitReadable(clientFd_, 5000));  // the writer is sending now
  SendRequests(c);
  auto [accepted, error] = AnswerEach(*t, kMessages);
  EXPECT_EQ(error, "ssh: too many replies waiting for the peer");
  EXPECT_GT(accepted, 100);
  EXPECT_LT(accepted, 256);
  t->Close();
  EXPECT_FALSE(writer.get().ok());
}

// Whatever the phase a peer is in, it is cut off when it has not logged in within the grace
// time; the error says so, not what the peer had done so far.
TEST_F(OverSocket, LoginGraceTimeEndsThoseNotLoggedIn) {
  EXPECT_EQ(CutOffAfter([](sshtest::Client&) {}), "ssh: not logged in within 200 ms");
}

TEST_F(OverSocket, LoginGraceTimeEndsThoseNotLoggedInAfterAFailedPassword) {
  EXPECT_EQ(CutOffAfter([](sshtest::Client& c) {
              c.Handshake();
              Bytes service, password;
              wl::WireWriter(service).U8(ssh::kMsgServiceRequest).String("ssh-userauth");
              wl::WireWriter(password).U8(ssh::kMsgUserauthRequest).String("alice").String("ssh-connection");
              wl::WireWriter(password).String("password").Bool(false).String("wrong");
              c.Send(service);
              c.WaitFor(ssh::kMsgServiceAccept);
              c.Send(password);
              c.WaitFor(ssh::kMsgUserauthFailure);
            }),
            "ssh: not logged in within 200 ms");
}

// Once logged in, a connection has no time limit: the grace time's end changes nothing.
TEST_F(OverSocket, LoggedInConnectionsOutliveTheGraceTime) {
  // Long enough for the login itself on a loaded machine under Wine (100 ms was not, once in
  // a run of the Windows unit tests on 2 cores).
  cfg_.loginGraceTime = std::chrono::milliseconds(2000);
  sshtest::Client c(clientFd_, true, "aes128-gcm@openssh.com", "");
  auto t = Login(c);
  ASSERT_TRUE(t);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the grace time
  c.Send(Message(98, 16));
  auto m = t->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ((*m)[0], 98);
  t->Close();
}

TEST(LoginGraceError, InSecondsOrMilliseconds) {
  EXPECT_EQ(ssh::LoginGraceError(ssh::kLoginGraceTime).message(), "ssh: not logged in within 120 s");
  EXPECT_EQ(ssh::LoginGraceError(std::chrono::milliseconds(1500)).message(), "ssh: not logged in within 1500 ms");
}

}  // namespace
