/*
 * Splits words into tokens by the options cmd knows: the kind of an option decides whether it
 * takes the next word as its value. Unknown options and missing values are not reported here but
 * marked in the tokens for the caller to judge.
 */
#include "cli/tokens.h"

namespace cli {
namespace {

// Gives t the word after *i as its value, or marks it as missing.
void TakeNextWord(Token& t, const std::vector<std::string>& words, size_t* i) {
  if (*i + 1 < words.size()) {
    // Moves the caller's index too, so the value is not read again as a token, even if it begins
    // with '-'.
    t.value = words[++*i];
  } else {
    t.valueMissing = true;
  }
}

bool IsBool(const Option* o) { return o && o->kind == OptionKind::Bool; }

}  // namespace

std::vector<Token> Tokenize(const Command& cmd, const std::vector<std::string>& words) {
  std::vector<Token> out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() < 2 || w[0] != '-') {
      out.push_back({.kind = Token::Kind::Positional, .word = i, .text = w});
      continue;
    }
    if (w == "--") {
      out.push_back({.kind = Token::Kind::EndOfOptions, .word = i, .text = w});
      for (size_t k = i + 1; k < words.size(); ++k) {
        out.push_back({.kind = Token::Kind::Positional, .word = k, .text = words[k], .afterEnd = true});
      }
      break;
    }
    if (w[1] == '-') {
      size_t eq = w.find('=');
      // For "--name=x", eq is 6 and the text is the 4 characters from index 2; "--name=" has an
      // empty value, not a missing one.
      Token t{.kind = Token::Kind::Long, .word = i, .text = w.substr(2, eq == std::string::npos ? eq : eq - 2)};
      t.option = cmd.FindOption(t.text);
      if (eq != std::string::npos) {
        t.value = w.substr(eq + 1);
      } else if (!IsBool(t.option)) {
        TakeNextWord(t, words, &i);
      }
      out.push_back(std::move(t));
      continue;
    }
    const size_t wordIndex = i;
    // "-vofile", with v boolean and o text, gives v and then o with the value "file".
    for (size_t k = 1; k < w.size(); ++k) {
      Token t{.kind = Token::Kind::Short, .word = wordIndex, .text = std::string(1, w[k])};
      t.option = cmd.FindLetter(w[k]);
      bool endsWord = true;
      if (k + 1 < w.size() && w[k + 1] == '=') {
        t.value = w.substr(k + 2);
      } else if (IsBool(t.option)) {
        endsWord = false;
      } else if (t.option && k + 1 < w.size()) {
        t.value = w.substr(k + 1);
      } else if (t.option || (w.size() == 2 && w[1] != '=')) {
        // A text letter at the end of the word, or an unknown letter that is the whole word.
        TakeNextWord(t, words, &i);
      }
      out.push_back(std::move(t));
      if (endsWord) break;
    }
  }
  return out;
}

}  // namespace cli
