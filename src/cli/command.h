// A small command tree: commands with their own options, help and usage screens.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/option_store.h"

namespace cli {

// Where a run writes: standard output and standard error, replaceable in tests.
struct Io {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};
// The process's standard output and standard error.
Io ConsoleIo();

class Command;
// What a command does with its positional arguments.
using Action = std::function<void(Command& cmd, const std::vector<std::string>& args, const Io& io)>;

class Command {
 public:
  Command(std::string use, std::string shortDesc, std::string longDesc = "", Action action = nullptr);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;        // name, optionally a space and an argument hint
  std::string shortDesc;  // one line
  std::string longDesc;   // may be empty or several lines
  Action action;          // empty for a command that only groups others
  bool hidden = false;    // never listed nor suggested
  bool noArgs = false;    // refuses positional arguments
  bool rawArgs = false;   // options are not parsed: every word is a positional argument
  std::vector<std::string> aliases;

  // The use text up to its first space.
  std::string Name() const;
  // The names from the root down to this command, joined by spaces.
  std::string CommandPath() const;
  Command* Parent() const { return parent_; }
  Command& Root();

  // Adds child as the last child and gives it back.
  Command* AddCommand(std::unique_ptr<Command> child);
  // Removes the child of that name, if any.
  void RemoveCommand(std::string_view name);
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  // The child whose name or alias is exactly word.
  Command* FindChild(std::string_view word) const;

  // Adds an option (stored at a stable address, which the option store may bind).
  Option* AddOption(Option option);
  Option* FindOption(std::string_view name) const;
  Option* FindLetter(char letter) const;
  // Options ordered by long name.
  std::vector<Option*> SortedOptions() const;
  bool HasOptions() const { return !options_.empty(); }
  // Adds the boolean option help (-h) when the command has none.
  void EnsureHelpOption();

  // Shown in lists of commands: not hidden, with an action or a listed child of its own.
  bool IsAvailable() const;
  // The children shown in "Available Commands" (always including a help command).
  std::vector<const Command*> ListedChildren() const;

  std::string UsageText() const;
  std::string HelpText() const;

 private:
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Option>> options_;
  size_t maxChildNameLen_ = 0;
};

}  // namespace cli
