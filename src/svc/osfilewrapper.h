// FileWrapper: one open file of the served tree, read and written at explicit offsets from
// many threads at once; counts the bytes it moves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/fs.h"
#include "sftp/handlers.h"

namespace svc {

class FileWrapper final : public sftp::ReaderAt, public sftp::WriterAt {
 public:
  // append: every write goes to the end of the file, whatever offset it names.
  explicit FileWrapper(platform::File f, bool append = false)
      : RealFile(std::move(f)), append_(append) {}

  // Reads until buf is full or the file ends (then with Error::Eof()); adds the bytes read
  // to the download counter, also when an error comes with them.
  sftp::IoResult ReadAt(std::span<uint8_t> buf, int64_t off) override;
  // Writes all of data at off; adds the bytes written to the upload counter.
  sftp::IoResult WriteAt(std::span<const uint8_t> data, int64_t off) override;
  // Closes the file; a wrapper without an open file gives "invalid argument".
  wl::Status Close() override;

  // The server-side path the file was opened with.
  std::string Name() const { return RealFile.Path(); }
  // Current status of the open file; zero values and false when it cannot be read.
  int64_t Size() const;
  uint32_t Mode() const;
  int64_t ModTime() const;
  bool IsDir() const;
  wl::Status Truncate(int64_t size) const { return RealFile.Truncate(size); }
  // The wrapper as a writer, or "invalid argument" when the open object is a directory.
  wl::Result<sftp::WriterAt*> AsWriterAt();

  platform::File RealFile;

 private:
  platform::FileStat StatOrZero() const;
  bool append_;
};

}  // namespace svc
