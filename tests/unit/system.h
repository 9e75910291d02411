// The system the tests run on, for the cases whose expectations differ between systems, and
// the few C library calls whose names differ.
#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/fs.h"

#ifdef _WIN32
inline constexpr bool kOnWindows = true;
#else
inline constexpr bool kOnWindows = false;
#endif

// Sets (or with nullptr removes) the TZ variable and makes the C library read it again.
inline void SetTimeZone(const char* tz) {
#ifdef _WIN32
  _putenv_s("TZ", tz != nullptr ? tz : "");
  _tzset();
#else
  if (tz != nullptr) setenv("TZ", tz, 1); else unsetenv("TZ");
  tzset();
#endif
}

// A system error's text: the literal one of POSIX systems, or on Windows the system's own text
// for its code there.
inline std::string SysText(const char* posix, int windowsCode) {
  return kOnWindows ? platform::SysErrorText(windowsCode) : std::string(posix);
}

// Makes a symbolic link where the system lets a test make one: not on Windows, where it takes
// a privilege (and Wine makes none). Gives whether the link was made.
inline bool MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  if (kOnWindows) return false;
  std::filesystem::create_symlink(target, link);
  return true;
}

// Makes a named pipe where the system has them in folders (not on Windows).
inline bool MakeFifo(const std::filesystem::path& path) {
#ifdef _WIN32
  (void)path;
  return false;
#else
  return ::mkfifo(path.c_str(), 0644) == 0;
#endif
}
