/*
 * Builds a tree of commands with their options, looks both up by name, and renders help text from
 * them. A parent owns its children and options through unique_ptr, so the raw pointers handed out
 * stay valid while the lists grow. HelpText puts the description before UsageText, which gathers
 * the visible children and sorted options and formats them. Rendering adds no options itself, so
 * EnsureHelpOption has to run first for the help flag to be listed.
 */
#include "cli/command.h"

#include <algorithm>

#include "common/quote.h"
#include "platform/console.h"

namespace cli {
namespace {

// Short names still get a column of 11, so descriptions start after 2 + 11 + 1 = 14 characters.
constexpr size_t kMinNamePadding = 11;

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.pop_back();
  }
  return s;
}

// Text already at or beyond the width comes back whole, never cut.
std::string PadRight(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// The option lines of a Flags section: heads aligned so that every help text starts
// two columns after the longest head.
std::string OptionLines(const std::vector<Option*>& options) {
  std::vector<std::string> heads;
  size_t width = 0;
  for (const Option* o : options) {
    // Both forms put 8 characters before the name, so long names line up whether or not there is a
    // letter.
    std::string head = o->letter ? std::string("  -") + o->letter + ", --" + o->name : "      --" + o->name;
    if (o->kind == OptionKind::Text) head += " string";
    // One column is added here and two more when padding: "  -h, --help" has 12 characters, giving
    // width 13 and help text after 15.
    width = std::max(width, head.size() + 1);
    heads.push_back(std::move(head));
  }
  std::string out;
  for (size_t i = 0; i < options.size(); ++i) {
    const Option* o = options[i];
    std::string line = PadRight(heads[i], width + 2) + o->help;
    // Text defaults are quoted to show where they begin and end. A Bool default of "false" is left
    // out as the ordinary case.
    if (o->kind == OptionKind::Text && !o->defValue.empty()) {
      line += " (default " + wl::Quote(o->defValue) + ")";
    } else if (o->kind == OptionKind::Bool && !o->defValue.empty() && o->defValue != "false") {
      line += " (default " + o->defValue + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

Io ConsoleIo() { return Io{platform::WriteStdout, platform::WriteStderr}; }

Command::Command(std::string use_, std::string shortDesc_, std::string longDesc_, Action action_)
    : use(std::move(use_)), shortDesc(std::move(shortDesc_)), longDesc(std::move(longDesc_)), action(std::move(action_)) {}

// The first word of the usage line: "get [file]" gives "get". Without a space, find returns npos
// and substr keeps the whole string.
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }

// Takes ownership; child must not be null. The parent link set here is what CommandPath and Root
// follow upwards.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  maxChildNameLen_ = std::max(maxChildNameLen_, child->Name().size());
  children_.push_back(std::move(child));
  return children_.back().get();
}

// Destroys every child with this name, so pointers to them become invalid. Aliases are not
// compared, and the recorded longest name length does not shrink.
void Command::RemoveCommand(std::string_view name) {
  std::erase_if(children_, [&](const std::unique_ptr<Command>& c) { return c->Name() == name; });
}

// Each child's name and aliases are tried before the next child, so an earlier child's alias wins
// over a later child's name.
Command* Command::FindChild(std::string_view word) const {
  for (const auto& c : children_) {
    if (c->Name() == word) return c.get();
    for (const auto& a : c->aliases) {
      if (a == word) return c.get();
    }
  }
  return nullptr;
}

Option* Command::AddOption(Option option) {
  options_.push_back(std::make_unique<Option>(std::move(option)));
  Option* o = options_.back().get();
  // An option already marked as given keeps the value it came with; otherwise it starts at its
  // default.
  if (!o->given) o->value = o->defValue;
  return o;
}

Option* Command::FindOption(std::string_view name) const {
  for (const auto& o : options_) {
    if (o->name == name) return o.get();
  }
  return nullptr;
}

Option* Command::FindLetter(char letter) const {
  for (const auto& o : options_) {
    // Letter 0 means the option has no short form, so it must never match.
    if (o->letter != 0 && o->letter == letter) return o.get();
  }
  return nullptr;
}

std::vector<Option*> Command::SortedOptions() const {
  std::vector<Option*> out;
  for (const auto& o : options_) out.push_back(o.get());
  std::sort(out.begin(), out.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
  return out;
}

// Can be called repeatedly: an existing "help" option is kept. If another option already uses h,
// help gets only its long form.
void Command::EnsureHelpOption() {
  if (FindOption("help")) return;
  Option help;
  help.name = "help";
  help.letter = FindLetter('h') ? 0 : 'h';
  help.kind = OptionKind::Bool;
  help.defValue = "false";
  help.help = "help for " + Name();
  AddOption(std::move(help));
}

// Hidden overrides everything. A command without an action counts only if some descendant can be
// reached through children that are not hidden.
bool Command::IsAvailable() const {
  if (hidden) return false;
  if (action) return true;
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsAvailable(); });
}

std::vector<const Command*> Command::ListedChildren() const {
  std::vector<const Command*> out;
  for (const auto& c : children_) {
    // A "help" child is listed even with no action or available children of its own, unless it is
    // hidden.
    if (c->IsAvailable() || (c->Name() == "help" && !c->hidden)) out.push_back(c.get());
  }
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

std::string Command::UsageText() const {
  std::vector<const Command*> listed = ListedChildren();
  std::string out = "Usage:";
  if (action) {
    // Uses the full usage line after the parent's path, so argument hints such as "[file]" remain;
    // CommandPath alone would drop them.
    out += "\n  " + (parent_ ? parent_->CommandPath() + " " + use : use);
    if (HasOptions()) out += " [flags]";
  }
  if (!listed.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!listed.empty()) {
    out += "\n\nAvailable Commands:";
    // The longest name covers all children ever added, including unlisted ones, so the column can
    // be wider than the visible names need.
    size_t width = std::max(kMinNamePadding, maxChildNameLen_);
    for (const Command* c : listed) out += "\n  " + PadRight(c->Name(), width) + " " + c->shortDesc;
  }
  // Trimming removes the newline after the last option, leaving the following section or the final
  // return to supply its own spacing.
  if (HasOptions()) out += "\n\nFlags:\n" + TrimRight(OptionLines(SortedOptions()));
  if (!listed.empty()) {
    out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string Command::HelpText() const {
  // The short description stands in when there is no long one. If both are empty, the text starts
  // directly with the usage.
  std::string desc = TrimRight(longDesc.empty() ? shortDesc : longDesc);
  std::string out;
  if (!desc.empty()) out = desc + "\n\n";
  return out + UsageText();
}

}  // namespace cli
