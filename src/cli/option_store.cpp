/*
 * Maps lower-cased names to options that live elsewhere and reads their values at the time of each
 * call, so a change made after Bind is seen. Binding and lookup both pass the key through Lower.
 */
#include "cli/option_store.h"

#include <array>
#include <cctype>

namespace cli {
std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative char values, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ParseBool(std::string_view v, bool* ok) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  // The result is false both for a false word and for an unknown one; ok tells them apart.
  if (ok) *ok = true;
  for (auto t : kTrue) if (v == t) return true;
  for (auto f : kFalse) if (v == f) return false;
  if (ok) *ok = false;
  return false;
}

void OptionStore::Bind(std::string_view key, Option* option) { bound_[Lower(key)] = option; }

std::string OptionStore::GetString(std::string_view key) const {
  auto it = bound_.find(Lower(key));
  if (it == bound_.end() || it->second == nullptr) return "";
  return it->second->value;
}

bool OptionStore::GetBool(std::string_view key) const { return ParseBool(GetString(key)); }

void OptionStore::Clear() { bound_.clear(); }

OptionStore& Store() {
  // Never destroyed: threads of the server may still read options while the process ends.
  static OptionStore* store = new OptionStore;
  return *store;
}

}  // namespace cli
