#include "ssh/connection.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_transport.h"

namespace {

using conntest::Adjust;
using conntest::Bytes;
using conntest::Control;
using conntest::Data;
using conntest::Global;
using conntest::Open;
using conntest::Peer;
using conntest::Request;

// Reads the fields of an SSH_MSG_CHANNEL_OPEN_FAILURE.
struct OpenFailure {
  uint32_t id = 0, reason = 0;
  std::string text, lang;
};
OpenFailure ParseOpenFailure(const Bytes& m) {
  EXPECT_EQ(m.at(0), 92);
  OpenFailure f;
  wl::WireReader r(ssh::ByteView(m).subspan(1));
  EXPECT_TRUE(r.U32(f.id) && r.U32(f.reason) && r.String(f.text) && r.String(f.lang) && r.AtEnd());
  return f;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override { conn = ssh::Connection::Start(peer.Transport()); }
  void TearDown() override {
    peer.Leave();
    conn->Wait();
  }

  // Opens a session channel as client channel `id` and accepts it on the server side.
  std::shared_ptr<ssh::Channel> OpenSession(uint32_t id, uint32_t window = 1 << 20, uint32_t maxPacket = 32768) {
    peer.Send(Open("session", id, window, maxPacket));
    auto nc = conn->NewChannels().Pop();
    EXPECT_TRUE(nc.has_value());
    auto ch = nc->Accept();
    EXPECT_TRUE(ch.ok());
    auto conf = peer.Next();
    EXPECT_TRUE(conf.has_value());
    return *ch;
  }

  Peer peer;
  std::shared_ptr<ssh::Connection> conn;
};

TEST_F(ConnTest, SessionConfirmedWithNumbersFromZeroAndOtherTypesRefused) {
  peer.Send(Open("session", 7));
  peer.Send(Open("Session", 8));
  peer.Send(Open("direct-tcpip", 9));
  peer.Send(Open("session", 10));

  auto first = conn->NewChannels().Pop();
  ASSERT_TRUE(first && first->ChannelType() == "session");
  ASSERT_TRUE(first->Accept().ok());
  auto conf = peer.Next();
  ASSERT_TRUE(conf);
  Bytes want;
  wl::WireWriter(want).U8(91).U32(7).U32(0).U32(2097152).U32(32768);
  EXPECT_EQ(*conf, want);

  for (uint32_t id : {8u, 9u}) {
    auto nc = conn->NewChannels().Pop();
    ASSERT_TRUE(nc);
    ASSERT_TRUE(nc->Reject(ssh::kOpenUnknownChannelType, "unknown channel type").ok());
    auto f = ParseOpenFailure(*peer.Next());
    EXPECT_EQ(f.id, id);
    EXPECT_EQ(f.reason, 3u);
    EXPECT_EQ(f.text, "unknown channel type");
    EXPECT_EQ(f.lang, "en");
  }

  auto second = conn->NewChannels().Pop();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Accept().ok());
  Bytes want2;
  wl::WireWriter(want2).U8(91).U32(10).U32(1).U32(2097152).U32(32768);
  EXPECT_EQ(*peer.Next(), want2);
}

TEST_F(ConnTest, MaxPacketOutOfRangeRefusedByTheLayer) {
  struct Case {
    uint32_t maxPacket;
    bool refused;
  };
  const Case cases[] = {{0, true}, {8, true}, {9, false}, {2147483648u, false}, {2147483649u, true}, {0xFFFFFFFFu, true}};
  uint32_t id = 100;
  for (const auto& c : cases) {
    peer.Send(Open("session", id, 1000, c.maxPacket));
    if (c.refused) {
      auto f = ParseOpenFailure(*peer.Next());
      EXPECT_EQ(f.id, id);
      EXPECT_EQ(f.reason, 2u);
      EXPECT_EQ(f.text, "invalid request");
      EXPECT_EQ(f.lang, "en_US.UTF-8");
    } else {
      auto nc = conn->NewChannels().Pop();
      ASSERT_TRUE(nc) << c.maxPacket;
      ASSERT_TRUE(nc->Reject(ssh::kOpenUnknownChannelType, "x").ok());
      (void)peer.Next();
    }
    ++id;
  }
  EXPECT_EQ(conn->NewChannels().Size(), 0u);
}

// Reads give the window back in steps: nothing while less than a step is owed, then one
// adjustment for all that is owed; a reader about to block pays a smaller debt. The peer can
// use every byte it was given back.
TEST_F(ConnTest, ReadGivesBackWindowInSteps) {
  auto ch = OpenSession(3);
  auto adjustOf = [](const Bytes& m) {
    EXPECT_EQ(m.at(0), 93);
    wl::WireReader r(ssh::ByteView(m).subspan(1));
    uint32_t id = 0, k = 0;
    EXPECT_TRUE(r.U32(id) && r.U32(k) && r.AtEnd());
    EXPECT_EQ(id, 3u);
    return k;
  };
  uint64_t sent = 0, read = 0, adjusted = 0;
  auto send = [&](const Bytes& d) {
    peer.Send(Data(0, d));
    sent += d.size();
  };
  auto readAll = [&](size_t bufSize) {
    Bytes got;
    Bytes part(bufSize);
    while (read < sent) {
      auto r = ch->Read(part);
      if (!r.ok()) break;
      got.insert(got.end(), part.begin(), part.begin() + static_cast<ptrdiff_t>(*r));
      read += *r;
    }
    return got;
  };

  send(Text("hello world"));
  uint8_t buf[4];
  auto n = ch->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Bytes(buf, buf + *n), Text("hell"));
  read += *n;
  EXPECT_EQ(readAll(64), Text("o world"));

  // Many tiny messages come out in order.
  Bytes tiny;
  for (int i = 0; i < 5000; ++i) {
    tiny.push_back(static_cast<uint8_t>(i * 7));
    send(Bytes{tiny.back()});
  }
  EXPECT_EQ(readAll(3000), tiny);
  // Nothing while less than a step is owed, not even when the reader blocks owing little.
  {
    auto blocked = std::async(std::launch::async, [&] {
      uint8_t one[1];
      return ch->Read(one);
    });
    EXPECT_TRUE(peer.Quiet()) << "under a step owed, no adjustment";
    send(Text("!"));
    ASSERT_TRUE(blocked.get().ok());
    ++read;
  }
  // A reader that blocks owing more than kWindowAdjustBeforeBlocking pays all it owes first.
  {
    send(Bytes(ssh::kWindowAdjustBeforeBlocking, 'y'));
    (void)readAll(4096);
    auto blocked = std::async(std::launch::async, [&] {
      uint8_t one[1];
      return ch->Read(one);
    });
    auto m = peer.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(adjustOf(*m), read);
    adjusted = read;
    send(Text("!"));
    ASSERT_TRUE(blocked.get().ok());
    ++read;
  }

  // All of the window the peer still has, then all that it is given back, in pieces of up to
  // 32768 bytes: no violation. The reader may block between pieces and pay early, so an
  // adjustment is at least what a blocking reader pays.
  Bytes piece(32768, 'x');
  uint64_t window = ssh::kChannelWindow - (sent - adjusted);
  for (int round = 0; round < 2; ++round) {
    for (; window >= piece.size(); window -= piece.size()) send(piece);
    (void)readAll(50000);
    while (read - adjusted >= ssh::kWindowAdjustStep) {
      auto m = peer.Next();
      ASSERT_TRUE(m);
      uint32_t k = adjustOf(*m);
      EXPECT_GE(k, ssh::kWindowAdjustBeforeBlocking);
      adjusted += k;
      window += k;
    }
    EXPECT_LE(adjusted, read);
  }
  EXPECT_EQ(read, sent);
  EXPECT_GT(sent, 2u * ssh::kChannelWindow - 2 * ssh::kWindowAdjustStep);
  EXPECT_EQ(conn->OpenChannels(), 1u);
}

// A data message the channel keeps goes back to the transport for reuse only once all of it
// has been read; every other message right after it has been handled.
TEST_F(ConnTest, MessageBuffersGoBackOnceRead) {
  auto ch = OpenSession(3);
  const size_t opened = peer.WaitRecycled(1);
  Bytes big(6000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  peer.Send(Data(0, Text("small")));  // copied out, so its message goes back at once
  peer.Send(Data(0, big));             // kept as it came
  peer.Send(Adjust(0, 1));             // handled in order after both
  EXPECT_EQ(peer.WaitRecycled(opened + 2), opened + 2);

  Bytes got(100);
  auto n = ch->Read(got);  // all of "small" and the start of big
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, got.size());
  EXPECT_EQ(peer.WaitRecycled(0), opened + 3) << "the gathering buffer of the small data is done";
  Bytes rest(big.size());
  size_t have = 0;
  while (have < big.size() - 95) {
    auto r = ch->Read(std::span<uint8_t>(rest).subspan(have));
    ASSERT_TRUE(r.ok());
    have += *r;
  }
  EXPECT_EQ(peer.WaitRecycled(0), opened + 4);
  Bytes all(got.begin() + 5, got.end());
  all.insert(all.end(), rest.begin(), rest.begin() + static_cast<ptrdiff_t>(have));
  EXPECT_EQ(all, big);
}

TEST_F(ConnTest, WriteCutAtMaxPacketAndWaitsForWindow) {
  auto ch = OpenSession(5, /*window=*/100, /*maxPacket=*/40);
  Bytes data(250);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  auto writer = std::async(std::launch::async, [&] { return ch->Write(data); });

  Bytes got;
  auto take = [&](size_t expectLen) {
    auto m = peer.Next();
    ASSERT_TRUE(m);
    wl::WireReader r(ssh::ByteView(*m).subspan(1));
    uint32_t id = 0;
    ssh::ByteView d;
    ASSERT_EQ(m->at(0), 94);
    ASSERT_TRUE(r.U32(id) && r.String(d) && r.AtEnd());
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(d.size(), expectLen);
    got.insert(got.end(), d.begin(), d.end());
  };
  take(40);
  take(40);
  take(20);  // window of 100 used up
  EXPECT_TRUE(peer.Quiet());
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  peer.Send(Adjust(0, 1000));
  take(40);
  take(40);
  take(40);
  take(30);
  ASSERT_TRUE(writer.get().ok());
  EXPECT_EQ(got, data);
}

TEST_F(ConnTest, EofCloseAndRequestReplies) {
  auto ch = OpenSession(1);
  auto reqs = ch->Requests();
  peer.Send(Data(0, Text("abc")));
  peer.Send(Control(96, 0));
  uint8_t buf[16];
  auto n = ch->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  auto eof = ch->Read(buf);
  ASSERT_FALSE(eof.ok());
  EXPECT_TRUE(eof.error().IsEof());

  // A request is answered while the channel is open, and gets "EOF" after our close.
  peer.Send(Request(0, "exec", true, Text("\0\0\0\1x")));
  auto req = reqs->Pop();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->type, "exec");
  ASSERT_TRUE(req->Reply(false).ok());
  EXPECT_EQ(*peer.Next(), Control(100, 1));

  ASSERT_TRUE(ch->Close().ok());
  EXPECT_EQ(*peer.Next(), Control(97, 1));
  auto again = ch->Close();
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().IsEof());
  EXPECT_TRUE(ch->Write(Text("x")).error().IsEof());

  peer.Send(Request(0, "subsystem", true));
  req = reqs->Pop();
  ASSERT_TRUE(req);
  auto late = req->Reply(true);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "EOF");
  peer.Send(Request(0, "env", false));
  req = reqs->Pop();
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->Reply(true).ok());  // nothing asked, nothing sent

  // The peer's close is not answered again, ends the request stream and frees the number.
  // A request that came before it is still given out; its reply cannot be sent.
  peer.Send(Request(0, "exec", true));
  peer.Send(Control(97, 0));
  for (int i = 0; i < 500 && conn->OpenChannels() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(conn->OpenChannels(), 0u);
  req = reqs->Pop();
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->Reply(false).error().IsEof());
  EXPECT_FALSE(reqs->Pop().has_value());
  EXPECT_TRUE(peer.Quiet());
  auto reused = OpenSession(2);
  EXPECT_EQ(reused->LocalId(), 0u);
}

TEST_F(ConnTest, PeerCloseIsAnsweredOnceAndEndsReadAndWrite) {
  auto ch = OpenSession(4, /*window=*/0);
  auto writer = std::async(std::launch::async, [&] { return ch->Write(Text("blocked")); });
  peer.Send(Control(97, 0));
  EXPECT_EQ(*peer.Next(), Control(97, 4));
  auto w = writer.get();
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().IsEof());
  uint8_t buf[4];
  EXPECT_TRUE(ch->Read(buf).error().IsEof());
  EXPECT_TRUE(ch->Close().error().IsEof());
  EXPECT_TRUE(peer.Quiet());
  EXPECT_EQ(conn->OpenChannels(), 0u);
}

Bytes ExitStatus(uint32_t ch, uint32_t status) {
  Bytes m;
  wl::WireWriter(m).U8(98).U32(ch).String("exit-status").Bool(false).U32(status);
  return m;
}

// End: EOF, the exit status and the close, once; afterwards the channel is over for this side.
TEST_F(ConnTest, EndSendsEofExitStatusAndClose) {
  auto ch = OpenSession(3);
  ASSERT_TRUE(ch->End(1).ok());
  EXPECT_EQ(*peer.Next(), Control(96, 3));
  EXPECT_EQ(*peer.Next(), ExitStatus(3, 1));
  EXPECT_EQ(*peer.Next(), Control(97, 3));
  EXPECT_TRUE(ch->End(0).error().IsEof());
  EXPECT_TRUE(ch->Close().error().IsEof());
  EXPECT_TRUE(ch->Write(Text("x")).error().IsEof());
  uint8_t buf[4];
  EXPECT_TRUE(ch->Read(buf).error().IsEof());
  peer.Send(Control(97, 0));
  EXPECT_TRUE(peer.Quiet());
  // After the peer's close there is nothing left to end.
  auto other = OpenSession(4);
  peer.Send(Control(97, other->LocalId()));
  EXPECT_EQ(*peer.Next(), Control(97, 4));
  EXPECT_TRUE(other->End(0).error().IsEof());
  EXPECT_TRUE(peer.Quiet());
}

// Nothing of a channel may follow its close: a close (or the end before it) that comes while
// data is being written goes out after that data.
TEST_F(ConnTest, CloseWaitsForTheDataInFlight) {
  enum Way { kPeerCloses, kClose, kEnd };
  for (Way way : {kPeerCloses, kClose, kEnd}) {
    const uint32_t peerId = 1 + way;
    auto ch = OpenSession(peerId);
    const uint32_t id = ch->LocalId();
    peer.HoldData(true);
    auto writer = std::async(std::launch::async, [&] { return ch->Write(Text("last words")); });
    ASSERT_TRUE(peer.WaitDataHeld());
    if (way == kPeerCloses) {
      peer.Send(Control(97, id));
    } else {
      EXPECT_TRUE((way == kClose ? ch->Close() : ch->End(0)).ok());
    }
    EXPECT_TRUE(peer.Quiet());
    peer.HoldData(false);
    ASSERT_TRUE(writer.get().ok());
    auto data = peer.Next();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->at(0), 94);
    if (way == kEnd) {
      EXPECT_EQ(*peer.Next(), Control(96, peerId));
      EXPECT_EQ(*peer.Next(), ExitStatus(peerId, 0));
    }
    EXPECT_EQ(*peer.Next(), Control(97, peerId));
    EXPECT_TRUE(ch->Write(Text("more")).error().IsEof());
    if (way != kPeerCloses) peer.Send(Control(97, id));
    EXPECT_TRUE(peer.Quiet());
  }
}

TEST_F(ConnTest, RequestsForUnknownChannelsAndGlobalRequestsFail) {
  peer.Send(Request(42, "exec", true));
  EXPECT_EQ(*peer.Next(), Control(100, 42));
  peer.Send(Request(43, "exec", false));
  EXPECT_TRUE(peer.Quiet());

  peer.Send(Global("tcpip-forward", true));
  peer.Send(Global("keepalive@openssh.com", false));
  for (bool want : {true, false}) {
    auto g = conn->GlobalRequests().Pop();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->wantReply, want);
    ASSERT_TRUE(g->Reply(false).ok());
  }
  EXPECT_EQ(*peer.Next(), Bytes{82});
  EXPECT_TRUE(peer.Quiet());
}

TEST_F(ConnTest, ConnectionEndEndsStreamsAndWakesReadersAndWriters) {
  auto ch = OpenSession(0, /*window=*/0);
  auto reqs = ch->Requests();
  peer.Send(Open("session", 1));  // waits, never taken
  auto writer = std::async(std::launch::async, [&] { return ch->Write(Text("x")); });
  auto reader = std::async(std::launch::async, [&] {
    uint8_t b[1];
    return ch->Read(b);
  });
  peer.Leave();
  conn->Wait();
  EXPECT_FALSE(writer.get().ok());
  EXPECT_TRUE(reader.get().error().IsEof());
  EXPECT_FALSE(reqs->Pop().has_value());
  EXPECT_FALSE(conn->NewChannels().Pop().has_value());
  EXPECT_FALSE(conn->GlobalRequests().Pop().has_value());
}

// Protocol violations drop the connection without a message.
TEST(ConnViolation, DropsTheConnectionSilently) {
  auto withAdjust = [](uint32_t n) { return Adjust(0, n); };
  Bytes truncated = Data(0, Text("abcd"));
  truncated.pop_back();
  Bytes trailing = Control(96, 0);
  trailing.push_back(0);
  Bytes ext;
  wl::WireWriter(ext).U8(95).U32(0).U32(1).String(Bytes(32769, 'e'));
  struct Case {
    const char* name;
    std::vector<Bytes> msgs;
  };
  const Case cases[] = {
      {"data longer than 32768", {Data(0, Bytes(32769, 'a'))}},
      {"extended data longer than 32768", {ext}},
      {"data beyond the window",
       [] {
         std::vector<Bytes> v(64, Data(0, Bytes(32768, 'a')));
         v.push_back(Data(0, Bytes(1, 'a')));
         return v;
       }()},
      {"window adjust overflowing", {withAdjust(0xFFFFFFFFu - (1 << 20) + 1)}},
      {"undefined message number", {Bytes{120, 0, 0, 0, 0}}},
      {"open confirmation from the client", {Bytes{91, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
      {"unsolicited request reply", {Bytes{81}}},
      {"unparseable data", {truncated}},
      {"trailing bytes", {trailing}},
      {"data for an unknown channel", {Data(9, Text("x"))}},
      {"eof for an unknown channel", {Control(96, 9)}},
      {"empty message", {Bytes{}}},
  };
  for (const auto& c : cases) {
    Peer peer;
    auto conn = ssh::Connection::Start(peer.Transport());
    peer.Send(Open("session", 0, 1 << 20));
    auto nc = conn->NewChannels().Pop();
    ASSERT_TRUE(nc);
    auto ch = nc->Accept();
    ASSERT_TRUE(ch.ok());
    (void)peer.Next();
    for (const auto& m : c.msgs) peer.Send(m);
    EXPECT_TRUE(peer.WaitClosed()) << c.name;
    conn->Wait();
    std::vector<Bytes> sent;
    while (auto m = peer.Next(std::chrono::milliseconds(0))) sent.push_back(*m);
    for (const auto& m : sent) EXPECT_EQ(m.at(0), 93) << c.name;  // window adjusts at most
    EXPECT_FALSE(conn->NewChannels().Pop().has_value()) << c.name;
  }
}

// Streams hold 16 entries; beyond that the layer answers itself and data keeps flowing.
TEST_F(ConnTest, FullStreamsNeverStallChannelData) {
  auto ch = OpenSession(0);
  for (uint32_t i = 1; i <= 17; ++i) peer.Send(Open("session", i));
  auto f = ParseOpenFailure(*peer.Next());
  EXPECT_EQ(f.id, 17u);
  EXPECT_EQ(f.reason, 4u);
  EXPECT_EQ(f.lang, "en");

  for (int i = 0; i < 17; ++i) peer.Send(Request(0, "env", true));
  EXPECT_EQ(*peer.Next(), Control(100, 0));
  for (int i = 0; i < 17; ++i) peer.Send(Global("x", true));
  EXPECT_EQ(*peer.Next(), Bytes{82});

  peer.Send(Data(0, Text("still flowing")));
  uint8_t buf[32];
  auto n = ch->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Bytes(buf, buf + *n), Text("still flowing"));
  EXPECT_EQ(conn->NewChannels().Size(), 16u);
  EXPECT_EQ(ch->Requests()->Size(), 16u);
  EXPECT_EQ(conn->GlobalRequests().Size(), 16u);
}

}  // namespace
