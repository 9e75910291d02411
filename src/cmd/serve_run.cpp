#include "cmd/serve_run.h"

#include "logger/logger.h"

namespace cmd {

void serve() {
  logger::LogInit();
  logger::Banner("Velorinth Wickerlight! v3.0.3");
}

}  // namespace cmd
