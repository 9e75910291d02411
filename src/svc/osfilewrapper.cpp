#include "svc/osfilewrapper.h"

#include "glob/counters.h"

namespace svc {

// The paths come right after the operation's name, separated by blanks. A path that is not
// one of the request's own (the directory above it that a creation stopped at, an entry
// below it) still begins with the served directory: that beginning is taken away.
wl::Error ClientText(wl::Error e, std::string_view base, std::span<const std::pair<std::string, std::string_view>> paths) {
  // Only texts of the form "<op> <path>...: <description>" name a path.
  if (e.code <= 0 || platform::IsBareSysError(e) || e.msg.find(": ") == std::string::npos) return e;
  auto endsPath = [&](size_t at) { return at < e.msg.size() && std::string_view(": /\\").find(e.msg[at]) != std::string_view::npos; };
  size_t at = e.msg.find(' ');
  for (const auto& [server, client] : paths) {
    if (at == std::string::npos) break;
    ++at;
    if (!server.empty() && e.msg.compare(at, server.size(), server) == 0 && endsPath(at + server.size())) {
      // "/" and an entry below it: one slash.
      const char next = e.msg[at + server.size()];
      const std::string_view with = client == "/" && (next == '/' || next == '\\') ? std::string_view() : client;
      e.msg.replace(at, server.size(), with);
      at = e.msg.find_first_of(": ", at + with.size());
      if (at == std::string::npos || e.msg[at] != ' ') break;
      continue;
    }
    if (base == ".") {
      // Paths relative to the current directory: "." itself, or a path below it.
      if (e.msg.compare(at, 1, ".") == 0 && endsPath(at + 1) && e.msg[at + 1] != '/') {
        e.msg[at] = '/';
      } else {
        e.msg.insert(at, "/");
      }
    } else if (e.msg.compare(at, base.size(), base) == 0 && endsPath(at + base.size())) {
      const char next = e.msg[at + base.size()];
      e.msg.replace(at, base.size(), next == '/' || next == '\\' ? "" : "/");
      // On Windows the rest of the path up to the colon in front of the text has backslashes.
      for (size_t i = at; i < e.msg.size() && e.msg[i] != ':'; ++i) {
        if (e.msg[i] == '\\') e.msg[i] = '/';
      }
    }
    break;
  }
  return e;
}

wl::Status FileWrapper::ForClient(wl::Status st) const {
  if (st.ok() || clientPath_.empty()) return st;
  const std::pair<std::string, std::string_view> path{RealFile.Path(), clientPath_};
  return ClientText(st.error(), base_, std::span(&path, 1));
}

sftp::IoResult FileWrapper::ReadAt(std::span<uint8_t> buf, int64_t off) {
  sftp::IoResult r;
  while (r.n < buf.size()) {
    auto got = RealFile.ReadAt(buf.subspan(r.n), off + static_cast<int64_t>(r.n));
    if (!got.ok()) {
      r.status = ForClient(got.error());
      break;
    }
    if (*got == 0) {
      r.status = wl::Error::Eof();
      break;
    }
    r.n += *got;
  }
  glob::AddBytesDn(r.n);
  return r;
}

sftp::IoResult FileWrapper::WriteAt(std::span<const uint8_t> data, int64_t off) {
  sftp::IoResult r;
  r.status = ForClient(append_ ? RealFile.Append(data, &r.n) : RealFile.WriteAt(data, off, &r.n));
  glob::AddBytesUp(r.n);
  return r;
}

wl::Status FileWrapper::Close() { return ForClient(RealFile.Close()); }

platform::FileStat FileWrapper::StatOrZero() const {
  auto st = RealFile.Stat();
  return st.ok() ? *st : platform::FileStat{};
}

int64_t FileWrapper::Size() const { return StatOrZero().size; }
uint32_t FileWrapper::Mode() const { return StatOrZero().mode; }
int64_t FileWrapper::ModTime() const { return StatOrZero().mtime; }
bool FileWrapper::IsDir() const { return StatOrZero().isDir; }

wl::Result<sftp::WriterAt*> FileWrapper::AsWriterAt() {
  // A failed Stat reads as "not a directory", so only a confirmed directory is refused.
  if (IsDir()) return platform::InvalidArgument();
  return static_cast<sftp::WriterAt*>(this);
}

}  // namespace svc
