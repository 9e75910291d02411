// Packet-level tests: byte streams fed into the request server, replies read back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "glob/counters.h"
#include "logger/logger.h"
#include "sftp/codec.h"
#include "sftp/reply_sequencer.h"
#include "sftp/request_server.h"
#include "common/wire.h"
#include "svc/diskhandlers.h"
#include "../system.h"
#include "../temp_tree.h"

namespace sftp {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Input given up front in segments, output collected. A segment is handed out only once
// `after` replies have been written, the way a client waits for a handle before using it,
// and once `before` (when given) has run; reads hand out at most `chunk` bytes.
struct Segment {
  // Counts replies of the whole session, not of the segment before: after five requests answered
  // and eight more sent, the next segment waits for 13. With 0 the segment goes out at once.
  size_t after;
  std::vector<uint8_t> bytes;
  // Runs on the thread that calls Read, after the wait for `after` and before the segment's first
  // byte leaves, so the session cannot see these bytes until it returns.
  std::function<void()> before = nullptr;
};

class MemStream : public wl::ByteStream {
 public:
  MemStream(std::vector<Segment> in, size_t chunk) : in_(std::move(in)), chunk_(chunk) {}
  wl::Result<size_t> Read(std::span<uint8_t> buf) override {
    while (seg_ < in_.size() && pos_ >= in_[seg_].bytes.size()) {
      ++seg_;
      pos_ = 0;
    }
    if (seg_ >= in_.size()) return wl::Error::Eof();
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return writes_ >= in_[seg_].after; })) stalled = true;
    }
    if (auto before = std::exchange(in_[seg_].before, nullptr)) before();
    const Bytes& b = in_[seg_].bytes;
    size_t n = std::min({buf.size(), b.size() - pos_, chunk_});
    std::memcpy(buf.data(), b.data() + pos_, n);
    pos_ += n;
    return n;
  }
  wl::Status Write(std::span<const uint8_t> data) override {
    if (onWrite) onWrite(data);
    std::lock_guard lk(mu_);
    if (closed) return wl::Error("closed");
    out.insert(out.end(), data.begin(), data.end());
    // Count whole replies: one write may carry several.
    while (counted_ + 4 <= out.size() && counted_ + 4 + wl::LoadBe32(out.data() + counted_) <= out.size()) {
      counted_ += 4 + wl::LoadBe32(out.data() + counted_);
      ++writes_;
    }
    cv_.notify_all();
    return wl::Ok();
  }
  wl::Status WriteV(std::span<const std::span<const uint8_t>> bufs) override {
    size_t total = 0;
    for (auto b : bufs) total += b.size();
    {
      std::lock_guard lk(mu_);
      writeSizes.push_back(total);
    }
    return ByteStream::WriteV(bufs);
  }
  // Bytes are there when the current segment has some left and the replies it waits for
  // have been written (the reading thread only).
  bool ReadReady() override {
    size_t seg = seg_, pos = pos_;
    while (seg < in_.size() && pos >= in_[seg].bytes.size()) ++seg, pos = 0;
    if (seg >= in_.size()) return false;
    std::lock_guard lk(mu_);
    return writes_ >= in_[seg].after;
  }
  size_t PieceSize() const override { return piece; }
  wl::Status Close() override {
    std::lock_guard lk(mu_);
    if (closed) return wl::Error::Eof();
    closed = true;
    return wl::Ok();
  }
  Bytes out;
  bool closed = false;
  std::function<void(std::span<const uint8_t>)> onWrite;
  size_t piece = 0;
  std::vector<size_t> writeSizes;  // the bytes of each gathered write
  bool stalled = false;            // a segment waited 10 s for replies that did not come

 private:
  std::vector<Segment> in_;
  size_t seg_ = 0;
  size_t pos_ = 0;
  size_t chunk_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t writes_ = 0;   // replies written
  size_t counted_ = 0;  // bytes of out counted as replies
};

// Builds one client packet.
class Pkt {
 public:
  // Starts with four zero bytes that hold the place of the length field until Done fills it. This
  // form, without an id, is for INIT and VERSION, which carry a version number where other packets
  // have their id, and for packets cut short on purpose.
  explicit Pkt(uint8_t type) : w_(b_) {
    w_.U32(0);
    w_.U8(type);
  }
  Pkt(uint8_t type, uint32_t id) : Pkt(type) { w_.U32(id); }
  // Each of these appends one field and returns the packet, so the calls can be chained in wire
  // order. Nothing checks that the fields fit the packet type, which lets the tests build broken
  // packets too.
  Pkt& U32(uint32_t v) { return w_.U32(v), *this; }
  Pkt& U64(uint64_t v) { return w_.U64(v), *this; }
  Pkt& Str(std::string_view s) { return w_.String(s), *this; }
  // Adds bytes with no length in front, unlike Str: used for attribute fields and for the body of
  // a decoded reply.
  Pkt& Raw(const Bytes& r) { return w_.Raw(r), *this; }
  // Fills in the length on a copy, so the packet can be extended or finished again. The length
  // leaves out its own four bytes: INIT with its version is 4 + 1 + 4 = 9 bytes and gets the
  // length 5.
  Bytes Done() const {
    Bytes b = b_;
    wl::StoreBe32(b.data(), static_cast<uint32_t>(b.size() - 4));
    return b;
  }
  // Implicit on purpose: a chain of calls can stand directly in a Cat list or a Case where Bytes
  // are wanted.
  operator Bytes() const { return Done(); }  // NOLINT

 private:
  // Must stay declared before w_, which is constructed on it and writes into it.
  Bytes b_;
  wl::WireWriter<Bytes> w_;
};

// Joins packets back to back with nothing between them, as a client does that sends requests
// without waiting for replies.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The last field is the attribute flags; 0 means that no attribute fields follow.
Bytes Open(uint32_t id, std::string_view path, uint32_t flags) {
  return Pkt(kFxpOpen, id).Str(path).U32(flags).U32(0);
}
Bytes Read(uint32_t id, std::string_view h, uint64_t off, uint32_t len) {
  return Pkt(kFxpRead, id).Str(h).U64(off).U32(len);
}
Bytes Write(uint32_t id, std::string_view h, uint64_t off, std::string_view data) {
  return Pkt(kFxpWrite, id).Str(h).U64(off).Str(data);
}
// HandleOp and PathOp make the same bytes, since a handle and a path are both strings on the wire;
// the two names keep the tests readable.
Bytes HandleOp(uint8_t type, uint32_t id, std::string_view h) { return Pkt(type, id).Str(h); }
Bytes PathOp(uint8_t type, uint32_t id, std::string_view p) { return Pkt(type, id).Str(p); }

// One reply, decoded.
struct Reply {
  uint8_t type = 0;
  uint32_t id = 0;
  // Stays 0 in replies of other types, and 0 is also the protocol's code for success, so it takes
  // `type` to tell a good STATUS from a DATA or HANDLE reply.
  uint32_t code = 0;          // STATUS
  std::string msg;            // STATUS message, HANDLE handle, DATA bytes
  std::vector<std::string> names, longnames;  // NAME
  Bytes attrs;                // ATTRS block (or of the first NAME entry)
  Bytes raw;                  // body after the type byte
};

// Cuts the output into replies by their length fields and decodes each by its type. Faults are
// reported with EXPECT, so a malformed reply fails the running test but does not stop the loop at
// once.
std::vector<Reply> Parse(const Bytes& out) {
  std::vector<Reply> rs;
  size_t pos = 0;
  while (pos + 4 <= out.size()) {
    uint32_t len = wl::LoadBe32(out.data() + pos);
    EXPECT_LE(pos + 4 + len, out.size());
    // The body starts after the 4-byte length and the type byte, hence pos + 5, and is one byte
    // shorter than the length says, because the length counts the type.
    std::span<const uint8_t> body(out.data() + pos + 5, len - 1);
    Reply r;
    r.type = out[pos + 4];
    r.raw.assign(body.begin(), body.end());
    wl::WireReader rd(body);
    std::string_view s;
    // VERSION has no id: its id stays 0, and raw begins with the version number. In all other
    // replies raw begins with the id.
    if (r.type != kFxpVersion) {
      EXPECT_TRUE(rd.U32(r.id));
    }
    switch (r.type) {
      case kFxpStatus:
        EXPECT_TRUE(rd.U32(r.code) && rd.String(s));
        r.msg = s;
        break;
      case kFxpHandle:
      case kFxpData:
        EXPECT_TRUE(rd.String(s));
        r.msg = s;
        break;
      case kFxpName: {
        uint32_t n = 0;
        EXPECT_TRUE(rd.U32(n));
        for (uint32_t i = 0; i < n; ++i) {
          std::string_view a, b;
          EXPECT_TRUE(rd.String(a) && rd.String(b));
          r.names.emplace_back(a);
          r.longnames.emplace_back(b);
          uint32_t flags = 0;
          EXPECT_TRUE(rd.U32(flags));
          // An attribute block is either its flags alone, when they are 0, or the full kAttrsSize
          // bytes, of which the 4 bytes of flags have been read already. A server that sent other
          // sets of fields would need a decoder that follows the flags.
          size_t extra = flags == 0 ? 0 : kAttrsSize - 4;
          std::span<const uint8_t> rest = rd.Rest();
          if (i == 0) {
            r.attrs.assign(rest.begin() - 4, rest.begin() + static_cast<long>(extra));
          }
          // Goes on behind the attributes of this entry, where the name of the next one begins.
          rd = wl::WireReader(rest.subspan(extra));
        }
        break;
      }
      case kFxpAttrs:
        r.attrs.assign(rd.Rest().begin(), rd.Rest().end());
        break;
      default:
        break;
    }
    rs.push_back(std::move(r));
    pos += 4 + len;
  }
  // Leftover bytes that make up no whole reply fail the test here.
  EXPECT_EQ(pos, out.size());
  return rs;
}

struct Outcome {
  // A session that ends well also ends with an error value, EOF, so tests ask for IsEof and not
  // for the absence of an error.
  wl::Error end;
  std::vector<Reply> replies;
  bool closed = false;
};

// Each test gets its own directory tree in dir_, and Serve runs one whole session over it:
// requests in, server run to its end, replies decoded.
class RequestServerTest : public TempTreeTest {
 protected:
  void SetUp() override {
    TempTreeTest::SetUp();
    // The switch is global to the process, so TearDown has to turn it back for the tests that
    // follow.
    logger::SetNoLog(true);
  }
  void TearDown() override {
    logger::SetNoLog(false);
    TempTreeTest::TearDown();
  }
  // Sends everything at once, without waiting for any reply. Handles can be used all the same,
  // because their numbers can be foretold: they count up from "1" with each open attempted. The
  // default chunk of 1 MiB is larger than the longest packet taken.
  Outcome Serve(const Bytes& in, Handlers h = {}, size_t chunk = 1 << 20,
                std::function<void(std::span<const uint8_t>)> onWrite = nullptr) {
    return Serve(std::vector<Segment>{{0, in}}, std::move(h), chunk, std::move(onWrite));
  }
  Outcome Serve(std::vector<Segment> in, Handlers h = {}, size_t chunk = 1 << 20,
                std::function<void(std::span<const uint8_t>)> onWrite = nullptr,
                std::shared_ptr<HandleCap> cap = ProcessHandleCap()) {
    // Only FileGet is looked at: handlers that set it are used as they are, and empty ones are
    // replaced by those that work on the disk under dir_.
    if (!h.FileGet) h = svc::DiskHandler(dir_.string(), false);
    MemStream s(std::move(in), chunk);
    s.onWrite = std::move(onWrite);
    // The server works on the stream of this frame. The output is decoded only after Serve is
    // back, so every reply must have been written by then.
    RequestServer rs(s, h, std::move(cap));
    Outcome r;
    r.end = rs.Serve();
    r.replies = Parse(s.out);
    r.closed = s.closed;
    return r;
  }
};

TEST_F(RequestServerTest, VersionRepliedToEveryInitAndRequestsBeforeInitServed) {
  Put("a.txt", "x");
  // The STAT goes first, before any INIT, and must be answered in its place. The second INIT
  // offers version 6 and still gets 3 back.
  Outcome r = Serve(Cat({PathOp(kFxpStat, 7, "/a.txt"), Pkt(kFxpInit).U32(3), Pkt(kFxpInit).U32(6)}));
  EXPECT_TRUE(r.end.IsEof());
  ASSERT_EQ(r.replies.size(), 3u);
  EXPECT_EQ(r.replies[0].type, kFxpAttrs);
  EXPECT_EQ(r.replies[0].id, 7u);
  // The version is followed by pairs of extension name and extension version; the whole packet is
  // compared, so their order matters as well.
  Bytes want = Pkt(kFxpVersion).U32(3).Str("hardlink@openssh.com").Str("1")
                   .Str("posix-rename@openssh.com").Str("1").Str("statvfs@openssh.com").Str("2");
  // Parse drops the length field and the type byte; wrapping raw again gives back the full packet
  // to compare with.
  Bytes got1 = Pkt(kFxpVersion).Raw(r.replies[1].raw);
  Bytes got2 = Pkt(kFxpVersion).Raw(r.replies[2].raw);
  EXPECT_EQ(got1, want);
  EXPECT_EQ(got2, want);
}

TEST_F(RequestServerTest, FramingLimitsAndEndingErrors) {
  // The length field reads 0x00040001 = 262145, one more than the largest taken. A single byte
  // follows it, so the error must come from the length alone and not from waiting for a body.
  Bytes tooLong = {0x00, 0x04, 0x00, 0x01, 3};
  Bytes zero = {0, 0, 0, 0};
  // Two kinds of ending are told apart by `closed`: a packet that is wrong in itself makes the
  // server close the channel, while input that merely stops does not. Input that stops right after
  // a whole length field counts as a plain EOF; one byte of body more and it is an unexpected one.
  struct Case {
    const char* name;
    Bytes in;
    std::string end;
    bool closed;
  } cases[] = {
      {"clean end", Pkt(kFxpInit).U32(3), "EOF", false},
      // A broken length field ends the session and closes the channel, so the client does
      // not wait for replies that never come.
      {"length 262145", tooLong, "packet too long", true},
      {"length 0", zero, "packet too short", true},
      {"client sends DATA", Pkt(kFxpData, 1).Str("x"), "unhandled packet type: SSH_FXP_DATA", true},
      {"client sends VERSION", Pkt(kFxpVersion).U32(3), "unhandled packet type: SSH_FXP_VERSION", true},
      {"type 99", Pkt(99, 1), "unhandled packet type: unknown", true},
      {"type 0", Pkt(0, 1), "unhandled packet type: unknown", true},
      {"read without length", Pkt(kFxpRead, 1).Str("1").U64(0), "packet too short", true},
      {"string past the end", Pkt(kFxpStat, 1).U32(100).U32(0), "packet too short", true},
      {"open without flags", Pkt(kFxpOpen, 1).Str("/a"), "packet too short", true},
      {"type byte only", Pkt(kFxpStat), "packet too short", true},
      {"part of a length field", Bytes{0, 0}, "unexpected EOF", false},
      {"part of a packet", Bytes{0, 0, 0, 9, kFxpStat, 0, 0}, "unexpected EOF", false},
      {"a whole length field only", Bytes{0, 0, 0, 9}, "EOF", false},
  };
  for (const auto& c : cases) {
    // Each case runs in a session of its own, so a channel closed by one does not touch the next.
    Outcome r = Serve(c.in);
    EXPECT_EQ(r.end.msg, c.end) << c.name;
    EXPECT_EQ(r.closed, c.closed) << c.name;
  }
}

TEST_F(RequestServerTest, RequestsBeforeABadPacketAreStillCarriedOut) {
  // Both packets arrive together, so the bad one may be met while the MKDIR still waits to be
  // carried out. The directory must exist once the session is over.
  Outcome r = Serve(Cat({PathOp(kFxpMkdir, 1, "/made"), Pkt(kFxpData, 2).Str("x")}));
  EXPECT_EQ(r.end.msg, "unhandled packet type: SSH_FXP_DATA");
  EXPECT_TRUE(fs::is_directory(dir_ / "made"));
}

TEST_F(RequestServerTest, LargestPacketTakenAndSplitReadsReassembled) {
  // Taken off are the type (1), the id (4), the handle "1" with its length (5), the offset (8) and
  // the length of the data (4): 262144 - 22 = 262122 bytes of data.
  std::string data(262144 - 1 - 4 - 5 - 8 - 4, 'z');  // fills a length field of 262144
  Bytes w = Write(2, "1", 0, data);
  // Makes sure that the sum above is right, or the test would no longer probe the limit.
  ASSERT_EQ(wl::LoadBe32(w.data()), 262144u);
  std::vector<Segment> in = {{0, Open(1, "/big", kFxfWrite | kFxfCreat | kFxfTrunc)},
                             {1, Cat({w, HandleOp(kFxpClose, 3, "1")})}};
  // Three ways to cut the stream: no cuts by the stream, pieces of 3 bytes that split even the
  // length fields, and pieces of 4097 that fall at ever new places in the packet. The open
  // truncates, so each round starts with an empty file.
  for (size_t chunk : {size_t{1 << 20}, size_t{3}, size_t{4097}}) {
    Outcome r = Serve(in, {}, chunk);
    EXPECT_TRUE(r.end.IsEof()) << r.end.msg;
    ASSERT_EQ(r.replies.size(), 3u);
    EXPECT_EQ(r.replies[1].code, kFxOk) << r.replies[1].msg;
    EXPECT_EQ(Get("big"), data);
  }
}

// Handle numbers are used up by open attempts, not by successes: the missing file takes "1", so
// the next three opens get "2", "3" and "4". The segments wait for 5 and then 5 + 8 = 13 replies,
// which keeps requests on closed handles behind the replies to their closes.
TEST_F(RequestServerTest, HandleRules) {
  Put("a.txt", "hello");
  fs::create_directories(dir_ / "d");
  // Each segment is sent once the replies before it arrived, as a client would.
  std::vector<Segment> in = {{0, Cat({
      Read(1, "1", 0, 10),                                       // never issued
      Open(2, "/missing", kFxfRead),                             // fails, takes "1"
      Open(3, "/a.txt", kFxfRead),                               // "2"
      Open(4, "/a.txt", kFxfRead | kFxfWrite),                   // "3", reads and writes
      Pkt(kFxpOpendir, 5).Str("/d"),                             // "4"
  })}, {5, Cat({
      Read(6, "3", 0, 10),
      Write(7, "2", 0, "x"),
      HandleOp(kFxpReaddir, 8, "2"),
      Read(9, "4", 0, 10),
      Open(10, "/a.txt", kFxfExcl),
      Open(11, "/a.txt", 0),
      HandleOp(kFxpClose, 12, "2"),
      HandleOp(kFxpClose, 13, "2"),
  })}, {13, Cat({
      Write(14, "2", 0, "x"),
      HandleOp(kFxpFstat, 15, "9"),
      Pkt(kFxpFsetstat, 16).Str("9").U32(0),
      HandleOp(kFxpReaddir, 17, "9"),
      HandleOp(kFxpClose, 18, "3"),
      HandleOp(kFxpClose, 19, "4"),
  })}};
  Outcome r = Serve(in);
  EXPECT_TRUE(r.end.IsEof()) << r.end.msg;
  ASSERT_EQ(r.replies.size(), 19u);
  // The ids run from 1 in the order sent, so this proves the order of the replies and lets
  // status(id) find a reply at id - 1.
  for (size_t i = 0; i < r.replies.size(); ++i) EXPECT_EQ(r.replies[i].id, i + 1);
  auto status = [&](size_t id) { return std::make_pair(r.replies[id - 1].code, r.replies[id - 1].msg); };
  // A number never given out, one used up by a failed open and one closed before all get the same
  // answer.
  std::pair<uint32_t, std::string> badFd{kFxFailure, "bad file descriptor"};
  EXPECT_EQ(status(1), badFd);
  EXPECT_EQ(status(2).first, kFxNoSuchFile);
  EXPECT_EQ(r.replies[2].msg, "2");
  EXPECT_EQ(r.replies[3].msg, "3");
  EXPECT_EQ(r.replies[4].msg, "4");
  EXPECT_EQ(r.replies[5].type, kFxpData);
  EXPECT_EQ(r.replies[5].msg, "hello");
  EXPECT_EQ(status(7), std::make_pair(uint32_t{kFxFailure}, std::string("unexpected write packet")));
  EXPECT_EQ(status(8), std::make_pair(uint32_t{kFxFailure}, std::string("unexpected dir packet")));
  EXPECT_EQ(status(9), std::make_pair(uint32_t{kFxFailure}, std::string("unexpected read packet")));
  EXPECT_EQ(status(10), std::make_pair(uint32_t{kFxFailure}, std::string("bad file flags")));
  EXPECT_EQ(status(11), std::make_pair(uint32_t{kFxFailure}, std::string("bad file flags")));
  EXPECT_EQ(status(12).first, kFxOk);
  EXPECT_EQ(status(13), badFd);
  EXPECT_EQ(status(14), badFd);
  EXPECT_EQ(status(15), badFd);
  EXPECT_EQ(status(16), badFd);
  EXPECT_EQ(status(17), badFd);
  EXPECT_EQ(status(18).first, kFxOk);
  EXPECT_EQ(status(19).first, kFxOk);
  // Neither the refused writes nor an open for writing without the truncate flag may change the
  // content.
  EXPECT_EQ(Get("a.txt"), "hello");
}

TEST_F(RequestServerTest, ReadLengthsEndOfFileAndHugeOffsets) {
  std::string big(300000, '\0');
  // Neighbouring bytes differ, so data read from a slightly wrong offset shows. The pattern
  // repeats after 256 bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  Put("big.bin", big);
  // The ids are not in the order sent: the open with id 8 comes second, before the read with id 2.
  // Replies follow the order sent, not the ids.
  std::vector<Segment> in = {{0, Cat({Open(1, "/big.bin", kFxfRead), Open(8, "/w.bin", kFxfWrite | kFxfCreat)})},
                             {2, Cat({
      Read(2, "1", 0, 100000),
      Read(3, "1", 300000, 10),
      Read(4, "1", 299990, 100),
      Read(5, "1", 5, 0),
      Read(6, "1", uint64_t{1} << 63, 10),
      Read(7, "1", ~uint64_t{0}, 10),
      Write(9, "2", uint64_t{1} << 63, "x"),
      HandleOp(kFxpClose, 10, "1"),
      HandleOp(kFxpClose, 11, "2"),
  })}, {11, Open(12, "/big.bin", kFxfRead)},
       {12, Cat({Read(13, "3", 0, 300000), Read(14, "3", 261120, 100000), HandleOp(kFxpClose, 15, "3")})}};
  Outcome r = Serve(in);
  EXPECT_TRUE(r.end.IsEof()) << r.end.msg;
  ASSERT_EQ(r.replies.size(), 15u);
  // A READ is answered whole up to the bound, shorter only at the end of the file.
  EXPECT_EQ(r.replies[11].msg, "3");
  // Asked for 300000 bytes and got 261120, the most one READ returns. The next read starts there
  // and asks for 100000, but only 300000 - 261120 = 38880 are left.
  EXPECT_EQ(r.replies[12].msg, big.substr(0, 261120));
  EXPECT_EQ(r.replies[13].msg, big.substr(261120));
  // These two steps move the replies so that the one with id n stands at n - 1, as the checks
  // below assume: the reply with id 8 leaves the second place, and an empty one fills index 7.
  r.replies.erase(r.replies.begin() + 1);  // the second open's handle
  r.replies.insert(r.replies.begin() + 7, Reply{});
  EXPECT_EQ(r.replies[1].type, kFxpData);
  EXPECT_EQ(r.replies[1].msg, big.substr(0, 100000));
  EXPECT_EQ(r.replies[2].type, kFxpStatus);
  // A read that starts exactly at the end of the file gets the status EOF, while one that starts
  // 10 bytes before it gets those 10 bytes as data.
  EXPECT_EQ(r.replies[2].code, kFxEof);
  EXPECT_EQ(r.replies[2].msg, "EOF");
  EXPECT_EQ(r.replies[3].msg, big.substr(299990));
  EXPECT_EQ(r.replies[4].type, kFxpData);
  // A length of 0 inside the file is answered with empty data, not with EOF.
  EXPECT_EQ(r.replies[4].msg, "");
  // The replies to ids 6, 7 and 9. As signed 64-bit offsets, 1 << 63 is the lowest value and ~0 is
  // -1, so the reads and the write all fail on a negative offset.
  for (int i : {5, 6, 8}) {
    EXPECT_EQ(r.replies[i].type, kFxpStatus) << i;
    EXPECT_EQ(r.replies[i].code, kFxFailure) << i;
    EXPECT_NE(r.replies[i].msg.find(SysText("Invalid argument", 131 /* ERROR_NEGATIVE_SEEK */)), std::string::npos)
        << r.replies[i].msg;
  }
  // The open created the file, and the failed write left it empty.
  EXPECT_EQ(fs::file_size(dir_ / "w.bin"), 0u);
}

// A handle opened for reading and writing (what a mount opens for O_RDWR) reads, and each
// read sees exactly the writes sent before it, also when they overlap; it counts as an upload
// and its reads as downloaded data.
TEST_F(RequestServerTest, HandleOpenedForReadingAndWritingReadsItsOwnWrites) {
  // The open below carries no create flag, so the file has to be there.
  Put("db", "");
  // The counters belong to the whole process and other tests move them too, so only the difference
  // from these values counts.
  const uint64_t filesUp = glob::GetFilesUp(), filesDn = glob::GetFilesDn(), bytesDn = glob::GetBytesDn();
  Bytes requests;
  std::string model;
  uint64_t readBytes = 0;
  std::vector<std::string> want;
  for (uint32_t i = 0; i < 40; ++i) {
    std::string block(3000, static_cast<char>('a' + i % 26));
    // Blocks of 3000 bytes start 1000 apart, so each write overlaps the two before it: the first
    // covers 0 to 3000, the second 1000 to 4000. A read that ran too early or too late would see
    // other letters.
    const size_t off = i * 1000;
    // The model grows first, since replace must find the range in place. It then holds what the
    // file has to hold after this write.
    model.resize(std::max(model.size(), off + block.size()));
    model.replace(off, block.size(), block);
    want.push_back(model);
    readBytes += model.size();
    // The last block ends at 39000 + 3000 = 42000, so a read of 60000 from the start always
    // returns the whole file, and its size can be added to readBytes as it is.
    requests = Cat({requests, Write(100 + 2 * i, "1", off, block), Read(101 + 2 * i, "1", 0, 60000)});
  }
  requests = Cat({requests, HandleOp(kFxpClose, 999, "1")});
  Outcome r = Serve({{0, Open(1, "/db", kFxfRead | kFxfWrite)}, {1, requests}});
  EXPECT_TRUE(r.end.IsEof()) << r.end.msg;
  // One open, 40 pairs of write and read, one close: 1 + 80 + 1. In pair i the write's reply is at
  // 1 + 2i and the read's at 2 + 2i.
  ASSERT_EQ(r.replies.size(), 82u);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.replies[1 + 2 * i].code, kFxOk) << i;
    ASSERT_EQ(r.replies[2 + 2 * i].type, kFxpData) << i;
    EXPECT_EQ(r.replies[2 + 2 * i].msg, want[i]) << i;
  }
  EXPECT_EQ(r.replies[81].code, kFxOk);
  EXPECT_EQ(Get("db"), model);
  EXPECT_EQ(glob::GetFilesUp(), filesUp + 1);
  EXPECT_EQ(glob::GetFilesDn(), filesDn);
  // The sizes read run from 3000 to 42000 in steps of 1000, together 900000 bytes.
  EXPECT_EQ(glob::GetBytesDn(), bytesDn + readBytes);
}

TEST_F(RequestServerTest, TenReadsAnsweredInOrderSent) {
  std::string content(10 * 1000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i / 1000);
  Put("f", content);
  Bytes reads;
  for (uint32_t i = 0; i < 10; ++i) {
    // The reads go backwards through the file: the first one asks for offset 9000, the block of
    // 'j', and the last for offset 0, the block of 'a'. Replies sorted by offset would fail.
    Bytes p = Read(100 + i, "1", (9 - i) * 1000, 1000);
    reads.insert(reads.end(), p.begin(), p.end());
  }
  std::vector<Segment> in = {{0, Open(1, "/f", kFxfRead)}, {1, reads}};
  // Replies in the wrong order would depend on how the threads happen to run, so one round could
  // miss them.
  for (int round = 0; round < 20; ++round) {
    Outcome r = Serve(in);
    EXPECT_EQ(r.end.msg, "unexpected EOF");  // the handle was left open
    ASSERT_EQ(r.replies.size(), 11u);
    for (uint32_t i = 0; i < 10; ++i) {
      EXPECT_EQ(r.replies[1 + i].id, 100 + i);
      EXPECT_EQ(r.replies[1 + i].msg, std::string(1000, static_cast<char>('a' + 9 - i)));
    }
  }
}

// DATA replies of whole pieces' worth of file are a little longer than a piece: while the
// client has sent more requests, each write ends on a piece boundary and the rest waits for
// the next reply, so that they do not leave as a whole piece and a small one each. Nothing
// is held once no request is left: the client here sends its last read only after every
// earlier reply has arrived whole.
TEST_F(RequestServerTest, DataRepliesLeaveInWholePiecesWhileRequestsWait) {
  constexpr size_t kPiece = 32768;
  constexpr uint32_t kReads = 24;
  std::string content(kReads * kPiece, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  Put("f", content);
  Bytes reads;
  for (uint32_t i = 0; i < kReads; ++i) {
    Bytes p = Read(100 + i, "1", uint64_t{i} * kPiece, kPiece);
    reads.insert(reads.end(), p.begin(), p.end());
  }
  for (size_t chunk : {size_t{1} << 20, size_t{200}}) {
    SCOPED_TRACE(chunk);
    MemStream s({{0, Open(1, "/f", kFxfRead)}, {1, reads}, {1 + kReads, Read(9, "1", 0, 5)}}, chunk);
    s.piece = kPiece;
    RequestServer rs(s, svc::DiskHandler(dir_.string(), false), ProcessHandleCap());
    EXPECT_EQ(rs.Serve().msg, "unexpected EOF");  // the handle was left open
    EXPECT_FALSE(s.stalled);
    std::vector<Reply> replies = Parse(s.out);
    ASSERT_EQ(replies.size(), 2u + kReads);
    for (uint32_t i = 0; i < kReads; ++i) {
      EXPECT_EQ(replies[1 + i].id, 100 + i);
      EXPECT_EQ(replies[1 + i].msg, content.substr(i * kPiece, kPiece));
    }
    EXPECT_EQ(replies.back().msg, content.substr(0, 5));
    // Between the handle and the last reply, the DATA replies: all but their last write
    // end on a piece boundary.
    size_t data = 0, cut = 0;
    for (size_t i = 1; i + 1 < s.writeSizes.size(); ++i) {
      data += s.writeSizes[i];
      if (i + 2 < s.writeSizes.size() && s.writeSizes[i] % kPiece != 0) ++cut;
    }
    EXPECT_EQ(data, kReads * (kPiece + 13));
    EXPECT_EQ(cut, 0u) << "writes cut inside a piece";
  }
}

// The sequencer's holding rules, step by step: while the intake says more is coming, the
// replies it carried out wait until `atLeast` of them are held; a write that fills a piece
// holds back its end while a request is let in and unanswered; whatever is held leaves with
// the next reply or with a flush that says nothing more is coming.
TEST(ReplySequencer, HoldsRepliesOnlyWhileMoreIsComing) {
  MemStream s({}, 1);
  s.piece = 100;
  BufPool pool(256);
  ReplySequencer seq(s, pool);
  auto reply = [&](uint8_t fill, size_t n) {
    Buf b = pool.Get(n);
    b.resize(n);
    std::fill(b.data(), b.data() + n, fill);
    return b;
  };
  for (uint64_t i = 0; i < 4; ++i) {
    seq.WaitForRoom(i);
    seq.Post(i, reply(static_cast<uint8_t>('a' + i), 30), /*send=*/false);
    seq.Flush(/*moreComing=*/true, /*atLeast=*/4);
    EXPECT_EQ(s.writeSizes.size(), i < 3 ? 0u : 1u) << i;
  }
  EXPECT_EQ(s.writeSizes, (std::vector<size_t>{100}));  // more comes: the last 20 bytes wait
  seq.WaitForRoom(4);
  seq.Post(4, reply('e', 30), /*send=*/false);
  seq.Flush(/*moreComing=*/true, /*atLeast=*/4);
  EXPECT_EQ(s.writeSizes.size(), 1u);
  seq.Flush();  // nothing more comes: they leave
  EXPECT_EQ(s.writeSizes.back(), 50u);

  // Two requests let in; the first one's reply fills a piece and ends 50 bytes into the next.
  seq.WaitForRoom(5);
  seq.WaitForRoom(6);
  seq.Post(5, reply('f', 150));
  EXPECT_EQ(s.writeSizes.back(), 100u);
  seq.Post(6, reply('g', 50));  // the last one: the end of the first leaves with it
  EXPECT_EQ(s.writeSizes.back(), 100u);
  seq.WaitForRoom(7);
  seq.Post(7, reply('h', 130));  // nothing let in after it: the whole reply leaves
  EXPECT_EQ(s.writeSizes.back(), 130u);
  seq.WaitForRoom(8);
  seq.Post(8, reply('i', 120), /*send=*/false);
  seq.Flush(/*moreComing=*/true);  // held back: 20 bytes
  EXPECT_EQ(s.writeSizes.back(), 100u);
  seq.Flush();
  EXPECT_EQ(s.writeSizes.back(), 20u);

  std::string want = std::string(30, 'a') + std::string(30, 'b') + std::string(30, 'c') + std::string(30, 'd') +
                     std::string(30, 'e') + std::string(150, 'f') + std::string(50, 'g') + std::string(130, 'h') +
                     std::string(120, 'i');
  EXPECT_EQ(std::string(s.out.begin(), s.out.end()), want);
}

// Reader whose first read waits until a second read is running: shows that reads run at
// the same time, while the replies still leave in request order.
class GateReader : public ReaderAt {
 public:
  // The offset picks the part to play: 0 waits, any other offset opens the gate. The wait gives up
  // the lock, otherwise the second read could never get in to set the flag.
  IoResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
    std::unique_lock lk(mu);
    if (off == 0) {
      // Reads carried out one after the other leave this false after ten seconds, and the test
      // fails instead of hanging.
      overlapped = cv.wait_for(lk, std::chrono::seconds(10), [&] { return second; });
    } else {
      second = true;
      cv.notify_all();
    }
    // Fills the buffer with the digit of the offset, so that the data tells which read it answers:
    // offset 1 gives "1111" for four bytes.
    std::fill(buf.begin(), buf.end(), static_cast<uint8_t>('0' + off));
    return {buf.size(), wl::Ok()};
  }
  wl::Status Close() override {
    closed = true;
    return wl::Ok();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool second = false;
  bool overlapped = false;
  // Atomic because Close sets it without taking mu.
  std::atomic<bool> closed{false};
};

// Handlers that record what they are called with and give fixed readers and writers.
struct FakeHandlers : FileReader, FileWriter, FileCmder, FileLister {
  wl::Result<std::shared_ptr<ReaderAt>> Fileread(const FileRequest& r) const override {
    calls.push_back(r);
    return std::shared_ptr<ReaderAt>(reader);
  }
  wl::Result<std::shared_ptr<WriterAt>> Filewrite(const FileRequest& r) const override {
    // Recording comes before the failure, so tests can check how an open for writing reaches the
    // handler without needing a writer.
    calls.push_back(r);
    return wl::Error("no writer");
  }
  wl::Status Filecmd(const FileRequest& r) const override {
    calls.push_back(r);
    return wl::Ok();
  }
  wl::Result<std::shared_ptr<ListerAt>> Filelist(const FileRequest& r) const override {
    calls.push_back(r);
    return wl::Error("no lister");
  }
  wl::Result<platform::FsStats> Statvfs(const FileRequest& r) const override {
    calls.push_back(r);
    // Eleven different values, so fields swapped or left out on the wire would show.
    return platform::FsStats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  }
  // Mutable because the handler methods are const. Tests look at it after the session has ended.
  mutable std::vector<FileRequest> calls;
  std::shared_ptr<GateReader> reader = std::make_shared<GateReader>();
};

// One object plays all four parts, so its calls form a single list in the order of the requests.
// The caller keeps its own pointer to inspect it afterwards.
Handlers AsHandlers(const std::shared_ptr<FakeHandlers>& f) { return {f, f, f, f}; }

TEST_F(RequestServerTest, ReadsOverlapRepliesStayInOrderAndEndClosesHandles) {
  auto f = std::make_shared<FakeHandlers>();
  // The handle is never closed by the client, so the session ends with an unexpected EOF and the
  // server itself has to close the reader.
  Outcome r = Serve({{0, Open(1, "/x", kFxfRead)}, {1, Cat({Read(2, "1", 0, 4), Read(3, "1", 1, 4)})}},
                    AsHandlers(f));
  EXPECT_TRUE(f->reader->overlapped);
  EXPECT_EQ(r.end.msg, "unexpected EOF");
  EXPECT_TRUE(f->reader->closed);
  ASSERT_EQ(r.replies.size(), 3u);
  EXPECT_EQ(r.replies[1].id, 2u);
  EXPECT_EQ(r.replies[1].msg, "0000");
  EXPECT_EQ(r.replies[2].msg, "1111");
}

// A client that sends reads and does not take their replies (its window stays shut, so the
// write of a reply blocks) must stop being read: the replies are not carried out and piled
// up without end while one of them waits to be written. That holds for many small reads and
// for reads of the largest length, which fill the room for waiting replies sooner.
TEST_F(RequestServerTest, RepliesThatCannotLeaveStopTheIntake) {
  struct CountingReader : ReaderAt {
    IoResult ReadAt(std::span<uint8_t> buf, int64_t) override {
      ++reads;
      std::fill(buf.begin(), buf.end(), uint8_t{'r'});
      return {buf.size(), wl::Ok()};
    }
    wl::Status Close() override { return wl::Ok(); }
    std::atomic<int> reads{0};
  };
  struct Reading : FakeHandlers {
    wl::Result<std::shared_ptr<ReaderAt>> Fileread(const FileRequest&) const override {
      return std::shared_ptr<ReaderAt>(reader);
    }
    std::shared_ptr<CountingReader> reader;
  };
  struct Case {
    uint32_t reads, length;
    int otherSessions;  // sessions alive beside this one, idle
    int mostWhileStuck;
  } cases[] = {
      {2000, 32768, 0, 200},
      // 64 reads of the largest length would hold 16 MiB; 8 of them fill the 2 MiB that all
      // sessions together may hold, which one session alone has to itself...
      {64, 261120, 0, 8},
      // ... and shares with the others: a half, a quarter (one reply is always let in).
      {64, 261120, 1, 4},
      {64, 261120, 3, 2},
      {64, 261120, 15, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<MemStream>> idle;
    std::vector<std::unique_ptr<RequestServer>> others;
    for (int i = 0; i < c.otherSessions; ++i) {
      idle.push_back(std::make_unique<MemStream>(std::vector<Segment>{}, 1));
      others.push_back(std::make_unique<RequestServer>(*idle.back(), Handlers{}));
    }
    auto counting = std::make_shared<CountingReader>();
    auto f = std::make_shared<Reading>();
    f->reader = counting;
    Bytes reads;
    for (uint32_t i = 0; i < c.reads; ++i) {
      Bytes p = Read(10 + i, "1", 0, c.length);
      reads.insert(reads.end(), p.begin(), p.end());
    }
    int carriedOutWhileStuck = -1;
    int writes = 0;
    Outcome r = Serve({{0, Open(1, "/x", kFxfRead)}, {1, reads}}, {f, f, f, f}, 1 << 20,
                      [&](std::span<const uint8_t>) {
                        if (++writes != 2) return;
                        // The first data reply: the client is not reading. Whatever the intake
                        // can still take in, it takes within this pause.
                        std::this_thread::sleep_for(std::chrono::milliseconds(500));
                        carriedOutWhileStuck = counting->reads.load();
                      });
    EXPECT_EQ(r.end.msg, "unexpected EOF");
    EXPECT_GT(carriedOutWhileStuck, 0) << c.length;
    EXPECT_LE(carriedOutWhileStuck, c.mostWhileStuck) << c.length << " beside " << c.otherSessions;
    EXPECT_EQ(counting->reads.load(), static_cast<int>(c.reads));
    ASSERT_EQ(r.replies.size(), c.reads + 1);
    EXPECT_EQ(r.replies.back().id, 10 + c.reads - 1);
    EXPECT_EQ(r.replies.back().msg.size(), c.length);
  }
}

TEST_F(RequestServerTest, RequestsReachHandlersWithMethodFlagsAndCleanedPaths) {
  auto f = std::make_shared<FakeHandlers>();
  // The size field of an attribute block, eight bytes with the high one first: 5. The flags are
  // not part of it.
  Bytes attrs = {0, 0, 0, 0, 0, 0, 0, 5};
  // All requests go out at once. The last three name the handle "1", which the first open is bound
  // to get; the opens with ids 2 and 3 fail in the fake handlers, which does not matter here.
  Outcome r = Serve(Cat({
                    Open(1, "a//b/../c.txt", kFxfRead),
                    Open(2, "/new.bin", kFxfWrite | kFxfCreat | kFxfTrunc),
                    Open(3, "/rw", kFxfRead | kFxfWrite),
                    Pkt(kFxpSetstat, 4).Str("\\s").U32(kAttrSize).Raw(attrs),
                    Pkt(kFxpRename, 5).Str("/a").Str("../../outside.txt"),
                    Pkt(kFxpExtended, 6).Str("posix-rename@openssh.com").Str("x").Str("y/"),
                    Pkt(kFxpExtended, 7).Str("hardlink@openssh.com").Str("/h").Str("/l"),
                    Pkt(kFxpSymlink, 8).Str("/t").Str("/l2"),
                    Pkt(kFxpMkdir, 9).Str("/m").U32(0),
                    PathOp(kFxpRmdir, 10, "/r"),
                    PathOp(kFxpRemove, 11, "/f"),
                    Pkt(kFxpExtended, 12).Str("statvfs@openssh.com").Str("../x/"),
                    Pkt(kFxpExtended, 13).Str("other@example.com"),
                    PathOp(kFxpLstat, 14, "/l"),
                    PathOp(kFxpOpendir, 15, "/nope"),
                    HandleOp(kFxpFstat, 16, "1"),
                    Pkt(kFxpFsetstat, 17).Str("1").U32(0),
                    HandleOp(kFxpClose, 18, "1"),
                }),
                AsHandlers(f));
  EXPECT_TRUE(r.end.IsEof()) << r.end.msg;
  // What the handlers must see, in the order of the requests. Of the 18 requests 16 are here: the
  // unknown extension and the CLOSE never reach a handler. LSTAT and FSTAT both arrive as Stat,
  // and both forms of rename as Rename.
  struct Want {
    std::string method, path;
    uint32_t flags;
    std::string target;
  } want[] = {
      {"Get", "/a/c.txt", kFxfRead, ""},
      {"Put", "/new.bin", 0x1A, ""},
      {"Put", "/rw", kFxfRead | kFxfWrite, ""},
      {"Setstat", "/s", kAttrSize, ""},
      {"Rename", "/a", 0, "/outside.txt"},
      {"Rename", "/x", 0, "/y"},
      {"Link", "/h", 0, "/l"},
      {"Symlink", "/t", 0, "/l2"},
      {"Mkdir", "/m", 0, ""},
      {"Rmdir", "/r", 0, ""},
      {"Remove", "/f", 0, ""},
      {"Statvfs", "/x", 0, ""},
      {"Stat", "/l", 0, ""},
      {"List", "/nope", 0, ""},
      {"Stat", "/a/c.txt", 0, ""},
      {"Setstat", "/a/c.txt", 0, ""},
  };
  ASSERT_EQ(f->calls.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(f->calls[i].Method, want[i].method) << i;
    EXPECT_EQ(f->calls[i].Path, want[i].path) << i;
    // The meaning depends on the method: open flags for Get and Put, where 0x1A is write, create
    // and truncate (2 + 8 + 16), and attribute flags for Setstat.
    EXPECT_EQ(f->calls[i].Flags, want[i].flags) << i;
    EXPECT_EQ(f->calls[i].Target, want[i].target) << i;
  }
  // The handler gets the attribute fields as raw bytes; the flags that say how to read them travel
  // in Flags.
  EXPECT_EQ(f->calls[3].Attrs, attrs);
  // A request by path belongs to no handle, so there is no reader to pass along.
  EXPECT_EQ(f->calls[3].HandleReader, nullptr);
  EXPECT_TRUE(f->calls[8].Attrs.empty());
  // FSETSTAT hands over the handle's own reader.
  EXPECT_EQ(f->calls[15].HandleReader, f->reader);
  EXPECT_EQ(f->calls[15].HandleWriter, nullptr);
  // statvfs@openssh.com: the eleven fields, each of 64 bits; any other extension unsupported.
  Pkt statvfsReply(kFxpExtendedReply, 12);
  // The same numbers, in the same order, as the fake Statvfs returns.
  for (uint64_t v = 1; v <= 11; ++v) statvfsReply.U64(v);
  EXPECT_EQ(r.replies[11].type, kFxpExtendedReply);
  EXPECT_EQ(Pkt(kFxpExtendedReply).Raw(r.replies[11].raw).Done(), statvfsReply.Done());
  EXPECT_EQ(r.replies[12].code, kFxOpUnsupported);
  EXPECT_EQ(r.replies[12].msg, "operation unsupported");
  EXPECT_TRUE(f->reader->closed);
}

TEST_F(RequestServerTest, CloseAfterWritesHoldsAllData) {
  std::vector<Bytes> parts;
  std::string want;
  // Sixteen blocks of 32 KiB side by side, 524288 bytes in all. They do not overlap and may land
  // in any order, so the close has to wait for all of them and not just for the last.
  for (uint32_t i = 0; i < 16; ++i) {
    std::string chunk(32768, static_cast<char>('A' + i));
    parts.push_back(Write(10 + i, "1", uint64_t{i} * 32768, chunk));
    want += chunk;
  }
  parts.push_back(HandleOp(kFxpClose, 99, "1"));
  Bytes in;
  for (auto& p : parts) in.insert(in.end(), p.begin(), p.end());
  fs::path file = dir_ / "up.bin";
  // Set only when the reply to the close was seen; without it the test would pass if the callback
  // never met that reply.
  bool checked = false;
  // When the CLOSE reply leaves, the file must hold every write.
  auto onWrite = [&](std::span<const uint8_t> out) {
    // One write may carry several replies.
    for (size_t pos = 0; pos + 9 <= out.size(); pos += 4 + wl::LoadBe32(out.data() + pos)) {
      // Within a reply the type is at pos + 4 and the id in the four bytes from pos + 5, so the
      // loop asks for 9 bytes before looking.
      if (out[pos + 4] == kFxpStatus && wl::LoadBe32(out.data() + pos + 5) == 99) {
        // The callback runs before the reply is handed to the client, so this is the state of the
        // file at the moment the client could learn of the close.
        EXPECT_EQ(fs::file_size(file), want.size());
        checked = true;
      }
    }
  };
  Outcome r = Serve({{0, Open(1, "/up.bin", kFxfWrite | kFxfCreat | kFxfTrunc)}, {1, in}}, {}, 1 << 20,
                    onWrite);
  EXPECT_TRUE(checked);
  EXPECT_TRUE(r.end.IsEof()) << r.end.msg;
  ASSERT_EQ(r.replies.size(), parts.size() + 1);
  for (const auto& rep : r.replies) {
    if (rep.type == kFxpStatus) {
      EXPECT_EQ(rep.code, kFxOk) << rep.id << rep.msg;
    }
  }
  EXPECT_EQ(Get("up.bin"), want);
}

TEST_F(RequestServerTest, AppendWritesLandAtTheEndInArrivalOrder) {
  Put("log.txt", "start:");
  Bytes writes;
  std::string want = "start:";
  for (uint32_t i = 0; i < 24; ++i) {
    // Each block has its own letter and its own length, from 4000 to 4023 bytes, so swapped blocks
    // cannot go unnoticed.
    std::string chunk(4000 + i, static_cast<char>('a' + i));
    // Offsets as a resuming client sends them; offset 0 must not overwrite the start.
    Bytes w = Write(10 + i, "1", i == 0 ? 0 : want.size(), chunk);
    writes.insert(writes.end(), w.begin(), w.end());
    want += chunk;
  }
  // The close waits for 25 replies, the open and 24 writes, so this test is about the order of the
  // writes alone.
  Outcome r = Serve({{0, Open(1, "/log.txt", kFxfWrite | kFxfAppend)}, {1, writes}, {25, HandleOp(kFxpClose, 99, "1")}});
  EXPECT_TRUE(r.end.IsEof()) << r.end.msg;
  EXPECT_EQ(Get("log.txt"), want);
}

// Files behind descriptor numbers that a close frees and the next open takes again, the
// way the system hands them out: a write through a number that was closed and taken again
// lands in the newer file. The first such write waits until its number is taken again.
struct DescriptorDisk : FakeHandlers {
  struct Writer : WriterAt {
    Writer(const DescriptorDisk& d, int n) : disk(d), fd(n) {}
    // Goes by the number alone, like a system call. Which file it reaches is decided in
    // DescriptorDisk::Write at the time of writing.
    IoResult WriteAt(std::span<const uint8_t> data, int64_t off) override { return disk.Write(fd, data, off); }
    wl::Status Close() override {
      std::lock_guard lk(disk.mu);
      // Frees the number but keeps the content in files, as closing a real descriptor does.
      disk.open.erase(fd);
      return wl::Ok();
    }
    // Refers to the disk without owning it, so the disk must outlive its writers; the test holds
    // it until the session is over.
    const DescriptorDisk& disk;
    const int fd;
  };

  wl::Result<std::shared_ptr<WriterAt>> Filewrite(const FileRequest& r) const override {
    std::lock_guard lk(mu);
    // The lowest free number from 3 upwards is taken: "/a" gets 3, and once it is closed "/b" gets
    // 3 again.
    int fd = 3;
    while (open.count(fd)) ++fd;
    open[fd] = r.Path;
    // Indexing creates an empty entry if there is none, so an opened file exists before the first
    // write.
    files[r.Path];
    // Wakes a write that waits for its number to be taken again.
    cv.notify_all();
    return std::shared_ptr<WriterAt>(std::make_shared<Writer>(*this, fd));
  }

  IoResult Write(int fd, std::span<const uint8_t> data, int64_t off) const {
    std::unique_lock lk(mu);
    // Remembers what the number stands for when the write starts, or an empty path if it is
    // closed, to notice when it changes hands.
    const std::string path = open.count(fd) ? open[fd] : "";
    writeStarted = true;
    cv.notify_all();
    // Gives a stale write every chance to do damage: it waits up to two seconds for the number to
    // pass to another file. A write on a handle in good order waits in vain and then goes on.
    cv.wait_for(lk, std::chrono::seconds(2), [&] { return open.count(fd) && open[fd] != path; });
    if (!open.count(fd)) return {0, wl::Error("bad file descriptor")};
    // Looks the path up again after the wait, which is what sends a stale write into the newer
    // file.
    std::string& f = files[open[fd]];
    f.resize(std::max(f.size(), static_cast<size_t>(off) + data.size()));
    std::copy(data.begin(), data.end(), f.begin() + off);
    return {data.size(), wl::Ok()};
  }

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable std::map<int, std::string> open;           // descriptor -> path
  mutable std::map<std::string, std::string> files;  // path -> content
  mutable bool writeStarted = false;
};

// A WRITE that arrives after the CLOSE of its handle must find the handle closed, even while
// the single worker has not got round to the close yet (here: it is still sending the reply
// before), and must never reach the descriptor, which the next OPEN may take again.
TEST_F(RequestServerTest, WriteAfterCloseFindsTheHandleClosedWhileTheCloseWaits) {
  auto disk = std::make_shared<DescriptorDisk>();
  bool first = true;
  auto holdFirstReply = [&](std::span<const uint8_t>) {
    // Returns true only the first time, so just the first reply is held and the later ones pass at
    // once.
    if (!std::exchange(first, false)) return;
    // The single worker sends the OPEN's reply; a stale write, if one gets through, starts
    // meanwhile.
    std::unique_lock lk(disk->mu);
    // Runs up to a second while the rest of the requests, all sent at once, can be taken in. When
    // the server is right no write starts, and the full second passes.
    disk->cv.wait_for(lk, std::chrono::seconds(1), [&] { return disk->writeStarted; });
  };
  Outcome r = Serve(Cat({
                        Open(1, "/a", kFxfWrite | kFxfCreat),
                        HandleOp(kFxpClose, 2, "1"),
                        Write(3, "1", 0, "stale"),
                        Open(4, "/b", kFxfWrite | kFxfCreat),
                        HandleOp(kFxpClose, 5, "2"),
                    }),
                    AsHandlers(disk), 1 << 20, holdFirstReply);
  EXPECT_TRUE(r.end.IsEof()) << r.end.msg;
  ASSERT_EQ(r.replies.size(), 5u);
  EXPECT_EQ(r.replies[1].code, kFxOk);
  EXPECT_EQ(r.replies[2].id, 3u);
  // The WRITE is refused although the CLOSE before it had not been carried out when it came in.
  EXPECT_EQ(r.replies[2].code, kFxFailure);
  EXPECT_EQ(r.replies[2].msg, "bad file descriptor");
  EXPECT_EQ(r.replies[3].msg, "2");
  // Stronger than a check of the contents: the stale write never got as far as the disk.
  EXPECT_FALSE(disk->writeStarted);
  EXPECT_EQ(disk->files["/a"], "");
  EXPECT_EQ(disk->files["/b"], "");
}

// Keeps one in-memory file; the write at offset 0 is slow: it lands only after the write at
// 100 has landed, and after the write at 2 has, when that one runs meanwhile.
struct SlowFirstWriter : WriterAt {
  IoResult WriteAt(std::span<const uint8_t> data, int64_t off) override {
    std::unique_lock lk(mu);
    if (off == 0) {
      // Lasts up to five seconds and ends early only if the write at 100 runs beside this one. A
      // server that carries out writes one by one runs into the timeout and lands them in another
      // order.
      cv.wait_for(lk, std::chrono::seconds(5), [&] { return Landed(100); });
      // Gives the overlapping write at 2 a second to overtake. When the server holds it back, this
      // wait runs out, so the test takes about a second.
      cv.wait_for(lk, std::chrono::seconds(1), [&] { return Landed(2); });
    }
    // The write at 100 lands first and leaves a gap, filled with dots until the others arrive.
    content.resize(std::max(content.size(), static_cast<size_t>(off) + data.size()), '.');
    std::copy(data.begin(), data.end(), content.begin() + off);
    landed.push_back(off);
    cv.notify_all();
    return {data.size(), wl::Ok()};
  }
  wl::Status Close() override { return wl::Ok(); }
  // To be called with mu held; both calls are wait conditions, which run under the lock.
  bool Landed(int64_t off) const { return std::find(landed.begin(), landed.end(), off) != landed.end(); }
  std::mutex mu;
  std::condition_variable cv;
  std::string content;
  std::vector<int64_t> landed;
};

TEST_F(RequestServerTest, OverlappingWritesLandInArrivalOrderOthersSideBySide) {
  struct Handler : FakeHandlers {
    wl::Result<std::shared_ptr<WriterAt>> Filewrite(const FileRequest&) const override {
      return std::shared_ptr<WriterAt>(writer);
    }
    std::shared_ptr<SlowFirstWriter> writer = std::make_shared<SlowFirstWriter>();
  };
  auto f = std::make_shared<Handler>();
  Outcome r = Serve({{0, Open(1, "/f", kFxfWrite | kFxfCreat)},
                     {1, Cat({Write(2, "1", 0, "AAAA"), Write(3, "1", 2, "BB"), Write(4, "1", 100, "CC"),
                              HandleOp(kFxpClose, 5, "1")})}},
                    AsHandlers(f));
  EXPECT_TRUE(r.end.IsEof()) << r.end.msg;
  ASSERT_EQ(r.replies.size(), 5u);
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(r.replies[i].code, kFxOk) << i;
  // The write at 2 waited for the one at 0 it overlaps; the one at 100 did not wait.
  EXPECT_EQ(f->writer->landed, (std::vector<int64_t>{100, 0, 2}));
  // "AAAA" from 0, then "BB" over places 2 and 3. The other way round the first write would have
  // covered the second and left "AAAA".
  EXPECT_EQ(f->writer->content.substr(0, 4), "AABB");
}

TEST_F(RequestServerTest, OpensRefusedAtTheCapOfHandlesSharedBySessions) {
  Put("a.txt", "a");
  auto cap = std::make_shared<HandleCap>(3);
  // The number in the message is the cap given above.
  const std::pair<uint32_t, std::string> refused{kFxFailure, "too many open handles (at most 3 at a time)"};
  auto status = [](const Reply& rep) { return std::make_pair(rep.code, rep.msg); };
  // Another session of the same process while the first one holds every handle.
  Outcome other;
  // Starts as true, so the test fails if the second session never runs.
  bool refusedOpenMadeTheFile = true;
  // A whole second session, run inside a Read of the first one. By then the first has written six
  // replies and holds three handles: "1", "3" and "4".
  auto otherSession = [&] {
    other = Serve({{0, Cat({Open(1, "/a.txt", kFxfRead), PathOp(kFxpOpendir, 2, "/")})}}, {}, 1 << 20, nullptr, cap);
    // Must be looked at here, since the first session creates the file itself later, with request
    // 8.
    refusedOpenMadeTheFile = fs::exists(dir_ / "c.txt");
  };
  // Opens 1, 3 and 4 fill the cap; the failed open 2 must give its place back, or 4 would be
  // refused as well. The failed open still uses up a number, so "/b.txt" has the handle "3",
  // closed at the end.
  Outcome r = Serve({{0, Cat({
                         Open(1, "/a.txt", kFxfRead),
                         Open(2, "/missing", kFxfRead),  // fails, holds nothing
                         Open(3, "/b.txt", kFxfWrite | kFxfCreat),
                         PathOp(kFxpOpendir, 4, "/"),
                         Open(5, "/c.txt", kFxfWrite | kFxfCreat),
                         PathOp(kFxpOpendir, 6, "/"),
                     })},
                     {6, HandleOp(kFxpClose, 7, "1"), otherSession},
                     {7, Cat({Open(8, "/c.txt", kFxfWrite | kFxfCreat), HandleOp(kFxpClose, 9, "3")})}},
                    {}, 1 << 20, nullptr, cap);
  EXPECT_EQ(r.end.msg, "unexpected EOF");  // two handles left open
  ASSERT_EQ(r.replies.size(), 9u);
  EXPECT_EQ(r.replies[0].type, kFxpHandle);
  EXPECT_EQ(r.replies[1].code, kFxNoSuchFile);
  EXPECT_EQ(r.replies[2].type, kFxpHandle);
  EXPECT_EQ(r.replies[3].type, kFxpHandle);
  EXPECT_EQ(status(r.replies[4]), refused);
  EXPECT_EQ(status(r.replies[5]), refused);
  EXPECT_EQ(r.replies[6].code, kFxOk);
  EXPECT_EQ(r.replies[7].type, kFxpHandle);  // a closed handle makes room again
  EXPECT_EQ(r.replies[8].code, kFxOk);
  ASSERT_EQ(other.replies.size(), 2u);
  EXPECT_EQ(status(other.replies[0]), refused);
  EXPECT_EQ(status(other.replies[1]), refused);
  // Refused before the handler is asked.
  EXPECT_FALSE(refusedOpenMadeTheFile);
  // The handles the sessions left open were given back when they ended.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(cap->TryOpen()) << i;
  // The three places taken just before fill the cap again, so this shows that exactly three were
  // free and none was given back twice.
  EXPECT_FALSE(cap->TryOpen());
}

// Every spelling of the served directory itself, on either side of a rename.
TEST_F(RequestServerTest, ServedDirectoryStaysWhateverThePathSpelling) {
  // Cleaned, "/.", "..", "", "a/..", "\" and "/d/../." all become "/", the served directory
  // itself. Requests 1 to 4 would remove or rename it, 6 and 7 would put "/d" in its place.
  Bytes in = Cat({
      PathOp(kFxpRmdir, 1, "/."),
      PathOp(kFxpRemove, 2, ".."),
      Pkt(kFxpRename, 3).Str("").Str("/m"),
      Pkt(kFxpExtended, 4).Str("posix-rename@openssh.com").Str("a/..").Str("/m"),
      Pkt(kFxpMkdir, 5).Str("/d").U32(0),
      Pkt(kFxpExtended, 6).Str("posix-rename@openssh.com").Str("/d").Str("\\"),
      Pkt(kFxpRename, 7).Str("/d").Str("/d/../."),
  });
  Outcome r = Serve(in);
  EXPECT_TRUE(r.end.IsEof()) << r.end.msg;
  ASSERT_EQ(r.replies.size(), 7u);
  // Index 4 is left out: it is the MKDIR that sets up "/d" and is meant to succeed.
  for (size_t i : {0, 1, 2, 3, 5, 6}) {
    EXPECT_EQ(r.replies[i].code, kFxFailure) << i;
    EXPECT_NE(r.replies[i].msg.find("the served directory cannot be"), std::string::npos) << r.replies[i].msg;
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "d"));
  EXPECT_FALSE(fs::exists(dir_ / "m"));
}

TEST_F(RequestServerTest, ReaddirPagesOf100ThenEof) {
  for (int i = 0; i < 250; ++i) {
    char name[16];
    // Padded to three digits, so that the order by name is the order by number and the first name
    // of each page can be foretold.
    std::snprintf(name, sizeof name, "f%03d", i);
    Put(std::string("d250/") + name, "");
  }
  // Exactly one full page: the second READDIR must then answer EOF and not an empty list.
  for (int i = 0; i < 100; ++i) Put("d100/g" + std::to_string(1000 + i), "");
  fs::create_directories(dir_ / "empty");
  // Sent in one go, so successive READDIRs on a handle must each go on where the one before
  // stopped: 100, 100 and 50 names, then EOF.
  Bytes in = Cat({
      PathOp(kFxpOpendir, 1, "/d250"), HandleOp(kFxpReaddir, 2, "1"), HandleOp(kFxpReaddir, 3, "1"),
      HandleOp(kFxpReaddir, 4, "1"), HandleOp(kFxpReaddir, 5, "1"),
      PathOp(kFxpOpendir, 6, "/d100"), HandleOp(kFxpReaddir, 7, "2"), HandleOp(kFxpReaddir, 8, "2"),
      PathOp(kFxpOpendir, 9, "/empty"), HandleOp(kFxpReaddir, 10, "3"),
      PathOp(kFxpOpendir, 11, "/missing"),
      HandleOp(kFxpClose, 12, "1"), HandleOp(kFxpClose, 13, "2"), HandleOp(kFxpClose, 14, "3"),
  });
  Outcome r = Serve(in);
  EXPECT_TRUE(r.end.IsEof()) << r.end.msg;
  ASSERT_EQ(r.replies.size(), 14u);
  EXPECT_EQ(r.replies[1].names.size(), 100u);
  EXPECT_EQ(r.replies[1].names[0], "f000");
  EXPECT_EQ(r.replies[2].names.size(), 100u);
  EXPECT_EQ(r.replies[2].names[0], "f100");
  EXPECT_EQ(r.replies[3].names.size(), 50u);
  EXPECT_EQ(r.replies[3].names[49], "f249");
  EXPECT_EQ(r.replies[4].code, kFxEof);
  EXPECT_EQ(r.replies[4].msg, "EOF");
  EXPECT_EQ(r.replies[6].names.size(), 100u);
  EXPECT_EQ(r.replies[7].code, kFxEof);
  EXPECT_EQ(r.replies[9].code, kFxEof);
  EXPECT_EQ(r.replies[10].code, kFxNoSuchFile);
  EXPECT_EQ(r.replies[10].msg, " /missing: " + platform::SysErrorText(platform::NotExistCode()));
  // Every entry carries its attribute block and an ls-style long name.
  EXPECT_EQ(wl::LoadBe32(r.replies[1].attrs.data()), 13u);
  EXPECT_EQ(r.replies[1].longnames[0].substr(0, 1), "-");
  // The long name ends with a blank and the file name; its first character, '-', marks a plain
  // file.
  EXPECT_EQ(r.replies[1].longnames[0].substr(r.replies[1].longnames[0].size() - 5), " f000");
}

TEST_F(RequestServerTest, RealpathReadlinkAndStat) {
  Put("docs/a.txt", "12345");
  // Creating links may not be allowed on the system; the checks that need one are then left out
  // and the rest still runs.
  const bool links = MakeSymlink("docs", dir_ / "current");
  Bytes in = Cat({
      PathOp(kFxpRealpath, 1, ""), PathOp(kFxpRealpath, 2, "."), PathOp(kFxpRealpath, 3, ".."),
      PathOp(kFxpRealpath, 4, "a/./b//c/"), PathOp(kFxpRealpath, 5, "\\docs\\x"),
      PathOp(kFxpReadlink, 6, "/current"), PathOp(kFxpReadlink, 7, "/docs/a.txt"),
      PathOp(kFxpLstat, 8, "/current"), PathOp(kFxpStat, 9, "/../docs/a.txt"),
      PathOp(kFxpStat, 10, "/missing"), PathOp(kFxpReadlink, 11, "/missing"),
      PathOp(kFxpStat, 12, std::string_view("/docs/a.txt\0.x", 14)),
      Pkt(kFxpSetstat, 13).Str(std::string_view("/docs/a.txt\0", 12)).U32(kAttrSize).U64(0),
  });
  Outcome r = Serve(in);
  ASSERT_EQ(r.replies.size(), 13u);
  // An empty path, "." and ".." all name the served root; dots, doubled slashes, a slash at the
  // end and backslashes are cleaned away. None of these paths has to exist.
  const char* real[] = {"/", "/", "/", "/a/b/c", "/docs/x"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r.replies[i].type, kFxpName);
    EXPECT_EQ(r.replies[i].names, std::vector<std::string>{real[i]});
    EXPECT_EQ(r.replies[i].longnames, std::vector<std::string>{real[i]});
    // The four bytes are flags of 0: the entry carries no attributes.
    EXPECT_EQ(r.replies[i].attrs, (Bytes{0, 0, 0, 0}));
  }
  if (links) {
    EXPECT_EQ(r.replies[5].names, std::vector<std::string>{"docs"});  // the link's text
    // LSTAT follows the link: a directory.
    ASSERT_EQ(r.replies[7].type, kFxpAttrs);
    // The mode stands at byte 12, after 4 bytes of flags and 8 of size. The mask keeps the bits
    // for the file type, of which 0040000 means directory.
    EXPECT_EQ(wl::LoadBe32(r.replies[7].attrs.data() + 12) & 0170000, 0040000u);
  }
  // READLINK on a plain file is no error here: it answers with the file's own name.
  EXPECT_EQ(r.replies[6].names, std::vector<std::string>{"a.txt"});
  ASSERT_EQ(r.replies[8].type, kFxpAttrs);
  EXPECT_EQ(wl::LoadBe64(r.replies[8].attrs.data() + 4), 5u);
  EXPECT_EQ(r.replies[9].code, kFxNoSuchFile);
  EXPECT_EQ(r.replies[10].code, kFxNoSuchFile);
  // A NUL byte in a path never reaches the file system cut short.
  EXPECT_EQ(r.replies[11].code, kFxFailure);
  EXPECT_EQ(r.replies[12].code, kFxFailure);
  // Cut at its NUL byte, the last path would have named this file, and the SETSTAT with size 0
  // would have emptied it.
  EXPECT_EQ(Get("docs/a.txt"), "12345");
}

// FSETSTAT changes the handle's own open file: after the file was renamed and another took
// its name, the renamed file is cut and the new one keeps its data.
TEST_F(RequestServerTest, FsetstatChangesTheHandlesOwnFile) {
  Put("h1", std::string(1000, 'a'));
  // The rename runs while handle "1" is open. The third segment waits for three replies, so the
  // new "/h1" is open as handle "2" before anything is written or cut.
  std::vector<Segment> in = {{0, Open(1, "/h1", kFxfRead | kFxfWrite)},
                             {1, Cat({Pkt(kFxpRename, 2).Str("/h1").Str("/h2"),
                                      Open(3, "/h1", kFxfWrite | kFxfCreat | kFxfTrunc)})},
                             {3, Cat({Write(4, "2", 0, "new file"),
                                      Pkt(kFxpFsetstat, 5).Str("1").U32(kAttrSize).U64(10),
                                      HandleOp(kFxpClose, 6, "1"), HandleOp(kFxpClose, 7, "2")})}};
  Outcome r = Serve(in);
  EXPECT_TRUE(r.end.IsEof()) << r.end.msg;
  ASSERT_EQ(r.replies.size(), 7u);
  for (size_t i : {1, 3, 4, 5, 6}) EXPECT_EQ(r.replies[i].code, kFxOk) << i << r.replies[i].msg;
  // Ten bytes are left of the renamed file. A change by path would have reached the new "h1"
  // instead and set its 8 bytes to a length of 10.
  EXPECT_EQ(Get("h2"), std::string(10, 'a'));
  EXPECT_EQ(Get("h1"), "new file");
}

// READLINK gives a link's text as stored, also of a link whose target is missing. A client
// resolves the text against the link's directory and asks for the result, which the service
// cleans and places under the served directory: a link pointing out of it leads inside.
TEST_F(RequestServerTest, ReadlinkGivesTheLinksTextWhichLeadsInside) {
  // The text shows which file was read: a path that left the served directory would reach the
  // system's own file of that name.
  Put("etc/passwd", "served copy");
  Put("docs/a.txt", "");
  if (!MakeSymlink("../../etc/passwd", dir_ / "docs/up")) GTEST_SKIP() << "no symbolic links here";
  MakeSymlink("/etc/passwd", dir_ / "abs");
  MakeSymlink("nowhere", dir_ / "dangling");
  std::vector<Segment> in = {{0, Cat({PathOp(kFxpReadlink, 1, "/docs/up"), PathOp(kFxpReadlink, 2, "/abs"),
                                      PathOp(kFxpReadlink, 3, "dangling")})},
                             // As a client resolves the texts: from the link's directory.
                             {3, Cat({Open(4, "/docs/../../etc/passwd", kFxfRead), Open(5, "/etc/passwd", kFxfRead)})},
                             {5, Cat({Read(6, "1", 0, 100), Read(7, "2", 0, 100), HandleOp(kFxpClose, 8, "1"),
                                      HandleOp(kFxpClose, 9, "2")})}};
  Outcome r = Serve(in);
  EXPECT_TRUE(r.end.IsEof()) << r.end.msg;
  ASSERT_EQ(r.replies.size(), 9u);
  EXPECT_EQ(r.replies[0].names, std::vector<std::string>{"../../etc/passwd"});
  EXPECT_EQ(r.replies[0].longnames, std::vector<std::string>{"../../etc/passwd"});
  EXPECT_EQ(r.replies[0].attrs, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(r.replies[1].names, std::vector<std::string>{"/etc/passwd"});
  EXPECT_EQ(r.replies[2].names, std::vector<std::string>{"nowhere"});
  // "/docs/../../etc/passwd" climbs one level above the root; cleaning stops at the root, which
  // leaves "/etc/passwd" below the served directory. The absolute link leads to the same file.
  EXPECT_EQ(r.replies[5].msg, "served copy");
  EXPECT_EQ(r.replies[6].msg, "served copy");
}

TEST_F(RequestServerTest, SetstatWithFieldsShorterThanFlagsChangesNothing) {
  Put("f.txt", std::string(500, 'x'));
  // The first request promises a size of 8 bytes and brings 3. The second needs 8 + 4 = 12 and
  // brings 8: its size of 0 is complete, yet it must not be applied, because the permissions are
  // missing.
  Bytes in = Cat({
      Pkt(kFxpSetstat, 1).Str("/f.txt").U32(kAttrSize).Raw({0, 0, 0}),
      Pkt(kFxpSetstat, 2).Str("/f.txt").U32(kAttrSize | kAttrPermissions).U64(0),
      PathOp(kFxpStat, 3, "/f.txt"),
      Pkt(kFxpSetstat, 4).Str("/f.txt").U32(kAttrSize).U64(10),
  });
  Outcome r = Serve(in);
  EXPECT_TRUE(r.end.IsEof()) << r.end.msg;  // the service goes on
  ASSERT_EQ(r.replies.size(), 4u);
  EXPECT_EQ(r.replies[0].code, kFxFailure);
  EXPECT_EQ(r.replies[1].code, kFxFailure);
  // Taken between the bad requests and the good one: the size is still 500, so nothing was applied
  // in part.
  EXPECT_EQ(wl::LoadBe64(r.replies[2].attrs.data() + 4), 500u);
  EXPECT_EQ(r.replies[3].code, kFxOk);
  EXPECT_EQ(fs::file_size(dir_ / "f.txt"), 10u);
}

}  // namespace
}  // namespace sftp
