#include "revireraz/lib/bp_kept_buffers.h"

#include <algorithm>

#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

constexpr uint64_t kAlignment = 4096;

}  // namespace

uint64_t bp_kept_buffers::made_capacity(uint64_t size) {
  // An aligned heap block of at least the advice minimum starts on a huge
  // page, its data one alignment further on (the facade's headers fit in
  // between), and its whole huge pages are advised: data of a whole number
  // of frames less that alignment lies in advised frames only.
  const uint64_t frames =
      std::max(kMemHugeAdviceMinimum, (size + kAlignment + kMemHugePage - 1) / kMemHugePage * kMemHugePage);
  return frames - kAlignment;
}

void* bp_kept_buffers::make(uint64_t size) {
  if (size > (uint64_t{1} << 62)) return nullptr;
  return mem_aligned_try_alloc(made_capacity(size), kAlignment);
}

void* bp_kept_buffers::take(uint64_t size, uint64_t largest) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto best = buffers_.end();
  for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
    const uint64_t capacity = mem_aligned_length(*it);
    if (capacity >= size && capacity <= largest && (best == buffers_.end() || capacity < mem_aligned_length(*best))) best = it;
  }
  if (best == buffers_.end()) return nullptr;
  void* buffer = *best;
  buffers_.erase(best);
  return buffer;
}

void bp_kept_buffers::give_back(void* buffer) {
  if (buffer == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (buffers_.size() < most_) {
      buffers_.push_back(buffer);
      return;
    }
    // Full: a larger buffer takes the place of the smallest kept one, which
    // its takers (growing by the time) may never fit in again.
    if (most_ > 0) {
      auto smallest = std::min_element(buffers_.begin(), buffers_.end(), [](void* a, void* b) {
        return mem_aligned_length(a) < mem_aligned_length(b);
      });
      if (mem_aligned_length(*smallest) < mem_aligned_length(buffer)) std::swap(*smallest, buffer);
    }
  }
  mem_aligned_free(buffer);
}

uint64_t bp_kept_buffers::release() {
  std::vector<void*> buffers;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    buffers.swap(buffers_);
  }
  uint64_t freed = 0;
  for (void* buffer : buffers) {
    freed += mem_aligned_length(buffer);
    mem_aligned_free(buffer);
  }
  return freed;
}
