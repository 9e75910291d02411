// The kinds of request the server takes, in one table (request_kinds.cpp): for each packet
// type its fields, the lane of workers that carries it out, what the intake does with its
// handle when it dispatches it, and the operation that answers it. A packet type not in the
// table ends the session ("unhandled packet type").
//
// The table has no "changes the tree" column: whether a request changes the served tree is
// not a property of its packet type (an OPEN writes or only reads by its flags, an EXTENDED
// does what its name says), and the request server enforces nothing about it. The file
// service refuses changes in a read-only session, from its table of methods
// (svc/diskhandlers.cpp), right after the line it logs for the request.
#pragma once

#include <cstdint>

#include "sftp/buffer.h"
#include "sftp/operations.h"
#include "sftp/request.h"
#include "common/wire.h"

namespace sftp {

// Which workers carry a request out.
enum class Lane : uint8_t {
  kReadWrite,  // eight workers side by side (the READs and WRITEs of a handle opened for
               // reading and writing, and the WRITEs of an append handle, go to kSingle)
  kSingle,     // one worker, one request at a time, in arrival order
};

// What the intake does with the request's handle when it dispatches it (handle_table.h).
enum class AtDispatch : uint8_t {
  kNothing,
  kOrderRead,      // finds the READ's handle: one that also writes reads in arrival order
  kOrderWrite,     // enters the WRITE with its handle's running writes, to wait for overlaps
  kTakeOutHandle,  // waits until every earlier request is answered, takes the handle out
};

struct RequestKind {
  uint8_t type;
  Lane lane;
  AtDispatch atDispatch;
  // Decodes the fields after the type byte into the request; false when they run past the
  // end of the packet (trailing bytes are left alone).
  bool (*decode)(wl::WireReader& fields, Request& r);
  Buf (Operations::*carryOut)(const Request& r);
};

// The kind of a packet type; nothing for a type the server does not take.
const RequestKind* FindRequestKind(uint8_t type);

// Answers a decoded request with the operation of its kind.
inline Buf CarryOut(Operations& ops, const Request& r) { return (ops.*(r.kind->carryOut))(r); }

}  // namespace sftp
