// Client path cleaning and the server-side path made from it.
//
// Properties checked for every input: the cleaned path starts with "/", has no "." or ".."
// element, no empty element, no backslash and no trailing slash (except "/" itself);
// cleaning it again changes nothing; the server-side path, where it is given, lies inside
// the served directory; and by Windows' rules (checked on every system), the raw or cleaned
// path beneath each form of served directory is refused or stays inside it with no element
// that names a drive, a device or a stream.
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/path_clean.h"
#include "common/win_path.h"
#include "platform/fs.h"
#include "sftp/codec.h"
#include "svc/diskhandlers.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckElements(std::string_view p) {
  Check(!p.empty() && p.front() == '/');
  Check(p.find('\\') == std::string_view::npos);
  if (p == "/") return;
  Check(p.back() != '/');
  size_t pos = 1;
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(pos, end - pos);
    Check(!elem.empty() && elem != "." && elem != "..");
    pos = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string clean = sftp::CleanClientPath(raw);
  CheckElements(clean);
  Check(sftp::CleanClientPath(clean) == clean);

  // The served directory and the separator as this system writes them.
  static const svc::root* r = new svc::root("/srv/served", false);
  static const std::string base = *r->ServerPath("/");
  static const char sep = platform::JoinPath("a", "b")[1];
  if (auto server = r->ServerPath(clean); server.ok()) {
    Check(*server == base || server->rfind(base + sep, 0) == 0);
    Check(server->find(std::string{sep, '.', '.', sep}) == std::string::npos);
  }

  static const char* const kWinBases[] = {"C:\\srv", "C:\\", "\\\\host\\share", "\\\\?\\C:\\long"};
  for (const char* winBase : kWinBases) {
    for (std::string_view client : {raw, std::string_view(clean)}) {
      auto p = wl::WinPathBeneath(winBase, client);
      if (!p) continue;
      Check(wl::WithinDir(winBase, *p, "\\/"));
      Check(wl::WinVolumeLength(*p) == wl::WinVolumeLength(winBase));
      std::string_view rest(*p);
      rest.remove_prefix(std::string_view(winBase).size());
      size_t i = 0;
      while (i < rest.size()) {
        size_t j = rest.find_first_of("\\/", i);
        if (j == std::string_view::npos) j = rest.size();
        const std::string_view el = rest.substr(i, j - i);
        Check(el.empty() || (el != ".." && wl::IsValidWinElement(el) && el.find(':') == std::string_view::npos));
        i = j + 1;
      }
    }
  }
  return 0;
}
