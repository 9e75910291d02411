/*
 * Runs the command tree in process and compares exit codes, captured output and stored option
 * values with the expected ones. The table tests mostly build a new Tree per row, pass one list of
 * words through cli::Execute and then inspect what the replaced serve action and the two output
 * strings recorded. Option values come back through the shared cli::Store, so they are read right
 * after the run that set them. Suggestions, resolution and completion are also called directly;
 * where their expectations include the help and completion commands, a "version" run has to come
 * first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/completion.h"
#include "cli/execute.h"
#include "cli/option_store.h"
#include "cmd/identity.h"
#include "cmd/root.h"

namespace {

using Words = std::vector<std::string>;

// The program's tree with a serve action that records its arguments instead of serving.
struct Tree {
  std::unique_ptr<cli::Command> root = cmd::NewRootCommand();
  bool served = false;
  Words serveArgs;
  std::string out, err;
  // These callbacks and the serve action capture this, so a Tree has to stay where it was built; a
  // moved one would still write into the old object.
  cli::Io io{[this](std::string_view s) { out += s; }, [this](std::string_view s) { err += s; }};

  Tree() {
    // Only the action is replaced, so the options and their parsing remain those of the real serve
    // command.
    root->FindChild("serve")->action = [this](cli::Command&, const Words& args, const cli::Io&) {
      served = true;
      serveArgs = args;
    };
  }
  // Output accumulates over runs of the same Tree; a test that runs it again and compares the text
  // must clear out first.
  int Run(const Words& words) { return cli::Execute(*root, words, io); }
};

// Reads the store that all trees share, so the answer reflects the latest run and not a particular
// Tree.
std::string Opt(const char* key) { return cli::Store().GetString(key); }

TEST(Cli, ServeOptionSyntax) {
  struct Case {
    Words words;
    std::string bindto, user, pass, dir;
    bool readonly, nolog;
    Words args;
  };
  // After the words, a row gives bindto, user, pass, dir, readonly, nolog and the leftover
  // arguments. A switch takes a value only after "=": "--readonly false" turns it on and leaves
  // "false" as an argument, while "--readonly=false" turns it off. A text option takes the next
  // word whatever it looks like, so "--pass --user" makes "--user" the password. In "-rb X" the r
  // is a switch and b takes X. A lone "-" is an argument, and after "--" even "-r" is one.
  const Case cases[] = {
      {{"serve"}, "0.0.0.0:22", "user", "", "./", false, false, {}},
      {{"serve", "--readonly", "false"}, "0.0.0.0:22", "user", "", "./", true, false, {"false"}},
      {{"serve", "--readonly=false"}, "0.0.0.0:22", "user", "", "./", false, false, {}},
      {{"serve", "-rb", "127.0.0.1:2222"}, "127.0.0.1:2222", "user", "", "./", true, false, {}},
      {{"serve", "-b127.0.0.1:1", "-u=alice", "-p", "s3cret", "--dir=/srv"}, "127.0.0.1:1", "alice", "s3cret", "/srv", false, false, {}},
      {{"serve", "--bindto", "a:1", "--bindto", "b:2"}, "b:2", "user", "", "./", false, false, {}},
      {{"serve", "a", "--nolog", "b", "--", "-r", "--x"}, "0.0.0.0:22", "user", "", "./", false, true, {"a", "b", "-r", "--x"}},
      {{"serve", "-", "-r=0", "--nolog=T"}, "0.0.0.0:22", "user", "", "./", false, true, {"-"}},
      {{"serve", "--pass", "--user"}, "0.0.0.0:22", "user", "--user", "./", false, false, {}},
      {{"serve", "-ru", "bob"}, "0.0.0.0:22", "bob", "", "./", true, false, {}},
      {{"serve", "--user", ""}, "0.0.0.0:22", "", "", "./", false, false, {}},
  };
  for (const auto& c : cases) {
    // A new Tree must also bring back the defaults: the row after "alice" and "/srv" expects
    // "user" and "./" again although the store is shared.
    Tree t;
    std::string name = ::testing::PrintToString(c.words);
    // A failed run ends the whole test here, since the option values checked below would mean
    // nothing.
    ASSERT_EQ(t.Run(c.words), 0) << name << t.err;
    EXPECT_TRUE(t.served) << name;
    EXPECT_EQ(Opt("bindto"), c.bindto) << name;
    EXPECT_EQ(Opt("USER"), c.user) << name;  // keys are case-insensitive
    EXPECT_EQ(Opt("pass"), c.pass) << name;
    EXPECT_EQ(Opt("Dir"), c.dir) << name;
    EXPECT_EQ(cli::Store().GetBool("readonly"), c.readonly) << name;
    EXPECT_EQ(cli::Store().GetBool("nolog"), c.nolog) << name;
    EXPECT_EQ(t.serveArgs, c.args) << name;
    EXPECT_EQ(t.out, "") << name;
    EXPECT_EQ(t.err, "") << name;
  }
}

// A failing run returns 1 without reaching serve and gives its message twice: bare on out, and
// after "Error: " on err, where a help hint or the usage text follows.
TEST(Cli, ErrorsReportedTwice) {
  struct Case {
    Words words;
    std::string msg;
    bool usageHint;  // "Run ... --help" after a failed resolution, else the usage text
  };
  // Suggestions come from a small typing distance ("serv"), from ignoring case ("Version") or from
  // a prefix ("v"). "--nolog serve" fails because the option belongs to serve and not to the root.
  // In "-rp" the r takes no value and p finds no word left. The last row reads like a failed
  // resolution but expects the usage text: bash itself was found, and only its extra word is
  // refused.
  const Case cases[] = {
      {{"serv"}, "unknown command \"serv\" for \"wicklite\"\n\nDid you mean this?\n\tserve\n", true},
      {{"Version"}, "unknown command \"Version\" for \"wicklite\"\n\nDid you mean this?\n\tversion\n", true},
      {{"v"}, "unknown command \"v\" for \"wicklite\"\n\nDid you mean this?\n\tversion\n", true},
      {{"xyzzy"}, "unknown command \"xyzzy\" for \"wicklite\"", true},
      {{"hlp"}, "unknown command \"hlp\" for \"wicklite\"", true},  // help is never suggested
      {{"--nolog", "serve"}, "unknown flag: --nolog", false},
      {{"serve", "--pass"}, "flag needs an argument: --pass", false},
      {{"serve", "-p"}, "flag needs an argument: 'p' in -p", false},
      {{"serve", "-rp"}, "flag needs an argument: 'p' in -rp", false},
      {{"serve", "-x"}, "unknown shorthand flag: 'x' in -x", false},
      {{"serve", "--readonly=maybe"},
       "invalid argument \"maybe\" for \"-r, --readonly\" flag: not a boolean (true or false expected)", false},
      {{"serve", "--nolog=2"}, "invalid argument \"2\" for \"--nolog\" flag: not a boolean (true or false expected)", false},
      {{"serve", "---x"}, "bad flag syntax: ---x", false},
      {{"serve", "--=x"}, "bad flag syntax: --=x", false},
      {{"version", "--bindto", "x"}, "unknown flag: --bindto", false},
      {{"completion", "bash", "x"}, "unknown command \"x\" for \"wicklite completion bash\"", false},
  };
  for (const auto& c : cases) {
    Tree t;
    std::string name = ::testing::PrintToString(c.words);
    EXPECT_EQ(t.Run(c.words), 1) << name;
    EXPECT_FALSE(t.served) << name;
    EXPECT_EQ(t.out, c.msg + "\n") << name;
    // This must stop the test on a mismatch: substr below skips that prefix and would throw if err
    // were shorter than it.
    ASSERT_TRUE(t.err.starts_with("Error: " + c.msg + "\n")) << name << t.err;
    std::string after = t.err.substr(("Error: " + c.msg + "\n").size());
    if (c.usageHint) {
      EXPECT_EQ(after, "Run 'wicklite --help' for usage.\n") << name;
    } else {
      EXPECT_TRUE(after.starts_with("Usage:\n")) << name << after;
      EXPECT_TRUE(after.ends_with("\n\n")) << name;
    }
  }
}

TEST(Cli, SuggestionsAndDistance) {
  EXPECT_EQ(cli::Levenshtein("", "abc"), 3u);
  EXPECT_EQ(cli::Levenshtein("serv", "serve"), 1u);
  // Three edits: k becomes s, e becomes i, and g is added.
  EXPECT_EQ(cli::Levenshtein("kitten", "sitting"), 3u);
  // Dropping the f and adding an n takes 2 edits, where replacing letter by letter would take 4.
  EXPECT_EQ(cli::Levenshtein("flaw", "lawn"), 2u);
  Tree t;
  t.Run({"version"});  // adds help and completion
  t.out.clear();
  struct Case {
    std::string word;
    Words want;
  };
  // "sevre" is two replacements away from "serve" and still matches, while "comp" and "vers" match
  // as prefixes. "help" yields nothing even when spelled exactly. The empty word is a prefix of
  // every name, so it lists all commands but help, and not in alphabetical order.
  const Case cases[] = {
      {"serv", {"serve"}}, {"SERVE", {"serve"}}, {"sevre", {"serve"}}, {"comp", {"completion"}},
      {"vers", {"version"}}, {"completoin", {"completion"}}, {"s", {"serve"}}, {"help", {}},
      {"zzzzzzz", {}},      {"", {"serve", "version", "completion"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::Suggestions(*t.root, c.word), c.want) << c.word;
}

// Resolution and option parsing read a command's options alike: a text letter at the end
// of a cluster takes the next word, so that word names no command.
TEST(Cli, ResolutionSkipsOptionValuesAsParsingDoes) {
  cli::Command root("prog", "a program");
  cli::Option verbose;
  verbose.name = "verbose";
  verbose.letter = 'v';
  verbose.kind = cli::OptionKind::Bool;
  root.AddOption(verbose);
  // The kind is left at its default, which takes a value; verbose above is a Bool and takes none.
  cli::Option out;
  out.name = "out";
  out.letter = 'o';
  root.AddOption(out);
  // root owns the new command; the returned pointer serves to compare identity in the rows below.
  cli::Command* sub = root.AddCommand(std::make_unique<cli::Command>("sub", "a command"));
  struct Case {
    Words words;
    cli::Command* cmd;
    Words rest;
  };
  // rest holds the words without the command name. In "-vo file sub" the v takes nothing, o ends
  // the cluster and takes "file", so "sub" is the command. "-vofile" already carries its value, so
  // the next word is free to name a command. In "-vo sub" the o consumes "sub", no command word is
  // left, and the result stays at root.
  const Case cases[] = {
      {{"-vo", "file", "sub"}, sub, {"-vo", "file"}},
      {{"-o", "file", "sub"}, sub, {"-o", "file"}},
      {{"--out", "file", "sub"}, sub, {"--out", "file"}},
      {{"-vofile", "sub"}, sub, {"-vofile"}},
      {{"-v", "sub"}, sub, {"-v"}},
      {{"-vo", "sub"}, &root, {"-vo", "sub"}},
  };
  for (const auto& c : cases) {
    cli::Resolution r = cli::Resolve(root, c.words);
    std::string name = ::testing::PrintToString(c.words);
    EXPECT_FALSE(r.error) << name << r.error.value_or("");
    EXPECT_EQ(r.cmd, c.cmd) << name;
    EXPECT_EQ(r.rest, c.rest) << name;
  }
}

// Compared byte for byte, column padding included. Options are sorted by long name, those without
// a letter are indented to line up, and a default is shown only where there is something to show:
// the empty password and the switches that are off have none.
const char kServeHelp[] =
    "Starts the SFTP server (Velorinth Wickerlight!)\n"
    "\n"
    "Usage:\n"
    "  wicklite serve [flags]\n"
    "\n"
    "Flags:\n"
    "  -b, --bindto string   IP:Port to bind to (default \"0.0.0.0:22\")\n"
    "  -d, --dir string      Directory to serve (default \"./\")\n"
    "  -h, --help            help for serve\n"
    "      --nocolor         Set to \"true\" to disable log coloring\n"
    "      --nolog           Set to \"true\" to disable logging entirely\n"
    "  -p, --pass string     Password\n"
    "  -r, --readonly        Set to \"true\" to disable uploads\n"
    "  -u, --user string     Username (default \"user\")\n";

// Serves both as the end of the root help and as the text after an unknown help topic. It lists
// completion and help, which the run itself adds to the tree.
const char kRootUsage[] =
    "Usage:\n"
    "  wicklite [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  serve       Starts the SFTP server\n"
    "  version     Prints software name and version number\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for wicklite\n"
    "\n"
    "Use \"wicklite [command] --help\" for more information about a command.\n";

// The notice has no newline of its own at the end, so the two added here leave exactly one blank
// line before the usage.
std::string RootHelp() {
  return "Velorinth Wickerlight! v3.0.3\n\n" + std::string(cmd::kNotice) + "\n\n" + kRootUsage;
}

// Each of these runs exits 0 without serving, even the unknown help topics, whose text goes to err
// while out stays empty.
TEST(Cli, HelpScreens) {
  struct Case {
    Words words;
    std::string out;
    std::string err;
  };
  // Position decides whose help appears: "-h serve" shows the root's, "serve -h" that of serve.
  // Empty words count as no command at all. version ignores extra words, and completion answers an
  // unknown shell name with its own help instead of an error.
  const Case cases[] = {
      {{}, RootHelp(), ""},
      {{"", ""}, RootHelp(), ""},
      {{"-h", "serve"}, RootHelp(), ""},
      {{"--help"}, RootHelp(), ""},
      {{"help"}, RootHelp(), ""},
      {{"serve", "--help"}, kServeHelp, ""},
      {{"serve", "-h", "--bindto", "x"}, kServeHelp, ""},
      {{"help", "serve"}, kServeHelp, ""},
      {{"help", "foo"}, "", std::string("Unknown help topic [`foo`]\n") + kRootUsage},
      {{"help", "foo", "bar"}, "", std::string("Unknown help topic [`foo` `bar`]\n") + kRootUsage},
      {{"version"}, "Velorinth Wickerlight! v3.0.3\n", ""},
      {{"version", "a", "b"}, "Velorinth Wickerlight! v3.0.3\n", ""},
      {{"version", "--help"},
       "Prints software name and version number\n\nUsage:\n  wicklite version [flags]\n\nFlags:\n"
       "  -h, --help   help for version\n",
       ""},
      {{"help", "help"},
       "Help provides help for any command in the application.\n"
       "Simply type wicklite help [path to command] for full details.\n\n"
       "Usage:\n  wicklite help [command] [flags]\n\nFlags:\n  -h, --help   help for help\n",
       ""},
      {{"completion", "anything"},
       "\nGenerate the autocompletion script for wicklite for the specified shell.\n"
       "See each sub-command's help for details on how to use the generated script.\n\n"
       "Usage:\n  wicklite completion [command]\n\nAvailable Commands:\n"
       "  bash        generate the autocompletion script for bash\n"
       "  fish        generate the autocompletion script for fish\n"
       "  powershell  generate the autocompletion script for powershell\n"
       "  zsh         generate the autocompletion script for zsh\n\n"
       "Flags:\n  -h, --help   help for completion\n\n"
       "Use \"wicklite completion [command] --help\" for more information about a command.\n",
       ""},
  };
  for (const auto& c : cases) {
    Tree t;
    std::string name = ::testing::PrintToString(c.words);
    EXPECT_EQ(t.Run(c.words), 0) << name;
    EXPECT_EQ(t.out, c.out) << name;
    EXPECT_EQ(t.err, c.err) << name;
    EXPECT_FALSE(t.served) << name;
  }
}

TEST(Cli, ShellCommandUsage) {
  Tree t;
  EXPECT_EQ(t.Run({"completion", "zsh", "-h"}), 0);
  // Only the end of the screen is compared, which leaves the shell's own instructions above it
  // free to change. The longer option name widens the column for --help as well.
  EXPECT_TRUE(t.out.ends_with(
      "Usage:\n  wicklite completion zsh [flags]\n\nFlags:\n"
      "  -h, --help              help for zsh\n"
      "      --no-descriptions   disable completion descriptions\n"))
      << t.out;
}

TEST(Cli, NoticeShape) {
  // The notice is checked by shape, not by wording. The numbers fit together: 608 bytes less 11
  // line breaks leave 597 for 12 lines, just under 50 each.
  std::string_view n = cmd::kNotice;
  EXPECT_EQ(n.size(), 608u);
  EXPECT_NE(n.back(), '\n');
  size_t lines = 0;
  // On the last line find gives npos, which min cuts to size(); start then becomes 609 and the
  // loop ends. The "<=" lets a trailing newline show up as an empty line, which would fail the
  // length check.
  for (size_t start = 0; start <= n.size();) {
    size_t end = std::min(n.find('\n', start), n.size());
    std::string_view line = n.substr(start, end - start);
    EXPECT_GE(line.size(), 45u) << line;
    EXPECT_LE(line.size(), 53u) << line;
    for (char c : line) EXPECT_FALSE(c >= 'a' && c <= 'z') << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 12u);
}

TEST(Cli, CompletionChoices) {
  struct Case {
    Words words;
    std::string want;
  };
  // The last word is the one being completed, and an empty one means that nothing is typed yet.
  // Choices are lines of name, tab and description, followed by a closing line: ":0" in the rows
  // where the last word is an option's value, ":4" in the others. An option already given is not
  // offered again, as "-r -" shows by leaving out --readonly. In "-r serve v" the root does not
  // know -r, so "serve" counts as its value and "v" is completed among the root's commands.
  const Case cases[] = {
      {{"se"}, "serve\tStarts the SFTP server\n:4\n"},
      {{""}, "completion\tgenerate the autocompletion script for the specified shell\n"
             "help\tHelp about any command\nserve\tStarts the SFTP server\n"
             "version\tPrints software name and version number\n:4\n"},
      {{"serve", "--r"}, "--readonly\tSet to \"true\" to disable uploads\n:4\n"},
      {{"serve", "--readonly", "--no"},
       "--nocolor\tSet to \"true\" to disable log coloring\n--nolog\tSet to \"true\" to disable logging entirely\n:4\n"},
      {{"serve", "-r", "-"}, "--bindto\tIP:Port to bind to\n-b\tIP:Port to bind to\n--dir\tDirectory to serve\n"
                             "-d\tDirectory to serve\n--help\thelp for serve\n-h\thelp for serve\n"
                             "--nocolor\tSet to \"true\" to disable log coloring\n"
                             "--nolog\tSet to \"true\" to disable logging entirely\n--pass\tPassword\n-p\tPassword\n"
                             "--user\tUsername\n-u\tUsername\n:4\n"},
      {{"serve", "--dir", ""}, ":0\n"},
      {{"serve", "-rd", ""}, ":0\n"},
      {{"serve", ""}, ":4\n"},
      {{"completion", "b"}, "bash\tgenerate the autocompletion script for bash\n:4\n"},
      {{"completion", "bash", "--"}, "--help\thelp for bash\n--no-descriptions\tdisable completion descriptions\n:4\n"},
      {{"help", "v"}, "version\tPrints software name and version number\n:4\n"},
      {{"help", "completion", "f"}, "fish\tgenerate the autocompletion script for fish\n:4\n"},
      {{"nosuch", ""}, ":4\n"},
      {{"__complete", ""}, ":4\n"},
      // The word after an unknown option is its value, as resolution reads it.
      {{"serve", "-x", ""}, ":0\n"},
      {{"-r", "serve", "v"}, "version\tPrints software name and version number\n:4\n"},
  };
  for (const auto& c : cases) {
    Tree t;
    t.Run({"version"});
    EXPECT_EQ(cli::CompletionChoices(*t.root, c.words, true), c.want) << ::testing::PrintToString(c.words);
  }
  Tree t;
  t.Run({"version"});
  // With descriptions off, the tab and the text after it disappear, but the closing line stays.
  EXPECT_EQ(cli::CompletionChoices(*t.root, {"serve", "--u"}, false), "--user\n:4\n");
}

TEST(Cli, CompleteRequestCommandThroughExecute) {
  Tree t;
  // The words after the request command are the command line to complete, so the options of serve
  // are offered and serve itself does not run.
  EXPECT_EQ(t.Run({"__complete", "serve", "--r"}), 0);
  EXPECT_EQ(t.out, "--readonly\tSet to \"true\" to disable uploads\n:4\n");
  Tree nodesc;
  EXPECT_EQ(nodesc.Run({"__completeNoDesc", "ver"}), 0);
  EXPECT_EQ(nodesc.out, "version\n:4\n");
  // Hidden: never listed, and absent from a run that does not name it.
  Tree plain;
  // Running without words prints the root help, where a listed request command would show up.
  plain.Run({});
  EXPECT_EQ(plain.out.find("__complete"), std::string::npos);
  EXPECT_EQ(plain.root->FindChild("__complete"), nullptr);
}

TEST(Cli, CompletionScriptsNameTheRequestCommand) {
  Tree t;
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    // One Tree serves all shells, so the previous script must be cleared or its text could satisfy
    // the searches below.
    t.out.clear();
    EXPECT_EQ(t.Run({"completion", shell}), 0);
    // The surrounding spaces matter: without them "__completeNoDesc" would match too.
    EXPECT_NE(t.out.find(" __complete "), std::string::npos) << shell;
    // A placeholder left in the output would mean that the script was printed without its names
    // filled in.
    for (const char* placeholder : {"${NAME}", "${FUNC}", "${REQ}"}) {
      EXPECT_EQ(t.out.find(placeholder), std::string::npos) << shell;
    }
    t.out.clear();
    EXPECT_EQ(t.Run({"completion", shell, "--no-descriptions"}), 0);
    EXPECT_NE(t.out.find("__completeNoDesc"), std::string::npos) << shell;
  }
}

}  // namespace
