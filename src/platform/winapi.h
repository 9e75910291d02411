// Helpers shared by the Windows implementation files of this folder (*_win32.cpp): the
// system headers, UTF-8 <-> UTF-16 text, system error texts, and handles kept in the int
// slots of the OS-neutral headers. Not for use outside src/platform/.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::win {

// UTF-8 to UTF-16; nothing when text is not valid UTF-8.
std::optional<std::wstring> Widen(std::string_view text);
// The same, with U+FFFD for each invalid sequence.
std::wstring WidenLossy(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view text);

// The system's English description of a system or Winsock error code, without the final
// line break; "error <code>" when the system has none.
std::string ErrorText(DWORD code);

// Kernel handles, sockets among them, carry 32 significant bits (the system guarantees it so
// that 32- and 64-bit processes can share them), so they fit the int slots of the headers
// and come back by sign extension.
inline int HandleToInt(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }
inline HANDLE IntToHandle(int v) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(v)); }
inline int SocketToInt(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }
inline SOCKET IntToSocket(int v) { return v < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<uintptr_t>(v)); }

// "a.b.c.d:port" of an IPv4 socket address, "[v6]:port" of an IPv6 one, "" of others.
std::string SockAddrText(const sockaddr* sa);

// Starts Winsock 2 once for the process; later calls do nothing.
void StartWinsock();

}  // namespace platform::win
