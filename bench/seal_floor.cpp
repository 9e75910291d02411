// The least a server can spend on a bulk transfer: 32 KiB records of a file, each sealed as one
// SSH binary packet with the server's own packet code and sent over a loopback TCP connection,
// or received, opened and written to a file. No SFTP, no channel windows, no event loop.
//
//   seal_floor --direction download|upload --cipher NAME [--mac NAME] --file PATH
//              [--out PATH] [--server-cpu N] [--peer-cpu N]
//
// The process that plays the server forks a peer that plays the client; both ends talk over
// one TCP connection on 127.0.0.1.
//   download: the server preads the file, seals, writes; the peer opens every packet and
//             compares the record with the file (its own pread).
//   upload:   the peer preads the file, seals, writes; the server opens every packet and
//             pwrites the record to --out.
// Prints one line of JSON: the server's CPU seconds (user + system, getrusage), the peer's,
// the wall time and the bytes of file data moved. Exit code 0 only when every record arrived
// and (download) matched.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixed_keys.h"
#include "ssh/cipher.h"

namespace {

constexpr size_t kRecord = 32768;
// The payload's head before the record: message number, file offset, record length (what an
// SFTP data message carries, in a form of its own).
constexpr size_t kHead = 1 + 8 + 4;
constexpr uint8_t kMsg = 94;
// The sender gathers packets up to this size before one write; the receiver reads up to this.
constexpr size_t kIoChunk = 256 * 1024;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "seal_floor: %s%s%s\n", what.c_str(), errno ? ": " : "",
               errno ? std::strerror(errno) : "");
  std::exit(2);
}

struct Options {
  std::string direction, cipher, mac, file, out;
  int serverCpu = -1, peerCpu = -1;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--direction") o.direction = v;
    else if (k == "--cipher") o.cipher = v;
    else if (k == "--mac") o.mac = v;
    else if (k == "--file") o.file = v;
    else if (k == "--out") o.out = v;
    else if (k == "--server-cpu") o.serverCpu = std::atoi(v.c_str());
    else if (k == "--peer-cpu") o.peerCpu = std::atoi(v.c_str());
    else { errno = 0; Die("unknown option " + k); }
  }
  errno = 0;
  if (argc % 2 != 1) Die("options come in pairs");
  if (o.direction != "download" && o.direction != "upload") Die("--direction download|upload");
  if (o.cipher.empty() || o.file.empty()) Die("--cipher and --file are needed");
  if (o.direction == "upload" && o.out.empty()) Die("upload needs --out");
  return o;
}

void Pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) Die("sched_setaffinity");
}

ssh::DirectionKeys Keys(const std::string& cipher, const std::string& mac) {
  auto sizes = ssh::KeySizesFor(cipher, mac);
  if (!sizes.ok()) { errno = 0; Die("unknown cipher or MAC: " + sizes.error().message()); }
  return bench::FixedKeys(*sizes);
}

void WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) Die("write to the socket");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t GetBe(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Reads the file in records, seals each as one packet, writes the packets to sock.
uint64_t Send(int sock, int fd, uint64_t size, const Options& o) {
  auto sealer = ssh::NewSealer(o.cipher, o.mac, Keys(o.cipher, o.mac));
  if (!sealer.ok()) { errno = 0; Die(sealer.error().message()); }
  std::vector<uint8_t> record(kRecord);
  uint8_t head[kHead];
  ssh::Bytes out;
  out.reserve(kIoChunk + kRecord + 256);
  uint32_t seq = 0;
  uint64_t sent = 0;
  for (uint64_t off = 0; off < size; off += kRecord) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kRecord, size - off));
    ssize_t got = pread(fd, record.data(), want, static_cast<off_t>(off));
    if (got != static_cast<ssize_t>(want)) Die("pread");
    head[0] = kMsg;
    PutU64(head + 1, off);
    PutU32(head + 9, static_cast<uint32_t>(want));
    const ssh::ByteView parts[2] = {ssh::ByteView(head, kHead), ssh::ByteView(record.data(), want)};
    (*sealer)->SealParts(seq++, parts, out);
    sent += want;
    if (out.size() >= kIoChunk) {
      WriteAll(sock, out.data(), out.size());
      out.clear();
    }
  }
  if (!out.empty()) WriteAll(sock, out.data(), out.size());
  if (shutdown(sock, SHUT_WR) != 0) Die("shutdown");
  return sent;
}

// Opens every packet from sock until the sender closes. Each record is pwritten to fd at its
// offset (toFile: the server of an upload) or compared with fd's bytes there (the peer of a
// download, which sets *mismatch on a difference).
uint64_t Receive(int sock, int fd, bool toFile, const Options& o, bool* mismatch) {
  auto opener = ssh::NewOpener(o.cipher, o.mac, Keys(o.cipher, o.mac));
  if (!opener.ok()) { errno = 0; Die(opener.error().message()); }
  ssh::PacketOpener& op = **opener;
  const size_t headerSize = op.HeaderSize();
  std::vector<uint8_t> buf(kIoChunk + ssh::kMaxIncomingPacket + 256);
  std::vector<uint8_t> expect(kRecord);
  size_t have = 0, start = 0;
  size_t packetSize = 0;  // 0: the next packet's length is not known yet
  uint32_t seq = 0;
  uint64_t moved = 0;
  bool eof = false;
  for (;;) {
    // Opens every whole packet in buf[start, have).
    for (;;) {
      if (packetSize == 0) {
        if (have - start < headerSize) break;
        auto size = op.PacketSize(seq, std::span<uint8_t>(buf.data() + start, headerSize));
        if (!size.ok()) { errno = 0; Die("bad packet length: " + size.error().message()); }
        packetSize = *size;
      }
      if (have - start < packetSize) break;
      auto payload = op.Open(seq, std::span<uint8_t>(buf.data() + start, packetSize));
      if (!payload.ok()) { errno = 0; Die("packet did not open: " + payload.error().message()); }
      ++seq;
      start += packetSize;
      packetSize = 0;
      const ssh::ByteView p = *payload;
      if (p.size() < kHead || p[0] != kMsg) { errno = 0; Die("unexpected payload"); }
      uint64_t off = GetBe(p.data() + 1, 8);
      size_t len = static_cast<size_t>(GetBe(p.data() + 9, 4));
      if (len != p.size() - kHead || len > kRecord) { errno = 0; Die("bad record length"); }
      const uint8_t* data = p.data() + kHead;
      if (toFile) {
        if (pwrite(fd, data, len, static_cast<off_t>(off)) != static_cast<ssize_t>(len)) Die("pwrite");
      } else {
        if (pread(fd, expect.data(), len, static_cast<off_t>(off)) != static_cast<ssize_t>(len) ||
            std::memcmp(expect.data(), data, len) != 0)
          *mismatch = true;
      }
      moved += len;
    }
    if (eof) break;
    // Keeps the unopened rest at the front, then reads more behind it.
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, have - start);
      have -= start;
      start = 0;
    }
    ssize_t r = read(sock, buf.data() + have, std::min(kIoChunk, buf.size() - have));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) Die("read from the socket");
    if (r == 0) eof = true;
    have += static_cast<size_t>(r);
  }
  if (have != start) { errno = 0; Die("the connection ended inside a packet"); }
  return moved;
}

double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  const bool download = o.direction == "download";
  int src = open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) Die("open " + o.file);
  struct stat st{};
  if (fstat(src, &st) != 0) Die("fstat");
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  if (lst < 0 || bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(lst, 1) != 0 || getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &alen) != 0)
    Die("listening socket");

  std::fflush(stdout);
  pid_t peer = fork();
  if (peer < 0) Die("fork");
  if (peer == 0) {
    // The peer (the client's part): its exit code says whether what it received was right.
    Pin(o.peerCpu);
    close(lst);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool mismatch = false;
    uint64_t n = download ? Receive(s, src, false, o, &mismatch) : Send(s, src, size, o);
    close(s);
    double cpu = CpuSeconds(RUSAGE_SELF);
    std::fprintf(stderr, "seal_floor: peer moved %llu bytes, CPU %.3f s\n",
                 static_cast<unsigned long long>(n), cpu);
    _exit(n == size && !mismatch ? 0 : 3);
  }

  Pin(o.serverCpu);
  int s = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) Die("accept");
  close(lst);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int dst = -1;
  if (!download) {
    dst = open(o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (dst < 0) Die("open " + o.out);
  }
  // Measured: from the accepted connection to the last record sent or written.
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const auto t0 = std::chrono::steady_clock::now();
  bool unused = false;
  uint64_t moved = download ? Send(s, src, size, o) : Receive(s, dst, true, o, &unused);
  const double cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  // For a download the transfer ends when the peer has read the last packet (its close).
  if (download) {
    char c;
    while (read(s, &c, 1) > 0) {
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(s);
  if (dst >= 0 && close(dst) != 0) Die("close " + o.out);
  int status = 0;
  if (waitpid(peer, &status, 0) != peer) Die("waitpid");
  const double peerCpu = CpuSeconds(RUSAGE_CHILDREN);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && moved == size;
  std::printf("{\"bytes\": %llu, \"server_cpu\": %.6f, \"peer_cpu\": %.6f, \"wall\": %.6f, "
              "\"ok\": %s}\n",
              static_cast<unsigned long long>(moved), cpu, peerCpu, wall, ok ? "true" : "false");
  return ok ? 0 : 1;
}
