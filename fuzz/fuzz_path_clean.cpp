// Client path cleaning and the server-side path made from it.
//
// Properties checked for every input: the cleaned path starts with "/", has no "." or ".."
// element, no empty element, no backslash and no trailing slash (except "/" itself);
// cleaning it again changes nothing; and the server-side path lies inside the served
// directory.
#include <cstdlib>
#include <string>
#include <string_view>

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
  static const std::string base = r->ServerPath("/");
  static const char sep = platform::JoinPath("a", "b")[1];
  const std::string server = r->ServerPath(clean);
  Check(server == base || server.rfind(base + sep, 0) == 0);
  Check(server.find(std::string{sep, '.', '.', sep}) == std::string::npos);
  return 0;
}
