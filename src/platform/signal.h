// The interrupt signal (Ctrl+C) of the operating system.
#pragma once

namespace platform {

// Threads that the calling thread starts from now on never take the interrupt signal (they
// inherit the mask); AllowInterrupt lets the calling thread take it again, with the
// default handling (the process ends) until CatchInterrupt.
void HoldInterruptFromNewThreads();
void AllowInterrupt();

// From now on the interrupt signal no longer ends the process: it is kept for WaitInterrupt.
// No handler runs; the signal is taken synchronously by the waiting thread.
void CatchInterrupt();

// A write beyond the process's file-size limit fails with an error instead of ending the
// process by signal.
void IgnoreFileSizeLimitSignal();

// Blocks until an interrupt arrives (after CatchInterrupt). Later interrupts stay pending
// and change nothing.
void WaitInterrupt();

}  // namespace platform
