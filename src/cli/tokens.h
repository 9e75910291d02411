// The words of a command line as tokens: options with their values, positional words, and
// the "--" that ends the options. Command resolution, option parsing and completion all
// read words through Tokenize, so they agree on which word is an option's value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"

namespace cli {

struct Token {
  enum class Kind {
    Positional,    // a word that is no option
    EndOfOptions,  // "--"
    Long,          // --name or --name=value
    Short,         // one letter of -abc
  };
  Kind kind = Kind::Positional;
  size_t word = 0;                                  // the word the token is (or starts) in
  std::string text;                                 // the word, the long name or the letter
  Option* option = nullptr;                         // Long, Short: null when cmd has none such
  std::optional<std::string> value = std::nullopt;  // Long, Short: the value given, if any
  bool valueMissing = false;                        // Long, Short: wants a next word; none left
  bool afterEnd = false;                            // Positional: the word came after "--"
};

// Splits words into tokens, reading options against cmd's:
//  - "--" gives EndOfOptions, and every word after it is Positional (afterEnd).
//  - The empty word, "-" and every word that does not start with '-' are Positional.
//  - "--name=value" is Long with that value (name is what comes before the first '=').
//    "--name" takes no value when it is a boolean option and the next word, whatever it is,
//    otherwise.
//  - "-abc" gives one Short token for each letter from the left, until a letter that ends
//    the word: a letter followed by '=' takes the rest of the word after it; a boolean
//    letter takes nothing; a text letter takes the rest of the word, or the next word when
//    it is the last letter; an unknown letter ends the word.
//  - An unknown option that is the whole of its word and has no '=' ("--name", "-x") takes
//    the next word, as a text option would: the word after it is no command name.
// A token that wants the next word when there is none has valueMissing set.
std::vector<Token> Tokenize(const Command& cmd, const std::vector<std::string>& words);

}  // namespace cli
