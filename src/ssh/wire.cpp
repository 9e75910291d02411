/*
 * Decodes and encodes SSH binary fields, with multi-byte integers most significant byte first. On
 * the reading side the variable-length getters build on String, which takes a U32 length and then
 * that many bytes, and a position moves forward over the input. The writing side appends to the
 * caller's vector and returns itself so that calls chain in field order.
 */
#include "ssh/wire.h"

namespace ssh {

bool Reader::Byte(uint8_t& out) {
  if (Remaining() < 1) return false;
  out = data_[pos_++];
  return true;
}

bool Reader::Bool(bool& out) {
  uint8_t b = 0;
  if (!Byte(b)) return false;
  out = b != 0;
  return true;
}

bool Reader::U32(uint32_t& out) {
  if (Remaining() < 4) return false;
  const uint8_t* p = data_.data() + pos_;
  // Each byte is widened to unsigned before shifting; a plain uint8_t would promote to int, and a
  // top byte of 0x80 or more would reach its sign bit.
  out = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  pos_ += 4;
  return true;
}

bool Reader::U64(uint64_t& out) {
  if (Remaining() < 8) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | data_[pos_ + i];
  out = v;
  pos_ += 8;
  return true;
}

bool Reader::String(ByteView& out) {
  size_t save = pos_;
  uint32_t n = 0;
  if (!U32(n)) return false;
  // U32 has already moved past the length, so a short body must rewind those four bytes too.
  // Comparing n with what remains avoids a sum that could overflow.
  if (Remaining() < n) {
    pos_ = save;
    return false;
  }
  out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::String(std::string& out) {
  ByteView v;
  if (!String(v)) return false;
  out.assign(reinterpret_cast<const char*>(v.data()), v.size());
  return true;
}

bool Reader::NameList(std::vector<std::string>& out) {
  size_t save = pos_;
  ByteView v;
  if (!String(v)) return false;
  // Collected locally so that out keeps its old contents if a later name is bad.
  std::vector<std::string> names;
  std::string_view s = AsText(v);
  if (!s.empty()) {
    size_t start = 0;
    for (;;) {
      size_t comma = s.find(',', start);
      std::string_view name = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      // Catches a leading, trailing or doubled comma: "a," leaves start at the end and yields an
      // empty last name.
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

bool Reader::Mpint(ByteView& out) { return String(out); }

bool Reader::Raw(size_t n, ByteView& out) {
  if (Remaining() < n) return false;
  out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::Sub(Reader& out) {
  ByteView v;
  if (!String(v)) return false;
  out = Reader(v);
  return true;
}

Writer& Writer::Byte(uint8_t v) {
  out_.push_back(v);
  return *this;
}

Writer& Writer::Bool(bool v) { return Byte(v ? 1 : 0); }

Writer& Writer::U32(uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  out_.insert(out_.end(), b, b + 4);
  return *this;
}

Writer& Writer::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v >> 32));
  return U32(static_cast<uint32_t>(v));
}

// v must not view the vector being written, because appending the length may reallocate it.
Writer& Writer::String(ByteView v) {
  U32(static_cast<uint32_t>(v.size()));
  out_.insert(out_.end(), v.begin(), v.end());
  return *this;
}

Writer& Writer::String(std::string_view v) { return String(AsBytes(v)); }

Writer& Writer::NameList(const std::vector<std::string>& names) { return String(JoinNames(names)); }

Writer& Writer::MpintUnsigned(ByteView m) {
  size_t i = 0;
  while (i < m.size() && m[i] == 0) ++i;
  ByteView mag = m.subspan(i);
  // Without the pad a set top bit would read as negative: 00 80 is stripped to 80, then written as
  // length 2 and bytes 00 80.
  bool pad = !mag.empty() && (mag[0] & 0x80) != 0;
  U32(static_cast<uint32_t>(mag.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back(0);
  out_.insert(out_.end(), mag.begin(), mag.end());
  return *this;
}

Writer& Writer::Raw(ByteView v) {
  out_.insert(out_.end(), v.begin(), v.end());
  return *this;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s.push_back(',');
    s += names[i];
  }
  return s;
}

}  // namespace ssh
