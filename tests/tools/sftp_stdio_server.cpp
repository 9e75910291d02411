// Runs the SFTP request server over standard input and output with a disk root, so that an
// SFTP client can drive the file service without SSH (for example `sftp -D "<this> <dir>"`).
//
// Usage: sftp_stdio_server <served dir> [--readonly] [--nolog]
// Console lines go to standard error (standard output carries the SFTP stream); --nolog
// silences them. Exit code 0 when the client ended the stream cleanly, 1 otherwise.
#include <cstdio>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "platform/fd_stream.h"
#include "sftp/request_server.h"
#include "svc/diskhandlers.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <served dir> [--readonly] [--nolog]\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  bool readOnly = false;
  for (int i = 2; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "--readonly") readOnly = true;
    else if (a == "--nolog") logger::SetNoLog(true);
  }
  // Keep the SFTP stream on private descriptors and point standard output at standard
  // error, so that the console log cannot mix into the stream.
  auto stdio = platform::TakeStdio();
  if (!stdio) {
    std::fprintf(stderr, "sftp_stdio_server: %s\n", stdio.error().msg.c_str());
    return 1;
  }
  logger::SetColor(false);
  platform::FdStream stream(stdio->first, stdio->second, true);
  sftp::RequestServer server(stream, svc::DiskHandler(dir, readOnly));
  wl::Error end = server.Serve();
  (void)server.End(end);
  if (end.IsEof()) return 0;
  std::fprintf(stderr, "sftp_stdio_server: %s\n", end.msg.c_str());
  return 1;
}
