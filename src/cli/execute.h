// Running a command line against a command tree: resolution of the command, option
// parsing, help, messages and exit codes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"

namespace cli {

// Levenshtein distance with unit costs, byte by byte.
size_t Levenshtein(std::string_view a, std::string_view b);
// The names suggested for an unknown word at cmd, in the order the children were added.
std::vector<std::string> Suggestions(const Command& cmd, std::string_view word);

struct Resolution {
  Command* cmd = nullptr;           // where resolution stopped
  std::vector<std::string> rest;    // the words left for that command
  std::optional<std::string> error; // set when the words name no command
};
// Walks from root down the children that the words name; options stay in rest.
Resolution Resolve(Command& root, const std::vector<std::string>& words);

struct ParseOutcome {
  std::vector<std::string> args;     // positional arguments
  std::optional<std::string> error;  // the parser's message
};
// Sets cmd's options from words (options and positional arguments in any order).
ParseOutcome ParseOptions(Command& cmd, const std::vector<std::string>& words);

// Adds the help command (when root has children and none named help) and, through
// AddCompletionCommand, the completion commands; then resolves and runs words. Writes help,
// messages and errors to io and gives the exit code: 0, or 1 after a command-line error.
int Execute(Command& root, const std::vector<std::string>& words, const Io& io);

}  // namespace cli
