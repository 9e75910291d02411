// The connection handler: one admitted TCP connection from the SSH handshake to its end,
// serving each of its session channels with the SFTP service, in a session of its own, side
// by side with the others.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clientmapper/clientmapper.h"
#include "common/result.h"
#include "ssh/connection.h"
#include "ssh/server.h"

namespace cmd {

// The process-wide client map, made by serve before the listener starts.
void setClientMap(std::shared_ptr<clientmapper::ClientMap> m);
clientmapper::ClientMap& clientMap();

// The host part of a remote address ("a.b.c.d:port" -> "a.b.c.d", "[::1]:22" -> "::1"),
// split at the last colon; the whole text when it cannot be split so (no port, or more
// than one colon outside brackets). The client map's key for a connection.
std::string getIPFromRemoteAddress(std::string_view remoteAddr);

// Runs the server handshake on an accepted socket (which it owns from then on).
using Handshake = std::function<wl::Result<std::unique_ptr<ssh::MessageTransport>>(int fd)>;

// Sessions open at once on one connection; one more is refused with SSH_MSG_CHANNEL_OPEN_FAILURE
// reason 4 (resource shortage). A session is open from its acceptance until its channel is
// over (closed by both sides, or the connection ended).
inline constexpr size_t kMaxSessions = 10;

// Serves one admitted connection until it ends and every session of it has ended, then counts
// its client address down once.
// Never throws: an unexpected failure is logged with a stack trace; in the handler's own thread
// it ends the handler, in a session's thread that session (its channel ended with status 1).
void handleConn(int fd, const std::string& remoteAddr, const ssh::ServerConfig& config);
void handleConn(int fd, const std::string& remoteAddr, const Handshake& handshake);

// Answers one channel's requests until the stream ends: only the "sftp" subsystem is granted.
void handleChannelRequests(const std::string& addr, std::shared_ptr<ssh::RequestQueue> requests);

}  // namespace cmd
