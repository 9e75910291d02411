// The interrupt signal (Ctrl+C) of the operating system.
#pragma once

namespace platform {

// From now on the interrupt signal no longer ends the process; each one is noted for
// WaitInterrupt. The handler only records the signal.
void CatchInterrupt();

// Blocks until an interrupt has arrived since CatchInterrupt (one noted interrupt each call).
void WaitInterrupt();

}  // namespace platform
