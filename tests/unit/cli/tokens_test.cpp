// The command-line tokenizer that resolution, option parsing and completion share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/tokens.h"

namespace {

using Words = std::vector<std::string>;

cli::Option MakeOption(std::string name, char letter, cli::OptionKind kind) {
  cli::Option o;
  o.name = std::move(name);
  o.letter = letter;
  o.kind = kind;
  return o;
}

// A command with the option shapes there are: boolean and text, with and without a letter.
struct Fixture {
  cli::Command cmd{"serve", "serves"};
  Fixture() {
    cmd.AddOption(MakeOption("readonly", 'r', cli::OptionKind::Bool));
    cmd.AddOption(MakeOption("nolog", 0, cli::OptionKind::Bool));
    cmd.AddOption(MakeOption("bindto", 'b', cli::OptionKind::Text));
    cmd.AddOption(MakeOption("pass", 'p', cli::OptionKind::Text));
  }
};

// One token as text: a positional word as it is ("|" before it after "--"), "--" itself,
// an option as -x or --name, "!" before it when the command has no such option, then
// "[value]" or "[?]" when its value is missing.
std::string Show(const cli::Token& t) {
  using Kind = cli::Token::Kind;
  if (t.kind == Kind::Positional) return (t.afterEnd ? "|" : "") + t.text;
  if (t.kind == Kind::EndOfOptions) return "--";
  std::string s = t.option ? "" : "!";
  s += (t.kind == Kind::Long ? "--" : "-") + t.text;
  if (t.value) s += "[" + *t.value + "]";
  if (t.valueMissing) s += "[?]";
  return s;
}

TEST(Tokenize, Table) {
  struct Case {
    Words words;
    Words tokens;
  };
  const Case cases[] = {
      {{}, {}},
      {{"a", "b c"}, {"a", "b c"}},
      {{"", "-"}, {"", "-"}},  // the empty word and a lone dash are positional
      // Long options: a boolean takes nothing, a text option the next word whatever it is.
      {{"--readonly", "x"}, {"--readonly", "x"}},
      {{"--bindto", "x", "y"}, {"--bindto[x]", "y"}},
      {{"--bindto", "--pass"}, {"--bindto[--pass]"}},
      {{"--bindto", "--"}, {"--bindto[--]"}},
      {{"--bindto"}, {"--bindto[?]"}},
      {{"--bindto=a=b", "--readonly=false", "--pass="}, {"--bindto[a=b]", "--readonly[false]", "--pass[]"}},
      // Clusters: booleans go on, a text letter takes the rest of the word or the next word,
      // '=' after a letter gives it the rest of the word.
      {{"-rb", "x", "y"}, {"-r", "-b[x]", "y"}},
      {{"-b127.0.0.1:1", "-p=s"}, {"-b[127.0.0.1:1]", "-p[s]"}},
      {{"-rbr"}, {"-r", "-b[r]"}},
      {{"-r=0", "x"}, {"-r[0]", "x"}},
      {{"-r=", "x"}, {"-r[]", "x"}},
      {{"-rr=1r"}, {"-r", "-r[1r]"}},
      {{"-rp"}, {"-r", "-p[?]"}},
      // "--" ends the options; what follows is positional, "--" too.
      {{"a", "--", "-r", "--bindto", "--"}, {"a", "--", "|-r", "|--bindto", "|--"}},
      {{"--", "--"}, {"--", "|--"}},
      // Unknown options: alone and without '=' they take the next word; in a cluster the
      // unknown letter ends the word.
      {{"--bogus", "sub"}, {"!--bogus[sub]"}},
      {{"--bogus"}, {"!--bogus[?]"}},
      {{"--bogus=1", "sub"}, {"!--bogus[1]", "sub"}},
      {{"-x", "sub"}, {"!-x[sub]"}},
      {{"-x=1", "sub"}, {"!-x[1]", "sub"}},
      {{"-xr", "sub"}, {"!-x", "sub"}},
      {{"-rx", "sub"}, {"-r", "!-x", "sub"}},
      {{"-=", "sub"}, {"!-=", "sub"}},
      {{"-=r", "sub"}, {"!-=", "sub"}},
      {{"---x", "sub"}, {"!---x[sub]"}},
      {{"--=x", "sub"}, {"!--[x]", "sub"}},
      {{"--nolog=T", "-"}, {"--nolog[T]", "-"}},
  };
  Fixture f;
  for (const auto& c : cases) {
    Words got;
    for (const auto& t : cli::Tokenize(f.cmd, c.words)) got.push_back(Show(t));
    EXPECT_EQ(got, c.tokens) << ::testing::PrintToString(c.words);
  }
}

TEST(Tokenize, TokensPointAtTheirWordAndOption) {
  Fixture f;
  Words words = {"-rb", "v", "--pass", "w", "x", "--", "y"};
  auto tokens = cli::Tokenize(f.cmd, words);
  ASSERT_EQ(tokens.size(), 6u);
  std::vector<size_t> at;
  for (const auto& t : tokens) at.push_back(t.word);
  EXPECT_EQ(at, (std::vector<size_t>{0, 0, 2, 4, 5, 6}));
  EXPECT_EQ(tokens[0].option, f.cmd.FindLetter('r'));
  EXPECT_EQ(tokens[1].option, f.cmd.FindOption("bindto"));
  EXPECT_EQ(tokens[2].option, f.cmd.FindOption("pass"));
}

}  // namespace
