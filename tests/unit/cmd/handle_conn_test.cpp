#include "cmd/handle_conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "../ssh/fake_transport.h"
#include "cli/option_store.h"
#include "glob/counters.h"
#include "logger/logger.h"

namespace {

using conntest::Bytes;
using conntest::Control;
using conntest::Peer;

TEST(GetIPFromRemoteAddress, SplitsAtTheLastColon) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.2:40001", "127.0.0.2"},
      {"[::1]:22", "::1"},
      {"[fe80::1%eth0]:22", "fe80::1%eth0"},
      {"host:", "host"},
      {":22", ""},
      {"127.0.0.1", "127.0.0.1"},    // no port
      {"::1:22", "::1:22"},          // too many colons outside brackets
      {"[::1]", "[::1]"},            // no port after the brackets
      {"a]b:22", "a]b:22"},          // stray bracket
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::getIPFromRemoteAddress(c.in), c.want) << c.in;
}

Bytes Sftp(uint8_t type, const Bytes& body) {
  Bytes pkt;
  wl::WireWriter(pkt).U32(static_cast<uint32_t>(1 + body.size())).U8(type).Raw(body);
  return pkt;
}
Bytes SftpInit() {
  Bytes body;
  wl::WireWriter(body).U32(3);
  return Sftp(1, body);
}
Bytes SftpOpen(uint32_t id, std::string_view path) {
  Bytes body;
  wl::WireWriter(body).U32(id).String(path).U32(1 /* read */).U32(0 /* no attributes */);
  return Sftp(3, body);
}
Bytes Subsystem(uint32_t lengthField, std::string_view name) {
  Bytes p;
  wl::WireWriter(p).U32(lengthField).Raw(ssh::AsBytes(name));
  return p;
}

// How the server ends a session channel: EOF, the exit status, the close.
std::vector<Bytes> End(uint32_t ch, uint32_t status) {
  Bytes exit;
  wl::WireWriter(exit).U8(98).U32(ch).String("exit-status").Bool(false).U32(status);
  return {Control(96, ch), exit, Control(97, ch)};
}

class HandleConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("wl-hc-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "a.txt") << "content";
    dirOpt.name = "dir";
    dirOpt.value = dir.string();
    roOpt.name = "readonly";
    roOpt.kind = cli::OptionKind::Bool;
    roOpt.value = "false";
    cli::Store().Bind("dir", &dirOpt);
    cli::Store().Bind("readonly", &roOpt);
    logger::SetColor(false);
    clients = clientmapper::New();
    cmd::setClientMap(clients);
    clients->OneUp("127.0.0.2");  // as the listener does before the handler starts
  }
  void TearDown() override {
    cli::Store().Clear();
    std::filesystem::remove_all(dir);
  }

  // Runs the handler to its end while `client` plays the peer; gives the console output.
  std::string Run(const cmd::Handshake& handshake, const std::function<void()>& client) {
    ::testing::internal::CaptureStdout();
    std::thread handler([&] { cmd::handleConn(-1, "127.0.0.2:40001", handshake); });
    try {
      client();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "client: " << e.what();
      peer.Leave();
    }
    // A client that stopped at a failed assertion leaves, so that the handler ends.
    if (HasFatalFailure()) peer.Leave();
    handler.join();
    return ::testing::internal::GetCapturedStdout();
  }
  cmd::Handshake Connected() {
    return [this](int) -> wl::Result<std::unique_ptr<ssh::MessageTransport>> { return peer.Transport(); };
  }

  // The next message of the server that is not a window adjustment.
  Bytes Next() {
    for (;;) {
      auto m = peer.Next();
      if (!m) return {};
      if (m->at(0) != 93) return *m;
    }
  }
  // The channel data of the next data message, on the client's channel ch when given.
  Bytes NextData(std::optional<uint32_t> ch = std::nullopt) {
    Bytes m = Next();
    EXPECT_EQ(m.at(0), 94);
    if (m.size() < 9) return {};
    if (ch) {
      EXPECT_EQ(wl::LoadBe32(m.data() + 1), *ch);
    }
    return Bytes(m.begin() + 9, m.end());
  }

  std::filesystem::path dir;
  cli::Option dirOpt, roOpt;
  std::shared_ptr<clientmapper::ClientMap> clients;
  Peer peer;
};

TEST_F(HandleConnTest, FailedHandshakeIsLoggedCountedAndCountedDown) {
  const uint64_t ko = glob::GetSessionsKO();
  auto out = Run([](int) -> wl::Result<std::unique_ptr<ssh::MessageTransport>> { return wl::Error::Eof(); }, [] {});
  EXPECT_EQ(out, "127.0.0.2 failed to perform handshake: EOF\n");
  EXPECT_EQ(glob::GetSessionsKO(), ko + 1);
  EXPECT_TRUE(clients->IsNew("127.0.0.2"));
}

TEST_F(HandleConnTest, UnexpectedFailureIsRecoveredWithAStackTrace) {
  auto out = Run([](int) -> wl::Result<std::unique_ptr<ssh::MessageTransport>> { throw std::runtime_error("boom"); },
                 [] {});
  EXPECT_EQ(out.rfind("Recovered [panic] in `handleConn`. Stack strace: ", 0), 0u) << out;
  EXPECT_EQ(out.find("boom"), std::string::npos);
  EXPECT_GT(std::count(out.begin(), out.end(), '\n'), 3);  // several frames
  EXPECT_TRUE(clients->IsNew("127.0.0.2"));
}

// The lines of a console output, the first kept in place and the others sorted: lines of
// sessions that run side by side come in any order.
std::vector<std::string> SortedAfterFirst(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(out.substr(pos, nl - pos));
  }
  if (!lines.empty()) std::sort(lines.begin() + 1, lines.end());
  return lines;
}

TEST_F(HandleConnTest, SessionsSideBySideWithRequestRules) {
  const uint64_t ok = glob::GetSessionsOK();
  auto out = Run(Connected(), [&] {
    peer.Send(conntest::Global("tcpip-forward", true));
    EXPECT_EQ(Next(), Bytes{82});

    peer.Send(conntest::Open("direct-tcpip", 5));
    Bytes refused = Next();
    ASSERT_EQ(refused.at(0), 92);
    EXPECT_EQ(refused[8], 3);  // reason code

    // Two sessions, each confirmed at once.
    for (uint32_t id : {6u, 7u}) {
      peer.Send(conntest::Open("session", id));
      Bytes conf = Next();
      ASSERT_EQ(conf.size(), 17u);
      wl::WireReader r(ssh::ByteView(conf).subspan(1));
      uint32_t recipient = 0, number = 0, window = 0, maxPacket = 0;
      ASSERT_TRUE(r.U32(recipient) && r.U32(number) && r.U32(window) && r.U32(maxPacket));
      EXPECT_EQ(conf[0], 91);
      EXPECT_EQ(recipient, id);
      EXPECT_EQ(number, id - 6);
      EXPECT_EQ(window, 2097152u);
      EXPECT_EQ(maxPacket, 32768u);
    }

    struct Req {
      const char* type;
      Bytes payload;
      uint8_t reply;
    };
    const Req reqs[] = {
        {"subsystem", Subsystem(4, "sftp"), 99},
        {"subsystem", Subsystem(0xFFFF, "sftp"), 99},  // the length field is not examined
        {"subsystem", Subsystem(4, "SFTP"), 100},
        {"subsystem", Subsystem(5, "sftpx"), 100},
        {"subsystem", Bytes{0, 0}, 100},
        {"exec", Subsystem(4, "sftp"), 100},
        {"shell", {}, 100},
        {"pty-req", {}, 100},
    };
    for (const auto& r : reqs) {
      peer.Send(conntest::Request(0, r.type, true, r.payload));
      EXPECT_EQ(Next(), Control(r.reply, 6)) << r.type;
    }
    peer.Send(conntest::Request(0, "env", false));
    // The SFTP service runs whatever the requests were, on both channels: the first holds a
    // file open while the second starts and ends.
    peer.Send(conntest::Data(0, SftpInit()));
    Bytes version = NextData(6);
    ASSERT_GE(version.size(), 9u);
    EXPECT_EQ(version[4], 2);  // SSH_FXP_VERSION
    peer.Send(conntest::Data(0, SftpOpen(1, "/a.txt")));
    EXPECT_EQ(NextData(6).at(4), 102);  // SSH_FXP_HANDLE
    peer.Send(conntest::Data(1, SftpInit()));
    EXPECT_EQ(NextData(7).at(4), 2);
    peer.Send(Control(96, 1));
    for (const Bytes& m : End(7, 0)) EXPECT_EQ(Next(), m);
    // A request after the server's close cannot be answered.
    peer.Send(conntest::Request(1, "subsystem", true, Subsystem(4, "sftp")));
    EXPECT_TRUE(peer.Quiet());
    peer.Send(Control(96, 0));
    for (const Bytes& m : End(6, 0)) EXPECT_EQ(Next(), m);
    peer.Leave();
  });
  EXPECT_EQ(SortedAfterFirst(out),
            (std::vector<std::string>{"127.0.0.2 connected", "127.0.0.2 caused error: EOF", "127.0.0.2 disconnected",
                                      "127.0.0.2 disconnected with error: unexpected EOF", "< Sending /a.txt",
                                      "> GET /a.txt"}))
      << out;
  EXPECT_EQ(glob::GetSessionsOK(), ok + 2);
  EXPECT_TRUE(clients->IsNew("127.0.0.2"));
}

// Ten sessions are open at once; the eleventh is refused at once (reason 4), and one more is
// served again once a session's channel is over.
TEST_F(HandleConnTest, TheEleventhSessionIsRefusedAtOnce) {
  const uint64_t ok = glob::GetSessionsOK();
  auto out = Run(Connected(), [&] {
    std::vector<uint32_t> numbers;
    for (uint32_t id = 100; id < 100 + cmd::kMaxSessions; ++id) {
      peer.Send(conntest::Open("session", id));
      Bytes conf = Next();
      ASSERT_EQ(conf.at(0), 91);
      numbers.push_back(wl::LoadBe32(conf.data() + 5));
    }
    peer.Send(conntest::Open("session", 200));
    Bytes refused = Next();
    ASSERT_EQ(refused.at(0), 92);
    wl::WireReader r(ssh::ByteView(refused).subspan(1));
    uint32_t recipient = 0, reason = 0;
    std::string text, lang;
    ASSERT_TRUE(r.U32(recipient) && r.U32(reason) && r.String(text) && r.String(lang) && r.AtEnd());
    EXPECT_EQ(recipient, 200u);
    EXPECT_EQ(reason, 4u);
    EXPECT_EQ(text, "too many open sessions");
    EXPECT_EQ(lang, "en");
    for (size_t i = 0; i < numbers.size(); ++i) {
      peer.Send(conntest::Data(numbers[i], SftpInit()));
      EXPECT_EQ(NextData(100 + static_cast<uint32_t>(i)).at(4), 2);
    }

    peer.Send(Control(96, numbers[0]));
    for (const Bytes& m : End(100, 0)) EXPECT_EQ(Next(), m);
    peer.Send(Control(97, numbers[0]));
    // The place is free once the session's thread has seen the close: until then a new session
    // is refused like the eleventh.
    bool accepted = false;
    for (uint32_t id = 300; id < 600 && !accepted; ++id) {
      peer.Send(conntest::Open("session", id));
      Bytes m = Next();
      accepted = m.at(0) == 91;
      if (!accepted) {
        ASSERT_EQ(m.at(0), 92);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_TRUE(accepted);
    peer.Leave();
  });
  const auto lines = SortedAfterFirst(out);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "127.0.0.2 disconnected"), 11) << out;
  EXPECT_EQ(lines.size(), 12u) << out;
  EXPECT_EQ(glob::GetSessionsOK(), ok + 11);
  EXPECT_TRUE(clients->IsNew("127.0.0.2"));
}

// However the SFTP stream ends, every handle is closed and the channel ends with the exit
// status; the console line says how it ended.
TEST_F(HandleConnTest, EveryEndOfTheStreamEndsTheChannel) {
  struct Case {
    const char* name;
    Bytes last;  // sent after INIT and an OPEN of a.txt, before EOF
    bool closeFirst;  // the handle is closed before the end
    uint32_t status;
    const char* line;
  };
  Bytes closeHandle;
  wl::WireWriter(closeHandle).U32(2).String("1");
  const Case cases[] = {
      {"clean end", Sftp(4, closeHandle), true, 0, "127.0.0.2 disconnected"},
      {"handle open", {}, false, 0, "127.0.0.2 disconnected with error: unexpected EOF"},
      {"inside a packet", Bytes{0, 0, 0, 9, 17}, false, 0, "127.0.0.2 disconnected with error: unexpected EOF"},
      {"malformed", Sftp(103, Bytes{0, 0, 0, 3}), false, 1,
       "127.0.0.2 disconnected with error: unhandled packet type: SSH_FXP_DATA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer = Peer();
    if (clients->IsNew("127.0.0.2")) clients->OneUp("127.0.0.2");  // as the listener does
    auto out = Run(Connected(), [&] {
      peer.Send(conntest::Open("session", 1));
      ASSERT_EQ(Next().at(0), 91);
      peer.Send(conntest::Data(0, SftpInit()));
      (void)NextData();
      peer.Send(conntest::Data(0, SftpOpen(1, "/a.txt")));
      EXPECT_EQ(NextData().at(4), 102);  // SSH_FXP_HANDLE
      if (!c.last.empty()) peer.Send(conntest::Data(0, c.last));
      if (c.closeFirst) {
        EXPECT_EQ(NextData().at(4), 101);  // SSH_FXP_STATUS
      }
      peer.Send(Control(96, 0));
      for (const Bytes& m : End(1, c.status)) EXPECT_EQ(Next(), m);
      peer.Send(Control(97, 0));
      EXPECT_TRUE(peer.Quiet());
      peer.Leave();
    });
    EXPECT_EQ(out, std::string("127.0.0.2 connected\n") + "> GET /a.txt\n< Sending /a.txt\n" + c.line + "\n");
    EXPECT_TRUE(clients->IsNew("127.0.0.2"));
  }
}

// Threads of a connection, other than the handler's own, that used its transport and have not
// ended yet. A thread is counted from its first read or write until its very end, which comes
// a little after its last step (a thread-local object that waits when it goes), so a thread
// that nobody joins is still counted for a while after it has done its work.
std::atomic<int> liveTransportThreads{0};
thread_local bool handlerThread = false;

void CountThisThread() {
  if (handlerThread) return;
  struct Counted {
    Counted() { ++liveTransportThreads; }
    ~Counted() {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      --liveTransportThreads;
    }
  };
  thread_local Counted counted;
}

class CountingTransport : public conntest::FakeTransport {
 public:
  using FakeTransport::FakeTransport;
  wl::Result<Bytes> ReadMessage() override {
    CountThisThread();
    return FakeTransport::ReadMessage();
  }
  wl::Status WriteMessage(std::span<const uint8_t> payload) override {
    CountThisThread();
    return FakeTransport::WriteMessage(payload);
  }
};

// The reading thread, the global-request thread and each channel's request thread (two
// sessions, one channel left open) have all ended when the handler returns.
TEST_F(HandleConnTest, NoThreadOfTheConnectionOutlivesTheHandler) {
  auto handshake = [this](int) -> wl::Result<std::unique_ptr<ssh::MessageTransport>> {
    handlerThread = true;
    return std::unique_ptr<ssh::MessageTransport>(std::make_unique<CountingTransport>(peer.wire));
  };
  Run(handshake, [&] {
    peer.Send(conntest::Global("keepalive@openssh.com", true));
    EXPECT_EQ(Next(), Bytes{82});
    for (uint32_t id : {1u, 2u}) {
      peer.Send(conntest::Open("session", id));
      Bytes conf = Next();
      ASSERT_EQ(conf.at(0), 91);
      const uint32_t number = wl::LoadBe32(conf.data() + 5);
      peer.Send(conntest::Request(number, "subsystem", true, Subsystem(4, "sftp")));
      EXPECT_EQ(Next().at(0), 99);
      if (id == 1) {
        peer.Send(Control(96, number));  // EOF: the session ends, the server closes
        for (const Bytes& m : End(id, 0)) EXPECT_EQ(Next(), m);
        peer.Send(Control(97, number));
      }
    }
    peer.Leave();  // the second channel still open
  });
  EXPECT_EQ(liveTransportThreads.load(), 0);
  EXPECT_TRUE(clients->IsNew("127.0.0.2"));
}

// A transport that cannot send a channel's confirmation: the handler ends at once and leaves
// the connection to the SSH layer, with its helper threads still serving it.
class NoConfirmTransport : public conntest::FakeTransport {
 public:
  NoConfirmTransport(std::shared_ptr<conntest::Wire> w, std::shared_ptr<std::atomic<bool>> gone)
      : FakeTransport(std::move(w)), gone_(std::move(gone)) {}
  ~NoConfirmTransport() override { gone_->store(true); }
  wl::Status WriteMessage(std::span<const uint8_t> payload) override {
    if (!payload.empty() && payload[0] == 91) return wl::Error("write: connection reset by peer");
    return FakeTransport::WriteMessage(payload);
  }

 private:
  std::shared_ptr<std::atomic<bool>> gone_;
};

TEST_F(HandleConnTest, ChannelThatCannotBeAcceptedLeavesTheConnectionToItsThreads) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto handshake = [&](int) -> wl::Result<std::unique_ptr<ssh::MessageTransport>> {
    return std::unique_ptr<ssh::MessageTransport>(std::make_unique<NoConfirmTransport>(peer.wire, gone));
  };
  const uint64_t ko = glob::GetSessionsKO();
  auto out = Run(handshake, [&] {
    peer.Send(conntest::Global("keepalive@openssh.com", true));
    EXPECT_EQ(Next(), Bytes{82});
    peer.Send(conntest::Open("session", 1));
  });
  EXPECT_EQ(out, "127.0.0.2 connected\n127.0.0.2 could not accept channel: write: connection reset by peer\n");
  EXPECT_EQ(glob::GetSessionsKO(), ko + 1);
  EXPECT_TRUE(clients->IsNew("127.0.0.2"));
  // The handler is gone; the connection and its global-request thread are not.
  peer.Send(conntest::Global("keepalive@openssh.com", true));
  EXPECT_EQ(Next(), Bytes{82});
  EXPECT_FALSE(gone->load());
  peer.Leave();
  for (int i = 0; i < 500 && !gone->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone->load());
}

}  // namespace
