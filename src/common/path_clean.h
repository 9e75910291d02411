// Lexical path cleaning: pure string work, no disk access, the same on every system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wl {

// Cleans a path without its volume name: runs of separators (any character of seps) become
// one sep, "." elements go, ".." removes the element before it (stays at the start of a
// relative path, is dropped directly under the root), no trailing separator. A path that
// starts with a separator keeps one; "" when nothing is left of a relative path.
std::string CleanElements(std::string_view path, std::string_view seps, char sep);

// CleanElements of a slash-separated path, with "." for the empty result. The file-transfer
// protocol's paths are cleaned this way on every system.
std::string CleanSlashPath(std::string_view path);

// base with each element of rel (split at any character of seps; "" and "." skipped) appended
// after one sep, a base of "." left out; nothing when an element is ".." or valid refuses it.
std::optional<std::string> AppendElements(std::string_view base, std::string_view rel, std::string_view seps, char sep,
                                          bool (*valid)(std::string_view));

// Whether path names base or lies beneath it, compared element by element (elements split at
// any character of seps, "" and "." elements ignored): the same run of leading separators,
// base's elements first, byte for byte, and no ".." after them.
bool WithinDir(std::string_view base, std::string_view path, std::string_view seps);

}  // namespace wl
