// Aligned buffers that one kind of reader lets go, kept for its next ones:
// every page of a fresh large buffer is faulted in by its first use, which
// costs more than the reading done in it. A kept buffer holds the bytes of
// its last use; a taker treats it as uninitialised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class bp_kept_buffers {
 public:
  // At most `most` buffers are kept; beyond them the smallest of the kept
  // and the given one is freed.
  explicit bp_kept_buffers(size_t most) : most_(most) {}
  bp_kept_buffers(const bp_kept_buffers&) = delete;
  bp_kept_buffers& operator=(const bp_kept_buffers&) = delete;
  // The smallest kept buffer of at least size and at most largest bytes,
  // taken out; nullptr when none fits.
  void* take(uint64_t size, uint64_t largest = UINT64_MAX);
  // A new buffer for a taker that found none kept, of at least size bytes,
  // 4 KiB-aligned: whole huge-page frames, so that its first use faults in
  // a few huge pages where a fresh buffer of 4 KiB pages faults every one.
  // Its capacity is rounded up to the frames, so later takers of other
  // sizes up to it find it kept. nullptr when memory is refused.
  static void* make(uint64_t size);
  // The capacity make gives a buffer of size bytes.
  static uint64_t made_capacity(uint64_t size);
  // A buffer of the aligned memory facade, kept or freed.
  void give_back(void* buffer);
  // Frees every kept buffer; returns the bytes freed.
  uint64_t release();

 private:
  std::mutex mutex_;
  std::vector<void*> buffers_;  // guarded by mutex_
  size_t most_;
};
