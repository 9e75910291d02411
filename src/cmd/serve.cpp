// The serve command and its seven options, bound into the option store.
#include "cli/option_store.h"
#include "cmd/identity.h"
#include "cmd/root.h"
#include "cmd/serve_run.h"

namespace cmd {
namespace {

cli::Option TextOption(const char* name, char letter, const char* def, const char* help) {
  cli::Option o;
  o.name = name;
  o.letter = letter;
  o.kind = cli::OptionKind::Text;
  o.defValue = def;
  o.help = help;
  return o;
}

cli::Option BoolOption(const char* name, char letter, const char* help) {
  cli::Option o;
  o.name = name;
  o.letter = letter;
  o.kind = cli::OptionKind::Bool;
  // Kept as text like every default, in a form ParseBool accepts.
  o.defValue = "false";
  o.help = help;
  return o;
}

}  // namespace

std::unique_ptr<cli::Command> NewServeCommand() {
  // The callback ignores its arguments: option values reach the server through cli::Store(), as
  // startServer reads "bindto".
  auto cmd = std::make_unique<cli::Command>(
      "serve", "Starts the SFTP server", "Starts the SFTP server (" + std::string(kProductName) + ")",
      [](cli::Command&, const std::vector<std::string>&, const cli::Io&) { serve(); });
  // A letter of 0 leaves an option with its long name only.
  const cli::Option options[] = {
      TextOption("bindto", 'b', "0.0.0.0:22", "IP:Port to bind to"),
      TextOption("user", 'u', "user", "Username"),
      TextOption("pass", 'p', "", "Password"),
      TextOption("dir", 'd', "./", "Directory to serve"),
      BoolOption("readonly", 'r', "Set to \"true\" to disable uploads"),
      BoolOption("nolog", 0, "Set to \"true\" to disable logging entirely"),
      BoolOption("nocolor", 0, "Set to \"true\" to disable log coloring"),
  };
  for (const auto& o : options) {
    // Binds the pointer AddOption returns, not the local array's element, which is gone after this
    // function. The store keeps that raw pointer, so the command must outlive the bindings;
    // InitCommands ensures this by never freeing the tree.
    cli::Store().Bind(o.name, cmd->AddOption(o));
  }
  return cmd;
}

}  // namespace cmd
