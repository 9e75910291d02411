// A loopback relay that behaves like a network link: it accepts connections on 127.0.0.1 and
// forwards each to a target port on 127.0.0.1, delaying and rate-limiting the bytes of each
// direction.
//
//   link_relay --target PORT --rtt-ms MS --rate-mbit MBIT [--listen PORT] [--queue-bytes N]
//
// Each direction is one link shared by every connection: a byte read from one side leaves the
// link (is written to the other side) no earlier than the link's serialisation allows (bytes
// queue behind each other at --rate-mbit) plus half the round-trip time. Bytes read and not yet
// written are the link's queue; when it holds --queue-bytes (default twice the bandwidth-delay
// product plus 64 KiB), the relay stops reading in that direction, so the sender meets TCP's
// back-pressure; nothing is dropped. An end of stream is passed on as a half-close after the
// bytes before it; an error on either socket closes the connection.
//
// Prints "listening on PORT" once ready; ends on SIGTERM or SIGINT, printing the bytes each
// direction carried to stderr.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <vector>

namespace {

using Ns = int64_t;  // CLOCK_MONOTONIC nanoseconds

constexpr size_t kReadChunk = 32 * 1024;
// The relay's receive buffers stay small, so that bytes the link cannot take yet wait in the
// sender's socket rather than in a large buffer in front of the link (the kernel doubles it).
constexpr int kReceiveBuffer = 128 * 1024;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "link_relay: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

Ns Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Ns>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One direction of the link, shared by all connections.
struct Link {
  double nsPerByte = 0;
  Ns delay = 0;       // one way
  Ns free = 0;        // when the link has sent every byte queued so far
  size_t queued = 0;  // bytes read and not yet written
  size_t limit = 0;
  uint64_t carried = 0;
};

struct Chunk {
  std::vector<uint8_t> data;  // empty: the end of the stream
  size_t done = 0;            // bytes already written
  Ns due = 0;
};

struct Conn;

// What epoll reports for one socket.
struct Tag {
  Conn* conn;
  int side;  // 0: the accepted socket (client), 1: the one to the target
};

// One direction of one connection: bytes read from fd[from], written to fd[1 - from].
struct Half {
  Link* link = nullptr;
  std::deque<Chunk> q;
  bool eofRead = false;
  bool shut = false;      // the end of the stream was passed on
  bool blocked = false;   // the last write met a full socket buffer
};

struct Conn {
  int fd[2] = {-1, -1};
  uint32_t mask[2] = {0, 0};
  Tag tag[2];
  Half half[2];  // half[i] reads fd[i]
  bool dead = false;
};

int epfd = -1;

// A socket with nothing to wait for leaves the epoll set: a hung-up socket would otherwise be
// reported again and again while the other direction still has bytes on the way.
void Watch(Conn& c, int side, uint32_t want) {
  if (c.mask[side] == want) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = &c.tag[side];
  const int op = c.mask[side] == 0 ? EPOLL_CTL_ADD : want == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
  if (epoll_ctl(epfd, op, c.fd[side], &ev) != 0) Die("epoll_ctl");
  c.mask[side] = want;
}

void Kill(Conn& c) {
  if (c.dead) return;
  c.dead = true;
  for (int i = 0; i < 2; ++i) {
    for (const Chunk& ch : c.half[i].q) c.half[i].link->queued -= ch.data.size() - ch.done;
    c.half[i].q.clear();
    close(c.fd[i]);
  }
}

// Reads once from fd[side] into the link's queue.
void ReadSide(Conn& c, int side, Ns now) {
  Half& h = c.half[side];
  Link& l = *h.link;
  Chunk ch;
  ch.data.resize(kReadChunk);
  ssize_t n = read(c.fd[side], ch.data.data(), ch.data.size());
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    Kill(c);
    return;
  }
  ch.data.resize(static_cast<size_t>(n));
  const Ns start = std::max(now, l.free);
  l.free = start + static_cast<Ns>(std::llround(static_cast<double>(n) * l.nsPerByte));
  ch.due = l.free + l.delay;
  if (n == 0) h.eofRead = true;
  l.queued += static_cast<size_t>(n);
  h.q.push_back(std::move(ch));
}

// Writes every chunk of half h that is due.
void Flush(Conn& c, int from, Ns now) {
  Half& h = c.half[from];
  const int to = c.fd[1 - from];
  h.blocked = false;
  while (!h.q.empty() && h.q.front().due <= now && !c.dead) {
    Chunk& ch = h.q.front();
    if (ch.data.empty()) {
      shutdown(to, SHUT_WR);
      h.shut = true;
      h.q.pop_front();
      continue;
    }
    ssize_t w = send(to, ch.data.data() + ch.done, ch.data.size() - ch.done, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        h.blocked = true;
        return;
      }
      Kill(c);
      return;
    }
    ch.done += static_cast<size_t>(w);
    h.link->queued -= static_cast<size_t>(w);
    h.link->carried += static_cast<uint64_t>(w);
    if (ch.done == ch.data.size()) h.q.pop_front();
  }
}

uint16_t ParsePort(const char* s) {
  long v = std::strtol(s, nullptr, 10);
  if (v < 0 || v > 65535) {
    errno = EINVAL;
    Die(std::string("port ") + s);
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t listenPort = 0, targetPort = 0;
  double rttMs = -1, rateMbit = -1;
  long long queueBytes = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--listen") listenPort = ParsePort(argv[i + 1]);
    else if (k == "--target") targetPort = ParsePort(argv[i + 1]);
    else if (k == "--rtt-ms") rttMs = std::atof(argv[i + 1]);
    else if (k == "--rate-mbit") rateMbit = std::atof(argv[i + 1]);
    else if (k == "--queue-bytes") queueBytes = std::atoll(argv[i + 1]);
    else {
      errno = EINVAL;
      Die("unknown option " + k);
    }
  }
  if (argc % 2 != 1 || targetPort == 0 || rttMs < 0 || rateMbit <= 0) {
    std::fprintf(stderr, "usage: link_relay --target PORT --rtt-ms MS --rate-mbit MBIT "
                         "[--listen PORT] [--queue-bytes N]\n");
    return 2;
  }
  const double bytesPerSec = rateMbit * 1e6 / 8;
  const double bdp = bytesPerSec * rttMs / 1000;
  Link links[2];  // links[0]: client to target; links[1]: target to client
  for (Link& l : links) {
    l.nsPerByte = 1e9 / bytesPerSec;
    l.delay = static_cast<Ns>(std::llround(rttMs * 1e6 / 2));
    l.limit = queueBytes > 0 ? static_cast<size_t>(queueBytes) : static_cast<size_t>(2 * bdp) + 65536;
  }

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  if (sigprocmask(SIG_BLOCK, &sigs, nullptr) != 0) Die("sigprocmask");
  int sigfd = signalfd(-1, &sigs, SFD_CLOEXEC);
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  epfd = epoll_create1(EPOLL_CLOEXEC);
  if (sigfd < 0 || timer < 0 || epfd < 0) Die("signalfd / timerfd / epoll");

  int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(lst, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen and connect: accepted sockets inherit it, and the window scale is
  // chosen from it at the handshake.
  setsockopt(lst, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(listenPort);
  socklen_t alen = sizeof addr;
  if (lst < 0 || bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(lst, 64) != 0 || getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &alen) != 0)
    Die("listening socket");
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(targetPort);

  // Tags with a null connection: the listener (side 0), the signal (1), the timer (2).
  Tag special[3] = {{nullptr, 0}, {nullptr, 1}, {nullptr, 2}};
  int fixed[3] = {lst, sigfd, timer};
  for (int i = 0; i < 3; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &special[i];
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fixed[i], &ev) != 0) Die("epoll_ctl");
  }
  std::printf("listening on %u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::list<Conn> conns;
  Ns armed = -1;
  bool stop = false;
  epoll_event evs[64];
  while (!stop) {
    int n = epoll_wait(epfd, evs, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("epoll_wait");
    Ns now = Now();
    for (int i = 0; i < n; ++i) {
      Tag* t = static_cast<Tag*>(evs[i].data.ptr);
      if (t->conn == nullptr) {
        if (t->side == 1) stop = true;
        if (t->side == 2) {
          uint64_t ticks;
          (void)!read(timer, &ticks, sizeof ticks);
          armed = -1;
        }
        if (t->side != 0) continue;
        int a = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (a < 0) continue;
        // Loopback: the connect is done (or refused) at once.
        int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (b >= 0) setsockopt(b, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
        if (b < 0 || connect(b, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
          std::fprintf(stderr, "link_relay: connect to port %u: %s\n", targetPort, std::strerror(errno));
          close(a);
          if (b >= 0) close(b);
          continue;
        }
        fcntl(b, F_SETFL, O_NONBLOCK);
        conns.emplace_back();
        Conn& c = conns.back();
        c.fd[0] = a;
        c.fd[1] = b;
        for (int s = 0; s < 2; ++s) {
          setsockopt(c.fd[s], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          c.tag[s] = {&c, s};
          c.half[s].link = &links[s];
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.ptr = &c.tag[s];
          if (epoll_ctl(epfd, EPOLL_CTL_ADD, c.fd[s], &ev) != 0) Die("epoll_ctl");
          c.mask[s] = EPOLLIN;
        }
        continue;
      }
      Conn& c = *t->conn;
      if (c.dead) continue;
      if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        Half& h = c.half[t->side];
        if (!h.eofRead && h.link->queued < h.link->limit) ReadSide(c, t->side, now);
        else if (evs[i].events & EPOLLERR) Kill(c);
      }
      // EPOLLOUT: the flush below writes what is due.
    }
    now = Now();
    Ns next = -1;
    for (auto it = conns.begin(); it != conns.end();) {
      Conn& c = *it;
      for (int s = 0; s < 2 && !c.dead; ++s) Flush(c, s, now);
      if (!c.dead && c.half[0].shut && c.half[1].shut) Kill(c);
      if (c.dead) {
        it = conns.erase(it);
        continue;
      }
      for (int s = 0; s < 2; ++s) {
        // Socket s is read for half s and written for half 1 - s.
        const Half& in = c.half[s];
        const Half& out = c.half[1 - s];
        uint32_t want = 0;
        if (!in.eofRead && in.link->queued < in.link->limit) want |= EPOLLIN;
        if (out.blocked) want |= EPOLLOUT;
        Watch(c, s, want);
        if (!out.blocked && !out.q.empty() && (next < 0 || out.q.front().due < next))
          next = out.q.front().due;
      }
      ++it;
    }
    if (next >= 0 && next != armed) {
      itimerspec its{};
      its.it_value.tv_sec = next / 1000000000;
      its.it_value.tv_nsec = next % 1000000000;
      if (timerfd_settime(timer, TFD_TIMER_ABSTIME, &its, nullptr) != 0) Die("timerfd_settime");
      armed = next;
    }
  }
  for (Conn& c : conns) Kill(c);
  std::fprintf(stderr, "link_relay: carried %llu bytes to the target, %llu back\n",
               static_cast<unsigned long long>(links[0].carried),
               static_cast<unsigned long long>(links[1].carried));
  return 0;
}
