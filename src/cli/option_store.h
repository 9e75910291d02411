// The process-wide option store: options bound under their names, looked up without
// regard to letter case, read as text or boolean. Written while the command line is parsed,
// only read afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace cli {

enum class OptionKind { Text, Bool };

// One option of a command.
struct Option {
  std::string name;        // long name
  char letter = 0;         // short letter, 0 for none
  OptionKind kind = OptionKind::Text;
  std::string defValue;    // default value as text
  std::string value;       // current value as text
  std::string help;        // help text
  bool given = false;      // set when the command line set it
};

// s with ASCII letters in lower case (option and command names are compared so).
std::string Lower(std::string_view s);

// Parses a boolean word ("1", "t", "T", "TRUE", "true", "True" and the false forms).
// Gives false for anything else in *ok.
bool ParseBool(std::string_view text, bool* ok = nullptr);

class OptionStore {
 public:
  // Binds key (any letter case) to an option that outlives the binding.
  void Bind(std::string_view key, Option* option);
  // The bound option's current value; "" when the key is unbound.
  std::string GetString(std::string_view key) const;
  // The current value read as boolean; false when unbound or not a boolean word.
  bool GetBool(std::string_view key) const;
  // Removes every binding (tests only).
  void Clear();

 private:
  std::map<std::string, Option*> bound_;  // keyed by the lower-case name
};

// The one store of the process.
OptionStore& Store();

}  // namespace cli
