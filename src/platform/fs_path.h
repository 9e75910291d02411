// Lexical path handling shared by the implementations of fs.h. Not for use outside
// src/platform/.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Cleans a path without its volume name: runs of separators (any character of seps) become
// one sep, "." elements go, ".." removes the element before it (stays at the start of a
// relative path, is dropped directly under the root), no trailing separator. A path that
// starts with a separator keeps one; "" when nothing is left of a relative path.
std::string CleanElements(std::string_view path, std::string_view seps, char sep);

}  // namespace platform
