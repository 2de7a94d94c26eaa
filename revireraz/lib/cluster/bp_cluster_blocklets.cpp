/*
 * Keeps the blocklet header of one cluster in memory and turns it into bytes and back. Adding,
 * changing or loading a blocklet writes a fixed-width packed record, while reference counts and
 * offsets live in arrays of their own. Blocklets fill the slots from the bottom, and the history
 * of compacted ones fills them from the top. Most changes also adjust running totals for flags and
 * unreferenced blocklets, so the count getters need no scan. Serialising reuses a cached MD5 of
 * the record part until a record changes. Deserialising rebuilds offsets and totals but verifies
 * no digest, so check_serialised has to be run on the bytes beforehand where that matters.
 */
#include "revireraz/lib/cluster/bp_cluster_blocklets.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/sf_md5.h"
#include "revireraz/lib/admin/bp_states.h"

namespace {

constexpr uint32_t kMagic1 = 0xC398691A;
constexpr uint32_t kMagic2 = 0x89B8BAA8;
// The dead marks are the bitwise complements of the live ones, so a destroyed header can't pass
// for a live one.
constexpr uint32_t kDead1 = 0x3C6796E5;
constexpr uint32_t kDead2 = 0x76474557;
// The flags that have a counter of their own. BLOCKLET_SUSPECT is left out because it only decides
// which unreferenced set a blocklet belongs to.
constexpr uint32_t kCounted = BLOCKLET_CORRUPT | BLOCKLET_SKIP_COMPRESSION | BLOCKLET_SKIPPED_DEDUPE | BLOCKLET_RCVOL;

// Returned in 64 bits so that PutField can compare a wider value before it is cut down. Width 1
// gives 255 and width 3 gives 16777215.
uint64_t FieldMax(uint32_t width) { return width >= 4 ? 0xffffffffULL : (1ULL << (8 * width)) - 1; }

// A fixed-length array that starts all zero. Calloc leaves memory the heap
// takes fresh from the kernel unwritten, so the many headers a cache opens
// with cost no page until a cluster fills them.
template <typename T>
class ZeroedArray {
 public:
  ZeroedArray() = default;
  // The unique_ptr member rules out a default copy. The members start empty, so the assignment
  // allocates and then copies.
  ZeroedArray(const ZeroedArray& other) { *this = other; }
  ZeroedArray& operator=(const ZeroedArray& other) {
    if (this == &other) return *this;
    if (size_ != other.size_) Reset(other.size_);
    // A byte copy, like calloc without constructors, is only right for trivially copyable element
    // types.
    if (size_ != 0) std::memcpy(data_.get(), other.data_.get(), size_ * sizeof(T));
    return *this;
  }
  void Reset(uint64_t size) {
    // The new block is obtained before the old one is let go, so a bad_alloc leaves the array as
    // it was. Size 0 holds no memory at all.
    T* fresh = nullptr;
    if (size != 0) {
      fresh = static_cast<T*>(std::calloc(size, sizeof(T)));
      if (fresh == nullptr) throw std::bad_alloc();
    }
    data_.reset(fresh);
    size_ = size;
  }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  T& operator[](uint64_t i) { return data_.get()[i]; }
  const T& operator[](uint64_t i) const { return data_.get()[i]; }

 private:
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T, Free> data_;
  uint64_t size_ = 0;
};

}  // namespace

// Slots 0 to n - 1 hold blocklets and slots capacity - t to capacity - 1 hold compacted entries.
// With capacity 10, n = 6 and t = 3, slots 0-5 and 7-9 are taken and slot 6 is free. The two ends
// must never overlap, so n + t stays within capacity.
struct bp_cluster_blocklets {
  uint32_t magic1 = kMagic1;
  // Borrowed, as is states: destroy frees neither, and duplicate reads both again.
  const bp_settings_t* settings = nullptr;
  bp_states* states = nullptr;
  uint32_t n = 0;
  uint32_t t = 0;
  uint32_t corrupt = 0;
  uint32_t skip_compression = 0;
  uint32_t skipped_dedupe = 0;
  uint32_t rcvol = 0;
  uint32_t capacity = 0;
  // Raised when a blocklet is added as corrupt or gains the corrupt flag, and lowered by
  // take_new_corruption, clear or deserialise.
  bool new_corruption = false;
  // These four totals follow the stored reference counts, never the override. Suspects are kept
  // apart so that callers can leave them out.
  uint32_t unref_count = 0;
  uint32_t unref_suspect_count = 0;
  uint64_t unref_length = 0;
  uint64_t unref_suspect_length = 0;
  bp_cluster_field_widths widths;
  uint32_t pos_length = 0;
  uint32_t pos_input = 0;
  uint32_t pos_flags = 0;
  uint32_t pos_hash = 0;
  // Indexed by slot like records, but only the blocklet slots are used: compacted entries have
  // neither a reference count nor an offset.
  ZeroedArray<uint32_t> references;
  ZeroedArray<uint8_t> records;
  ZeroedArray<uint32_t> offsets;
  // True while digest matches the serialised record part, zero fill included. Anything that alters
  // a record, n or t must clear it, or serialise writes a digest that doesn't fit the bytes.
  bool digest_valid = false;
  uint8_t digest[16] = {};
  // While set, get_info, get_reference_count and is_in_use see override_value for each blocklet.
  // The stored counts stay untouched and are what serialise writes.
  bool override_set = false;
  uint32_t override_value = 0xffffffff;
  uint32_t magic2 = kMagic2;

  uint8_t* Record(uint32_t slot) { return records.data() + static_cast<uint64_t>(slot) * widths.record; }
  const uint8_t* Record(uint32_t slot) const { return records.data() + static_cast<uint64_t>(slot) * widths.record; }
  uint32_t Field(uint32_t slot, uint32_t position, uint32_t width) const {
    if (width < 1 || width > 4) BV_FAIL("Unsupported field size.");
    return static_cast<uint32_t>(en_get_le(Record(slot) + position, width));
  }
  void PutField(uint32_t slot, uint32_t position, uint32_t width, uint64_t value) {
    // Without this test a value too large for its field would lose its high bytes unnoticed.
    if (value > FieldMax(width)) BV_FAIL("Field is out of bounds.");
    en_put_le(Record(slot) + position, width, value);
  }
  void WriteRecord(uint32_t slot, uint32_t serialised_length, uint32_t length, uint32_t input_length, uint32_t flags,
                   const uint8_t* hash) {
    PutField(slot, 0, widths.serialised_length, serialised_length);
    PutField(slot, pos_length, widths.length, length);
    PutField(slot, pos_input, widths.input_length, input_length);
    PutField(slot, pos_flags, 4, flags);
    std::memcpy(Record(slot) + pos_hash, hash, widths.hash);
  }
  uint32_t Flags(uint32_t slot) const { return Field(slot, pos_flags, 4); }
  uint32_t SerialisedLength(uint32_t slot) const { return Field(slot, 0, widths.serialised_length); }

  // The caller passes just the flags that appear (direction 1) or vanish (-1). Adding -1 to an
  // unsigned counter wraps round to a plain decrement.
  void CountFlags(uint32_t flags, int direction) {
    auto bump = [direction](uint32_t& counter) { counter += direction; };
    if (flags & BLOCKLET_CORRUPT) bump(corrupt);
    if (flags & BLOCKLET_SKIP_COMPRESSION) bump(skip_compression);
    if (flags & BLOCKLET_SKIPPED_DEDUPE) bump(skipped_dedupe);
    if (flags & BLOCKLET_RCVOL) bump(rcvol);
  }
  // An unreferenced blocklet joins the set its suspect flag names.
  void JoinUnreferenced(uint32_t flags, uint64_t serialised_length) {
    if (flags & BLOCKLET_SUSPECT) {
      // n already includes the joining blocklet, so the sets must hold fewer than n before it
      // joins. That is why add raises n first.
      if (unref_count + unref_suspect_count >= n) BV_FAIL("Unreferenced blocklet count is too high.");
      ++unref_suspect_count;
      unref_suspect_length += serialised_length;
    } else {
      if (unref_count >= n) BV_FAIL("Unreferenced blocklet count is too high.");
      ++unref_count;
      unref_length += serialised_length;
    }
  }
  // Needs the flags and serialised length the blocklet joined with. New values would take it out
  // of the wrong set or leave a wrong length behind. The tests keep the unsigned totals from
  // wrapping below zero.
  void LeaveUnreferenced(uint32_t flags, uint64_t serialised_length) {
    if (flags & BLOCKLET_SUSPECT) {
      if (unref_suspect_count == 0) BV_FAIL("Unreferenced suspect blocklet count is not large enough.");
      if (unref_suspect_length < serialised_length) BV_FAIL("Unreferenced suspect blocklet length is too low.");
      --unref_suspect_count;
      unref_suspect_length -= serialised_length;
    } else {
      if (unref_count == 0) BV_FAIL("Unreferenced blocklet count is too low.");
      if (unref_length < serialised_length) BV_FAIL("Unreferenced serialised length is not large enough.");
      --unref_count;
      unref_length -= serialised_length;
    }
  }
};

namespace {

void CheckBounds(const bp_cluster_blocklets* b, uint32_t n) {
  bp_cluster_blocklets_check(b);
  if (n >= b->n) BV_FAIL("Blocklet is out of bounds.");
}

// Bytes needed for a blocklet length: a maximum of 255 fits in 1 byte, 256 takes 2 and 65536 takes
// 3.
uint32_t LengthWidth(uint64_t maximum) {
  if (maximum < 256) return 1;
  if (maximum <= 65535) return 2;
  if (maximum <= 16777215) return 3;
  return 4;
}

uint32_t SerialisedLengthWidth(uint64_t maximum) {
  // A serialised blocklet can be 4 bytes longer than its data, which may cost a wider field. A
  // maximum of 251 gives 255 and 1 byte, while 252 gives 256 and 2 bytes, although the plain
  // length still fits in 1.
  uint64_t element = maximum + 4;
  if (element <= 255) return 1;
  if (element <= 65535) return 2;
  if (element < 16777216) return 3;
  return 4;
}

}  // namespace

bp_cluster_field_widths bp_cluster_blocklets_field_widths(const bp_settings_t* settings) {
  bp_cluster_field_widths w;
  uint64_t maximum = static_cast<uint64_t>(bp_settings_get_int(settings, 4));
  w.serialised_length = SerialisedLengthWidth(maximum);
  w.length = LengthWidth(maximum);
  w.input_length = w.length;
  w.hash = bp_settings_get_hash_length(settings);
  // w.flags isn't set here and keeps the default of the struct. It has to be 4, the width with
  // which flags are read and written.
  w.record = w.serialised_length + w.length + w.input_length + w.flags + w.hash;
  return w;
}

uint32_t bp_cluster_blocklets_capacity(const bp_settings_t* settings, bp_states* states) {
  int64_t mean = bp_settings_get_int(settings, 3);
  if (mean <= 0) BV_FAIL("MeanBlockletLength must be positive.");
  int64_t x = bp_settings_get_int(settings, 23) / mean;
  // The expected number of blocklets plus a margin that grows roughly with its square root. For x
  // = 1000 the margin is about 31.6, so d is 1031.6 and there are 1032 slots, or 2064 with initial
  // compression. For x = 0 the logarithm is minus infinity, the power is 0 and 1 slot remains.
  double d = static_cast<double>(x) + 2.33 * std::pow(10.0, 0.501 * std::log10(static_cast<double>(x)) - 0.37);
  uint64_t slots = static_cast<uint64_t>(std::floor(d)) + 1;
  if (bp_states_get_initial_compression(states, settings) != 0) slots *= 2;
  if (slots > 0xfffffffeULL) BV_FAIL("Blocklets type overflow.");
  return static_cast<uint32_t>(slots);
}

uint32_t bp_cluster_blocklets_record_size(const bp_settings_t* settings, uint32_t* without_hash) {
  bp_cluster_field_widths w = bp_cluster_blocklets_field_widths(settings);
  if (without_hash != nullptr) *without_hash = w.record - w.hash;
  return w.record;
}

uint64_t bp_cluster_blocklets_serialised_header_length(const bp_settings_t* settings, bp_states* states) {
  uint64_t slots = bp_cluster_blocklets_capacity(settings, states);
  uint64_t record = bp_cluster_blocklets_record_size(settings, nullptr);
  uint64_t length = 200 + slots * (4 + record);
  int64_t round = bp_settings_get_int(settings, 135);
  if (round <= 1) return length;
  uint64_t unit = static_cast<uint64_t>(round);
  // Rounds up to a whole unit: 5000 with a unit of 4096 becomes 8192, and 8192 stays 8192.
  return (length + unit - 1) / unit * unit;
}

bp_cluster_blocklets* bp_cluster_blocklets_create(const bp_settings_t* settings, bp_states* states) {
  auto* b = new bp_cluster_blocklets();
  b->settings = settings;
  b->states = states;
  b->capacity = bp_cluster_blocklets_capacity(settings, states);
  b->widths = bp_cluster_blocklets_field_widths(settings);
  // Each field starts where the one before it ends. With a maximum blocklet length of 65535 the
  // serialised length takes 3 bytes and both lengths take 2, so the positions are 3, 5, 7 and 11,
  // and a record is 11 bytes plus the hash.
  b->pos_length = b->widths.serialised_length;
  b->pos_input = b->pos_length + b->widths.length;
  b->pos_flags = b->pos_input + b->widths.input_length;
  b->pos_hash = b->pos_flags + 4;
  b->references.Reset(b->capacity);
  b->records.Reset(static_cast<uint64_t>(b->capacity) * b->widths.record);
  b->offsets.Reset(b->capacity);
  return b;
}

// Run at the start of nearly every operation. It catches a null, foreign or destroyed header and
// one whose two ends overlap.
void bp_cluster_blocklets_check(const bp_cluster_blocklets* b) {
  if (b == nullptr) BV_FAIL("Cluster_Blocklets is NULL.");
  if (b->magic1 != kMagic1) BV_FAIL("Cluster_Blocklets MAG1.");
  if (b->magic2 != kMagic2) BV_FAIL("Cluster_Blocklets MAG2.");
  if (static_cast<uint64_t>(b->n) + b->t > b->capacity) BV_FAIL("Invalid blocklet count.");
  if (b->unref_count > b->n) BV_FAIL("Unreferenced blocklet count exceeds blocklet count.");
}

void bp_cluster_blocklets_destroy(bp_cluster_blocklets* b) {
  bp_cluster_blocklets_check(b);
  // Overwritten before the memory goes back, to give check a chance of noticing a leftover
  // pointer.
  b->magic1 = kDead1;
  b->magic2 = kDead2;
  delete b;
}

// Only counts and states are reset. Old records stay in the arrays, out of reach, because access
// is bounded by n and t.
void bp_cluster_blocklets_clear(bp_cluster_blocklets* b) {
  bp_cluster_blocklets_check(b);
  b->n = b->t = 0;
  b->corrupt = b->skip_compression = b->skipped_dedupe = b->rcvol = 0;
  b->unref_count = b->unref_suspect_count = 0;
  b->unref_length = b->unref_suspect_length = 0;
  b->new_corruption = false;
  b->digest_valid = false;
  b->override_set = false;
  b->override_value = 0xffffffff;
}

void bp_cluster_blocklets_copy(bp_cluster_blocklets* d, const bp_cluster_blocklets* s) {
  bp_cluster_blocklets_check(d);
  bp_cluster_blocklets_check(s);
  // Equal sizes also ensure that the record positions and compacted slots mean the same in both
  // headers.
  if (d->capacity != s->capacity || d->widths.record != s->widths.record)
    BV_FAIL("Blocklet arrays of different capacity.");
  // Assignment keeps the destination's storage: the sizes are equal.
  *d = *s;
}

bp_cluster_blocklets* bp_cluster_blocklets_duplicate(const bp_cluster_blocklets* b) {
  bp_cluster_blocklets_check(b);
  // Capacity and widths are computed afresh, so settings and states must still give the values
  // this header was made with, otherwise the copy fails. The caller owns the result.
  bp_cluster_blocklets* copy = bp_cluster_blocklets_create(b->settings, b->states);
  bp_cluster_blocklets_copy(copy, b);
  return copy;
}

uint64_t bp_cluster_blocklets_memory_size(const bp_cluster_blocklets* b) {
  bp_cluster_blocklets_check(b);
  // The 8 is one 4-byte reference count and one 4-byte offset per slot.
  return static_cast<uint64_t>(b->capacity) * (b->widths.record + 8) + sizeof(bp_cluster_blocklets);
}

void bp_cluster_blocklets_add(bp_cluster_blocklets* b, uint32_t reference_count, uint32_t length,
                              uint32_t input_length, uint32_t offset, uint32_t serialised_length, uint32_t flags,
                              const uint8_t* hash) {
  bp_cluster_blocklets_check(b);
  if (b->n >= b->capacity) BV_FAIL("Blocklet array is full.");
  if (flags & BLOCKLET_COMPACTED) BV_FAIL("Must not set compacted flag.");
  // Blocklets take precedence over the compacted history.
  if (b->n + b->t >= b->capacity) --b->t;
  // In a full array this slot held the newest compacted entry, which has just been given up. With
  // capacity 10, n = 6 and t = 4, t drops to 3 and slot 6 is free for the blocklet.
  uint32_t slot = b->n;
  b->WriteRecord(slot, serialised_length, length, input_length, flags, hash);
  b->references[slot] = reference_count;
  b->offsets[slot] = offset;
  ++b->n;
  b->CountFlags(flags, 1);
  if (flags & BLOCKLET_CORRUPT) b->new_corruption = true;
  if (reference_count == 0) b->JoinUnreferenced(flags, serialised_length);
  b->digest_valid = false;
}

void bp_cluster_blocklets_add_compacted(bp_cluster_blocklets* b, uint32_t length, uint32_t input_length,
                                        uint32_t flags, const uint8_t* hash) {
  bp_cluster_blocklets_check(b);
  // History is optional: with no free slot the entry is dropped silently, and blocklets are never
  // displaced for it.
  if (b->n + b->t >= b->capacity) return;
  // Grows downwards: with capacity 10 the first entry goes to slot 9 and the second to slot 8.
  uint32_t slot = b->capacity - b->t - 1;
  flags &= ~(BLOCKLET_COMPRESSED | BLOCKLET_SKIP_COMPRESSION);
  // CountFlags is not called, so the forced corrupt flag doesn't show up in the corrupt count,
  // which covers blocklets only.
  flags |= BLOCKLET_CORRUPT | BLOCKLET_COMPACTED;
  // The serialised length of a compacted entry means nothing; it is written
  // as 0 so that equal histories serialise to equal bytes.
  b->WriteRecord(slot, 0, length, input_length, flags, hash);
  ++b->t;
  b->digest_valid = false;
}

// Gives the reference count as stored, even while an override is set.
bp_cluster_blocklet_info bp_cluster_blocklets_get_stored_info(const bp_cluster_blocklets* b, uint32_t n) {
  CheckBounds(b, n);
  bp_cluster_blocklet_info info;
  info.reference_count = b->references[n];
  info.offset = b->offsets[n];
  info.serialised_length = b->SerialisedLength(n);
  info.length = b->Field(n, b->pos_length, b->widths.length);
  info.input_length = b->Field(n, b->pos_input, b->widths.input_length);
  info.flags = b->Flags(n);
  std::memcpy(info.hash, b->Record(n) + b->pos_hash, b->widths.hash);
  return info;
}

bp_cluster_blocklet_info bp_cluster_blocklets_get_info(const bp_cluster_blocklets* b, uint32_t n) {
  bp_cluster_blocklet_info info = bp_cluster_blocklets_get_stored_info(b, n);
  if (b->override_set) info.reference_count = b->override_value;
  return info;
}

// Entry 0 is the oldest one kept. Reference count, offset and serialised length are not filled in,
// as they have no meaning for a compacted entry.
bp_cluster_blocklet_info bp_cluster_blocklets_get_compacted_info(const bp_cluster_blocklets* b, uint32_t i) {
  bp_cluster_blocklets_check(b);
  if (i >= b->t) BV_FAIL("Blocklet is out of bounds.");
  uint32_t slot = b->capacity - 1 - i;
  bp_cluster_blocklet_info info;
  info.length = b->Field(slot, b->pos_length, b->widths.length);
  info.input_length = b->Field(slot, b->pos_input, b->widths.input_length);
  info.flags = b->Flags(slot);
  std::memcpy(info.hash, b->Record(slot) + b->pos_hash, b->widths.hash);
  return info;
}

void bp_cluster_blocklets_set_info(bp_cluster_blocklets* b, uint32_t n, const bp_cluster_blocklet_info& info) {
  CheckBounds(b, n);
  // The old values must be read before WriteRecord replaces them, since the totals are corrected
  // from them below.
  uint32_t old_flags = b->Flags(n);
  uint32_t old_count = b->references[n];
  uint32_t old_serialised = b->SerialisedLength(n);
  b->WriteRecord(n, info.serialised_length, info.length, info.input_length, info.flags, info.hash);
  b->references[n] = info.reference_count;
  b->offsets[n] = info.offset;
  // Only flags that differ are counted. Going from corrupt and RCVOL to RCVOL and skipped dedupe
  // lowers the corrupt count, raises the skipped dedupe count and leaves the RCVOL count alone.
  uint32_t changed = (old_flags ^ info.flags) & kCounted;
  b->CountFlags(changed & old_flags, -1);
  b->CountFlags(changed & info.flags, 1);
  if ((changed & info.flags & BLOCKLET_CORRUPT) != 0) b->new_corruption = true;
  // Leaving comes before joining. If every blocklet is unreferenced, joining first would find the
  // set already at n and fail.
  if (old_count == 0) b->LeaveUnreferenced(old_flags, old_serialised);
  if (info.reference_count == 0) b->JoinUnreferenced(info.flags, info.serialised_length);
  b->digest_valid = false;
}

// Unlike set_info it leaves all totals and new_corruption alone. They stay right only if the
// counted flags don't change, nor whether the blocklet is unreferenced, nor, for an unreferenced
// one, its suspect flag and serialised length.
void bp_cluster_blocklets_write_info(bp_cluster_blocklets* b, uint32_t n, const bp_cluster_blocklet_info& info) {
  CheckBounds(b, n);
  b->WriteRecord(n, info.serialised_length, info.length, info.input_length, info.flags, info.hash);
  b->references[n] = info.reference_count;
  b->offsets[n] = info.offset;
  b->digest_valid = false;
}

void bp_cluster_blocklets_set_flags(bp_cluster_blocklets* b, uint32_t n, uint32_t flags) {
  CheckBounds(b, n);
  uint32_t old_flags = b->Flags(n);
  uint32_t changed = (old_flags ^ flags) & kCounted;
  b->CountFlags(changed & old_flags, -1);
  b->CountFlags(changed & flags, 1);
  if ((changed & flags & BLOCKLET_CORRUPT) != 0) b->new_corruption = true;
  // An unreferenced blocklet whose suspect flag flips has to move to the other set, taking its
  // serialised length along.
  if (b->references[n] == 0 && ((old_flags ^ flags) & BLOCKLET_SUSPECT) != 0) {
    uint32_t serialised = b->SerialisedLength(n);
    b->LeaveUnreferenced(old_flags, serialised);
    b->PutField(n, b->pos_flags, 4, flags);
    b->JoinUnreferenced(flags, serialised);
  }
  b->PutField(n, b->pos_flags, 4, flags);
  b->digest_valid = false;
}

// The digest stays valid because it doesn't cover reference counts. They have an MD5 of their own,
// which serialise computes each time.
void bp_cluster_blocklets_set_reference_count(bp_cluster_blocklets* b, uint32_t n, uint32_t count) {
  CheckBounds(b, n);
  uint32_t old_count = b->references[n];
  b->references[n] = count;
  // Only a step to or from zero matters to the totals: 3 to 1 ends here, 1 to 0 joins and 0 to 2
  // leaves.
  if ((old_count == 0) == (count == 0)) return;
  uint32_t flags = b->Flags(n);
  uint32_t serialised = b->SerialisedLength(n);
  if (count == 0)
    b->JoinUnreferenced(flags, serialised);
  else
    b->LeaveUnreferenced(flags, serialised);
}

void bp_cluster_blocklets_set_offset(bp_cluster_blocklets* b, uint32_t n, uint32_t offset) {
  CheckBounds(b, n);
  // Offsets are not serialised, so the digest is unaffected. Deserialise derives them again from
  // the serialised lengths.
  b->offsets[n] = offset;
}

uint32_t bp_cluster_blocklets_get_reference_count(const bp_cluster_blocklets* b, uint32_t n) {
  CheckBounds(b, n);
  return b->override_set ? b->override_value : b->references[n];
}

uint32_t bp_cluster_blocklets_get_serialised_length(const bp_cluster_blocklets* b, uint32_t n) {
  CheckBounds(b, n);
  return b->SerialisedLength(n);
}

uint32_t bp_cluster_blocklets_get_length(const bp_cluster_blocklets* b, uint32_t n) {
  CheckBounds(b, n);
  return b->Field(n, b->pos_length, b->widths.length);
}

uint32_t bp_cluster_blocklets_get_input_length(const bp_cluster_blocklets* b, uint32_t n) {
  CheckBounds(b, n);
  return b->Field(n, b->pos_input, b->widths.input_length);
}

uint32_t bp_cluster_blocklets_get_offset(const bp_cluster_blocklets* b, uint32_t n) {
  CheckBounds(b, n);
  return b->offsets[n];
}

uint32_t bp_cluster_blocklets_get_flags(const bp_cluster_blocklets* b, uint32_t n) {
  CheckBounds(b, n);
  return b->Flags(n);
}

bool bp_cluster_blocklets_has_flags(const bp_cluster_blocklets* b, uint32_t n, uint32_t mask) {
  return (bp_cluster_blocklets_get_flags(b, n) & mask) == mask;
}

// Points into the record array. The caller must not free it, and a later write to this slot
// changes what it points at.
const uint8_t* bp_cluster_blocklets_get_hash(const bp_cluster_blocklets* b, uint32_t n) {
  CheckBounds(b, n);
  return b->Record(n) + b->pos_hash;
}

uint64_t bp_cluster_blocklets_get_hash_prefix(const bp_cluster_blocklets* b, uint32_t n) {
  // Reads 8 bytes, so the configured hash length must be at least 8. The first hash byte becomes
  // the lowest byte of the number.
  return en_get_le(bp_cluster_blocklets_get_hash(b, n), 8);
}

rope* bp_cluster_blocklets_get_hash_text(const bp_cluster_blocklets* b, uint32_t n) {
  rope* text = rope_create_from_text(nullptr);
  misc_bintohex_rope(bp_cluster_blocklets_get_hash(b, n), b->widths.hash, text);
  return text;
}

uint32_t bp_cluster_blocklets_get_element_length(const bp_cluster_blocklets* b, uint32_t n) {
  return bp_cluster_blocklets_get_length(b, n) + 4;
}

uint32_t bp_cluster_blocklets_get_data_length(const bp_cluster_blocklets* b, uint32_t n) {
  // Only for blocklets with a serialised length of at least 4. A length of 0, as has_no_data looks
  // for, would wrap to 4294967292.
  return bp_cluster_blocklets_get_serialised_length(b, n) - 4;
}

uint32_t bp_cluster_blocklets_get_compressed_size(const bp_cluster_blocklets* b, uint32_t n) {
  if (!bp_cluster_blocklets_has_flags(b, n, BLOCKLET_COMPRESSED)) BV_FAIL("Blocklet is not compressed.");
  return b->SerialisedLength(n);
}

bool bp_cluster_blocklets_has_no_data(const bp_cluster_blocklets* b, uint32_t n) {
  return bp_cluster_blocklets_get_serialised_length(b, n) == 0 && (b->Flags(n) & BLOCKLET_CORRUPT) != 0;
}

// Goes by the override if one is set: a nonzero override makes every blocklet count as in use, and
// 0 leaves only the suspects that are to be kept.
bool bp_cluster_blocklets_is_in_use(const bp_cluster_blocklets* b, uint32_t n, bool compact_suspects) {
  if (bp_cluster_blocklets_get_reference_count(b, n) != 0) return true;
  return (b->Flags(n) & BLOCKLET_SUSPECT) != 0 && !compact_suspects;
}

uint32_t bp_cluster_blocklets_get_count(const bp_cluster_blocklets* b) {
  bp_cluster_blocklets_check(b);
  return b->n;
}
uint32_t bp_cluster_blocklets_get_capacity(const bp_cluster_blocklets* b) {
  bp_cluster_blocklets_check(b);
  return b->capacity;
}
uint32_t bp_cluster_blocklets_get_compacted_count(const bp_cluster_blocklets* b) {
  bp_cluster_blocklets_check(b);
  return b->t;
}
uint32_t bp_cluster_blocklets_get_corrupt_count(const bp_cluster_blocklets* b) {
  bp_cluster_blocklets_check(b);
  return b->corrupt;
}
uint32_t bp_cluster_blocklets_get_skip_compression_count(const bp_cluster_blocklets* b) {
  bp_cluster_blocklets_check(b);
  return b->skip_compression;
}
uint32_t bp_cluster_blocklets_get_skipped_dedupe_count(const bp_cluster_blocklets* b) {
  bp_cluster_blocklets_check(b);
  return b->skipped_dedupe;
}
uint32_t bp_cluster_blocklets_get_rcvol_count(const bp_cluster_blocklets* b) {
  bp_cluster_blocklets_check(b);
  return b->rcvol;
}

uint32_t bp_cluster_blocklets_get_unreferenced_count(const bp_cluster_blocklets* b, bool exclude_suspect) {
  bp_cluster_blocklets_check(b);
  return exclude_suspect ? b->unref_count : b->unref_count + b->unref_suspect_count;
}

uint64_t bp_cluster_blocklets_get_unreferenced_length(const bp_cluster_blocklets* b, bool exclude_suspect) {
  bp_cluster_blocklets_check(b);
  return exclude_suspect ? b->unref_length : b->unref_length + b->unref_suspect_length;
}

// Compacted entries don't count, since add gives them up for blocklets. With capacity 10, n = 8
// and 3 unreferenced, 5 more fit if those are treated as free (13 - 3 = 10), otherwise 2.
// Unreferenced suspects still take up room.
bool bp_cluster_blocklets_has_room(const bp_cluster_blocklets* b, uint32_t k, bool count_unreferenced_as_free) {
  bp_cluster_blocklets_check(b);
  if (b->unref_count > b->n) BV_FAIL("Too many unreferenced blocklets.");
  uint64_t used = static_cast<uint64_t>(b->n) + k;
  if (count_unreferenced_as_free) used -= b->unref_count;
  return used <= b->capacity;
}

// Reading also resets the mark, so each new corruption is reported to one caller only.
bool bp_cluster_blocklets_take_new_corruption(bp_cluster_blocklets* b) {
  bp_cluster_blocklets_check(b);
  bool value = b->new_corruption;
  b->new_corruption = false;
  return value;
}

void bp_cluster_blocklets_set_new_corruption(bp_cluster_blocklets* b, bool value) {
  bp_cluster_blocklets_check(b);
  b->new_corruption = value;
}

void bp_cluster_blocklets_set_reference_count_override(bp_cluster_blocklets* b, uint64_t value) {
  bp_cluster_blocklets_check(b);
  if (value == BP_CLUSTER_OVERRIDE_CLEAR) {
    b->override_set = false;
    b->override_value = 0xffffffff;
    return;
  }
  if (value > 0xffffffffULL) BV_FAIL("Reference count override must be within the UINT32 range.");
  b->override_set = true;
  b->override_value = static_cast<uint32_t>(value);
}

uint64_t bp_cluster_blocklets_get_reference_count_override(const bp_cluster_blocklets* b) {
  bp_cluster_blocklets_check(b);
  return b->override_set ? b->override_value : BP_CLUSTER_OVERRIDE_CLEAR;
}

// The region holds reference counts, their MD5, the records with zero fill, and the MD5 of that
// part. With 1000 bytes, n = 10, t = 5 and 31-byte records, the counts take bytes 0-39, the first
// MD5 40-55, the main part 56-983 (465 bytes of records, 463 of fill) and the last MD5 984-999.
void bp_cluster_blocklets_serialise(bp_cluster_blocklets* b, uint8_t* destination, uint64_t region_length) {
  bp_cluster_blocklets_check(b);
  uint64_t references = 4ULL * b->n;
  uint64_t records = static_cast<uint64_t>(b->n + b->t) * b->widths.record;
  if (references + 16 + records + 16 > region_length) BV_FAIL("Wrote too much data.");
  uint8_t* p = destination;
  for (uint32_t i = 0; i < b->n; ++i) en_put_le(p + 4ULL * i, 4, b->references[i]);
  sf_md5_buffer(p, references, p + references);
  uint8_t* main = p + references + 16;
  uint64_t written = static_cast<uint64_t>(b->n) * b->widths.record;
  std::memcpy(main, b->records.data(), written);
  // Compacted entries in slot order: the newest (entry t - 1) first.
  std::memcpy(main + written, b->Record(b->capacity - b->t), static_cast<uint64_t>(b->t) * b->widths.record);
  written += static_cast<uint64_t>(b->t) * b->widths.record;
  uint64_t main_length = region_length - references - 32;
  std::memset(main + written, 0, main_length - written);
  uint8_t* digest = destination + region_length - 16;
  if (!b->digest_valid) {
    // The hash runs over the fill as well as the records, so it depends on the region length too.
    sf_md5_buffer(main, main_length, b->digest);
    b->digest_valid = true;
  }
  std::memcpy(digest, b->digest, 16);
}

void bp_cluster_blocklets_deserialise(bp_cluster_blocklets* b, const uint8_t* source, uint64_t region_length,
                                      uint32_t n, uint32_t t) {
  bp_cluster_blocklets_check(b);
  uint64_t references = 4ULL * n;
  uint64_t records = static_cast<uint64_t>(n) + t;
  // Tested before clear, so counts that don't fit fail before the header is altered.
  if (records > b->capacity || references + 32 + records * b->widths.record > region_length) BV_FAIL("Overrun!");
  bp_cluster_blocklets_clear(b);
  for (uint32_t i = 0; i < n; ++i) b->references[i] = static_cast<uint32_t>(en_get_le(source + 4ULL * i, 4));
  const uint8_t* main = source + references + 16;
  std::memcpy(b->records.data(), main, static_cast<uint64_t>(n) * b->widths.record);
  std::memcpy(b->Record(b->capacity - t), main + static_cast<uint64_t>(n) * b->widths.record,
              static_cast<uint64_t>(t) * b->widths.record);
  // Must be set before the loop: JoinUnreferenced compares against n and would fail at once if it
  // were still 0.
  b->n = n;
  b->t = t;
  uint32_t offset = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t flags = b->Flags(i);
    uint32_t serialised = b->SerialisedLength(i);
    b->offsets[i] = offset;
    // Blocklets lie back to back in slot order: serialised lengths 100, 60 and 80 give offsets 0,
    // 100 and 160.
    offset += serialised;
    b->CountFlags(flags, 1);
    if (b->references[i] == 0) b->JoinUnreferenced(flags, serialised);
  }
  b->new_corruption = false;
  // The stored digest serves again only for the bytes a serialise writes:
  // a region whose zero fill is not zero gets a digest of its own next time.
  const uint8_t* fill = main + records * b->widths.record;
  const uint8_t* end = source + region_length - 16;
  // If the records reach right up to the digest there is no fill, and the empty range counts as
  // all zero.
  b->digest_valid = std::all_of(fill, end, [](uint8_t byte) { return byte == 0; });
  if (b->digest_valid) std::memcpy(b->digest, end, 16);
}

// Returns the name of the part that doesn't match, or nullptr if both digests fit. The number of
// compacted entries isn't needed, because the main digest covers everything up to the end of the
// region.
const char* bp_cluster_blocklets_check_serialised(const uint8_t* source, uint64_t region_length, uint32_t n) {
  uint64_t references = 4ULL * n;
  // A region too short for both digests counts as a bad reference part. This also keeps the length
  // subtraction below from wrapping.
  if (references + 32 > region_length) return "blocklet reference";
  if (!sf_md5_buffer_matches(source, references, source + references)) return "blocklet reference";
  if (!sf_md5_buffer_matches(source + references + 16, region_length - references - 32,
                             source + region_length - 16))
    return "blocklet main";
  return nullptr;
}
