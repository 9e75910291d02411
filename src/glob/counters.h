// Process-wide transfer counters: sessions served and failed, files and bytes up and down.
// Each operation is one atomic step; there is no lock and no consistency between counters.
#pragma once

#include <cstdint>

namespace glob {

void AddSessionsOK();
void AddSessionsKO();
void AddFilesUp();
void AddFilesDn();
void AddBytesUp(uint64_t n);
void AddBytesDn(uint64_t n);

uint64_t GetSessionsOK();
uint64_t GetSessionsKO();
uint64_t GetFilesUp();
uint64_t GetFilesDn();
uint64_t GetBytesUp();
uint64_t GetBytesDn();

}  // namespace glob
