/*
 * Runs a command line in stages: Execute adds the built-in commands, Resolve follows the words
 * down the tree, and Run parses the options and calls the action. Resolve and ParseOptions both
 * split words with Tokenize, so they use the same rules for which word is an option's value.
 * Errors of resolution and parsing come back as optional texts, which Execute writes and turns
 * into the exit code. The built-in commands have to be in the tree before Execute resolves the
 * words.
 */
#include "cli/execute.h"

#include <algorithm>
#include <cctype>

#include "cli/completion.h"
#include "cli/option_store.h"
#include "cli/tokens.h"
#include "common/quote.h"

namespace cli {
namespace {

// The indexes of the words that may name a child of cmd: the positional words before "--",
// other than the empty word and "-".
std::vector<size_t> CommandWordIndexes(const Command& cmd, const std::vector<std::string>& words) {
  // The result depends on cmd's options: in "-o x run", with -o a text option of cmd, x is a value
  // and only index 2 is given.
  std::vector<size_t> out;
  for (const Token& t : Tokenize(cmd, words)) {
    if (t.kind == Token::Kind::Positional && !t.afterEnd && !t.text.empty() && t.text != "-") out.push_back(t.word);
  }
  return out;
}

std::string LongForm(const Option& o) {
  return o.letter ? std::string("-") + o.letter + ", --" + o.name : "--" + o.name;
}

// Booleans are stored as "true" or "false" whatever spelling came in, so other code can compare
// value with "true". On a bad boolean the option is left unchanged.
std::optional<std::string> SetValue(Option& o, const std::string& value) {
  if (o.kind == OptionKind::Bool) {
    bool ok = false;
    bool v = ParseBool(value, &ok);
    if (!ok) {
      return "invalid argument " + wl::Quote(value) + " for " + wl::Quote(LongForm(o)) +
             " flag: not a boolean (true or false expected)";
    }
    o.value = v ? "true" : "false";
  } else {
    o.value = value;
  }
  o.given = true;
  return std::nullopt;
}

struct RunOutcome {
  bool help = false;
  std::optional<std::string> error;
};

RunOutcome Run(Command& cmd, const std::vector<std::string>& words, const Io& io) {
  if (cmd.rawArgs) {
    if (!cmd.action) return {true, std::nullopt};
    cmd.action(cmd, words, io);
    return {};
  }
  cmd.EnsureHelpOption();
  ParseOutcome parsed = ParseOptions(cmd, words);
  if (parsed.error) return {false, parsed.error};
  const Option* help = cmd.FindOption("help");
  // Help wins over the check of positional arguments, but a parse error comes before it. A command
  // without an action shows help even with words left over, as in "completion nosuch".
  if ((help && help->value == "true") || !cmd.action) return {true, std::nullopt};
  if (cmd.noArgs && !parsed.args.empty()) {
    return {false, "unknown command " + wl::Quote(parsed.args.front()) + " for " + wl::Quote(cmd.CommandPath())};
  }
  cmd.action(cmd, parsed.args, io);
  return {};
}

// The help command: shows the help screen of the command that its words name.
void HelpAction(Command& self, const std::vector<std::string>& args, const Io& io) {
  Command& root = self.Root();
  Resolution r = Resolve(root, args);
  if (r.error) {
    io.err("Unknown help topic " + wl::QuoteWordList(args) + "\n");
    root.EnsureHelpOption();
    io.err(root.UsageText());
    return;
  }
  // The named command was not passed through Run, so its help option may not exist yet.
  r.cmd->EnsureHelpOption();
  io.out(r.cmd->HelpText());
}

void AddHelpCommand(Command& root) {
  // Execute calls this before AddCompletionCommand, so a root without commands of its own gets no
  // help command.
  if (root.Children().empty() || root.FindChild("help")) return;
  std::string name = root.Name();
  root.AddCommand(std::make_unique<Command>(
      "help [command]", "Help about any command",
      "Help provides help for any command in the application.\nSimply type " + name +
          " help [path to command] for full details.",
      HelpAction));
}

}  // namespace

// Keeps one row of the distance table. row[j] holds the value from the row above until it is
// overwritten, and diag holds the upper left one. "hlep" and "help" give 2, for two substitutions.
size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[b.size()];
}

std::vector<std::string> Suggestions(const Command& cmd, std::string_view word) {
  std::vector<std::string> out;
  std::string w = Lower(word);
  for (const auto& c : cmd.Children()) {
    if (c->hidden || c->Name() == "help" || !c->IsAvailable()) continue;
    std::string name = Lower(c->Name());
    if (Levenshtein(w, name) <= 2 || name.starts_with(w)) out.push_back(c->Name());
  }
  return out;
}

Resolution Resolve(Command& root, const std::vector<std::string>& words) {
  Resolution r{&root, words, std::nullopt};
  for (;;) {
    // Split anew for each command, because a child's options may differ in which ones take a
    // value. Each turn removes a word, so the loop ends.
    std::vector<size_t> idx = CommandWordIndexes(*r.cmd, r.rest);
    if (idx.empty()) return r;
    Command* child = r.cmd->FindChild(r.rest[idx.front()]);
    if (!child) break;
    r.rest.erase(r.rest.begin() + static_cast<std::ptrdiff_t>(idx.front()));
    r.cmd = child;
  }
  // Below the root, leftover words are positional arguments, not an error.
  if (r.cmd->Parent() == nullptr) {
    std::string word = r.rest[CommandWordIndexes(*r.cmd, r.rest).front()];
    std::string msg = "unknown command " + wl::Quote(word) + " for " + wl::Quote(r.cmd->CommandPath());
    std::vector<std::string> names = Suggestions(*r.cmd, word);
    if (!names.empty()) {
      msg += "\n\nDid you mean this?\n";
      for (const auto& n : names) msg += "\t" + n + "\n";
    }
    r.error = msg;
  }
  return r;
}

// Stops at the first error; options set before it keep their new values. A repeated option keeps
// the last value.
ParseOutcome ParseOptions(Command& cmd, const std::vector<std::string>& words) {
  ParseOutcome out;
  for (const Token& t : Tokenize(cmd, words)) {
    const std::string& w = words[t.word];
    if (t.kind == Token::Kind::Positional) {
      out.args.push_back(t.text);
      continue;
    }
    if (t.kind == Token::Kind::EndOfOptions) continue;
    // Catches "--=x", whose name is empty, and "---x".
    if (t.kind == Token::Kind::Long && (t.text.empty() || t.text[0] == '-')) {
      out.error = "bad flag syntax: " + w;
      return out;
    }
    if (!t.option) {
      out.error = t.kind == Token::Kind::Long ? "unknown flag: --" + t.text
                                              : "unknown shorthand flag: " + wl::QuoteLetter(t.text[0]) + " in " + w;
      return out;
    }
    if (t.valueMissing) {
      out.error = t.kind == Token::Kind::Long ? "flag needs an argument: " + w
                                              : "flag needs an argument: " + wl::QuoteLetter(t.text[0]) + " in " + w;
      return out;
    }
    // Only a boolean option gets here without a value, so "--help" alone means true.
    if (auto err = SetValue(*t.option, t.value.value_or("true"))) {
      out.error = err;
      return out;
    }
  }
  return out;
}

int Execute(Command& root, const std::vector<std::string>& words, const Io& io) {
  AddHelpCommand(root);
  AddCompletionCommand(root);
  AddCompleteRequestCommand(root, words);

  std::optional<std::string> error;
  Resolution r = Resolve(root, words);
  if (r.error) {
    io.err("Error: " + *r.error + "\n");
    io.err("Run '" + r.cmd->CommandPath() + " --help' for usage.\n");
    error = r.error;
  } else {
    RunOutcome o = Run(*r.cmd, r.rest, io);
    // Help is a normal result: the exit code stays 0.
    if (o.help) {
      io.out(r.cmd->HelpText());
    } else if (o.error) {
      io.err("Error: " + *o.error + "\n");
      io.err(r.cmd->UsageText() + "\n");
      error = o.error;
    }
  }
  if (!error) return 0;
  io.out(*error + "\n");
  return 1;
}

}  // namespace cli
