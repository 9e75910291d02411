// Windows' path rules as pure text: volumes, the lexical clean, which names can be plain file
// names, and building a client's path beneath a served directory. The Windows file layer
// uses them; being free of system calls, they are tested and fuzzed on every system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wl {

// Either slash separates.
bool IsWinSep(char c);

// Length of the volume name at the start of path: "C:", "\\server\share", "\\?\C:",
// "\\?\UNC\server\share"; 0 when there is none.
size_t WinVolumeLength(std::string_view p);

// Lexical clean by Windows' rules: either slash separates, backslashes come out; the volume
// name stays as it is (with backslashes).
std::string CleanWinPath(std::string_view path);

// Whether an element names a device in every directory (CON, CONIN$, COM1, LPT¹, ...,
// also with an extension, in any case).
bool IsWinReservedName(std::string_view el);

// Whether an element of a path can be a plain file name: no reserved device name, no
// character Windows forbids (the colon among them, which would name a drive or an alternate
// data stream), no control character, no trailing dot or blank. "." and ".." pass.
bool IsValidWinElement(std::string_view el);

// An absolute path whose start names one whole volume: "C:\", "\\server\share", or their long
// forms "\\?\C:\" and "\\?\UNC\server\share".
bool IsWholeWinVolume(std::string_view p);

// A client's path (either slash separating) beneath base, an absolute path that IsWholeWinVolume
// accepts: each element becomes one plain name inside base. Nothing when an element is ".." or
// cannot be a plain name, or when the result would not lie inside base element by element.
std::optional<std::string> WinPathBeneath(std::string_view base, std::string_view clientPath);

}  // namespace wl
