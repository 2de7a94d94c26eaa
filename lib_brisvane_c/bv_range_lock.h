// Striped locking over a circular space of slots, for tables that many
// threads probe at once (open-addressing hash tables):
//   bv::MutexArray  a fixed array of named mutexes (the stripes);
//   bv::RangeLock   a guard on the caller's stack holding the stripes that
//                   cover a circular range of slots;
//   bv::ArrayWrap   an owning wrapper of a bv_array with a checked element
//                   size.
//
// Slot i belongs to stripe i >> shift, where each stripe covers the smallest
// power of two of slots not below ceil(slots / stripes); a space of at most
// as many slots as stripes has one stripe per slot. A guard takes stripes
// only in ascending order -- a range that wraps past the last slot is built
// by first holding [0, x] and then adding [home, last] above it -- so two
// guards never deadlock. Adding a range below the held one is a broken
// invariant ("Lock order violation."), as is every other misuse; all of
// them stop the process.
//
// Thread rule: a MutexArray is shared; a RangeLock belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"

struct bv_array;

namespace bv {

class MutexArray {
 public:
  // count mutexes, each named name.
  MutexArray(uint64_t count, const char* name);
  ~MutexArray();
  MutexArray(const MutexArray&) = delete;
  MutexArray& operator=(const MutexArray&) = delete;

  void check() const;
  uint64_t size() const { return count_; }
  void lock(uint64_t i);
  bool try_lock(uint64_t i);
  void unlock(uint64_t i);

 private:
  uint32_t magic1_;
  uint64_t count_;
  std::vector<std::unique_ptr<Mutex>> mutexes_;
  uint32_t magic2_;
};

class RangeLock {
 public:
  // Guards slots 0 .. space - 1 (space > 0) with the stripes of array.
  RangeLock(MutexArray* array, uint64_t space);
  // Releases whatever is still held.
  ~RangeLock();
  RangeLock(const RangeLock&) = delete;
  RangeLock& operator=(const RangeLock&) = delete;

  static uint64_t shift_for(uint64_t space, uint64_t stripes);
  uint64_t stripe_of(uint64_t slot) const { return slot >> shift_; }
  bool holds_nothing() const { return start_ == kNone; }
  uint64_t start() const { return start_; }
  uint64_t end() const { return end_; }

  // Holds the stripe of one slot; the guard must hold nothing.
  void lock(uint64_t slot);
  // Grows a plain (unwrapped) range by its next slot, taking its stripe when
  // it is not held yet.
  void extend(uint64_t slot);
  // Over a held range [0, x]: adds [first, space - 1] (first above x),
  // making a wrapped range.
  void add_wrapping(uint64_t first);
  // Holds every stripe (the range is then the whole space).
  void lock_all();
  void release();

 private:
  static constexpr uint64_t kNone = ~0ULL;

  // Held stripes: stripe(start) .. stripe(end) for a plain range; for a
  // wrapped one (end below start) 0 .. stripe(end) and the stripes from
  // stripe(start) to the last that are above stripe(end).
  MutexArray* array_;
  uint64_t start_ = kNone;
  uint64_t end_ = 0;
  uint64_t space_;
  uint64_t shift_;
  uint64_t last_stripe_;
};

// Owns a bv_array of elements of a fixed size (checked against T when read
// as T).
class ArrayWrap {
 public:
  // Takes the array.
  explicit ArrayWrap(bv_array* array);
  ~ArrayWrap();
  ArrayWrap(const ArrayWrap&) = delete;
  ArrayWrap& operator=(const ArrayWrap&) = delete;

  uint64_t size() const;
  uint64_t memory_size() const;
  bv_array* get() const { return array_; }
  template <typename T>
  T* data() const {
    check_element_size(sizeof(T));
    return static_cast<T*>(raw_data());
  }
  template <typename T>
  T& at(uint64_t i) const {
    check_index(i);
    return data<T>()[i];
  }

 private:
  void check_element_size(uint64_t size) const;
  void check_index(uint64_t i) const;
  void* raw_data() const;
  bv_array* array_;
};

}  // namespace bv
