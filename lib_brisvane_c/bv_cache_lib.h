// bv_cache_lib: cache of keyed entries with explicit references, locks and a
// least-recently-used order. It never evicts by itself: every entry sits on
// one of six status lists, and the user picks a victim with
// bv_cache_lib_get_lowest when bv_cache_lib_is_full says nothing can be
// added. Within a list the front holds the entry that reached it last.
//
// A data cache owns one item buffer of item_size bytes per entry; a pointer
// cache (pointer flag set) stores the caller's data pointers and never frees
// them. Keys are non-zero 64-bit numbers.
//
// References (bv_cache_reference) pin an entry; dropping an entry detaches
// its references, which keep their key and can re-attach with
// bv_cache_lib_get_referenced_item once the key is back. Every misuse stops
// the process by assertion. No lock: the owner serialises access.
#pragma once

#include <cstdint>

struct bv_cache_lib;
struct bv_cache_reference;
struct bv_cache_lib_iterator;

enum : uint32_t {
  BV_CACHE_LIB_FREE = 0,
  BV_CACHE_LIB_UNREFERENCED = 1,
  BV_CACHE_LIB_REFERENCED = 2,
  BV_CACHE_LIB_LOCKED = 3,
  BV_CACHE_LIB_LOCKED_REFERENCED = 4,
  BV_CACHE_LIB_INITIALISING = 5,
};

// Check strengths.
constexpr uint32_t BV_CHECK_MAGICS = 0x31EC0A15;
constexpr uint32_t BV_CHECK_STRUCTURE = 0x31EC0A16;
constexpr uint32_t BV_CHECK_FULL = 0x31EC0A17;

bv_cache_lib* bv_cache_lib_create(bool pointer_cache, uint64_t item_size, uint64_t min_entries,
                                  uint64_t max_entries);
void bv_cache_lib_destroy(bv_cache_lib* c);

uint64_t bv_cache_lib_count(const bv_cache_lib* c);  // entries allocated
uint64_t bv_cache_lib_max_entries(const bv_cache_lib* c);
// Changes the maximum; it may not drop below the entries allocated.
void bv_cache_lib_set_max_entries(bv_cache_lib* c, uint64_t max_entries);
uint64_t bv_cache_lib_free_count(const bv_cache_lib* c);
uint64_t bv_cache_lib_locked_count(const bv_cache_lib* c);
bool bv_cache_lib_is_full(const bv_cache_lib* c);
bool bv_cache_lib_is_empty(const bv_cache_lib* c);
bool bv_cache_lib_are_status(const bv_cache_lib* c, uint32_t status);
bool bv_cache_lib_are_unreferenced(const bv_cache_lib* c);
bool bv_cache_lib_are_referenced(const bv_cache_lib* c);
bool bv_cache_lib_are_unlocked(const bv_cache_lib* c);
bool bv_cache_lib_are_locked(const bv_cache_lib* c);
bool bv_cache_lib_is_pointer_cache(const bv_cache_lib* c);

// Adding. data is copied into the item buffer of a data cache (NULL leaves
// it as it was) or stored as given in a pointer cache.
void bv_cache_lib_add(bv_cache_lib* c, uint64_t key, void* data);
void bv_cache_lib_insert(bv_cache_lib* c, uint64_t key, void* data, bv_cache_reference** reference);
// Data caches: an entry without key for the caller to fill, then either
// bv_cache_lib_initialise_reference or bv_cache_lib_deallocate.
void bv_cache_lib_allocate(bv_cache_lib* c, bv_cache_reference** reference);
void bv_cache_lib_initialise_reference(bv_cache_lib* c, bv_cache_reference* reference, uint64_t key);
void bv_cache_lib_deallocate(bv_cache_reference* reference);

// Finding and referencing. New references are released with
// bv_cache_lib_reference_release.
bool bv_cache_lib_contains(const bv_cache_lib* c, uint64_t key);
void* bv_cache_lib_get_data(const bv_cache_lib* c, uint64_t key);
void bv_cache_lib_get_reference(bv_cache_lib* c, uint64_t key, bv_cache_reference** reference);
void bv_cache_lib_get_lowest(bv_cache_lib* c, bool include_referenced, bv_cache_reference** reference);
uint64_t bv_cache_lib_lowest_key(const bv_cache_lib* c, bool include_referenced);
bv_cache_reference* bv_cache_lib_reference_create_copy(bv_cache_reference* reference);
uint64_t bv_cache_lib_reference_get_key(const bv_cache_reference* reference);
void* bv_cache_lib_reference_get_data(const bv_cache_reference* reference);
bool bv_cache_lib_reference_has_entry(const bv_cache_reference* reference);
// *item: the reference's data, re-attaching a detached reference when its
// key is back; NULL otherwise. Returns whether *item is set.
bool bv_cache_lib_get_referenced_item(bv_cache_reference* reference, void** item);
void bv_cache_lib_reference_release(bv_cache_reference* reference);

// Locking and order.
void bv_cache_lib_lock(bv_cache_reference* reference);
void* bv_cache_lib_lock_key(bv_cache_lib* c, uint64_t key);  // data, or NULL when absent
bool bv_cache_lib_is_locked(const bv_cache_reference* reference);
bool bv_cache_lib_is_locked_key(const bv_cache_lib* c, uint64_t key);
void bv_cache_lib_unlock(bv_cache_reference* reference);
void bv_cache_lib_unlock_key(bv_cache_lib* c, uint64_t key);
void bv_cache_lib_unlock_all(bv_cache_lib* c);
void bv_cache_lib_promote(bv_cache_reference* reference);
void bv_cache_lib_promote_key(bv_cache_lib* c, uint64_t key);
void bv_cache_lib_demote(bv_cache_reference* reference);
void bv_cache_lib_demote_key(bv_cache_lib* c, uint64_t key);

// Dropping: the entry leaves the key map, its references are detached, it
// becomes free. The reference forms also release the reference.
void bv_cache_lib_drop(bv_cache_reference* reference);
void bv_cache_lib_drop_release(bv_cache_reference* reference, void** data);
void bv_cache_lib_drop_key(bv_cache_lib* c, uint64_t key);
void bv_cache_lib_drop_release_key(bv_cache_lib* c, uint64_t key, void** data);

// Iteration over statuses first .. last (1 .. 4). The iterator holds its
// current entry, which then cannot be dropped by others.
bv_cache_lib_iterator* bv_cache_lib_get_first_reference(bv_cache_lib* c, uint32_t first_status,
                                                        uint32_t last_status);
void* bv_cache_lib_iterator_next(bv_cache_lib_iterator* it);  // new current data, NULL at the end
void* bv_cache_lib_iterator_get_data(const bv_cache_lib_iterator* it);
void bv_cache_lib_iterator_reset(bv_cache_lib_iterator* it);
void bv_cache_lib_iterator_drop(bv_cache_lib_iterator* it, void** data);
void bv_cache_lib_iterator_release(bv_cache_lib_iterator* it);

void bv_cache_lib_check(const bv_cache_lib* c, uint32_t strength);
void bv_cache_lib_reference_check(const bv_cache_reference* reference, uint32_t strength);
void bv_cache_lib_iterator_check(const bv_cache_lib_iterator* it, uint32_t strength);
