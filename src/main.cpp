#include <cstdio>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "logger/logger.h"
#include "ssh/evp_util.h"

int main(int argc, char** argv) {
  // Before anything else can touch the crypto library.
  if (!ssh::InitCrypto()) {
    std::fputs("cannot start the crypto library\n", stderr);
    return 1;
  }
  // Colour is decided once, before the command line is read.
  logger::DecideColor();
  cmd::InitCommands();
  cmd::Execute(std::vector<std::string>(argv + 1, argv + argc));
  return 0;
}
