#include "cmd/root.h"

#include <cstdlib>
#include <string_view>

#include "cli/execute.h"
#include "cmd/identity.h"
#include "platform/console.h"
#include "platform/process.h"

namespace cmd {
namespace {

// Never destroyed: the option store points into it, and server threads may read options
// while the process ends.
cli::Command* rootCommand = nullptr;

// A start by double-click leaves a console window that closes as soon as the program
// ends; the pause lets the message be read first.
void consoleLaunchGuard() {
  auto parent = platform::ParentExecutableName();
  if (!parent || !StartedFromDesktop(*parent)) return;
  platform::WriteStderr("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
  platform::SleepSeconds(5);
  std::exit(1);
}

}  // namespace

bool StartedFromDesktop(const std::string& parentName) { return parentName == "explorer.exe"; }

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>("wicklite", std::string(kProductName), BannerText());
  root->AddCommand(NewServeCommand());
  root->AddCommand(NewVersionCommand());
  return root;
}

void InitCommands() {
  if (!rootCommand) rootCommand = NewRootCommand().release();
}

void Execute(const std::vector<std::string>& words) {
  consoleLaunchGuard();
  InitCommands();
  int code = cli::Execute(*rootCommand, words, cli::ConsoleIo());
  if (code != 0) std::exit(code);
}

}  // namespace cmd
