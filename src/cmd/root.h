// The command tree of the program: the root with serve and version, and Execute.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace cmd {

// The root command with its long description (name, version, notice) and its two own
// children, serve (its seven options bound into the option store) then version.
std::unique_ptr<cli::Command> NewRootCommand();
std::unique_ptr<cli::Command> NewServeCommand();
std::unique_ptr<cli::Command> NewVersionCommand();

// Builds the process's command tree, once, before the command line is read.
void InitCommands();

// The console-launch guard, then the command that words name. Returns after a successful
// run; ends the process with exit code 1 after a command-line error.
void Execute(const std::vector<std::string>& words);

// Whether a parent program of this name means a start from the desktop shell.
bool StartedFromDesktop(const std::string& parentName);

}  // namespace cmd
