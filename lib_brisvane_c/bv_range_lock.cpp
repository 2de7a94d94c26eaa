/*
 * Maps slots to stripes by a shift and locks the stripes that a guard's range needs. The guard
 * stores no list of held mutexes: start_ and end_ alone describe them, and release works out the
 * same stripes again, so both must change in step with the locking. A guard begins with lock or
 * lock_all, may grow through extend, then add_wrapping, and is reusable after release.
 */
#include "lib_brisvane_c/bv_range_lock.h"

#include <algorithm>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/low/low_log.h"

namespace {

constexpr uint32_t kMagic1 = 0x6c876e1b;
constexpr uint32_t kMagic2 = 0x21729db6;
constexpr uint32_t kDead1 = 0x937891e4;
constexpr uint32_t kDead2 = 0xde8d6249;

}  // namespace

namespace bv {

MutexArray::MutexArray(uint64_t count, const char* name) : magic1_(kMagic1), count_(count), magic2_(kMagic2) {
  mutexes_.reserve(count);
  // The name is an argument to "%s", so a percent sign in it is not read as a format.
  for (uint64_t i = 0; i < count; ++i) mutexes_.push_back(std::make_unique<Mutex>(kBvMutexRankNone, "%s", name));
}

MutexArray::~MutexArray() {
  check();
  magic1_ = kDead1;
  magic2_ = kDead2;
}

void MutexArray::check() const {
  if (magic1_ != kMagic1) BV_FAIL("Mutex array mag1.");
  if (magic2_ != kMagic2) BV_FAIL("Mutex array mag2.");
}

void MutexArray::lock(uint64_t i) {
  if (i >= count_) BV_FAIL("Array index out of bounds.");
  mutexes_[i]->lock();
}

bool MutexArray::try_lock(uint64_t i) {
  if (i >= count_) BV_FAIL("Array index out of bounds.");
  return mutexes_[i]->try_lock();
}

void MutexArray::unlock(uint64_t i) {
  if (i >= count_) BV_FAIL("Array index out of bounds.");
  mutexes_[i]->unlock();
}

// Rounds the slots per stripe up to a power of two and returns its exponent. For 100 slots on 16
// stripes, per is 7, v is 6 with 61 leading zeros, and the shift is 3, so 8 slots share a stripe.
// One slot per stripe is handled apart, because __builtin_clzll(0) is undefined. stripes must not
// be 0.
uint64_t RangeLock::shift_for(uint64_t space, uint64_t stripes) {
  uint64_t per = (space + stripes - 1) / stripes;
  uint64_t v = per - 1;
  return v == 0 ? 0 : 64 - static_cast<uint64_t>(__builtin_clzll(v));
}

RangeLock::RangeLock(MutexArray* array, uint64_t space) : array_(array), space_(space) {
  if (space == 0) BV_FAIL("Range lock space size must be more than zero.");
  array_->check();
  shift_ = shift_for(space, array_->size());
  // Rounding up can leave stripes unused: in that example slot 99 is in stripe 12 of 0 to 15.
  last_stripe_ = (space - 1) >> shift_;
}

RangeLock::~RangeLock() {
  if (!holds_nothing()) release();
}

void RangeLock::lock(uint64_t slot) {
  if (!holds_nothing()) BV_FAIL("Must not hold any locks.");
  if (slot >= space_) BV_FAIL("Point must be within range.");
  array_->lock(stripe_of(slot));
  start_ = end_ = slot;
}

void RangeLock::extend(uint64_t slot) {
  if (holds_nothing()) BV_FAIL("Can only \"extend\" if we already hold locks.");
  if (end_ < start_) BV_FAIL("Cannot extend the range of a wrapped guard.");
  if (slot >= space_) BV_FAIL("Range out of bounds.");
  if (slot != end_ + 1) BV_FAIL("Range must be adjacent existing locked range.");
  // Neighbouring slots often share a stripe, which must not be locked twice. With shift 3, going
  // from slot 7 to 8 takes stripe 1 and going from 8 to 9 takes nothing.
  if (stripe_of(slot) > stripe_of(end_)) array_->lock(stripe_of(slot));
  end_ = slot;
}

void RangeLock::add_wrapping(uint64_t first) {
  if (holds_nothing()) BV_FAIL("Can only \"extend\" if we already hold locks.");
  if (end_ < start_) BV_FAIL("Cannot extend the range of a wrapped guard.");
  if (start_ != 0) BV_FAIL("Not an adjacent range?");
  if (first >= space_) BV_FAIL("Range out of bounds.");
  if (first <= end_) BV_FAIL("Lock order violation.");
  // Starts above the stripes already held. With 100 slots, shift 3 and [0, 10] held, adding from
  // 12 locks stripes 2 to 12, since 12 shares stripe 1 with 10.
  for (uint64_t s = std::max(stripe_of(first), stripe_of(end_) + 1); s <= last_stripe_; ++s) array_->lock(s);
  // start_ is now above end_, which marks the range as wrapped.
  start_ = first;
}

void RangeLock::lock_all() {
  if (!holds_nothing()) BV_FAIL("Must not hold any locks.");
  for (uint64_t s = 0; s <= last_stripe_; ++s) array_->lock(s);
  start_ = 0;
  end_ = space_ - 1;
}

void RangeLock::release() {
  if (holds_nothing()) return;
  if (start_ <= end_) {
    for (uint64_t s = stripe_of(start_); s <= stripe_of(end_); ++s) array_->unlock(s);
  } else {
    // Uses the same lower limit as add_wrapping; without it a stripe shared by both parts would be
    // unlocked twice.
    for (uint64_t s = std::max(stripe_of(start_), stripe_of(end_) + 1); s <= last_stripe_; ++s) array_->unlock(s);
    for (uint64_t s = 0; s <= stripe_of(end_); ++s) array_->unlock(s);
  }
  start_ = kNone;
  end_ = 0;
}

ArrayWrap::ArrayWrap(bv_array* array) : array_(array) {}

ArrayWrap::~ArrayWrap() {
  if (array_ != nullptr) bv_array_destroy(array_);
}

uint64_t ArrayWrap::size() const { return array_get_length(array_); }

uint64_t ArrayWrap::memory_size() const { return bv_array_memory_size(array_); }

// Keeps typed indexing in step with the stored elements: a T of another size would make
// data<T>()[i] land on the wrong bytes.
void ArrayWrap::check_element_size(uint64_t size) const {
  if (bv_array_element_size(array_) != size) BV_FAIL("Element size mismatch.");
}

void ArrayWrap::check_index(uint64_t i) const {
  if (i >= size()) BV_FAIL("Array index out of bounds.");
}

void* ArrayWrap::raw_data() const { return bv_array_data(array_); }

}  // namespace bv
