// Reading and writing a connected stream socket.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace platform {

// Reads at most buf.size() bytes, blocking until some arrive; 0 when the peer has closed
// its side. Failures give the system's error text.
wl::Result<size_t> SockRecv(int fd, std::span<uint8_t> buf);
// Writes all of data, blocking as needed.
wl::Status SockSendAll(int fd, std::span<const uint8_t> data);
// Acknowledges what has arrived at once rather than after the system's delayed-acknowledgement
// timer (tens of milliseconds), while `on`. A peer that sends a message needing no reply and
// then, with Nagle's rule, a small one would otherwise hold the second back until that timer.
// Linux's quick acknowledgement lasts only until the kernel's own rules end it (any reply sent
// soon after a read does), so a caller that wants it for a while calls this before each read
// of that while, and with `on` false at its end.
void SockAckAtOnce(int fd, bool on);
// Ends both directions: wakes threads blocked on the socket; the descriptor stays open.
void SockShutdown(int fd);
void SockClose(int fd);
// "a.b.c.d:port" of the peer, "" when unknown.
std::string SockPeerAddr(int fd);

}  // namespace platform
