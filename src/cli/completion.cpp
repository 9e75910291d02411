#include "cli/completion.h"

#include <set>

#include "cli/execute.h"
#include "cli/tokens.h"

namespace cli {
namespace {

constexpr std::string_view kRequest = "__complete";
constexpr std::string_view kRequestNoDesc = "__completeNoDesc";

// ${NAME}: the program; ${FUNC}: the program's name made fit for a shell function name;
// ${REQ}: the request command.
constexpr std::string_view kBash = R"SCRIPT(# bash completion for ${NAME}
#
# Load it in the current shell with:  source <(${NAME} completion bash)

__${FUNC}_complete()
{
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words=()
    read -r -a words <<< "$line"
    local cur=""
    if [[ $line != *[[:space:]] ]] && ((${#words[@]} > 1)); then
        cur=${words[${#words[@]}-1]}
        words=("${words[@]:0:${#words[@]}-1}")
    fi
    local out
    out=$("${words[0]}" ${REQ} "${words[@]:1}" "$cur" 2>/dev/null) || return 0
    [[ -n $out ]] || return 0

    local -a choices=()
    local entry directive=0
    while IFS= read -r entry; do
        choices+=("$entry")
    done <<< "$out"
    entry=${choices[${#choices[@]}-1]}
    if [[ $entry == :* ]]; then
        directive=${entry#:}
        choices=("${choices[@]:0:${#choices[@]}-1}")
    fi

    COMPREPLY=()
    if ((${#choices[@]} == 0)); then
        if (((directive & 4) == 0)); then
            compopt -o filenames 2>/dev/null
            local IFS=$'\n'
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        return 0
    fi
    local name width=0
    for entry in "${choices[@]}"; do
        name=${entry%%$'\t'*}
        ((${#name} > width)) && width=${#name}
    done
    for entry in "${choices[@]}"; do
        name=${entry%%$'\t'*}
        # Descriptions only when bash lists the choices (second Tab), never inserted.
        if [[ ${COMP_TYPE:-0} == 63 && ${#choices[@]} -gt 1 && $entry == *$'\t'* ]]; then
            COMPREPLY+=("$(printf '%-*s  (%s)' "$width" "$name" "${entry#*$'\t'}")")
        else
            COMPREPLY+=("$name")
        fi
    done
}

complete -F __${FUNC}_complete ${NAME}
)SCRIPT";

constexpr std::string_view kZsh = R"SCRIPT(#compdef ${NAME}
# zsh completion for ${NAME}
#
# Load it in the current shell (completion enabled) with:  source <(${NAME} completion zsh)

__${FUNC}_complete() {
  local cur=${words[CURRENT]}
  local -a before
  before=("${(@)words[2,CURRENT-1]}")
  local out
  out=$("${words[1]}" ${REQ} "${(@)before}" "$cur" 2>/dev/null) || return 1
  local -a lines choices
  lines=("${(@f)out}")
  local directive=0
  if [[ ${lines[-1]} == :* ]]; then
    directive=${lines[-1]#:}
    lines=("${(@)lines[1,-2]}")
  fi
  local entry name
  for entry in "${(@)lines}"; do
    [[ -z $entry ]] && continue
    name=${entry%%$'\t'*}
    name=${name//:/\\:}
    if [[ $entry == *$'\t'* ]]; then
      choices+=("$name:${entry#*$'\t'}")
    else
      choices+=("$name")
    fi
  done
  if (( ${#choices} )); then
    _describe -t choices 'choices' choices
  elif (( (directive & 4) == 0 )); then
    _files
  fi
}

if [[ ${funcstack[1]} == _${NAME} ]]; then
  __${FUNC}_complete "$@"
else
  compdef __${FUNC}_complete ${NAME}
fi
)SCRIPT";

constexpr std::string_view kFish = R"SCRIPT(# fish completion for ${NAME}
#
# Load it in the current shell with:  ${NAME} completion fish | source

function __${FUNC}_complete
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct)
    set -l out ($tokens[1] ${REQ} $tokens[2..-1] "$cur" 2>/dev/null)
    or return
    test (count $out) -gt 0
    or return
    set -l directive 0
    if string match -q -r '^:' -- $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (count $out) -eq 0
        if test (math "bitand($directive, 4)") -eq 0
            __fish_complete_path "$cur"
        end
        return
    end
    printf '%s\n' $out
end

complete -c ${NAME} -e
complete -c ${NAME} -f -a '(__${FUNC}_complete)'
)SCRIPT";

constexpr std::string_view kPowershell = R"SCRIPT(# powershell completion for ${NAME}
#
# Load it in the current session with:
#   ${NAME} completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '${NAME}' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $line = $CommandAst.Extent.ToString()
    $cut = $CursorPosition - $CommandAst.Extent.StartOffset
    if ($cut -lt $line.Length) { $line = $line.Substring(0, [Math]::Max(0, $cut)) }
    $words = @($line -split '\s+' | Where-Object { $_ -ne '' })
    $program = $words[0]
    $last = $words.Count - 1
    if ($WordToComplete -ne '') { $last = $words.Count - 2 }
    $before = @()
    if ($last -ge 1) { $before = @($words[1..$last]) }
    $current = $WordToComplete
    # Older sessions drop empty arguments to programs; quote it for them.
    if ($current -eq '' -and $PSVersionTable.PSVersion -lt [version]'7.3') { $current = '""' }
    $out = @(& $program ${REQ} @before $current 2>$null)
    if ($out.Count -eq 0) { return }
    if ($out[-1] -like ':*') { $out = @($out | Select-Object -SkipLast 1) }
    foreach ($entry in $out) {
        $parts = $entry -split "`t", 2
        $name = $parts[0]
        $desc = $name
        if ($parts.Count -gt 1 -and $parts[1] -ne '') { $desc = $parts[1] }
        if ($name.StartsWith($WordToComplete)) {
            [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
        }
    }
}
)SCRIPT";

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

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
  std::set<const Option*> given;
  bool wantsValue = false;
  bool afterDash = false;
  std::vector<std::string> positional;
};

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
  std::string_view tpl = shell == "bash" ? kBash : shell == "zsh" ? kZsh : shell == "fish" ? kFish : kPowershell;
  std::string s(tpl);
  s = ReplaceAll(std::move(s), "${NAME}", root.Name());
  s = ReplaceAll(std::move(s), "${FUNC}", FunctionName(root.Name()));
  return ReplaceAll(std::move(s), "${REQ}", withDescriptions ? kRequest : kRequestNoDesc);
}

void AddCompletionCommand(Command& root) {
  if (root.FindChild("completion")) return;
  std::string name = root.Name();
  Command* completion = root.AddCommand(std::make_unique<Command>(
      "completion", "generate the autocompletion script for the specified shell",
      "\nGenerate the autocompletion script for " + name +
          " for the specified shell.\nSee each sub-command's help for details on how to use the generated script.\n"));
  for (std::string_view shell : {"bash", "zsh", "fish", "powershell"}) {
    std::string sh(shell);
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
  cmd->rawArgs = true;
  cmd->aliases.push_back(std::string(kRequestNoDesc));
  Command* added = root.AddCommand(std::move(cmd));
  Resolution r = Resolve(root, words);
  if (r.cmd != added) {
    root.RemoveCommand(kRequest);
    return;
  }
  bool withDesc = true;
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
  const std::string noFiles = ":" + std::to_string(kDirectiveNoFileComp) + "\n";
  Resolution r = Resolve(root, before);
  if (r.error || r.cmd->rawArgs) return noFiles;
  Command& cmd = *r.cmd;
  cmd.EnsureHelpOption();
  Scan scan = ScanWords(cmd, r.rest);
  // The value of a text option: leave it to the shell (file names).
  if (scan.wantsValue) return ":0\n";

  std::vector<std::pair<std::string, std::string>> choices;
  if (!scan.afterDash && cur.starts_with("-")) {
    if (cur.find('=') != std::string::npos) return noFiles;
    for (const Option* o : cmd.SortedOptions()) {
      if (scan.given.count(o)) continue;
      std::string longName = "--" + o->name;
      if (longName.starts_with(cur)) choices.emplace_back(longName, o->help);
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
      if (target && !t.rest.empty()) target = nullptr;
    } else if (!scan.positional.empty()) {
      target = nullptr;
    }
    if (target) {
      for (const Command* c : target->ListedChildren()) {
        if (target == &root && c == &cmd) continue;
        if (c->Name().starts_with(cur)) choices.emplace_back(c->Name(), c->shortDesc);
      }
    }
  }
  std::string out;
  for (const auto& [name, desc] : choices) {
    out += name;
    if (withDescriptions && !desc.empty()) out += "\t" + FirstLine(desc);
    out += "\n";
  }
  return out + noFiles;
}

}  // namespace cli
