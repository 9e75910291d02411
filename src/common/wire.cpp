/*
 * Builds the list and integer reads on WireReader::String, which checks the length and moves past
 * the field. NameList and Mpint can still refuse the content after that, so they restore the saved
 * position and leave the caller's output untouched. Sub needs no restore, since nothing can fail
 * after its String call.
 */
#include "common/wire.h"

namespace wl {

std::string JoinNames(const std::vector<std::string>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s.push_back(',');
    s += names[i];
  }
  return s;
}

bool WireReader::NameList(std::vector<std::string>& out) {
  const size_t save = pos_;
  ByteView v;
  if (!String(v)) return false;
  std::vector<std::string> names;
  const std::string_view s = AsText(v);
  if (!s.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t comma = s.find(',', start);
      const std::string_view name = s.substr(start, comma == std::string_view::npos ? comma : comma - start);
      // A trailing comma leaves an empty last name, so "a," fails just as "a,,b" does.
      if (name.empty()) {
        pos_ = save;
        return false;
      }
      names.emplace_back(name);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  out = std::move(names);
  return true;
}

bool WireReader::Mpint(ByteView& magnitude) {
  const size_t save = pos_;
  ByteView v;
  if (!String(v)) return false;
  const bool negative = !v.empty() && (v[0] & 0x80) != 0;
  const bool needlessZero = !v.empty() && v[0] == 0 && (v.size() == 1 || (v[1] & 0x80) == 0);
  if (negative || needlessZero) {
    pos_ = save;
    return false;
  }
  // At most a sign byte is dropped: 00 80 gives 80.
  magnitude = v.empty() ? v : v.subspan(v[0] == 0 ? 1 : 0);
  return true;
}

bool WireReader::Sub(WireReader& out) {
  ByteView v;
  if (!String(v)) return false;
  out = WireReader(v);
  return true;
}

}  // namespace wl
