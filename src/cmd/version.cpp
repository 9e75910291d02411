// The version command: the product name and version on standard output.
#include "cmd/identity.h"
#include "cmd/root.h"

namespace cmd {

std::unique_ptr<cli::Command> NewVersionCommand() {
  return std::make_unique<cli::Command>(
      "version", "Prints software name and version number", "Prints software name and version number",
      [](cli::Command&, const std::vector<std::string>&, const cli::Io& io) {
        io.out(std::string(kProductName) + " v" + std::string(kVersion) + "\n");
      });
}

}  // namespace cmd
