// The limits of the SFTP service: packet and read sizes, listing pages, workers and queues.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sftp {

constexpr uint32_t kMaxPacketLength = 262144;  // largest length field taken
// Data bytes per DATA reply: a READ is answered whole up to this length (shorter only at the
// end of the file); a longer one is cut to it. Its reply fits into a packet of the largest
// length taken, with room to spare.
constexpr uint32_t kMaxReadLength = 261120;
// The READ length most clients use; a new reply buffer holds a DATA reply of it.
constexpr uint32_t kCommonReadLength = 32768;
constexpr size_t kReaddirPage = 100;           // entries per NAME reply to READDIR
constexpr int kReadWriteWorkers = 8;
constexpr size_t kQueueDepth = 8;              // requests waiting for each kind of worker

}  // namespace sftp
