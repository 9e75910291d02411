#include "common/win_path.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/path_clean.h"

namespace wl {

bool IsWinSep(char c) { return c == '\\' || c == '/'; }

size_t WinVolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  if (p.size() < 3 || !IsWinSep(p[0]) || !IsWinSep(p[1]) || IsWinSep(p[2])) return 0;
  // The end of the element that starts at i.
  auto elementEnd = [&](size_t i) {
    while (i < p.size() && !IsWinSep(p[i])) ++i;
    return i;
  };
  size_t end = elementEnd(2);
  // A device path: "\\?\" or "\\.\", then a drive or "UNC\server\share".
  if (end == 3 && (p[2] == '?' || p[2] == '.')) {
    if (end >= p.size()) return end;
    const size_t next = elementEnd(end + 1);
    std::string_view el = p.substr(end + 1, next - end - 1);
    if (el.size() == 3 && std::toupper(static_cast<unsigned char>(el[0])) == 'U' &&
        std::toupper(static_cast<unsigned char>(el[1])) == 'N' && std::toupper(static_cast<unsigned char>(el[2])) == 'C') {
      end = next;
      if (end < p.size()) end = elementEnd(end + 1);  // server
      if (end < p.size()) end = elementEnd(end + 1);  // share
      return end;
    }
    return next;
  }
  // "\\server\share"
  if (end < p.size()) end = elementEnd(end + 1);
  return end;
}

std::string CleanWinPath(std::string_view path) {
  const size_t vlen = WinVolumeLength(path);
  std::string out(path.substr(0, vlen));
  std::replace(out.begin(), out.end(), '/', '\\');
  const std::string rest = wl::CleanElements(path.substr(vlen), "\\/", '\\');
  // A share's name stands for its root; a drive letter alone for its current directory.
  if (rest.empty() && vlen > 2) return out;
  if (rest.empty()) return out + ".";
  return out + rest;
}

// The names Windows gives to devices in every directory, whatever follows them: the name
// before its first dot (and the blanks before that dot) is what counts, in any case. The
// superscript digits one to three make serial and parallel ports too.
bool IsWinReservedName(std::string_view el) {
  std::string base(el.substr(0, el.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 7> kPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  if (std::find(kPlain.begin(), kPlain.end(), base) != kPlain.end()) return true;
  if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(base).substr(3);
  static constexpr std::array<std::string_view, 3> kSuperscripts = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  return std::find(kSuperscripts.begin(), kSuperscripts.end(), digit) != kSuperscripts.end();
}

bool IsValidWinElement(std::string_view el) {
  if (el.empty()) return false;
  if (el == "." || el == "..") return true;
  for (char c : el) {
    if (static_cast<unsigned char>(c) < 32) return false;
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) return false;
  }
  if (el.back() == '.' || el.back() == ' ') return false;
  return !IsWinReservedName(el);
}

namespace {

bool IsDriveRoot(std::string_view p) {
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && IsWinSep(p[2]);
}

// "server\share" at the start of p: two elements that are not empty, and a server that is not
// a device namespace ("?" or ".").
bool IsShare(std::string_view p) {
  const size_t end = p.find_first_of("\\/");
  if (end == 0 || end == std::string_view::npos) return false;
  const std::string_view server = p.substr(0, end);
  if (server == "?" || server == ".") return false;
  return end + 1 < p.size() && !IsWinSep(p[end + 1]);
}

}  // namespace

bool IsWholeWinVolume(std::string_view p) {
  if (IsDriveRoot(p)) return true;
  if (p.size() < 2 || !IsWinSep(p[0]) || !IsWinSep(p[1])) return false;
  p.remove_prefix(2);
  if (p.size() >= 2 && (p[0] == '?' || p[0] == '.') && IsWinSep(p[1])) {
    p.remove_prefix(2);
    if (IsDriveRoot(p)) return true;
    if (p.size() < 4 || !IsWinSep(p[3])) return false;
    std::string unc(p.substr(0, 3));
    for (char& c : unc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return unc == "UNC" && IsShare(p.substr(4));
  }
  return IsShare(p);
}

// Each element of the client's path becomes one plain name beneath base: anything that could
// make it a drive, a share, a device or a stream, or climb out, refuses the whole path.
std::optional<std::string> WinPathBeneath(std::string_view base, std::string_view clientPath) {
  auto out = AppendElements(base, clientPath, "\\/", '\\', IsValidWinElement);
  if (!out || !IsWholeWinVolume(*out) || !WithinDir(base, *out, "\\/")) return std::nullopt;
  return out;
}

}  // namespace wl
