/*
 * Fills script templates for a shell and answers the requests that those scripts send back to the
 * program. CompletionScript puts the program's name and the request word into a template, and
 * AddCompletionCommand offers that as one sub-command per shell. AddCompleteRequestCommand keeps
 * the request command in the tree only for a command line that names it, and its action passes the
 * raw words to CompletionChoices. That function resolves the words before the cursor, scans them
 * with ScanWords and then collects options or command names. The command tree is the only state
 * the calls share.
 */
#include "cli/completion.h"

#include <set>

#include "cli/completion_scripts.h"  // generated from cli/completion/
#include "cli/execute.h"
#include "cli/tokens.h"

namespace cli {
namespace {

// Also the text put in place of ${REQ}, so a generated script and the command tree agree on the
// word.
constexpr std::string_view kRequest = "__complete";
constexpr std::string_view kRequestNoDesc = "__completeNoDesc";

// The search goes on after the inserted text, so a replacement that contains from is not expanded
// again. from must not be empty, or the loop would not end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Works byte by byte and keeps the length: "my-tool" gives "my_tool", and a two-byte UTF-8
// character gives two underscores.
std::string FunctionName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

std::string LoadHelp(std::string_view shell, const std::string& name) {
  std::string s(shell);
  if (shell == "bash") {
    return "Generate the autocompletion script for the bash shell.\n\n"
           "To load completions in your current shell session:\n\n"
           "\tsource <(" + name + " completion bash)\n\n"
           "To load completions for every new session, add that line to your ~/.bashrc.\n";
  }
  if (shell == "zsh") {
    return "Generate the autocompletion script for the zsh shell.\n\n"
           "If shell completion is not already enabled in your environment you will need\n"
           "to enable it.  You can execute the following once:\n\n"
           "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
           "To load completions in your current shell session:\n\n"
           "\tsource <(" + name + " completion zsh)\n\n"
           "To load completions for every new session, execute once:\n\n"
           "\t" + name + " completion zsh > \"${fpath[1]}/_" + name + "\"\n\n"
           "You will need to start a new shell for this setup to take effect.\n";
  }
  if (shell == "fish") {
    return "Generate the autocompletion script for the fish shell.\n\n"
           "To load completions in your current shell session:\n\n"
           "\t" + name + " completion fish | source\n\n"
           "To load completions for every new session, execute once:\n\n"
           "\t" + name + " completion fish > ~/.config/fish/completions/" + name + ".fish\n\n"
           "You will need to start a new shell for this setup to take effect.\n";
  }
  return "Generate the autocompletion script for powershell.\n\n"
         "To load completions in your current shell session:\n\n"
         "\t" + name + " completion powershell | Out-String | Invoke-Expression\n\n"
         "To load completions for every new session, add the output of the above command\n"
         "to your powershell profile.\n";
}

// What the words before the cursor hold for cmd: the options given, whether the last of
// them still waits for its value, whether "--" came, and the positional words.
struct Scan {
  // Held by address, so -h and --help count as the same option.
  std::set<const Option*> given;
  bool wantsValue = false;
  bool afterDash = false;
  std::vector<std::string> positional;
};

// An unknown option is not put in given, yet it can set wantsValue. A value can be missing only at
// the last word, so no later token can clear a true wantsValue.
Scan ScanWords(const Command& cmd, const std::vector<std::string>& words) {
  Scan s;
  for (const Token& t : Tokenize(cmd, words)) {
    if (t.kind == Token::Kind::Positional) {
      s.positional.push_back(t.text);
    } else if (t.kind == Token::Kind::EndOfOptions) {
      s.afterDash = true;
    } else {
      if (t.option) s.given.insert(t.option);
      s.wantsValue = t.valueMissing;
    }
  }
  return s;
}

std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

}  // namespace

std::string CompletionScript(const Command& root, std::string_view shell, bool withDescriptions) {
  namespace scripts = completion_scripts;
  // In the scripts, ${NAME} is the program, ${FUNC} the program's name made fit for a shell
  // function name, ${REQ} the request command.
  std::string_view tpl = shell == "bash"  ? scripts::kScriptBash
                         : shell == "zsh" ? scripts::kScriptZsh
                         : shell == "fish" ? scripts::kScriptFish
                                           : scripts::kScriptPs1;
  std::string s(tpl);
  // For the use text "my-tool [command]", ${NAME} becomes my-tool and ${FUNC} becomes my_tool.
  s = ReplaceAll(std::move(s), "${NAME}", root.Name());
  s = ReplaceAll(std::move(s), "${FUNC}", FunctionName(root.Name()));
  return ReplaceAll(std::move(s), "${REQ}", withDescriptions ? kRequest : kRequestNoDesc);
}

void AddCompletionCommand(Command& root) {
  if (root.FindChild("completion")) return;
  std::string name = root.Name();
  // It has no action of its own, so running it shows its help screen.
  Command* completion = root.AddCommand(std::make_unique<Command>(
      "completion", "generate the autocompletion script for the specified shell",
      "\nGenerate the autocompletion script for " + name +
          " for the specified shell.\nSee each sub-command's help for details on how to use the generated script.\n"));
  for (std::string_view shell : {"bash", "zsh", "fish", "powershell"}) {
    std::string sh(shell);
    // sh is captured by value because the action outlives this loop; the root is looked up when
    // the action runs.
    auto action = [sh](Command& self, const std::vector<std::string>&, const Io& io) {
      const Option* noDesc = self.FindOption("no-descriptions");
      io.out(CompletionScript(self.Root(), sh, !(noDesc && noDesc->value == "true")));
    };
    auto cmd = std::make_unique<Command>(sh, "generate the autocompletion script for " + sh, LoadHelp(sh, name), action);
    cmd->noArgs = true;
    Option noDesc;
    noDesc.name = "no-descriptions";
    noDesc.kind = OptionKind::Bool;
    noDesc.defValue = "false";
    noDesc.help = "disable completion descriptions";
    cmd->AddOption(std::move(noDesc));
    completion->AddCommand(std::move(cmd));
  }
}

void AddCompleteRequestCommand(Command& root, const std::vector<std::string>& words) {
  if (root.FindChild(kRequest)) return;
  // Resolve against a tree that has the command, and keep it only when it is named.
  auto cmd = std::make_unique<Command>(
      std::string(kRequest) + " [command-line]", "Request shell completion choices for the specified command-line",
      std::string(kRequest) +
          " is a special command that is used by the shell completion logic\n"
          "to request completion choices for the specified command-line.");
  cmd->hidden = true;
  // The words to complete may be unfinished options such as "--ver"; parsed as this command's own
  // they would end in an error.
  cmd->rawArgs = true;
  // Both spellings lead Resolve to this one command; the loop below tells them apart.
  cmd->aliases.push_back(std::string(kRequestNoDesc));
  Command* added = root.AddCommand(std::move(cmd));
  Resolution r = Resolve(root, words);
  // The request command has no children, so Resolve stops at it whatever words follow.
  if (r.cmd != added) {
    root.RemoveCommand(kRequest);
    return;
  }
  bool withDesc = true;
  // The first spelling found decides, since later words belong to the command line being
  // completed.
  for (const auto& w : words) {
    if (w == kRequest || w == kRequestNoDesc) {
      withDesc = w == kRequest;
      break;
    }
  }
  added->action = [withDesc](Command& self, const std::vector<std::string>& args, const Io& io) {
    io.out(CompletionChoices(self.Root(), args, withDesc));
  };
}

std::string CompletionChoices(Command& root, const std::vector<std::string>& words, bool withDescriptions) {
  std::string cur = words.empty() ? "" : words.back();
  std::vector<std::string> before(words.begin(), words.empty() ? words.end() : words.end() - 1);
  // Strings here are appended to rather than made with "literal" + temporary: GCC 12
  // warns falsely (-Wrestrict) about that operator+ once it is inlined at -O3.
  std::string noFiles(":");
  noFiles.append(std::to_string(kDirectiveNoFileComp)).push_back('\n');
  // The word at the cursor is left out because it may be unfinished: for "completion ba" only
  // "completion" is resolved, and "ba" then selects bash.
  Resolution r = Resolve(root, before);
  if (r.error || r.cmd->rawArgs) return noFiles;
  Command& cmd = *r.cmd;
  // Needed before the scan: an unknown -h would take the next word as its value.
  cmd.EnsureHelpOption();
  Scan scan = ScanWords(cmd, r.rest);
  // The value of a text option: leave it to the shell (file names).
  if (scan.wantsValue) return ":0\n";

  std::vector<std::pair<std::string, std::string>> choices;
  if (!scan.afterDash && cur.starts_with("-")) {
    if (cur.find('=') != std::string::npos) return noFiles;
    for (const Option* o : cmd.SortedOptions()) {
      // An option given before, by letter or by long name, is not offered again.
      if (scan.given.count(o)) continue;
      std::string longName = "--" + o->name;
      if (longName.starts_with(cur)) choices.emplace_back(longName, o->help);
      // The word "-" matches both "--help" and "-h", while "-h" matches only the letter form.
      if (o->letter && !cur.starts_with("--")) {
        std::string shortName = std::string("-") + o->letter;
        if (shortName.starts_with(cur)) choices.emplace_back(shortName, o->help);
      }
    }
  } else {
    // The help command completes command names, like the words it is given.
    const Command* target = &cmd;
    if (cmd.Name() == "help" && cmd.Parent() == &root) {
      Resolution t = Resolve(root, scan.positional);
      target = t.error ? nullptr : t.cmd;
      // "help completion nosuch" resolves to completion with nosuch left over, so there is nothing
      // to offer.
      if (target && !t.rest.empty()) target = nullptr;
    } else if (!scan.positional.empty()) {
      // After a positional word a child name can no longer follow.
      target = nullptr;
    }
    if (target) {
      for (const Command* c : target->ListedChildren()) {
        // True only for help itself, which is left out of its own choices.
        if (target == &root && c == &cmd) continue;
        if (c->Name().starts_with(cur)) choices.emplace_back(c->Name(), c->shortDesc);
      }
    }
  }
  std::string out;
  for (const auto& [name, desc] : choices) {
    out += name;
    if (withDescriptions && !desc.empty()) out.append("\t").append(FirstLine(desc));
    out += "\n";
  }
  // For "completion ba" the result is the bash line followed by ":4".
  return out + noFiles;
}

}  // namespace cli
