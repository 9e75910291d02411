// A small SFTP client on libssh2 for end-to-end tests:
//   libssh2_sftp HOST PORT USER PASS get REMOTE LOCAL | put LOCAL REMOTE [...more operations]
// Exits 0 when every operation succeeded; prints what failed otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The message still belongs to the session, because the last argument (want_buf) is 0, so it must
// not be freed here. The result is always 1, which lets callers return it directly as their exit
// code.
int Fail(LIBSSH2_SESSION* s, const char* what) {
  char* msg = nullptr;
  libssh2_session_last_error(s, &msg, nullptr, 0);
  std::fprintf(stderr, "%s failed: %s\n", what, msg ? msg : "?");
  return 1;
}

int Get(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, const char* remote, const char* local) {
  LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open(sftp, remote, LIBSSH2_FXF_READ, 0);
  if (!h) return Fail(s, "open for reading");
  FILE* out = std::fopen(local, "wb");
  if (!out) return 1;
  std::vector<char> buf(1 << 16);
  for (;;) {
    // A read may return less than the buffer holds, so exactly n bytes are written out; 0 marks
    // the end of the remote file.
    ssize_t n = libssh2_sftp_read(h, buf.data(), buf.size());
    if (n < 0) return Fail(s, "read");
    if (n == 0) break;
    std::fwrite(buf.data(), 1, static_cast<size_t>(n), out);
  }
  std::fclose(out);
  return libssh2_sftp_close(h) == 0 ? 0 : Fail(s, "close");
}

int Put(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp, const char* local, const char* remote) {
  FILE* in = std::fopen(local, "rb");
  if (!in) return 1;
  // An existing remote file is emptied first; the mode asks for read and write by the owner only.
  LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open(sftp, remote, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC,
                                             LIBSSH2_SFTP_S_IRUSR | LIBSSH2_SFTP_S_IWUSR);
  if (!h) return Fail(s, "open for writing");
  std::vector<char> buf(1 << 16);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
    size_t off = 0;
    // libssh2 may take only part of a chunk: if it accepts 30000 of 65536 bytes, the next call
    // sends the remaining 35536 from offset 30000.
    while (off < n) {
      ssize_t w = libssh2_sftp_write(h, buf.data() + off, n - off);
      if (w < 0) return Fail(s, "write");
      off += static_cast<size_t>(w);
    }
  }
  std::fclose(in);
  return libssh2_sftp_close(h) == 0 ? 0 : Fail(s, "close");
}

}  // namespace

int main(int argc, char** argv) {
  // The program name, four connection words and one three-word operation make 8.
  if (argc < 8) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASS get|put A B [...]\n", argv[0]);
    return 2;
  }
  if (libssh2_init(0) != 0) return 1;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  inet_pton(AF_INET, argv[1], &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    return 1;
  }
  LIBSSH2_SESSION* s = libssh2_session_init();
  // In blocking mode calls wait instead of returning LIBSSH2_ERROR_EAGAIN, so Get and Put can
  // treat a negative result as a failure.
  libssh2_session_set_blocking(s, 1);
  if (libssh2_session_handshake(s, fd) != 0) return Fail(s, "handshake");
  if (libssh2_userauth_password(s, argv[3], argv[4]) != 0) return Fail(s, "password authentication");
  LIBSSH2_SFTP* sftp = libssh2_sftp_init(s);
  if (!sftp) return Fail(s, "sftp init");
  int rc = 0;
  // Operations are groups of three words from argv[5] on: with argc = 11, i is 5 and then 8. The
  // first nonzero rc skips the later groups but still reaches the teardown below.
  for (int i = 5; i + 2 < argc && rc == 0; i += 3) {
    const std::string op = argv[i];
    if (op == "get") {
      rc = Get(s, sftp, argv[i + 1], argv[i + 2]);
    } else if (op == "put") {
      rc = Put(s, sftp, argv[i + 1], argv[i + 2]);
    } else {
      std::fprintf(stderr, "unknown operation %s\n", op.c_str());
      rc = 2;
    }
  }
  // Teardown runs from the inside out: the SFTP channel needs the session, and the disconnect
  // message needs the open socket.
  libssh2_sftp_shutdown(sftp);
  libssh2_session_disconnect(s, "bye");
  libssh2_session_free(s);
  close(fd);
  libssh2_exit();
  return rc;
}
