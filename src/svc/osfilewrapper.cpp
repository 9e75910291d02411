/*
 * Moves bytes between caller buffers and the wrapped file, adds the amounts to the glob counters,
 * and answers each status question with a fresh Stat of the open file.
 */
#include "svc/osfilewrapper.h"

#include "glob/counters.h"

namespace svc {

sftp::IoResult FileWrapper::ReadAt(std::span<uint8_t> buf, int64_t off) {
  sftp::IoResult r;
  // Short reads are joined: with 10 bytes wanted and reads of 4 and then 0, the result is n = 4
  // together with Eof.
  while (r.n < buf.size()) {
    auto got = RealFile.ReadAt(buf.subspan(r.n), off + static_cast<int64_t>(r.n));
    if (!got.ok()) {
      r.status = got.error();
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
  r.status = append_ ? RealFile.Append(data, &r.n) : RealFile.WriteAt(data, off, &r.n);
  glob::AddBytesUp(r.n);
  return r;
}

wl::Status FileWrapper::Close() { return RealFile.Close(); }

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
