// A reader-writer lock of the operating system: any number of readers at once, or one writer.
#pragma once

#include <cstddef>

namespace platform {

// On Windows a slim reader/writer lock (the threads library's own read-write lock, under the
// standard shared mutex there, hangs and loses writers under load); elsewhere the standard
// shared mutex. Not recursive: a thread takes it at most once, either way.
class RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock();  // exclusive
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  // The system's lock object, made in place by the implementation file of each system.
  alignas(std::max_align_t) unsigned char storage_[64];
};

// Holds a lock shared (ReadLock) or exclusively (WriteLock) for the life of the guard.
class ReadLock {
 public:
  explicit ReadLock(RwLock& l) : l_(l) { l_.lock_shared(); }
  ~ReadLock() { l_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  RwLock& l_;
};

class WriteLock {
 public:
  explicit WriteLock(RwLock& l) : l_(l) { l_.lock(); }
  ~WriteLock() { l_.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RwLock& l_;
};

}  // namespace platform
