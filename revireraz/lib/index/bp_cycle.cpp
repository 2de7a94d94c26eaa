/*
 * Keeps a cycle as one block of memory, a header block followed by its buckets, and finds, adds,
 * deletes, thins out, merges, reads and writes the entries in it. A key belongs to a home bucket
 * and spills into the next bucket with room, wrapping at the end; lookups stop at the first bucket
 * that is not full, so deletes have to pull spilled entries back. Disk content is little-endian:
 * reads end in bp_cycle_fix_header, and writes convert the image in place and back again. Cycle
 * buffers hold several images side by side, so that one call can transfer them together.
 */
#include "revireraz/lib/index/bp_cycle.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_bit.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/bv_random.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_thin.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"
#include "revireraz/lib/index/bp_bucket_walk_i.h"
#include "revireraz/lib/index/bp_index_data_array.h"
#include "revireraz/lib/index/bp_index_settings_i.h"

namespace {

constexpr const char* kCycleRead = "index cycle read";
constexpr const char* kCycleWrite = "index cycle write";
// These stand at both ends of a cycle buffer and are compared on each check;
// bp_cycle_buffer_destroy replaces them before it frees the struct.
constexpr uint32_t kBufferMagic1 = 0xB1AC08D3;
constexpr uint32_t kBufferMagic2 = 0xDD454E73;

uint8_t* bytes_of(bp_cycle* image) { return reinterpret_cast<uint8_t*>(image); }

// Statistics are optional: with null stats the event is simply not counted.
void count(bp_statistics_t* stats, bv_log* log, uint32_t id, int64_t value) {
  if (stats != nullptr) bp_statistics_add(stats, log, id, value);
}

// A truncated read is not an error. The callers log this and go on with the image they got.
void warn_truncated(bv_log* log) {
  if (log != nullptr) BV_LOG(log, LOG_WARNING, "Index file appears to have been truncated.");
}

// Slots of every bucket in image order (bucket 0 first, slot 0 first),
// skipping empty ones; slot positions kept for the sift order.
struct Placed {
  // Position inside the bucket. New entries are appended, so a lower slot usually means an older
  // entry, and this is the age that sifting goes by.
  uint32_t slot;
  bp_cycle_entry entry;
};

// Looks at all 42 slots and goes by the cluster field, not by the bucket's count. end_bucket
// itself is not visited, and entries are appended to what out already holds.
void collect(bp_cycle* image, uint32_t first_bucket, uint32_t end_bucket, std::vector<Placed>* out) {
  for (uint32_t b = first_bucket; b < end_bucket; ++b) {
    bp_bucket* bucket = bp_cycle_get_bucket(image, b);
    for (uint32_t s = 0; s < BP_BUCKET_SLOTS; ++s) {
      bp_cycle_entry e = bucket->slots[s];
      if (e.cluster != BP_CLUSTER_NONE) out->push_back({s, e});
    }
  }
}

// Being stable, the sort keeps bucket order among equal slots: bucket 0 slot 1, bucket 1 slot 0,
// bucket 1 slot 1 becomes bucket 1 slot 0, bucket 0 slot 1, bucket 1 slot 1.
void sort_by_slot(std::vector<Placed>* list) {
  std::stable_sort(list->begin(), list->end(), [](const Placed& a, const Placed& b) { return a.slot < b.slot; });
}

void header_from_disk_order(bp_cycle* image) {
  en_le4_to_nat4(&image->number);
  en_le4_to_nat4(&image->mask_bits);
  en_le8_to_nat8(&image->mask);
  en_le4_to_nat4(&image->bucket_count);
}

void bucket_from_disk_order(bp_bucket* bucket) {
  if (!bv_host_is_big_endian()) return;
  for (auto& slot : bucket->slots) {
    slot.key = en_get_le(&slot.key, 8);
    slot.cluster = static_cast<uint32_t>(en_get_le(&slot.cluster, 4));
  }
}

// bucket_count bounds the loop, so it must already be in host order and match the memory behind
// the image.
void slots_from_disk_order(bp_cycle* image) {
  if (!bv_host_is_big_endian()) return;
  for (uint32_t b = 0; b < image->bucket_count; ++b) bucket_from_disk_order(bp_cycle_get_bucket(image, b));
}

void bucket_to_disk_order(bp_bucket* bucket) {
  if (!bv_host_is_big_endian()) return;
  for (auto& slot : bucket->slots) {
    // Both values are copied out first because en_put_le writes over the very bytes they are read
    // from.
    uint64_t key = slot.key;
    uint32_t cluster = slot.cluster;
    en_put_le(&slot.key, 8, key);
    en_put_le(&slot.cluster, 4, cluster);
  }
}

void slots_to_disk_order(bp_cycle* image) {
  if (!bv_host_is_big_endian()) return;
  for (uint32_t b = 0; b < image->bucket_count; ++b) bucket_to_disk_order(bp_cycle_get_bucket(image, b));
}

}  // namespace

// ---- Geometry ----

uint32_t bp_cycle_settings_bucket_count(const bp_settings_t* settings) {
  int64_t size = bp_settings_get_int(settings, bp_index_setting::kCycleSize);
  // One 512-byte block goes to the header: a size of 524288 gives (524288 - 512) / 512 = 1023
  // buckets, and 1024 gives the minimum of one. Anything smaller gives 0 and trips the assert,
  // which also protects the modulo operations below from a zero divisor.
  uint32_t n = size >= 1024 ? static_cast<uint32_t>((static_cast<uint64_t>(size) - 512) / 512) : 0;
  BV_ASSERT(n > 0, "Index cycle size is too small.");
  return n;
}

uint32_t bp_cycle_settings_capacity(const bp_settings_t* settings) {
  return bp_cycle_settings_bucket_count(settings) * BP_BUCKET_SLOTS;
}

// Agrees with bp_cycle_home_bucket only while the image has the bucket count that these settings
// give.
uint32_t bp_cycle_settings_home_bucket(const bp_settings_t* settings, uint64_t key) {
  return bp_index_mask_bucket_word(key) % bp_cycle_settings_bucket_count(settings);
}

uint32_t bp_cycle_settings_next_bucket(const bp_settings_t* settings, uint32_t bucket) {
  return (bucket + 1) % bp_cycle_settings_bucket_count(settings);
}

uint64_t bp_cycle_get_size(const bp_settings_t* settings) {
  // The extra block is the header. The cast keeps the product in 64 bits.
  return (static_cast<uint64_t>(bp_cycle_settings_bucket_count(settings)) + 1) * BP_CYCLE_BLOCK_SIZE;
}

double bp_cycle_expected_fill(const bp_settings_t* settings) {
  double lo = static_cast<double>(bp_settings_get_int(settings, bp_index_setting::kMinSplitThreshold));
  double hi = static_cast<double>(bp_settings_get_int(settings, bp_index_setting::kMaxSplitThreshold));
  // This is three quarters of the mean of the two thresholds, as a fraction: 50 and 100 percent
  // give 150 x 0.375 / 100 = 0.5625.
  return (lo + hi) * 0.375 / 100;
}

// ---- Creation and header ----

void bp_cycle_init(const bp_settings_t* settings, uint32_t number, uint32_t mask_bits, uint64_t mask,
                   bp_cycle** image) {
  uint64_t size = bp_cycle_get_size(settings);
  // Memory is allocated only for a null pointer. An image passed in is reused and must be at least
  // bp_cycle_get_size bytes long, because all of that is cleared next.
  if (*image == nullptr) *image = static_cast<bp_cycle*>(mem_aligned_alloc(size, BP_CYCLE_BLOCK_SIZE));
  // Clearing sets the bucket counts to zero, which makes the cycle empty. It has to come before
  // the header fields are set, or it would wipe them.
  memset(*image, 0, size);
  (*image)->bucket_count = bp_cycle_settings_bucket_count(settings);
  (*image)->number = number;
  (*image)->mask_bits = mask_bits;
  (*image)->mask = mask;
  bv_metrics_declare(kCycleRead);
  bv_metrics_declare(kCycleWrite);
}

// The null pointer makes bp_cycle_init allocate. The caller owns the result and releases it with
// bp_cycle_destroy.
bp_cycle* bp_cycle_create(const bp_settings_t* settings, uint32_t number, uint32_t mask_bits, uint64_t mask) {
  bp_cycle* image = nullptr;
  bp_cycle_init(settings, number, mask_bits, mask, &image);
  return image;
}

// Unlike bp_cycle_create this does not clear the memory: apart from bucket_count the content is
// undefined until a read or a copy fills it. The count is set because bp_cycle_copy takes its
// length from the destination.
bp_cycle* bp_cycle_allocate(const bp_settings_t* settings) {
  auto* image = static_cast<bp_cycle*>(mem_aligned_alloc(bp_cycle_get_size(settings), BP_CYCLE_BLOCK_SIZE));
  image->bucket_count = bp_cycle_settings_bucket_count(settings);
  bv_metrics_declare(kCycleRead);
  bv_metrics_declare(kCycleWrite);
  return image;
}

void bp_cycle_reset(bp_cycle* image, const bp_settings_t* settings, uint32_t number, uint32_t mask_bits,
                    uint64_t mask) {
  // With a null image bp_cycle_init would allocate a new one that only this function's own pointer
  // knows, and it would leak.
  BV_ASSERT(image != nullptr, "Cycle is NULL!");
  bp_cycle_init(settings, number, mask_bits, mask, &image);
}

void bp_cycle_destroy(bp_cycle* image) {
  if (image != nullptr) mem_aligned_free(image);
}

void bp_cycle_copy(bp_cycle* destination, const bp_cycle* source) {
  bp_cycle_check(destination);
  bp_cycle_check(source);
  // The length follows the destination, so the source must have at least as many buckets. The
  // header is copied too, including number and mask.
  memcpy(destination, source, (static_cast<uint64_t>(destination->bucket_count) + 1) * BP_CYCLE_BLOCK_SIZE);
}

void bp_cycle_check(const bp_cycle* image) { BV_ASSERT(image != nullptr, "Cycle is NULL."); }

uint32_t bp_cycle_get_number(const bp_cycle* image) {
  bp_cycle_check(image);
  return image->number;
}
void bp_cycle_set_number(bp_cycle* image, uint32_t number) {
  bp_cycle_check(image);
  image->number = number;
}
uint32_t bp_cycle_get_mask_bits(const bp_cycle* image) {
  bp_cycle_check(image);
  return image->mask_bits;
}
// Changes the bit count alone. The mask is not trimmed to it here, so a caller that changes one
// has to keep the other in step.
void bp_cycle_set_mask_bits(bp_cycle* image, uint32_t bits) {
  bp_cycle_check(image);
  image->mask_bits = bits;
}
uint64_t bp_cycle_get_mask(const bp_cycle* image) {
  bp_cycle_check(image);
  return image->mask;
}
void bp_cycle_set_mask(bp_cycle* image, uint64_t mask) {
  bp_cycle_check(image);
  image->mask = mask;
}
uint32_t bp_cycle_get_bucket_count(const bp_cycle* image) {
  bp_cycle_check(image);
  return image->bucket_count;
}
// Bucket 0 starts one block after the header, so bucket 2 starts three blocks in. The bucket
// number must be below bucket_count. The pointer leads into the image, and writing through it
// changes the cycle.
bp_bucket* bp_cycle_get_bucket(bp_cycle* image, uint32_t bucket) {
  bp_cycle_check(image);
  return reinterpret_cast<bp_bucket*>(bytes_of(image) + BP_CYCLE_BLOCK_SIZE +
                                      static_cast<uint64_t>(bucket) * BP_CYCLE_BLOCK_SIZE);
}
// The home depends on the image's bucket count, so entries placed under another count have to be
// inserted again to be found, as bp_cycle_rebuild does.
uint32_t bp_cycle_home_bucket(const bp_cycle* image, uint64_t key) {
  bp_cycle_check(image);
  return bp_index_mask_bucket_word(key) % image->bucket_count;
}
uint32_t bp_cycle_next_bucket(const bp_cycle* image, uint32_t bucket) {
  bp_cycle_check(image);
  return (bucket + 1) % image->bucket_count;
}
uint32_t bp_cycle_get_capacity(const bp_cycle* image) {
  bp_cycle_check(image);
  return image->bucket_count * BP_BUCKET_SLOTS;
}

// Turns a block just read into a usable image. Number and bucket count come from the caller and
// the settings, while mask and mask_bits are kept from the disk within their limits. A header read
// as zeros gives mask 0 with 0 bits.
void bp_cycle_fix_header(const bp_settings_t* settings, bp_cycle* image, uint32_t number) {
  bp_cycle_check(image);
  // N comes from the settings before any slot is touched: the stored one
  // is disk content.
  header_from_disk_order(image);
  // The slot conversion loops up to this count, so a damaged value must be replaced before it, not
  // after.
  image->bucket_count = bp_cycle_settings_bucket_count(settings);
  slots_from_disk_order(image);
  image->number = number;
  // bp_index_mask_top_bits asserts at most 32 bits. Without this limit a damaged header would trip
  // that assert.
  if (image->mask_bits > 32) image->mask_bits = 32;
  image->bucket_count = bp_cycle_settings_bucket_count(settings);
  // Clears what lies below the prefix: with 8 bits only the top byte of the mask stays.
  image->mask = bp_index_mask_top_bits(image->mask, image->mask_bits);
}

// The bucket count is taken from the header before it is converted, so a
// big-endian host converts slots while N is still in host order.
void bp_cycle_to_disk_order(bp_cycle* image) {
  bp_cycle_check(image);
  slots_to_disk_order(image);
  en_nat4_to_le4(&image->number);
  en_nat4_to_le4(&image->mask_bits);
  en_nat8_to_le8(&image->mask);
  en_nat4_to_le4(&image->bucket_count);
}

void bp_cycle_from_disk_order(bp_cycle* image) {
  bp_cycle_check(image);
  // The header goes first because its bucket_count drives the slot conversion. That count is used
  // as it stands, which suits an image this program has just converted itself; content read from
  // disk goes through bp_cycle_fix_header instead.
  header_from_disk_order(image);
  slots_from_disk_order(image);
}

// ---- Buckets ----

uint32_t bp_bucket_get_count(bp_bucket* bucket) {
  // The count can come from disk. Cutting it to 42 here, and storing the result, keeps the loops
  // that use it inside the slots; this is why even plain queries take a bucket that is not const.
  if (bucket->count > BP_BUCKET_SLOTS) bucket->count = BP_BUCKET_SLOTS;
  return bucket->count;
}

bool bp_bucket_is_full(bp_bucket* bucket) { return bp_bucket_get_count(bucket) > BP_BUCKET_SLOTS - 1; }

// Appends, so slots stay in the order of insertion. In a full bucket slot 0 is overwritten
// instead: its old entry is lost and the count stays at 42.
void bp_bucket_add_entry(bp_bucket* bucket, bv_log* log, uint32_t cluster, uint64_t key) {
  uint32_t n = bp_bucket_get_count(bucket);
  if (n < BP_BUCKET_SLOTS) {
    bucket->slots[n] = {key, cluster};
    bucket->count = static_cast<uint8_t>(n + 1);
    return;
  }
  if (log != nullptr) BV_LOG(log, LOG_DEBUG, "Adding entry to full index bucket. Clobbering old entry.");
  bucket->slots[0] = {key, cluster};
}

// Key and cluster must both match. One entry is removed per call, so a pair stored twice is still
// there once afterwards.
bool bp_bucket_delete_entry(bp_bucket* bucket, bv_log* log, uint32_t cluster, uint64_t key, bool report) {
  uint32_t n = bp_bucket_get_count(bucket);
  for (uint32_t i = 0; i < n; ++i) {
    if (bucket->slots[i].key != key || bucket->slots[i].cluster != cluster) continue;
    // Closes the gap without changing the order: deleting slot 2 of 5 moves slot 3 to 2 and slot 4
    // to 3, with the unused slots following. For slot 41 the length is zero.
    memmove(&bucket->slots[i], &bucket->slots[i + 1], (BP_BUCKET_SLOTS - 1 - i) * sizeof(bp_cycle_entry));
    // After a delete from a full bucket the shift leaves a second copy of the last entry here.
    // collect and bp_cycle_rebuild look past the count and would take it for a real entry.
    bucket->slots[BP_BUCKET_SLOTS - 1] = {0, 0};
    bucket->count = static_cast<uint8_t>(n - 1);
    return true;
  }
  if (log != nullptr && report) BV_LOG(log, LOG_DEBUG, "Error deleting cycle entry, entry is missing.");
  return false;
}

// Makes an entry the youngest of its bucket, so a sift that drops low slots first reaches it
// later. With 5 entries, moving slot 1 shifts slots 2 to 4 down and puts the entry in slot 4.
void bp_bucket_move_entry_to_end(bp_bucket* bucket, uint32_t slot) {
  uint32_t n = bp_bucket_get_count(bucket);
  // Nothing is done for the last entry or for a slot beyond the count.
  if (n == 0 || slot + 1 >= n) return;
  bp_cycle_entry moved = bucket->slots[slot];
  memmove(&bucket->slots[slot], &bucket->slots[slot + 1], (n - 1 - slot) * sizeof(bp_cycle_entry));
  bucket->slots[n - 1] = moved;
}

// Both ends belong to the range, which wraps when first is above last: from 1020 to 2, the values
// 1022 and 1 are inside and 500 is outside.
bool bp_index_in_circular_range(uint64_t first, uint64_t last, uint64_t value) {
  if (first <= last) return first <= value && value <= last;
  return value >= first || value <= last;
}

bp_cycle_entry* bp_bucket_find_movable_entry(const bp_cycle* image, bp_bucket* bucket, uint32_t scanned,
                                             uint32_t hole) {
  bp_cycle_check(image);
  // Homes are computed with this image's own bucket count, as they were when the entries were
  // added.
  return bp_find_movable_entry(bucket, scanned, hole, image->bucket_count,
                               [image](uint64_t key) { return bp_cycle_home_bucket(image, key); });
}

// ---- Entries ----

int64_t bp_cycle_find_entry(bp_cycle* image, uint32_t cluster, uint64_t key) {
  bp_cycle_check(image);
  uint32_t b = bp_cycle_home_bucket(image, key);
  // Counting the visited buckets ends the search after one round when every bucket is full.
  for (uint32_t visited = 0; visited < image->bucket_count; ++visited) {
    bp_bucket* bucket = bp_cycle_get_bucket(image, b);
    uint32_t n = bp_bucket_get_count(bucket);
    for (uint32_t i = 0; i < n; ++i) {
      if (bucket->slots[i].key == key && bucket->slots[i].cluster == cluster) return b;
    }
    // An add goes on to the next bucket only when this one is full, so a free slot here means that
    // the entry cannot be further on. bp_cycle_delete_entry has to preserve this rule.
    if (n < BP_BUCKET_SLOTS) return -1;
    b = bp_cycle_next_bucket(image, b);
  }
  return -1;
}

// Collects the cluster of each entry with this key, in probing order and with duplicates. Without
// a match the array is empty, not null; it is created here for the caller.
bv_array* bp_cycle_find_clusters(bp_cycle* image, uint64_t key) {
  bp_cycle_check(image);
  bv_array* clusters = bv_array_create(sizeof(uint32_t));
  uint32_t b = bp_cycle_home_bucket(image, key);
  for (uint32_t visited = 0; visited < image->bucket_count; ++visited) {
    bp_bucket* bucket = bp_cycle_get_bucket(image, b);
    uint32_t n = bp_bucket_get_count(bucket);
    for (uint32_t i = 0; i < n; ++i) {
      if (bucket->slots[i].key != key) continue;
      uint32_t cluster = bucket->slots[i].cluster;
      bv_array_append(clusters, &cluster);
    }
    if (n < BP_BUCKET_SLOTS) break;
    b = bp_cycle_next_bucket(image, b);
  }
  return clusters;
}

// Does not look for an equal entry, so adding the same pair twice stores it twice.
void bp_cycle_add_entry(bp_cycle* image, bv_log* log, uint32_t cluster, uint64_t key) {
  bp_cycle_check(image);
  BV_ASSERT(cluster != BP_CLUSTER_NONE, "Cluster none.");
  uint32_t home = bp_cycle_home_bucket(image, key);
  uint32_t b = home;
  for (uint32_t visited = 0; visited < image->bucket_count; ++visited) {
    bp_bucket* bucket = bp_cycle_get_bucket(image, b);
    if (!bp_bucket_is_full(bucket)) {
      bp_bucket_add_entry(bucket, log, cluster, key);
      return;
    }
    b = bp_cycle_next_bucket(image, b);
  }
  // Reached when no bucket has room. The home bucket then loses its slot 0 to the new entry, and
  // the cycle's entry count does not grow.
  bp_bucket_add_entry(bp_cycle_get_bucket(image, home), log, cluster, key);
}

void bp_cycle_add_entries(bp_cycle* image, bv_log* log, const bp_cycle_entry* entries, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) bp_cycle_add_entry(image, log, entries[i].cluster, entries[i].key);
}

bool bp_cycle_delete_entry(bp_cycle* image, bv_log* log, uint32_t cluster, uint64_t key, bool report) {
  bp_cycle_check(image);
  BV_ASSERT(cluster != BP_CLUSTER_NONE, "Cluster none.");
  int64_t found = bp_cycle_find_entry(image, cluster, key);
  if (found < 0) {
    if (log != nullptr && report) BV_LOG(log, LOG_DEBUG, "Error deleting cycle entry, entry is missing.");
    return false;
  }
  uint32_t hole = static_cast<uint32_t>(found);
  bp_bucket* hole_bucket = bp_cycle_get_bucket(image, hole);
  // Must be read before the delete changes the count. Entries can have spilled past this bucket
  // only if it was full.
  bool was_full = bp_bucket_is_full(hole_bucket);
  bool deleted = bp_bucket_delete_entry(hole_bucket, nullptr, cluster, key, false);
  BV_ASSERT(deleted, "Entry was there a moment ago!");
  if (!was_full) return true;
  // Say bucket 5 was full and a key with home 5 went to bucket 6. Now that bucket 5 has a free
  // slot, a lookup would stop there and miss that key, so spilled entries have to be moved back
  // into the gap.
  bp_pull_back_overflow(
      hole, image->bucket_count, [image](uint32_t b) { return bp_cycle_get_bucket(image, b); },
      [image](uint64_t key) { return bp_cycle_home_bucket(image, key); });
  return true;
}

// Returns how many entries were really removed; a missing one is skipped and does not stop the
// rest.
uint64_t bp_cycle_delete_entries(bp_cycle* image, bv_log* log, const bp_cycle_entry* entries, uint64_t count,
                                 bool report) {
  uint64_t deleted = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (bp_cycle_delete_entry(image, log, entries[i].cluster, entries[i].key, report)) ++deleted;
  }
  return deleted;
}

uint64_t bp_cycle_get_entry_count(bp_cycle* image) {
  bp_cycle_check(image);
  uint64_t total = 0;
  for (uint32_t b = 0; b < image->bucket_count; ++b) total += bp_bucket_get_count(bp_cycle_get_bucket(image, b));
  return total;
}

// Inserts every entry again from its home bucket, which repairs wrong placement and wrong counts.
// The result is the number of entries afterwards.
uint64_t bp_cycle_rebuild(bp_cycle* image, bv_log* log, const bp_settings_t* settings) {
  bp_cycle_check(image);
  bp_cycle* fresh = bp_cycle_create(settings, image->number, image->mask_bits, image->mask);
  // The two counts can differ if the image was made under other settings; the smaller one is the
  // limit for the buckets read.
  uint32_t buckets = std::min(image->bucket_count, fresh->bucket_count);
  for (uint32_t b = 0; b < buckets; ++b) {
    bp_bucket* bucket = bp_cycle_get_bucket(image, b);
    // Goes over all slots, not just the first count ones, so a count that is too low does not hide
    // entries.
    for (const auto& slot : bucket->slots) {
      bp_cycle_entry e = slot;
      if (e.cluster != BP_CLUSTER_NONE) bp_cycle_add_entry(fresh, log, e.cluster, e.key);
    }
  }
  // The result is copied back into the image's own memory, so pointers held by the caller stay
  // valid.
  bp_cycle_copy(image, fresh);
  bp_cycle_destroy(fresh);
  return bp_cycle_get_entry_count(image);
}

bool bp_cycle_key_is_unsampled(uint32_t frequency_mask, uint64_t key) {
  // The mask is the sampling frequency minus one. For 16 it is 15, and a key counts as sampled
  // when the lowest four bits of its upper word are zero: upper word 0x20 is sampled, 0x21 is not.
  // Only the low 8 bits of the mask are used.
  return ((key >> 32) & (frequency_mask & 0xFF)) != 0;
}

// Makes room by removing part of the entries, and returns by how many the count fell. The
// survivors are collected first and added again to the emptied image. lost becomes false only when
// dropping unsampled entries was enough.
uint64_t bp_cycle_sift(bp_cycle* image, bv_log* log, const bp_settings_t* settings, bv_random* random, bool* lost) {
  bp_cycle_check(image);
  int64_t method = bp_settings_get_int(settings, bp_index_setting::kSiftMethod);
  int64_t strength = bp_settings_get_int(settings, bp_index_setting::kSiftStrength);
  BV_ASSERT(strength >= 0, "Sift strength < 0.");
  BV_ASSERT(strength <= 100, "Sift strength > 100.");
  BV_ASSERT(method >= 1 && method <= 6, "Unknown sift method.");
  strength = std::clamp<int64_t>(strength, 0, 100);

  uint64_t before = bp_cycle_get_entry_count(image);
  std::vector<Placed> list;
  collect(image, 0, image->bucket_count, &list);
  sort_by_slot(&list);
  // At least one entry is to go, even when the percentage rounds down to nothing: 10 entries at
  // strength 5 give 0, raised to 1.
  uint64_t target = std::max<uint64_t>(1, list.size() * static_cast<uint64_t>(strength) / 100);

  *lost = true;
  // These are the methods that remove a set number of entries; the others below do not use target.
  bool fifo = method == 3 || method == 5 || method == 6;
  int64_t frequency = bp_settings_get_int(settings, bp_index_setting::kFrequency);
  if (fifo && frequency > 1) {
    // Entries the index would not sample any more go first: losing them
    // costs no deduplication that the sampled index still promises.
    uint32_t mask = static_cast<uint32_t>(frequency - 1);
    uint64_t dropped = 0;
    std::vector<Placed> kept;
    for (const Placed& p : list) {
      // The list is in slot order, so the unsampled entries in the lowest slots are dropped first,
      // and none after the target is met.
      if (dropped < target && bp_cycle_key_is_unsampled(mask, p.entry.key)) {
        ++dropped;
        continue;
      }
      kept.push_back(p);
    }
    list.swap(kept);
    // With a target of 100 and 100 unsampled entries dropped, target becomes 0 and the method
    // below keeps the whole remaining list. With only 30 dropped, it still removes 70 sampled
    // ones.
    if (dropped == target) {
      *lost = false;
      target = 0;
    } else {
      target -= dropped;
    }
  }

  // The reset clears the header along with the entries, so the identity of the cycle is saved and
  // handed back to it.
  uint32_t number = image->number;
  uint32_t bits = image->mask_bits;
  uint64_t mask = image->mask;
  bp_cycle_reset(image, settings, number, bits, mask);
  // Adding in list order gives entries from low slots low slots again, so their relative age
  // carries over to the next sift.
  auto add = [&](const Placed& p) { bp_cycle_add_entry(image, log, p.entry.cluster, p.entry.key); };
  switch (method) {
    case 1:
      // Keeps positions 1, 3, 5 and so on: two of five entries stay, and a single entry is
      // removed.
      for (size_t i = 1; i < list.size(); i += 2) add(list[i]);
      break;
    case 2:
      BV_ASSERT(random != nullptr, "Random generator is NULL.");
      for (const Placed& p : list) {
        // Each entry stays or goes by a separate random choice, so the number removed varies and
        // can be zero.
        if (bv_random_bool(random)) add(p);
      }
      break;
    case 3:
    case 6:
      // An empty list still has a target of 1, so the start is limited to the list's size.
      for (size_t i = std::min<uint64_t>(target, list.size()); i < list.size(); ++i) add(list[i]);
      break;
    // Nothing is added back: this method empties the cycle.
    case 4:
      break;
    case 5:
      // Removes the entries with the lowest cluster numbers first. Those of the same cluster keep
      // their slot order.
      std::stable_sort(list.begin(), list.end(),
                       [](const Placed& a, const Placed& b) { return a.entry.cluster < b.entry.cluster; });
      for (size_t i = std::min<uint64_t>(target, list.size()); i < list.size(); ++i) add(list[i]);
      break;
  }
  return before - bp_cycle_get_entry_count(image);
}

// Moves the entries of both cycles into target, which keeps its number and mask. other serves as a
// source but may be sifted on the way, so its content can change too. lost tells whether any of
// the sifts reported a loss.
void bp_cycle_merge(bp_cycle* target, bp_cycle* other, bv_log* log, const bp_settings_t* settings, bv_random* random,
                    uint64_t limit, bool* lost) {
  bp_cycle_check(target);
  bp_cycle_check(other);
  // Staying below the capacity leaves room for each entry, so the inserts at the end need not
  // overwrite one another.
  BV_ASSERT(limit < bp_cycle_get_capacity(target), "Invalid split threshold!");
  *lost = false;
  uint64_t total = bp_cycle_get_entry_count(target) + bp_cycle_get_entry_count(other);
  while (total > limit) {
    bool sift_lost = false;
    uint64_t removed = bp_cycle_sift(target, log, settings, random, &sift_lost);
    *lost = *lost || sift_lost;
    // A sift that removes nothing ends the loop, which might otherwise not finish. The total can
    // then still be above the limit.
    if (removed == 0) break;
    // other is sifted only if target did not give enough. With limit 1000 and total 1200, removing
    // 150 from target is too little and other is sifted as well; after removing 200 it is left
    // alone.
    if (total - limit > removed) {
      uint64_t removed_other = bp_cycle_sift(other, log, settings, random, &sift_lost);
      *lost = *lost || sift_lost;
      if (removed_other == 0) break;
    }
    total = bp_cycle_get_entry_count(target) + bp_cycle_get_entry_count(other);
  }

  std::vector<Placed> list;
  uint32_t shared = std::min(target->bucket_count, other->bucket_count);
  for (uint32_t b = 0; b < shared; ++b) {
    bp_bucket* t = bp_cycle_get_bucket(target, b);
    bp_bucket* o = bp_cycle_get_bucket(other, b);
    // Taking the same slot from both cycles in turn mixes their entries by age. Appending one
    // cycle after the other would make the second look younger as a whole.
    for (uint32_t s = 0; s < BP_BUCKET_SLOTS; ++s) {
      bp_cycle_entry te = t->slots[s];
      bp_cycle_entry oe = o->slots[s];
      if (te.cluster != BP_CLUSTER_NONE) list.push_back({s, te});
      if (oe.cluster != BP_CLUSTER_NONE) list.push_back({s, oe});
    }
  }
  // At most one of the two has buckets beyond the shared ones.
  if (target->bucket_count > shared) collect(target, shared, target->bucket_count, &list);
  if (other->bucket_count > shared) collect(other, shared, other->bucket_count, &list);
  sort_by_slot(&list);

  uint32_t number = target->number;
  uint32_t bits = target->mask_bits;
  uint64_t mask = target->mask;
  bp_cycle_reset(target, settings, number, bits, mask);
  for (const Placed& p : list) bp_cycle_add_entry(target, log, p.entry.cluster, p.entry.key);
}

// ---- Reading and writing ----

error_stack* bp_cycle_read(bp_index_data_array* array, bv_log* log, bp_statistics_t* stats,
                           const bp_settings_t* settings, bp_cycle* image, uint32_t number) {
  bp_cycle_check(image);
  uint64_t start = bv_metrics_now();
  // Counted before the read, so a failed attempt is included; the elapsed time is recorded only
  // for a read that succeeds.
  count(stats, log, BP_STAT_CYCLE_READ_COUNT, 1);
  bool truncated = false;
  error_stack* error = array->read_blocks(stats, log, number, 1, image, &truncated);
  if (error != nullptr) {
    errstack_add(error, "Error reading index cycle %u.", number);
    return error;
  }
  if (truncated) warn_truncated(log);
  // Must run before the image is used: until then the header and slots are still in disk form.
  bp_cycle_fix_header(settings, image, number);
  bv_metrics_record_elapsed(kCycleRead, start);
  return nullptr;
}

error_stack* bp_cycle_write(bp_index_data_array* array, bv_log* log, bp_statistics_t* stats, bp_cycle* image) {
  bp_cycle_check(image);
  uint64_t start = bv_metrics_now();
  count(stats, log, BP_STAT_CYCLE_WRITE_COUNT, 1);
  // Taken before the conversion, after which the header field is no longer in host order on a
  // big-endian host.
  uint32_t number = image->number;
  uint64_t grown = 0;
  bp_cycle_to_disk_order(image);
  error_stack* error = array->write_blocks(stats, log, number, 1, image, &grown);
  // Done before the error is looked at, so the caller gets a usable image back even when the write
  // failed.
  bp_cycle_from_disk_order(image);
  // Growth is also counted when the write reports an error.
  count(stats, log, BP_STAT_DISK, static_cast<int64_t>(grown));
  if (error != nullptr) {
    errstack_add(error, "Error writing index cycle %u.", number);
    return error;
  }
  bv_metrics_record_elapsed(kCycleWrite, start);
  return nullptr;
}

// Reads a single bucket without the cycle's header, so number and mask are not looked at. A bad
// count in the bucket is corrected later by bp_bucket_get_count.
error_stack* bp_cycle_read_bucket(bp_index_data_array* array, bv_log* log, bp_statistics_t* stats,
                                  bp::BlobBudget* budget, bp_bucket* bucket, uint32_t number, uint32_t bucket_number) {
  count(stats, log, BP_STAT_BUCKET_READ_COUNT, 1);
  if (budget != nullptr) budget->spend_operation(BP_BLOB_BUDGET_INDEX_BUCKET_READS);
  bool truncated = false;
  // The same position as in bp_cycle_get_bucket: the header block is skipped, then one block per
  // bucket.
  uint64_t offset = BP_CYCLE_BLOCK_SIZE + static_cast<uint64_t>(bucket_number) * BP_CYCLE_BLOCK_SIZE;
  error_stack* error = array->read_in_block(stats, log, number, offset, sizeof(bp_bucket), bucket, &truncated);
  if (error != nullptr) {
    errstack_add(error, "Error reading bucket in index cycle %u.", number);
    return error;
  }
  if (truncated) warn_truncated(log);
  bucket_from_disk_order(bucket);
  return nullptr;
}

error_stack* bp_cycle_write_bucket(bp_index_data_array* array, bv_log* log, bp_statistics_t* stats, bp_bucket* bucket,
                                   uint32_t number, uint32_t bucket_number) {
  count(stats, log, BP_STAT_BUCKET_WRITE_COUNT, 1);
  uint64_t offset = BP_CYCLE_BLOCK_SIZE + static_cast<uint64_t>(bucket_number) * BP_CYCLE_BLOCK_SIZE;
  uint64_t grown = 0;
  bucket_to_disk_order(bucket);
  error_stack* error = array->write_in_block(stats, log, number, offset, sizeof(bp_bucket), bucket, &grown);
  // The bucket belongs to the caller and is restored to host order whether or not the write
  // succeeded.
  bucket_from_disk_order(bucket);
  count(stats, log, BP_STAT_DISK, static_cast<int64_t>(grown));
  if (error != nullptr) errstack_add(error, "Error writing bucket in index cycle %u.", number);
  return error;
}

// ---- Cycle buffers ----

struct bp_cycle_buffer {
  uint32_t magic1;
  // Bytes per image, and so the distance from one image to the next in data.
  uint64_t image_length;
  uint64_t slot_count;
  // One aligned allocation for all images, owned by the buffer.
  uint8_t* data;
  uint32_t magic2;
};

error_stack* bp_cycle_buffer_create(const bp_settings_t* settings, bv_log*, bp_statistics_t*, uint64_t count,
                                    bp_cycle_buffer** out) {
  *out = nullptr;
  uint64_t length = bp_cycle_get_size(settings);
  void* data = nullptr;
  error_stack* error =
      bp_wrapper_try_alloc_aligned("9F3A61C2", length * std::max<uint64_t>(count, 1), BP_CYCLE_BLOCK_SIZE, &data);
  if (error != nullptr) return error;
  memset(data, 0, length * std::max<uint64_t>(count, 1));
  auto* buffer = static_cast<bp_cycle_buffer*>(mem_alloc(sizeof(bp_cycle_buffer)));
  *buffer = {kBufferMagic1, length, count, static_cast<uint8_t*>(data), kBufferMagic2};
  *out = buffer;
  return nullptr;
}

void bp_cycle_buffer_check(const bp_cycle_buffer* buffer) {
  BV_ASSERT(buffer != nullptr, "Cycle buffer is NULL.");
  if (buffer == nullptr) return;
  BV_ASSERT(buffer->magic1 == kBufferMagic1, "Cycle buffer magic 1.");
  BV_ASSERT(buffer->magic2 == kBufferMagic2, "Cycle buffer magic 2.");
  BV_ASSERT(buffer->data != nullptr, "Cycle buffer has no buffer.");
}

void bp_cycle_buffer_destroy(bp_cycle_buffer* buffer) {
  bp_cycle_buffer_check(buffer);
  mem_aligned_free(buffer->data);
  buffer->data = nullptr;
  // Changing both marks before the struct is freed gives a later check through an old pointer a
  // chance to notice.
  buffer->magic1 = 0x4E53F72C;
  buffer->magic2 = 0x22BAB18C;
  mem_free(buffer);
}

uint64_t bp_cycle_buffer_slot_count(const bp_cycle_buffer* buffer) {
  bp_cycle_buffer_check(buffer);
  return buffer->slot_count;
}

// The result points into the buffer's memory: it ends with the buffer and must not be passed to
// bp_cycle_destroy.
bp_cycle* bp_cycle_buffer_get_cycle(bp_cycle_buffer* buffer, uint64_t slot) {
  bp_cycle_buffer_check(buffer);
  if (slot >= buffer->slot_count) {
    BV_FAIL("Request for cycle at index %lu, but buffer only has room for %lu.", static_cast<unsigned long>(slot),
            static_cast<unsigned long>(buffer->slot_count));
    return nullptr;
  }
  return reinterpret_cast<bp_cycle*>(buffer->data + slot * buffer->image_length);
}

error_stack* bp_cycle_read_many(bp_index_data_array* array, bv_log* log, bp_statistics_t* stats,
                                const bp_settings_t* settings, bp_cycle_buffer* buffer, uint32_t first,
                                uint32_t count_) {
  bp_cycle_buffer_check(buffer);
  BV_ASSERT(count_ <= buffer->slot_count, "Cycle buffer is not large enough.");
  if (count_ > buffer->slot_count) return nullptr;
  // Counts one read operation, however many cycles it covers.
  count(stats, log, BP_STAT_CYCLE_READ_COUNT, 1);
  bool truncated = false;
  error_stack* error = array->read_blocks(stats, log, first, count_, buffer->data, &truncated);
  if (error != nullptr) {
    errstack_add(error, "Error reading %u index cycles starting at cycle %u.", count_, first);
    return error;
  }
  if (truncated) warn_truncated(log);
  // Slot k gets number first + k, whatever its header said: reading from cycle 10, slot 2 becomes
  // cycle 12.
  for (uint32_t k = 0; k < count_; ++k) bp_cycle_fix_header(settings, bp_cycle_buffer_get_cycle(buffer, k), first + k);
  return nullptr;
}

// The place on disk follows from the slot, first + k, and not from the number in each image. The
// caller must have the images in that order.
error_stack* bp_cycle_write_many(bp_index_data_array* array, bv_log* log, bp_statistics_t* stats,
                                 bp_cycle_buffer* buffer, uint32_t first, uint32_t count_) {
  bp_cycle_buffer_check(buffer);
  BV_ASSERT(count_ <= buffer->slot_count, "Cycle buffer is not large enough.");
  if (count_ > buffer->slot_count) return nullptr;
  for (uint32_t k = 0; k < count_; ++k) bp_cycle_to_disk_order(bp_cycle_buffer_get_cycle(buffer, k));
  uint64_t grown = 0;
  error_stack* error = array->write_blocks(stats, log, first, count_, buffer->data, &grown);
  for (uint32_t k = 0; k < count_; ++k) bp_cycle_from_disk_order(bp_cycle_buffer_get_cycle(buffer, k));
  count(stats, log, BP_STAT_DISK, static_cast<int64_t>(grown));
  count(stats, log, BP_STAT_CYCLE_WRITE_COUNT, 1);
  if (error != nullptr) errstack_add(error, "Error writing %u index cycles starting at cycle %u.", count_, first);
  return error;
}

error_stack* bp_cycle_write_sorted(bp_index_data_array* array, bv_log* log, bp_statistics_t* stats,
                                   bp_cycle_buffer* buffer, uint32_t count_) {
  bp_cycle_buffer_check(buffer);
  BV_ASSERT(count_ <= buffer->slot_count, "Cycle buffer is not large enough.");
  std::vector<uint32_t> order;
  for (uint32_t k = 0; k < count_ && k < buffer->slot_count; ++k) order.push_back(k);
  // Sorts slot indexes by cycle number, so writes go in ascending order and no image has to be
  // moved.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return bp_cycle_buffer_get_cycle(buffer, a)->number < bp_cycle_buffer_get_cycle(buffer, b)->number;
  });
  bool any = false;
  uint32_t previous = 0;
  for (uint32_t k : order) {
    bp_cycle* image = bp_cycle_buffer_get_cycle(buffer, k);
    // Of several images with the same number the one in the lowest slot is written. Numbers 7, 3,
    // 7 write slot 1, then slot 0, and skip slot 2. any is needed because previous starts at 0 and
    // cycle 0 would otherwise be skipped.
    if (any && image->number <= previous) continue;
    error_stack* error = bp_cycle_write(array, log, stats, image);
    // The first error ends the run: images with lower numbers are already on disk, later ones are
    // not written.
    if (error != nullptr) return error;
    any = true;
    previous = image->number;
  }
  return nullptr;
}

// ---- Index mask functions ----

uint64_t bp_index_mask_top_bits(uint64_t mask, uint32_t n) {
  BV_ASSERT(n <= 32, "Hash mask bit count too high.");
  // Zero bits need their own case, as shifting a 64-bit value by 64 is undefined. For n = 4 the
  // shift is 60, which keeps the top four bits.
  if (n == 0) return 0;
  if (n > 32) n = 32;
  return mask & (~UINT64_C(0) << (64 - n));
}

uint32_t bp_index_mask_max_bits(uint8_t frequency_mask) {
  // Sampled keys have zeros where the frequency mask has ones, so those bits cannot tell cycles
  // apart. A mask of 15 has four ones and leaves 28 of the 32 bits; a mask of 0 leaves all 32.
  return 32 - static_cast<uint32_t>(bv_bit_count(frequency_mask));
}
