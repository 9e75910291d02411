// Shell completion: the completion command with one script per shell, and the hidden
// request command through which those scripts ask the program for choices.
//
// Request protocol: `<root> __complete <words before the cursor...> <word at the cursor>`
// (or __completeNoDesc) writes one choice per line, "choice<TAB>description" (the
// description left out by __completeNoDesc), then a last line ":<directive>". Directive bit
// 4 means "offer no file names"; without it a shell may fall back to file names when
// no choice is given.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"

namespace cli {

inline constexpr int kDirectiveNoFileComp = 4;

// Adds "completion" with its bash, zsh, fish and powershell commands unless root has a
// child of that name.
void AddCompletionCommand(Command& root);
// Adds the hidden request command when the words name it (first non-option word
// "__complete" or "__completeNoDesc").
void AddCompleteRequestCommand(Command& root, const std::vector<std::string>& words);

// The choices for the last of words (the word at the cursor), given the words before it,
// as the request command writes them.
std::string CompletionChoices(Command& root, const std::vector<std::string>& words, bool withDescriptions);

// The completion script of a shell ("bash", "zsh", "fish", "powershell") for root.
std::string CompletionScript(const Command& root, std::string_view shell, bool withDescriptions);

}  // namespace cli
