// The SFTP request server over a whole byte stream, with the disk handlers over a served
// directory that is put back to the same starting files before every input.
//
// The first byte holds switches: bit 0 serves read-only, bits 1-3 choose the size of the
// pieces the stream gives per read. The rest is the client's byte stream; the server's
// replies are taken and dropped.
#include <algorithm>
#include <mutex>

#include "support.h"
#include "sftp/request_server.h"
#include "svc/diskhandlers.h"

namespace {

class InputStream final : public wl::ByteStream {
 public:
  InputStream(std::span<const uint8_t> data, size_t piece) : data_(data), piece_(piece) {}

  wl::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (closed_ || pos_ == data_.size()) return wl::Error::Eof();
    size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  wl::Status Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    if (closed_) return wl::Error::Eof();
    written_ += data.size();
    return wl::Ok();
  }
  wl::Status Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return wl::Error::Eof();
    closed_ = true;
    return wl::Ok();
  }

 private:
  std::mutex mu_;
  std::span<const uint8_t> data_;
  size_t piece_;
  size_t pos_ = 0;
  size_t written_ = 0;
  bool closed_ = false;
};

constexpr size_t kPieces[8] = {1u << 20, 1, 5, 13, 4096, 64, 300, 32768};

fuzzutil::ServedDir& Dir() {
  static auto* d = [] {
    fuzzutil::QuietLogs();
    return new fuzzutil::ServedDir("sftp");
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Dir().Reset();
  fuzzutil::Input in(data, size);
  uint8_t flags = in.Byte();
  InputStream stream(in.Rest(), kPieces[(flags >> 1) & 7]);
  sftp::RequestServer server(stream, svc::DiskHandler(Dir().Path(), flags & 1));
  (void)server.End(server.Serve());
  return 0;
}
