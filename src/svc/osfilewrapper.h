// FileWrapper: one open file of the served tree, read and written at explicit offsets from
// many threads at once; counts the bytes it moves.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs.h"
#include "sftp/handlers.h"

namespace svc {

// A system error's text "<op> <path>[ <path>]: <description>" with each server path (of a
// pair, in order) replaced by its client path, and another path beneath base (the served
// directory) in the client's form; other errors as they are.
wl::Error ClientText(wl::Error e, std::string_view base,
                     std::span<const std::pair<std::string, std::string_view>> paths);

class FileWrapper final : public sftp::ReaderAt, public sftp::WriterAt {
 public:
  // append: every write goes to the end of the file, whatever offset it names. clientPath:
  // the path the client opened it by, which the errors of its reads and writes name (base:
  // the served directory).
  explicit FileWrapper(platform::File f, bool append = false, std::string clientPath = "", std::string base = "")
      : RealFile(std::move(f)), append_(append), clientPath_(std::move(clientPath)), base_(std::move(base)) {}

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
  wl::Status ForClient(wl::Status st) const;
  bool append_;
  std::string clientPath_;
  std::string base_;
};

}  // namespace svc
