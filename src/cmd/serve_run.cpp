#include "cmd/serve_run.h"

#include <thread>

#include "cmd/bytesize.h"
#include "cmd/handle_conn.h"
#include "cmd/identity.h"
#include "cmd/listener.h"
#include "glob/counters.h"
#include "logger/logger.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/signal.h"

namespace cmd {

void serve() {
  setClientMap(clientmapper::New());
  logger::LogInit();
  platform::TuneHeap();
  logger::Banner(std::string(kProductName) + " v" + std::string(kVersion));
  platform::IgnoreBrokenPipe();
  // A client's upload that reaches a file-size limit gets a failed WRITE, not the end of the server.
  platform::IgnoreFileSizeLimitSignal();
  // As many descriptors as the system allows: the cap of open SFTP handles is taken from this
  // limit when the first session starts, with room kept for the listener and connections.
  platform::RaiseOpenFileLimit();

  // The listener runs until the process ends; it ends the process itself when it cannot start.
  // It and the connection threads it starts leave the interrupt to this thread.
  platform::HoldInterruptFromNewThreads();
  std::thread(startServer).detach();
  platform::AllowInterrupt();

  // A second interrupt during the report stays pending and is ignored.
  platform::CatchInterrupt();
  platform::WaitInterrupt();

  logger::Stats("Served client sessions: " + std::to_string(glob::GetSessionsOK()));
  logger::Stats("Failed client sessions: " + std::to_string(glob::GetSessionsKO()));
  logger::Stats("Uploaded files:         " + std::to_string(glob::GetFilesUp()));
  logger::Stats("Downloaded files:       " + std::to_string(glob::GetFilesDn()));
  logger::Stats("Uploaded data:          " + ByteSize(glob::GetBytesUp()));
  logger::Stats("Downloaded data:        " + ByteSize(glob::GetBytesDn()));

  // The run ends the process here, with the listener and the connections still running:
  // exit handlers and static destructors (the crypto library's cleanup among them) must not
  // run under threads that still use what they free. The log has no buffer to flush.
  platform::ExitNow(0);
}

}  // namespace cmd
