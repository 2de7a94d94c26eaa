/*
 * Holds the pending additions and deletions of one cycle and hands them over once, either to a
 * cycle image or to a write cache. Both apply functions supply an add and a remove step, and
 * in_record_order runs these in the order the record asks for and then frees the arrays. The
 * public functions that take a filled-in record begin with the check, so it must have been through
 * init and not yet through finalise.
 */
#include "revireraz/lib/index/bp_disk_cache_cycle.h"

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "revireraz/lib/index/bp_cycle.h"
#include "revireraz/lib/index/bp_index_write_cache.h"

namespace {

// Guard values at both ends of the record. They catch a record that was never initialised, was
// finalised already or was overwritten.
constexpr uint32_t kMagic1 = 0xD2B1DB3D;
constexpr uint32_t kMagic2 = 0xE1A5E422;

// Also resets pointers and counts, so a second call, such as finalise after apply, finds nothing
// left to free.
void free_arrays(bp_disk_cache_cycle* record) {
  if (record->new_entries != nullptr) mem_free(record->new_entries);
  if (record->deleted_entries != nullptr) mem_free(record->deleted_entries);
  record->new_entries = nullptr;
  record->deleted_entries = nullptr;
  record->new_count = 0;
  record->deleted_count = 0;
}

// The two halves of a record in the order its file version wants; the
// record is empty afterwards.
template <typename Add, typename Remove>
void in_record_order(bp_disk_cache_cycle* record, Add add, Remove remove) {
  // The order decides the fate of an entry in both lists: with additions first it ends up deleted,
  // with deletions first it ends up present.
  if (record->new_first) {
    add();
    remove();
  } else {
    remove();
    add();
  }
  free_arrays(record);
}

}  // namespace

void bp_disk_cache_cycle_init(bp_disk_cache_cycle* record, bool new_first) {
  *record = {kMagic1, new_first, nullptr, 0, nullptr, 0, kMagic2};
}

void bp_disk_cache_cycle_check(const bp_disk_cache_cycle* record) {
  BV_ASSERT(record != nullptr, "Index disk cache cycle is NULL.");
  if (record == nullptr) return;
  BV_ASSERT(record->magic1 == kMagic1, "Index disk cache cycle mag1.");
  BV_ASSERT(record->new_count == 0 || record->new_entries != nullptr,
            "Index disk cache cycle new entry array is inconsistent.");
  BV_ASSERT(record->deleted_count == 0 || record->deleted_entries != nullptr,
            "Index disk cache cycle deleted entry array is inconsistent.");
  BV_ASSERT(record->magic2 == kMagic2, "Index disk cache cycle mag2.");
}

uint64_t bp_disk_cache_cycle_get_count(const bp_disk_cache_cycle* record) {
  bp_disk_cache_cycle_check(record);
  return record->new_count + record->deleted_count;
}

void bp_disk_cache_cycle_finalise(bp_disk_cache_cycle* record) {
  bp_disk_cache_cycle_check(record);
  free_arrays(record);
  // These are the bitwise complements of the two guard values, so a later check on this record
  // fails.
  record->magic1 = 0x2D4E24C2;
  record->magic2 = 0x1E5A1BDD;
}

void bp_disk_cache_cycle_apply(bp_disk_cache_cycle* record, bv_log* log, bp_cycle* image) {
  bp_disk_cache_cycle_check(record);
  auto add = [&] {
    for (uint64_t i = 0; i < record->new_count; ++i) {
      bp_cycle_entry e = record->new_entries[i];
      // The exact pair of cluster and key is looked up, so the same key with another cluster is
      // still added.
      if (bp_cycle_find_entry(image, e.cluster, e.key) < 0) bp_cycle_add_entry(image, log, e.cluster, e.key);
    }
  };
  // The final false goes with deletions that may be missing from the image, which is normal here.
  auto remove = [&] { bp_cycle_delete_entries(image, log, record->deleted_entries, record->deleted_count, false); };
  in_record_order(record, add, remove);
}

void bp_disk_cache_cycle_apply_to_write_cache(bp_disk_cache_cycle* record, bp_cycle* image,
                                              bp_index_write_cache* cache) {
  bp_disk_cache_cycle_check(record);
  auto add = [&] {
    for (uint64_t i = 0; i < record->new_count; ++i) {
      bp_cycle_entry e = record->new_entries[i];
      // With deletions first, the cache may already hold the deletion of an entry that the image
      // still has. Skipping the addition because of the image would then lose the entry when the
      // cache is merged.
      if (bp_cycle_find_entry(image, e.cluster, e.key) < 0 || bp_index_write_cache_is_deleted(cache, e.cluster, e.key))
        bp_index_write_cache_add_new(cache, e.cluster, e.key);
    }
  };
  auto remove = [&] {
    for (uint64_t i = 0; i < record->deleted_count; ++i)
      bp_index_write_cache_add_deleted(cache, record->deleted_entries[i].cluster, record->deleted_entries[i].key);
  };
  in_record_order(record, add, remove);
}
