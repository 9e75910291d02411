/*
 * Converts text between UTF-8 and UTF-16, describes system errors and socket addresses, and starts
 * Winsock. Both conversion directions ask the system for the length first, size the string to it
 * and convert in a second call. ErrorText ends in Narrow, since the system gives its messages as
 * UTF-16.
 */
#include "platform/winapi.h"

#include <ws2tcpip.h>

#include <mutex>

namespace platform::win {

namespace {

std::optional<std::wstring> FromUtf8(std::string_view text, DWORD flags) {
  // The system call fails on a length of 0, so without this line empty text would pass for invalid
  // input.
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, flags, text.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, flags, text.data(), size, out.data(), n);
  return out;
}

}  // namespace

// The flag makes the sizing call give 0 on malformed input, which FromUtf8 turns into nullopt.
std::optional<std::wstring> Widen(std::string_view text) { return FromUtf8(text, MB_ERR_INVALID_CHARS); }

std::wstring WidenLossy(std::string_view text) { return FromUtf8(text, 0).value_or(std::wstring()); }

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // The system allocates the message and stores its address in buf, hence the cast of &buf. The
  // block is freed with LocalFree after Narrow has copied the text, because the view points into
  // it.
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // Systems without the English texts have the user's language.
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return "error " + std::to_string(code);
  std::wstring_view text(buf, n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.remove_suffix(1);
  std::string out = Narrow(text);
  LocalFree(buf);
  return out;
}

std::string SockAddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return {};
}

void StartWinsock() {
  static std::once_flag once;
  // Threads that arrive together wait here until WSAStartup has returned.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace platform::win
