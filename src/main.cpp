#include <string>
#include <vector>

#include "cmd/root.h"
#include "logger/logger.h"

int main(int argc, char** argv) {
  // Colour is decided once, before the command line is read.
  logger::DecideColor();
  cmd::InitCommands();
  cmd::Execute(std::vector<std::string>(argv + 1, argv + argc));
  return 0;
}
