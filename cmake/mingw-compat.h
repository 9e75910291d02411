// Forced into every C++ file of the MinGW build (see CMakeLists.txt): what the C++ library
// lacks there because msvcrt, the C runtime MinGW links, lacks it.
#pragma once

#ifdef __cplusplus
#include <cstdlib>

#if !defined(_GLIBCXX_HAVE_QUICK_EXIT)
#include <stdlib.h>

namespace std {
// msvcrt has no quick_exit. No handlers are ever registered with at_quick_exit here, so
// ending the process at once, without exit handlers and static destructors, is all it does.
[[noreturn]] inline void quick_exit(int code) noexcept { ::_exit(code); }
}  // namespace std
#endif
#endif
