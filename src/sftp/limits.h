// The limits of the SFTP service: packet and read sizes, listing pages, workers and queues.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sftp {

constexpr uint32_t kMaxPacketLength = 262144;  // largest length field taken
constexpr uint32_t kMaxReadLength = 32768;     // data bytes per DATA reply (longer READs are cut)
constexpr size_t kReaddirPage = 100;           // entries per NAME reply to READDIR
constexpr int kReadWriteWorkers = 8;
constexpr size_t kQueueDepth = 8;              // requests waiting for each kind of worker

}  // namespace sftp
