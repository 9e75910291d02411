// Test-only libssh2 client: connects to 127.0.0.1:<port>, forces one key exchange method,
// cipher and MAC, authenticates by password and runs one exec command on a session channel.
// "source N": reads the channel to its end and checks the bytes against the counting
// pattern (i % 251); "sink N": sends N pattern bytes, then EOF, and reads the reply.
// Prints "methods <kex> <cipher cs> <mac cs>", "auth ok" and "received <n> <ok|bad>" or
// "error <text>"; exit code 0 only when every step worked.
//
// Usage: ssh2_client PORT USER PASS KEX CIPHER MAC COMMAND
#include <arpa/inet.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int Fail(LIBSSH2_SESSION* s, const char* what) {
  char* msg = nullptr;
  if (s) libssh2_session_last_error(s, &msg, nullptr, 0);
  std::printf("error %s: %s\n", what, msg ? msg : "");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s PORT USER PASS KEX CIPHER MAC COMMAND\n", argv[0]);
    return 2;
  }
  const std::string command = argv[7];
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail(nullptr, "connect");

  libssh2_init(0);
  LIBSSH2_SESSION* s = libssh2_session_init();
  libssh2_session_set_blocking(s, 1);
  if (libssh2_session_method_pref(s, LIBSSH2_METHOD_KEX, argv[4]) ||
      libssh2_session_method_pref(s, LIBSSH2_METHOD_HOSTKEY, "ecdsa-sha2-nistp256") ||
      libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_CS, argv[5]) ||
      libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_SC, argv[5]) ||
      libssh2_session_method_pref(s, LIBSSH2_METHOD_MAC_CS, argv[6]) ||
      libssh2_session_method_pref(s, LIBSSH2_METHOD_MAC_SC, argv[6])) {
    return Fail(s, "method_pref");
  }
  if (libssh2_session_handshake(s, fd) != 0) return Fail(s, "handshake");
  std::printf("methods %s %s %s\n", libssh2_session_methods(s, LIBSSH2_METHOD_KEX),
              libssh2_session_methods(s, LIBSSH2_METHOD_CRYPT_CS), libssh2_session_methods(s, LIBSSH2_METHOD_MAC_CS));
  if (libssh2_userauth_password(s, argv[2], argv[3]) != 0) return Fail(s, "auth");
  std::printf("auth ok\n");

  LIBSSH2_CHANNEL* ch = libssh2_channel_open_session(s);
  if (!ch) return Fail(s, "channel");
  if (libssh2_channel_exec(ch, command.c_str()) != 0) return Fail(s, "exec");
  const unsigned long long n = std::strtoull(command.substr(command.find(' ') + 1).c_str(), nullptr, 10);
  std::vector<char> buf(65536);
  if (command.rfind("sink ", 0) == 0) {
    unsigned long long sent = 0;
    while (sent < n) {
      size_t chunk = static_cast<size_t>(std::min<unsigned long long>(buf.size(), n - sent));
      for (size_t i = 0; i < chunk; ++i) buf[i] = static_cast<char>((sent + i) % 251);
      size_t off = 0;
      while (off < chunk) {
        ssize_t w = libssh2_channel_write(ch, buf.data() + off, chunk - off);
        if (w < 0) return Fail(s, "write");
        off += static_cast<size_t>(w);
      }
      sent += chunk;
    }
    if (libssh2_channel_send_eof(ch) != 0) return Fail(s, "eof");
  }
  std::string text;
  unsigned long long got = 0;
  bool same = true;
  for (;;) {
    ssize_t r = libssh2_channel_read(ch, buf.data(), buf.size());
    if (r < 0) return Fail(s, "read");
    if (r == 0) break;
    for (ssize_t i = 0; i < r; ++i) {
      if (static_cast<unsigned char>(buf[i]) != (got + i) % 251) same = false;
    }
    if (text.size() < 64) text.append(buf.data(), static_cast<size_t>(std::min<ssize_t>(r, 64)));
    got += static_cast<unsigned long long>(r);
  }
  if (command.rfind("sink ", 0) == 0) {
    bool ok = text == std::to_string(n) + "\n";
    std::printf("received %llu %s\n", n, ok ? "ok" : "bad");
    same = ok;
  } else {
    same = same && got == n;
    std::printf("received %llu %s\n", got, same ? "ok" : "bad");
  }
  libssh2_channel_close(ch);
  libssh2_channel_free(ch);
  libssh2_session_disconnect(s, "done");
  libssh2_session_free(s);
  ::close(fd);
  libssh2_exit();
  return same ? 0 : 1;
}
