// One client request as the request server carries it from the intake to the worker that
// answers it: its packet, the fields decoded from it, and what the intake set when it
// dispatched it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "sftp/buffer.h"
#include "sftp/handle_table.h"

namespace sftp {

struct RequestKind;

struct Request {
  uint64_t seq = 0;  // place in arrival order, from 0
  const RequestKind* kind = nullptr;
  uint32_t id = 0;

  // The packet (type byte onwards); the decoded views below point into it.
  Buf pkt;
  std::string_view path, path2, handle, extName;
  uint64_t offset = 0;
  uint32_t len = 0;
  uint32_t pflags = 0;
  uint32_t attrFlags = 0;
  std::span<const uint8_t> attrs, data;

  // Set at dispatch: the handle's entry of a READ or WRITE (nothing when the handle was not
  // open when it arrived), or the entry a CLOSE took out of the table (nothing when the handle
  // was not open).
  std::shared_ptr<OpenEntry> entry;
  bool registered = false;  // a WRITE entered with its entry's running writes
  bool mustWait = false;    // ... that overlaps an earlier one still running

  // The bytes a WRITE covers.
  WriteSpan Span() const { return WriteSpan::Of(seq, offset, data.size()); }
};

}  // namespace sftp
