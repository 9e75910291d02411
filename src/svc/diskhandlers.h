// The session root and its four disk handlers: downloads and uploads (Fileread, Filewrite),
// file commands (Filecmd), listings, file status and the file system's space (Filelist,
// Statvfs). Every handler logs one line when it starts and one when it ends, naming the
// cleaned client path only; the status texts that go back to the client name it too, never
// the path on the server's disk. A read-only
// session refuses every method that changes the served tree (uploads, Mkdir, Rmdir, Remove,
// Rename, Setstat) with "permission denied", right after the line it starts with.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "sftp/handlers.h"

namespace svc {

using FileRequest = sftp::FileRequest;
using FileInfo = sftp::FileInfo;

// Bytes that open listings may hold: a session's, and all sessions' together. A listing
// holds its entries packed, 24 bytes and the name's bytes per entry: 32 MiB are some 800,000
// entries of 16-byte names.
inline constexpr size_t kListingBytesPerSession = size_t{32} << 20;
inline constexpr size_t kListingBytesInAll = size_t{64} << 20;

// A count of bytes held against a maximum, taken and given back from any thread.
class ListingBudget {
 public:
  explicit ListingBudget(size_t max) : max_(max) {}
  // Takes n bytes when they fit; false, taking nothing, when they do not.
  bool Take(size_t n);
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t Max() const { return max_; }

 private:
  const size_t max_;
  std::atomic<size_t> used_{0};
};

// The budget of every session's listings together.
ListingBudget& ProcessListingBudget();

// One session's served directory and read-only switch; never changed after it is made.
class root final : public sftp::FileReader,
                   public sftp::FileWriter,
                   public sftp::FileCmder,
                   public sftp::FileLister {
 public:
  root(std::string rootDir, bool readOnly);

  wl::Result<std::shared_ptr<sftp::ReaderAt>> Fileread(const FileRequest& r) const override;
  wl::Result<std::shared_ptr<sftp::WriterAt>> Filewrite(const FileRequest& r) const override;
  wl::Status Filecmd(const FileRequest& r) const override;
  wl::Result<std::shared_ptr<sftp::ListerAt>> Filelist(const FileRequest& r) const override;
  // The file system of the path; a read-only session marks it read-only.
  wl::Result<platform::FsStats> Statvfs(const FileRequest& r) const override;

  // The server-side path of a cleaned client path, built beneath the served directory and
  // checked to lie inside it; a refusal reads "<op> <path>: <description>" as the system's
  // errors of that operation do.
  wl::Result<std::string> ServerPath(const std::string& clientPath, std::string_view op = "open") const;
  // An error of a request as the client is told it: the server paths that the system's text
  // names given as the request's client paths (the console shows the text as it is).
  wl::Error ClientError(wl::Error e, const FileRequest& r) const;

  const std::string& RootDir() const { return rootDir; }
  bool ReadOnly() const { return readOnly; }
  // What this session's open listings hold.
  const std::shared_ptr<ListingBudget>& Listings() const { return listings_; }
  // The served directory as opened when the session started: every file call goes through it.
  const platform::ServedTree& Tree() const { return tree_; }

 private:
  std::string rootDir;
  bool readOnly;
  std::shared_ptr<ListingBudget> listings_ = std::make_shared<ListingBudget>(kListingBytesPerSession);
  platform::ServedTree tree_;
};

// An ordered, unchanging list of file-status entries, read page by page. The entries are
// kept packed: one fixed record each and all names in one block.
class listerat final : public sftp::ListerAt {
 public:
  explicit listerat(const std::vector<FileInfo>& entries);
  // The same, holding its bytes against the budgets of a session and of the process until
  // it is destroyed; an error (and nothing held) when either has no room for them.
  static wl::Result<std::shared_ptr<listerat>> Budgeted(const std::vector<FileInfo>& entries,
                                                       std::shared_ptr<ListingBudget> session, ListingBudget& process);
  ~listerat() override;
  listerat(const listerat&) = delete;
  listerat& operator=(const listerat&) = delete;

  sftp::ListResult ListAt(std::span<FileInfo> page, int64_t offset) const override;
  size_t size() const { return entries_.size(); }
  // The bytes the packed entries take.
  size_t Bytes() const { return entries_.capacity() * sizeof(Packed) + names_.capacity(); }
  // What n entries whose names have nameBytes bytes in all take, packed.
  static size_t BytesFor(size_t n, size_t nameBytes) { return n * sizeof(Packed) + nameBytes; }

 private:
  struct Packed {
    int64_t size;
    int64_t mtime;
    uint32_t mode;     // the entry's mode bits, and kDirBit for a directory
    uint32_t nameEnd;  // offset in names_ just past the name; the name starts at the one before
  };
  static constexpr uint32_t kDirBit = 0x80000000u;
  std::vector<Packed> entries_;
  std::string names_;
  // Budgets held, with the bytes taken from each; none for an unbudgeted list.
  std::shared_ptr<ListingBudget> heldSession_;
  ListingBudget* heldProcess_ = nullptr;
  size_t held_ = 0;
};

// Makes one root of the served directory and the read-only switch; all four handlers are
// that root. An empty directory serves the current directory.
sftp::Handlers DiskHandler(const std::string& rootDir, bool readOnly);

}  // namespace svc
