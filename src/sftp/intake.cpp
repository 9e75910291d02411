#include "sftp/intake.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sftp/codec.h"
#include "sftp/limits.h"
#include "sftp/request_kinds.h"
#include "common/wire.h"

namespace sftp {

uint32_t ExitStatus(const wl::Error& end) {
  return end.IsEof() || end.IsUnexpectedEof() ? kExitEnded : kExitFailed;
}

wl::Error Intake::StopAt(wl::Error err) {
  (void)stream_.End(ExitStatus(err));
  return err;
}

wl::Status Intake::Next(Request& r) {
  if (wl::Status st = ReadPacket(r.pkt); !st.ok()) return st;
  const uint8_t type = r.pkt.data()[0];
  r.kind = FindRequestKind(type);
  if (!r.kind) return StopAt(wl::Error("unhandled packet type: " + std::string(PacketTypeName(type))));
  wl::WireReader fields(std::span<const uint8_t>(r.pkt.data() + 1, r.pkt.size() - 1));
  if (!r.kind->decode(fields, r)) return StopAt(wl::Error("packet too short"));
  return wl::Ok();
}

// Reads one packet; the end-of-stream rules of the service apply.
wl::Status Intake::ReadPacket(Buf& pkt) {
  uint8_t lenBuf[4];
  size_t got = 0;
  wl::Status st = ReadFull(lenBuf, 4, &got);
  if (!st.ok()) {
    if (st.error().IsEof() && got > 0) return wl::Error::UnexpectedEof();
    return st;
  }
  uint32_t len = wl::LoadBe32(lenBuf);
  // Past a broken length field no packet boundary can be found again: the channel is ended,
  // so that the client learns at once that the session is over instead of waiting for replies.
  if (len > kMaxPacketLength) return StopAt(wl::Error("packet too long"));
  if (len == 0) return StopAt(wl::Error("packet too short"));
  pkt = pool_.Get(len);
  pkt.resize(len);
  st = ReadFull(pkt.data(), len, &got);
  if (!st.ok()) {
    if (st.error().IsEof() && got > 0) return wl::Error::UnexpectedEof();
    return st;
  }
  return wl::Ok();
}

bool Intake::NextIsStaged() const {
  const size_t avail = stage_.size() - stagePos_;
  return avail >= 4 && avail - 4 >= wl::LoadBe32(stage_.data() + stagePos_);
}

// Fills dst from the staged bytes and then from the stream. Gives how many bytes were read
// before an error.
wl::Status Intake::ReadFull(uint8_t* dst, size_t n, size_t* got) {
  *got = 0;
  size_t avail = stage_.size() - stagePos_;
  if (avail > 0) {
    size_t k = std::min(avail, n);
    std::memcpy(dst, stage_.data() + stagePos_, k);
    stagePos_ += k;
    *got = k;
  }
  while (*got < n) {
    size_t want = n - *got;
    beforeBlocking_();
    if (want < 4096) {
      // Small remainders go through the stage, so that one read takes the next packets too.
      stage_.resize(64 * 1024);
      auto r = stream_.Read(std::span<uint8_t>(stage_.data(), stage_.size()));
      if (!r.ok()) {
        stage_.resize(0);
        stagePos_ = 0;
        return r.error();
      }
      stage_.resize(*r);
      stagePos_ = 0;
      size_t k = std::min(*r, want);
      std::memcpy(dst + *got, stage_.data(), k);
      stagePos_ = k;
      *got += k;
    } else {
      auto r = stream_.Read(std::span<uint8_t>(dst + *got, want));
      if (!r.ok()) return r.error();
      *got += *r;
    }
  }
  return wl::Ok();
}

}  // namespace sftp
