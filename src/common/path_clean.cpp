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

}  // namespace wl
