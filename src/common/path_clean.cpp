/*
 * Splits paths at the characters of a caller-given separator set and works on the elements purely
 * as text. CleanElements rebuilds a path from a stack of views into its input, and CleanSlashPath
 * adds only the "." result. AppendElements extends a base and refuses "..", whereas WithinDir
 * compares two paths split by SplitElements. WithinDir does not resolve "..", so a path that
 * climbs after the base's elements is rejected even where it would come back.
 */
#include "common/path_clean.h"

#include <vector>

namespace wl {

std::string CleanElements(std::string_view path, std::string_view seps, char sep) {
  const bool rooted = !path.empty() && seps.find(path.front()) != std::string_view::npos;
  std::vector<std::string_view> parts;
  size_t leadingDotDots = 0;  // ".." elements that stay at the start of a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find_first_of(seps, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // Only a named element can be popped; a kept ".." cannot be cancelled by another.
      // "a/../../b" pops "a", keeps the second ".." and gives "../b", while "/../b" gives "/b".
      if (parts.size() > leadingDotDots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
        ++leadingDotDots;
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back(sep);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(sep);
    out.append(parts[k]);
  }
  return out;
}

std::string CleanSlashPath(std::string_view path) {
  std::string out = CleanElements(path, "/", '/');
  if (out.empty()) return ".";
  return out;
}

std::optional<std::string> AppendElements(std::string_view base, std::string_view rel, std::string_view seps, char sep,
                                          bool (*valid)(std::string_view)) {
  std::string out(base);
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find_first_of(seps, i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string_view el = rel.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == ".." || !valid(el)) return std::nullopt;
    if (out == ".") out.clear();
    // A base that already ends in a separator gets no second one: "/" with "a/b" gives "/a/b".
    if (!out.empty() && seps.find(out.back()) == std::string_view::npos) out.push_back(sep);
    out.append(el);
  }
  return out;
}

namespace {

// The leading separators (at most two: a third adds nothing) and the elements after them.
struct Elements {
  size_t leadingSeps = 0;
  std::vector<std::string_view> parts;
};

Elements SplitElements(std::string_view path, std::string_view seps) {
  Elements e;
  while (e.leadingSeps < path.size() && seps.find(path[e.leadingSeps]) != std::string_view::npos) ++e.leadingSeps;
  size_t i = e.leadingSeps;
  // Capped only after i has taken the full run, so "///a" counts as two while its element still
  // starts at index 3.
  e.leadingSeps = e.leadingSeps > 2 ? 2 : e.leadingSeps;
  while (i < path.size()) {
    size_t j = path.find_first_of(seps, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (!el.empty() && el != ".") e.parts.push_back(el);
    i = j + 1;
  }
  return e;
}

}  // namespace

bool WithinDir(std::string_view base, std::string_view path, std::string_view seps) {
  const Elements b = SplitElements(base, seps);
  const Elements p = SplitElements(path, seps);
  // One leading separator and two are different roots here: "/a" does not contain "//a/b".
  if (b.leadingSeps != p.leadingSeps || p.parts.size() < b.parts.size()) return false;
  for (size_t i = 0; i < b.parts.size(); ++i) {
    if (b.parts[i] != p.parts[i]) return false;
  }
  for (size_t i = b.parts.size(); i < p.parts.size(); ++i) {
    if (p.parts[i] == "..") return false;
  }
  return true;
}

}  // namespace wl
