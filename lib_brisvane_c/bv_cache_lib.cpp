/*
 * Keeps items under non-zero 64-bit keys and tracks for each whether it is free, referenced,
 * locked or still being filled. An entry's status is also the index of the list it sits in, so
 * status changes go through one helper that keeps lists and counts in step. Callers hold items
 * through reference objects; the first reference and the release of the last one move the entry
 * between lists. Dropping an entry detaches its references instead of freeing them, and a detached
 * reference can find its key again later. Nothing is evicted automatically: callers ask for the
 * lowest entry and drop it themselves.
 */
#include "lib_brisvane_c/bv_cache_lib.h"

#include <cstring>

#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/link.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {
constexpr const char* kSrc = "lib_brisvane_c/bv_cache_lib";
#define CL_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)
constexpr uint32_t kMagic1 = 0xFCD550E5;
constexpr uint32_t kMagic2 = 0xE1DA4305;
constexpr uint32_t kEntryMagic1 = 0xF911C0E2;
constexpr uint32_t kEntryMagic2 = 0xD2ACBBC4;
constexpr uint32_t kRefMagic1 = 0xEDA52566;
constexpr uint32_t kRefMagic2 = 0xF11BFE8F;
constexpr uint32_t kIterMagic1 = 0x9A73F871;
constexpr uint32_t kIterMagic2 = 0xAEFA5A65;
constexpr uint32_t kStatuses = 6;

// Header of one cached item. The status selects the list that link belongs to, key 0 means not in
// the key map, and data is null while the entry is free. The iterators count is the number of
// iterators standing on the entry, and it must be 0 before the entry can be dropped.
struct cl_entry {
  uint32_t magic1;
  uint32_t status;
  uint64_t key;
  void* data;
  link_t link;
  link_t refs;
  uint64_t iterators;
  uint32_t magic2;
  // A data cache's item buffer follows, 16-byte aligned.
};

// Rounds the header up to a multiple of 16: 72 bytes would give (72 + 15) / 16 * 16 = 80, while 64
// would stay 64.
constexpr uint64_t kItemOffset = (sizeof(cl_entry) + 15) / 16 * 16;

cl_entry* entry_of_link(link_t* l) { return LINK_RECORD(l, cl_entry, link); }
void* item_buffer(cl_entry* e) { return reinterpret_cast<unsigned char*>(e) + kItemOffset; }

}  // namespace

// entry_count covers every entry allocated, free ones included, so it equals the sum of counts.
// item_size is 0 exactly when the cache stores the caller's pointers instead of copies.
struct bv_cache_lib {
  uint32_t magic1;
  uint32_t pointer_flag;
  uint64_t entry_count;
  uint64_t max_entries;
  uint64_t item_size;
  link_t lists[kStatuses];
  uint64_t counts[kStatuses];
  hash_table* keys;  // key -> cl_entry*
  uint32_t magic2;
};

// A caller's handle on an entry. The key is kept after the entry has been dropped, so that
// bv_cache_lib_get_referenced_item can look it up again. The fields data and entry are either both
// set or both null.
struct bv_cache_reference {
  uint32_t magic1;
  bv_cache_lib* cache;
  uint64_t key;
  void* data;
  cl_entry* entry;  // NULL once detached
  link_t link;
  uint32_t magic2;
};

// Walks the lists from first_status to last_status and keeps a count on the current entry, which
// stops that entry from being dropped under it.
struct bv_cache_lib_iterator {
  uint32_t magic1;
  uint32_t first_status;
  uint32_t last_status;
  bv_cache_lib* cache;
  cl_entry* current;
  uint32_t magic2;
};

namespace {

bv_cache_reference* ref_of_link(link_t* l) { return LINK_RECORD(l, bv_cache_reference, link); }

cl_entry* lookup(const bv_cache_lib* c, uint64_t key) {
  // Key 0 marks an entry without a mapping, so it is answered as absent without asking the table.
  if (key == 0) return nullptr;
  void* v = hash_table_lookup(c->keys, &key);
  if (v == nullptr) return nullptr;
  cl_entry* e;
  std::memcpy(&e, v, sizeof e);
  return e;
}

// Moves e to status at the front (or back) of that list.
void set_status(bv_cache_lib* c, cl_entry* e, uint32_t status, bool front = true) {
  if (c->counts[e->status] == 0) {
    CL_FAIL("Link count underflow.");
    return;
  }
  // The old list's count is lowered before the status is overwritten. Passing the status the entry
  // already has leaves the count unchanged and just moves the entry to the chosen end of its list.
  c->counts[e->status]--;
  link_unlink(&e->link);
  e->status = status;
  if (front) {
    link_push_front(&c->lists[status], &e->link);
  } else {
    link_insert(&c->lists[status], &e->link);
  }
  c->counts[status]++;
}

void expand_cache(bv_cache_lib* c) {
  if (c->entry_count >= c->max_entries) {
    CL_FAIL("bv_cache_lib.expand_cache: Cache at max size.");
    return;
  }
  // A pointer cache allocates the header alone, since its items live in the caller's memory.
  uint64_t size = kItemOffset + (c->pointer_flag ? 0 : c->item_size);
  auto* e = static_cast<cl_entry*>(mem_alloc(size));
  std::memset(e, 0, size);
  e->magic1 = kEntryMagic1;
  e->magic2 = kEntryMagic2;
  e->status = BV_CACHE_LIB_FREE;
  // An empty reference list must point to itself, which the zeroed memory does not provide.
  link_init(&e->refs);
  link_insert(&c->lists[BV_CACHE_LIB_FREE], &e->link);
  c->counts[BV_CACHE_LIB_FREE]++;
  c->entry_count++;
}

// Links a new handle to the entry but leaves the entry's status alone, so the caller has to put
// the entry in a referenced or initialising status itself.
bv_cache_reference* new_reference(bv_cache_lib* c, cl_entry* e) {
  auto* r = static_cast<bv_cache_reference*>(mem_alloc(sizeof(bv_cache_reference)));
  r->magic1 = kRefMagic1;
  r->magic2 = kRefMagic2;
  r->cache = c;
  r->key = e->key;
  r->data = e->data;
  r->entry = e;
  link_insert(&e->refs, &r->link);
  return r;
}

void free_reference(bv_cache_reference* r) {
  r->magic1 = 0x125ADA99;
  r->magic2 = 0x0EE40170;
  mem_free(r);
}

// Takes a free entry, fills it and files it under the given status. A new entry is allocated only
// when the free list is empty, and at max_entries that is an assertion failure, so callers check
// bv_cache_lib_is_full or drop something first.
cl_entry* assign_free_entry(bv_cache_lib* c, uint32_t status, uint64_t key, void* data) {
  if (link_is_empty(&c->lists[BV_CACHE_LIB_FREE])) expand_cache(c);
  if (link_is_empty(&c->lists[BV_CACHE_LIB_FREE])) {
    CL_FAIL("bv_cache_lib.assign_free_entry: Cache full.");
    return nullptr;
  }
  cl_entry* e = entry_of_link(c->lists[BV_CACHE_LIB_FREE].next);
  if (e->status != BV_CACHE_LIB_FREE) CL_FAIL("bv_cache_lib.assign_free_entry: Cache entry inconsistent.");
  if (e->iterators != 0) CL_FAIL("bv_cache_lib.assign_free_entry: Cache entry inconsistent iterator count.");
  // Adding a key twice is an error, not an overwrite: the old entry has to be dropped first.
  if (key != 0 && lookup(c, key) != nullptr) {
    CL_FAIL("bv_cache_lib.assign_free_entry: Already mapped.");
    return nullptr;
  }
  if (c->pointer_flag) {
    // Only the address is kept, so the caller still owns the memory behind it.
    e->data = data;
  } else {
    // With null data the buffer keeps whatever bytes it had, which may come from an item dropped
    // earlier.
    if (data) std::memcpy(item_buffer(e), data, c->item_size);
    e->data = item_buffer(e);
  }
  e->key = key;
  set_status(c, e, status);
  // Entries being initialised have key 0 and stay out of the map, so a lookup cannot find them
  // before they are ready.
  if (key != 0) hash_table_insert(c->keys, &key, &e);
  return e;
}

// Status of an entry that gains a reference.
uint32_t referenced_status(const cl_entry* e) {
  // A locked entry stays locked when it gains a reference; otherwise taking one would silently
  // undo the lock.
  return (e->status == BV_CACHE_LIB_LOCKED || e->status == BV_CACHE_LIB_LOCKED_REFERENCED)
             ? BV_CACHE_LIB_LOCKED_REFERENCED
             : BV_CACHE_LIB_REFERENCED;
}

// unmapped_ok lets destruction free initialising entries, which never enter
// the key map.
void drop_entry(bv_cache_lib* c, cl_entry* e, bool unmapped_ok = false) {
  if (e->key != 0 || !unmapped_ok) {
    if (e->key == 0 || !hash_table_remove(c->keys, &e->key)) {
      CL_FAIL("bv_cache_lib.drop_entry: Attempt to drop entry not in hash table.");
      return;
    }
  }
  if (e->iterators != 0) {
    CL_FAIL("bv_cache_lib.drop_entry: Attempt to drop entry with active iterator.");
    return;
  }
  // Live references are detached, not freed, because their holders still have to release them.
  // Linking each one to itself lets release_reference unlink it later without touching this
  // entry's list.
  while (link_t* l = link_pop_front(&e->refs)) {
    bv_cache_reference* r = ref_of_link(l);
    r->entry = nullptr;
    r->data = nullptr;
    link_init(&r->link);
  }
  if (!link_is_empty(&e->refs)) CL_FAIL("bv_cache_lib.drop_entry: Error deleting reference");
  e->key = 0;
  e->data = nullptr;
  // The entry goes to the front of the free list, where assign_free_entry looks first, so the
  // entry dropped last is reused first.
  set_status(c, e, BV_CACHE_LIB_FREE);
}

void check_entry(const cl_entry* e, uint32_t strength) {
  if (e == nullptr) {
    CL_FAIL("bv_cache_lib.check_entry: Entry is NULL.");
    return;
  }
  if (e->magic1 != kEntryMagic1) CL_FAIL("bv_cache_lib.check_entry: Cache entry MAG1.");
  if (e->magic2 != kEntryMagic2) CL_FAIL("bv_cache_lib.check_entry: Cache entry MAG2.");
  if (strength == BV_CHECK_MAGICS) return;
  if (strength != BV_CHECK_STRUCTURE && strength != BV_CHECK_FULL) {
    CL_FAIL("bv_cache_lib.check_entry: Invalid check strength.");
    return;
  }
  // A mapped entry must have data, so in a pointer cache a null pointer is not a valid item.
  if (e->key != 0 && e->data == nullptr) CL_FAIL("bv_cache_lib.check_entry: Data pointer NULL for non-zero key.");
  if (e->status >= kStatuses) CL_FAIL("bv_cache_lib.check_entry: Invalid entry status.");
  link_check(&e->link);
  link_check(&e->refs);
  if (strength == BV_CHECK_FULL) {
    for (link_t* l = e->refs.next; l != &e->refs; l = l->next) {
      // References are checked by their magics alone. A stronger check would go back to the cache,
      // and from there to this entry again.
      bv_cache_lib_reference_check(ref_of_link(l), BV_CHECK_MAGICS);
    }
  }
}

void check(const bv_cache_lib* c) { bv_cache_lib_check(c, BV_CHECK_STRUCTURE); }

void check_ref(const bv_cache_reference* r) { bv_cache_lib_reference_check(r, BV_CHECK_STRUCTURE); }

// Frees one reference and, if it was the last, moves the entry to the matching status without
// references. The entry stays cached and becomes a candidate for bv_cache_lib_get_lowest unless it
// is locked. An entry still being initialised would reach the failing branch, so its reference
// ends through bv_cache_lib_deallocate instead.
void release_reference(bv_cache_reference* r) {
  // Both pointers are read first, because the reference is freed before they are used.
  cl_entry* e = r->entry;
  bv_cache_lib* c = r->cache;
  link_unlink(&r->link);
  free_reference(r);
  if (e == nullptr || !link_is_empty(&e->refs)) return;
  if (e->status == BV_CACHE_LIB_REFERENCED) {
    set_status(c, e, BV_CACHE_LIB_UNREFERENCED);
  } else if (e->status == BV_CACHE_LIB_LOCKED_REFERENCED) {
    set_status(c, e, BV_CACHE_LIB_LOCKED);
  } else {
    CL_FAIL("Reference to unreferenced cache entry.");
  }
}

// Takes entries from the front and puts them at the front of the other list, which reverses them:
// a, b, c arrive as c, b, a. Equal lists are refused because the loop would never empty the
// source.
void move_list(bv_cache_lib* c, uint32_t from, uint32_t to) {
  if (from == to) {
    CL_FAIL("bv_cache_lib.move_list: Attempt to set status to itself.");
    return;
  }
  while (!link_is_empty(&c->lists[from])) set_status(c, entry_of_link(c->lists[from].next), to);
}

// Picks the entry at the back of the unreferenced list, and turns to the referenced one only if
// the first is empty and the caller allows it. Locked entries are never chosen.
cl_entry* lowest(const bv_cache_lib* c, bool include_referenced) {
  const link_t* l = &c->lists[BV_CACHE_LIB_UNREFERENCED];
  if (link_is_empty(l) && include_referenced) l = &c->lists[BV_CACHE_LIB_REFERENCED];
  return link_is_empty(l) ? nullptr : entry_of_link(l->prev);
}

// Front entry of the first non-empty list in [from, to].
cl_entry* first_from(const bv_cache_lib* c, uint32_t from, uint32_t to) {
  for (uint32_t s = from; s <= to; ++s) {
    if (!link_is_empty(&c->lists[s])) return entry_of_link(c->lists[s].next);
  }
  return nullptr;
}

// Every count raised here is lowered again by let_go. A null entry means the end of the walk and
// is counted nowhere.
void hold(bv_cache_lib_iterator* it, cl_entry* e) {
  it->current = e;
  if (e) e->iterators++;
}

void let_go(bv_cache_lib_iterator* it) {
  if (it->current) it->current->iterators--;
  it->current = nullptr;
}

}  // namespace

bv_cache_lib* bv_cache_lib_create(bool pointer_cache, uint64_t item_size, uint64_t min_entries,
                                  uint64_t max_entries) {
  if (max_entries < min_entries) {
    CL_FAIL("bv_cache_lib_create: Minimum entries less than maximum entries.");
    return nullptr;
  }
  if (max_entries == 0) {
    CL_FAIL("bv_cache_lib_create: Maximum entries less than 1.");
    return nullptr;
  }
  auto* c = static_cast<bv_cache_lib*>(mem_alloc(sizeof(bv_cache_lib)));
  c->magic1 = kMagic1;
  c->magic2 = kMagic2;
  c->pointer_flag = pointer_cache ? 1 : 0;
  c->entry_count = 0;
  c->max_entries = max_entries;
  // A pointer cache ignores the caller's size and stores 0, the value bv_cache_lib_check expects
  // of it.
  c->item_size = pointer_cache ? 0 : item_size;
  for (uint32_t s = 0; s < kStatuses; ++s) {
    link_init(&c->lists[s]);
    c->counts[s] = 0;
  }
  c->keys = hash_table_create(HASH_TABLE_LINEAR, min_entries, sizeof(uint64_t), sizeof(cl_entry*));
  // The minimum is allocated up front; further entries come one at a time as they are needed, up
  // to max_entries.
  for (uint64_t i = 0; i < min_entries; ++i) expand_cache(c);
  if (c->entry_count != min_entries) CL_FAIL("bv_cache_lib_create: Wrong size.");
  return c;
}

// No iterator may still stand on an entry. References should be released beforehand, since
// releasing one checks the cache it belongs to. In a pointer cache the stored addresses are
// forgotten and not freed, so the caller must have collected them.
void bv_cache_lib_destroy(bv_cache_lib* c) {
  check(c);
  // Starting at 1 skips the free list, whose entries need no dropping. Entries being initialised
  // have no key, which is why drop_entry is told to accept unmapped ones.
  for (uint32_t s = 1; s < kStatuses; ++s) {
    while (!link_is_empty(&c->lists[s])) drop_entry(c, entry_of_link(c->lists[s].next), true);
  }
  while (link_t* l = link_pop_front(&c->lists[BV_CACHE_LIB_FREE])) {
    cl_entry* e = entry_of_link(l);
    e->magic1 = 0x06EE3F1D;
    e->magic2 = 0x2D53443B;
    mem_free(e);
  }
  hash_table_destroy(c->keys);
  c->magic1 = 0x032AAF1A;
  c->magic2 = 0x1E25BCFA;
  mem_free(c);
}

uint64_t bv_cache_lib_count(const bv_cache_lib* c) {
  check(c);
  return c->entry_count;
}

uint64_t bv_cache_lib_max_entries(const bv_cache_lib* c) {
  check(c);
  return c->max_entries;
}

void bv_cache_lib_set_max_entries(bv_cache_lib* c, uint64_t max_entries) {
  check(c);
  // The limit can be lowered only as far as the number of entries allocated, because entries are
  // not given back before the cache is destroyed.
  if (max_entries < c->entry_count || max_entries == 0) {
    CL_FAIL("bv_cache_lib_set_max_entries: Maximum below the entries allocated.");
    return;
  }
  c->max_entries = max_entries;
}

uint64_t bv_cache_lib_free_count(const bv_cache_lib* c) {
  check(c);
  // Counts free entries plus those that may still be allocated. With a maximum of 10, 4 allocated
  // and 1 of these free, the result is 1 + 10 - 4 = 7.
  return c->counts[BV_CACHE_LIB_FREE] + c->max_entries - c->entry_count;
}

uint64_t bv_cache_lib_locked_count(const bv_cache_lib* c) {
  check(c);
  return c->counts[BV_CACHE_LIB_LOCKED] + c->counts[BV_CACHE_LIB_LOCKED_REFERENCED];
}

bool bv_cache_lib_is_full(const bv_cache_lib* c) {
  check(c);
  // Reaching the maximum is not enough: a dropped entry on the free list can still take a new
  // item.
  return c->entry_count >= c->max_entries && link_is_empty(&c->lists[BV_CACHE_LIB_FREE]);
}

bool bv_cache_lib_is_empty(const bv_cache_lib* c) {
  check(c);
  // An entry being initialised also counts as content, although no lookup can find it.
  for (uint32_t s = 1; s < kStatuses; ++s) {
    if (!link_is_empty(&c->lists[s])) return false;
  }
  return true;
}

bool bv_cache_lib_are_status(const bv_cache_lib* c, uint32_t status) {
  check(c);
  if (status >= kStatuses) {
    CL_FAIL("bv_cache_lib_are_status: Invalid status.");
    return false;
  }
  return !link_is_empty(&c->lists[status]);
}

namespace {
bool any(const bv_cache_lib* c, uint32_t a, uint32_t b) {
  check(c);
  return !link_is_empty(&c->lists[a]) || !link_is_empty(&c->lists[b]);
}
}  // namespace

// The literals in these four functions are list indexes and must stay in step with the status
// constants. Lists 1 and 3 hold entries without references and 2 and 4 those with them, while 3
// and 4 are the locked ones.
bool bv_cache_lib_are_unreferenced(const bv_cache_lib* c) { return any(c, 1, 3); }
bool bv_cache_lib_are_referenced(const bv_cache_lib* c) { return any(c, 2, 4); }
bool bv_cache_lib_are_unlocked(const bv_cache_lib* c) { return any(c, 1, 2); }
bool bv_cache_lib_are_locked(const bv_cache_lib* c) { return any(c, 3, 4); }

bool bv_cache_lib_is_pointer_cache(const bv_cache_lib* c) {
  check(c);
  return c->pointer_flag != 0;
}

// Stores an item that nobody holds yet. It starts at the front of the unreferenced list, so
// entries already there are offered by bv_cache_lib_get_lowest before it.
void bv_cache_lib_add(bv_cache_lib* c, uint64_t key, void* data) {
  check(c);
  if (key == 0) {
    CL_FAIL("bv_cache_lib_add: Zero key");
    return;
  }
  assign_free_entry(c, BV_CACHE_LIB_UNREFERENCED, key, data);
}

// As bv_cache_lib_add, but the entry starts out referenced and the caller must release the
// reference it receives.
void bv_cache_lib_insert(bv_cache_lib* c, uint64_t key, void* data, bv_cache_reference** reference) {
  check(c);
  if (reference == nullptr) {
    CL_FAIL("bv_cache_lib_insert: NULL reference handle.");
    return;
  }
  if (key == 0) {
    CL_FAIL("bv_cache_lib_insert: Zero key");
    return;
  }
  cl_entry* e = assign_free_entry(c, BV_CACHE_LIB_REFERENCED, key, data);
  *reference = new_reference(c, e);
}

// Hands out an item buffer to be filled in place before its key is published. The caller then
// calls bv_cache_lib_initialise_reference to map it, or bv_cache_lib_deallocate to give it back.
// Pointer caches have no such buffer.
void bv_cache_lib_allocate(bv_cache_lib* c, bv_cache_reference** reference) {
  check(c);
  if (c->pointer_flag) {
    CL_FAIL("bv_cache_lib_allocate: Attempt to call when using pointers.");
    return;
  }
  if (reference == nullptr) {
    CL_FAIL("bv_cache_lib_allocate: NULL reference handle.");
    return;
  }
  cl_entry* e = assign_free_entry(c, BV_CACHE_LIB_INITIALISING, 0, nullptr);
  *reference = new_reference(c, e);
}

void bv_cache_lib_initialise_reference(bv_cache_lib* c, bv_cache_reference* reference, uint64_t key) {
  check(c);
  check_ref(reference);
  cl_entry* e = reference->entry;
  // A non-initialising status means the entry is already mapped, and mapping it again would leave
  // two keys leading to it.
  if (e == nullptr || e->status != BV_CACHE_LIB_INITIALISING) {
    CL_FAIL("bv_cache_lib_initialise_reference: Attempt initialise cache item not being initialised.");
    return;
  }
  if (key == 0 || lookup(c, key) != nullptr) {
    CL_FAIL("bv_cache_lib_initialise_reference: Already mapped.");
    return;
  }
  e->key = key;
  // The reference carries its own copy of the key, and bv_cache_lib_reference_check requires the
  // two to match.
  reference->key = key;
  set_status(c, e, BV_CACHE_LIB_REFERENCED);
  hash_table_insert(c->keys, &key, &e);
}

void bv_cache_lib_deallocate(bv_cache_reference* reference) {
  check_ref(reference);
  cl_entry* e = reference->entry;
  if (e == nullptr || !link_is_member(&e->refs, &reference->link)) {
    CL_FAIL("bv_cache_lib_deallocate: Reference inconsistent.");
    return;
  }
  if (e->status != BV_CACHE_LIB_INITIALISING) {
    CL_FAIL("bv_cache_lib_deallocate: Attempt to deallocate cache item not being initialised.");
    return;
  }
  bv_cache_lib* c = reference->cache;
  link_unlink(&reference->link);
  free_reference(reference);
  if (!link_is_empty(&e->refs)) {
    CL_FAIL("bv_cache_lib_deallocate: Entry had more than one reference.");
    return;
  }
  e->data = nullptr;
  // The entry was never mapped, so there is no key to remove from the table. Its reference is
  // already gone, and the entry can go straight to the free list.
  set_status(c, e, BV_CACHE_LIB_FREE);
}

bool bv_cache_lib_contains(const bv_cache_lib* c, uint64_t key) {
  check(c);
  return lookup(c, key) != nullptr;
}

// Takes no reference and does not move the entry, so the address can go stale as soon as the entry
// is dropped.
void* bv_cache_lib_get_data(const bv_cache_lib* c, uint64_t key) {
  check(c);
  cl_entry* e = lookup(c, key);
  return e ? e->data : nullptr;
}

void bv_cache_lib_get_reference(bv_cache_lib* c, uint64_t key, bv_cache_reference** reference) {
  check(c);
  if (reference == nullptr) {
    CL_FAIL("bv_cache_lib_get_reference: Passed NULL handle for reference.");
    return;
  }
  *reference = nullptr;
  cl_entry* e = lookup(c, key);
  if (e == nullptr) return;
  // Moving to the front happens even if the status does not change, so taking a reference also
  // promotes the entry. An absent key has left the handle null.
  set_status(c, e, referenced_status(e));
  *reference = new_reference(c, e);
}

void bv_cache_lib_get_lowest(bv_cache_lib* c, bool include_referenced, bv_cache_reference** reference) {
  check(c);
  if (reference == nullptr) {
    CL_FAIL("bv_cache_lib_get_lowest: Passed NULL handle.");
    return;
  }
  *reference = nullptr;
  cl_entry* e = lowest(c, include_referenced);
  if (e == nullptr) return;
  // Filed at the back of the referenced list, unlike in bv_cache_lib_get_reference, so the entry
  // remains the first choice there. Its status can be set outright because lowest does not return
  // locked entries.
  set_status(c, e, BV_CACHE_LIB_REFERENCED, false);
  *reference = new_reference(c, e);
}

uint64_t bv_cache_lib_lowest_key(const bv_cache_lib* c, bool include_referenced) {
  check(c);
  cl_entry* e = lowest(c, include_referenced);
  // 0 cannot be mistaken for an entry, since unreferenced and referenced entries have non-zero
  // keys.
  return e ? e->key : 0;
}

bv_cache_reference* bv_cache_lib_reference_create_copy(bv_cache_reference* reference) {
  check_ref(reference);
  if (reference->entry == nullptr) {
    CL_FAIL("bv_cache_lib_reference_create_copy: Invalid reference passed in.");
    return nullptr;
  }
  // The entry already has a reference, so its status stays as it is. The copy has to be released
  // separately.
  return new_reference(reference->cache, reference->entry);
}

uint64_t bv_cache_lib_reference_get_key(const bv_cache_reference* reference) {
  check_ref(reference);
  return reference->key;
}

void* bv_cache_lib_reference_get_data(const bv_cache_reference* reference) {
  check_ref(reference);
  return reference->data;
}

bool bv_cache_lib_reference_has_entry(const bv_cache_reference* reference) {
  check_ref(reference);
  return reference->entry != nullptr;
}

// Gives the item behind a reference and tries to reattach it if the entry was dropped. If key 7
// was dropped and later added again, a reference to 7 is linked to the new entry and reports the
// new data. If the key is absent, the result is false and the reference stays detached.
bool bv_cache_lib_get_referenced_item(bv_cache_reference* reference, void** item) {
  check_ref(reference);
  if (item == nullptr) {
    CL_FAIL("bv_cache_lib_get_referenced_item: Null handle.");
    return false;
  }
  if (reference->entry) {
    if (reference->data == nullptr) CL_FAIL("bv_cache_lib_get_referenced_item: Inconsistent reference.");
    *item = reference->data;
    return true;
  }
  bv_cache_lib* c = reference->cache;
  cl_entry* e = lookup(c, reference->key);
  if (e == nullptr) {
    *item = nullptr;
    return false;
  }
  set_status(c, e, referenced_status(e));
  reference->entry = e;
  reference->data = e->data;
  link_insert(&e->refs, &reference->link);
  *item = e->data;
  return true;
}

void bv_cache_lib_reference_release(bv_cache_reference* reference) {
  check_ref(reference);
  release_reference(reference);
}

// Locking only takes the entry out of the lists searched for the lowest one. It does not block
// other callers, nor does it stop the entry from being dropped. Locks are not counted, so one
// unlock undoes any number of locks.
void bv_cache_lib_lock(bv_cache_reference* reference) {
  check_ref(reference);
  if (reference->entry == nullptr) {
    CL_FAIL("bv_cache_lib_lock: Attempt to lock non-present entry.");
    return;
  }
  set_status(reference->cache, reference->entry, BV_CACHE_LIB_LOCKED_REFERENCED);
}

void* bv_cache_lib_lock_key(bv_cache_lib* c, uint64_t key) {
  check(c);
  cl_entry* e = lookup(c, key);
  if (e == nullptr) return nullptr;
  bool referenced = e->status == BV_CACHE_LIB_REFERENCED || e->status == BV_CACHE_LIB_LOCKED_REFERENCED;
  // Without a reference the entry is only locked, and bv_cache_lib_unlock_key later returns it to
  // the unreferenced list.
  set_status(c, e, referenced ? BV_CACHE_LIB_LOCKED_REFERENCED : BV_CACHE_LIB_LOCKED);
  return e->data;
}

bool bv_cache_lib_is_locked(const bv_cache_reference* reference) {
  check_ref(reference);
  const cl_entry* e = reference->entry;
  return e && (e->status == BV_CACHE_LIB_LOCKED || e->status == BV_CACHE_LIB_LOCKED_REFERENCED);
}

bool bv_cache_lib_is_locked_key(const bv_cache_lib* c, uint64_t key) {
  check(c);
  const cl_entry* e = lookup(c, key);
  return e && (e->status == BV_CACHE_LIB_LOCKED || e->status == BV_CACHE_LIB_LOCKED_REFERENCED);
}

void bv_cache_lib_unlock(bv_cache_reference* reference) {
  check_ref(reference);
  cl_entry* e = reference->entry;
  if (e == nullptr) {
    CL_FAIL("bv_cache_lib_unlock: Attempt to unlock non-present entry.");
    return;
  }
  // The caller's own reference rules out the plain locked status, so only one status needs
  // accepting here, whereas bv_cache_lib_unlock_key handles both.
  if (e->status != BV_CACHE_LIB_LOCKED_REFERENCED) {
    CL_FAIL("bv_cache_lib_unlock: Attempt to unlock unlocked entry.");
    return;
  }
  set_status(reference->cache, e, BV_CACHE_LIB_REFERENCED);
}

void bv_cache_lib_unlock_key(bv_cache_lib* c, uint64_t key) {
  check(c);
  cl_entry* e = lookup(c, key);
  if (e == nullptr) {
    CL_FAIL("bv_cache_lib_unlock_key: Attempt to unlock non-present entry.");
    return;
  }
  if (e->status == BV_CACHE_LIB_LOCKED_REFERENCED) {
    set_status(c, e, BV_CACHE_LIB_REFERENCED);
  } else if (e->status == BV_CACHE_LIB_LOCKED) {
    set_status(c, e, BV_CACHE_LIB_UNREFERENCED);
  } else {
    CL_FAIL("bv_cache_lib_unlock_key: Attempt to unlock unlocked entry.");
  }
}

// Referenced entries return to the referenced list and the others to the unreferenced one. They
// arrive at the front and in reverse order, ahead of entries that were not locked.
void bv_cache_lib_unlock_all(bv_cache_lib* c) {
  check(c);
  move_list(c, BV_CACHE_LIB_LOCKED_REFERENCED, BV_CACHE_LIB_REFERENCED);
  move_list(c, BV_CACHE_LIB_LOCKED, BV_CACHE_LIB_UNREFERENCED);
}

namespace {
// Moves an entry within the list of its own status, which is why no count changes.
void place(bv_cache_lib* c, cl_entry* e, bool front) {
  link_unlink(&e->link);
  if (front) {
    link_push_front(&c->lists[e->status], &e->link);
  } else {
    link_insert(&c->lists[e->status], &e->link);
  }
}
}  // namespace

void bv_cache_lib_promote(bv_cache_reference* reference) {
  check_ref(reference);
  if (reference->entry == nullptr) {
    CL_FAIL("bv_cache_lib_promote: No entry associated with reference.");
    return;
  }
  place(reference->cache, reference->entry, true);
}

void bv_cache_lib_promote_key(bv_cache_lib* c, uint64_t key) {
  check(c);
  if (cl_entry* e = lookup(c, key)) place(c, e, true);
}

// Puts the entry at the back of its list. This affects the choice of the lowest entry at once if
// it is referenced, or later if it is dropped back to a list by other calls.
void bv_cache_lib_demote(bv_cache_reference* reference) {
  check_ref(reference);
  if (reference->entry == nullptr) {
    CL_FAIL("bv_cache_lib_demote: No entry associated with reference.");
    return;
  }
  place(reference->cache, reference->entry, false);
}

void bv_cache_lib_demote_key(bv_cache_lib* c, uint64_t key) {
  check(c);
  // An absent key is ignored here, whereas a detached reference is an error in
  // bv_cache_lib_demote.
  if (cl_entry* e = lookup(c, key)) place(c, e, false);
}

void bv_cache_lib_drop(bv_cache_reference* reference) {
  check_ref(reference);
  bv_cache_lib* c = reference->cache;
  if (c->pointer_flag) {
    CL_FAIL("bv_cache_lib_drop: Attempt to drop pointer entry.");
    return;
  }
  // Dropping detaches every reference to the entry, including this one, so the release that
  // follows only frees the handle. Other holders find out through
  // bv_cache_lib_reference_has_entry.
  if (reference->entry) drop_entry(c, reference->entry);
  release_reference(reference);
}

// The counterpart of bv_cache_lib_drop for pointer caches. It returns the stored address so that
// the caller can dispose of the item, or null if the entry was already gone.
void bv_cache_lib_drop_release(bv_cache_reference* reference, void** data) {
  check_ref(reference);
  bv_cache_lib* c = reference->cache;
  if (!c->pointer_flag) {
    CL_FAIL("bv_cache_lib_drop_release: Attempt to drop non-pointer entry.");
    return;
  }
  if (data == nullptr) {
    CL_FAIL("bv_cache_lib_drop_release: NULL data handle.");
    return;
  }
  *data = reference->entry ? reference->entry->data : nullptr;
  if (reference->entry) drop_entry(c, reference->entry);
  release_reference(reference);
}

void bv_cache_lib_drop_key(bv_cache_lib* c, uint64_t key) {
  check(c);
  if (c->pointer_flag) {
    CL_FAIL("bv_cache_lib_drop_key: Attempt to drop pointer entry.");
    return;
  }
  if (cl_entry* e = lookup(c, key)) drop_entry(c, e);
}

void bv_cache_lib_drop_release_key(bv_cache_lib* c, uint64_t key, void** data) {
  check(c);
  if (!c->pointer_flag) {
    CL_FAIL("bv_cache_lib_drop_release_key: Attempt to drop non entry.");
    return;
  }
  if (data == nullptr) {
    CL_FAIL("bv_cache_lib_drop_release_key: NULL data handle.");
    return;
  }
  // The address is read before drop_entry clears it, and an absent key gives null without an
  // error.
  cl_entry* e = lookup(c, key);
  *data = e ? e->data : nullptr;
  if (e) drop_entry(c, e);
}

// Creates an iterator that already stands on the first matching entry, so a loop reads with
// bv_cache_lib_iterator_get_data before it calls bv_cache_lib_iterator_next. Statuses run from 1
// to 4, which leaves out free entries. If nothing matches, the data is null from the start.
bv_cache_lib_iterator* bv_cache_lib_get_first_reference(bv_cache_lib* c, uint32_t first_status,
                                                        uint32_t last_status) {
  check(c);
  if (first_status == 0) {
    CL_FAIL("bv_cache_lib_get_first_reference: first_status too low.");
    return nullptr;
  }
  if (last_status > 4) {
    CL_FAIL("bv_cache_lib_get_first_reference: last_status too high.");
    return nullptr;
  }
  if (first_status > last_status) {
    CL_FAIL("bv_cache_lib_get_first_reference: first_status > last_status.");
    return nullptr;
  }
  auto* it = static_cast<bv_cache_lib_iterator*>(mem_alloc(sizeof(bv_cache_lib_iterator)));
  it->magic1 = kIterMagic1;
  it->magic2 = kIterMagic2;
  it->first_status = first_status;
  it->last_status = last_status;
  it->cache = c;
  it->current = nullptr;
  hold(it, first_from(c, first_status, last_status));
  return it;
}

void* bv_cache_lib_iterator_next(bv_cache_lib_iterator* it) {
  bv_cache_lib_iterator_check(it, BV_CHECK_STRUCTURE);
  cl_entry* e = it->current;
  if (e == nullptr) {
    CL_FAIL("bv_cache_lib_iterator_next: Iterator already at end.");
    return nullptr;
  }
  bv_cache_lib* c = it->cache;
  cl_entry* next = nullptr;
  // A link back to the list head marks the end of this list, and the walk goes on with the next
  // non-empty one. The entry's present status is used, so changing it during the walk continues
  // from the list it moved to.
  if (e->link.next != &c->lists[e->status]) {
    next = entry_of_link(e->link.next);
  } else if (e->status < it->last_status) {
    next = first_from(c, e->status + 1, it->last_status);
  }
  let_go(it);
  hold(it, next);
  // Null means the end has been reached, and a further call would fail the assertion above.
  return next ? next->data : nullptr;
}

void* bv_cache_lib_iterator_get_data(const bv_cache_lib_iterator* it) {
  bv_cache_lib_iterator_check(it, BV_CHECK_STRUCTURE);
  return it->current ? it->current->data : nullptr;
}

void bv_cache_lib_iterator_reset(bv_cache_lib_iterator* it) {
  bv_cache_lib_iterator_check(it, BV_CHECK_STRUCTURE);
  // The old entry is let go first, so that its count does not stay raised when the walk restarts.
  let_go(it);
  hold(it, first_from(it->cache, it->first_status, it->last_status));
}

void bv_cache_lib_iterator_drop(bv_cache_lib_iterator* it, void** data) {
  bv_cache_lib_iterator_check(it, BV_CHECK_STRUCTURE);
  bv_cache_lib* c = it->cache;
  if (c->pointer_flag && data == nullptr) {
    CL_FAIL("bv_cache_lib_iterator_drop: NULL data handle for pointer cache.");
    return;
  }
  cl_entry* e = it->current;
  if (e == nullptr) {
    CL_FAIL("bv_cache_lib_iterator_next: Iterator already at end.");
    return;
  }
  // Saved now because dropping the entry clears its data pointer.
  void* payload = e->data;
  // Moving on first takes this iterator's count off the entry, which drop_entry requires, and
  // reads the entry's links while they still lead to its neighbours. A second iterator on the same
  // entry still makes the drop fail.
  bv_cache_lib_iterator_next(it);
  drop_entry(c, e);
  if (data) *data = c->pointer_flag ? payload : nullptr;
}

void bv_cache_lib_iterator_release(bv_cache_lib_iterator* it) {
  bv_cache_lib_iterator_check(it, BV_CHECK_STRUCTURE);
  // Without this the entry would keep a count from an iterator that no longer exists and could not
  // be dropped again.
  let_go(it);
  it->magic1 = 0;
  it->magic2 = 0;
  mem_free(it);
}

// Checks at three strengths: magics alone, then sizes and list heads, then every entry. The public
// calls use the middle one, which does not walk the entries, so its cost does not grow with the
// cache.
void bv_cache_lib_check(const bv_cache_lib* c, uint32_t strength) {
  if (c == nullptr) {
    CL_FAIL("bv_cache_lib_check: Cache is NULL.");
    return;
  }
  if (c->magic1 != kMagic1) CL_FAIL("bv_cache_lib_check: Cache MAG1.");
  if (c->magic2 != kMagic2) CL_FAIL("bv_cache_lib_check: Cache MAG2.");
  if (strength == BV_CHECK_MAGICS) return;
  if (strength != BV_CHECK_STRUCTURE && strength != BV_CHECK_FULL) {
    CL_FAIL("bv_cache_lib_check: Invalid check strength.");
    return;
  }
  if (!c->pointer_flag && c->item_size == 0) CL_FAIL("bv_cache_lib_check.Item size zero, but not storing pointers.");
  if (c->pointer_flag && c->item_size != 0) CL_FAIL("bv_cache_lib_check.Item size not zero, but storing pointers.");
  if (c->entry_count > c->max_entries) CL_FAIL("bv_cache_lib_check: Cache too large.");
  for (uint32_t s = 0; s < kStatuses; ++s) link_check(&c->lists[s]);
  if (strength != BV_CHECK_FULL) return;
  for (uint32_t s = 0; s < kStatuses; ++s) {
    uint64_t n = 0;
    for (const link_t* l = c->lists[s].next; l != &c->lists[s]; l = l->next) {
      const cl_entry* e = entry_of_link(const_cast<link_t*>(l));
      check_entry(e, strength);
      // The full check proves what set_status maintains: an entry's status names the list it is
      // in, and the stored count equals the list's length.
      if (e->status != s) CL_FAIL("bv_cache_lib.check_entries: Entry has wrong status.");
      ++n;
    }
    if (n != c->counts[s]) CL_FAIL("Actual link count does not match stored value.");
  }
}

void bv_cache_lib_reference_check(const bv_cache_reference* r, uint32_t strength) {
  if (r == nullptr) {
    CL_FAIL("bv_cache_lib_reference_check: Reference is NULL.");
    return;
  }
  if (r->magic1 != kRefMagic1) CL_FAIL("bv_cache_lib_reference_check: Cache reference MAG1.");
  if (r->magic2 != kRefMagic2) CL_FAIL("bv_cache_lib_reference_check: Cache reference MAG2.");
  if (strength == BV_CHECK_MAGICS) return;
  if (strength != BV_CHECK_STRUCTURE && strength != BV_CHECK_FULL) {
    CL_FAIL("bv_cache_lib_refernece_check: Invalid check strength.");
    return;
  }
  // Checking a reference also checks its cache, so the cache must still exist whenever a reference
  // is used.
  bv_cache_lib_check(r->cache, strength);
  if (r->entry && r->data == nullptr) CL_FAIL("bv_cache_lib_reference_check: Entry valid, but item pointer invalid.");
  if (!r->entry && r->data != nullptr) CL_FAIL("bv_cache_lib_reference_check: Item valid, but entry pointer invalid.");
  if (r->entry) {
    // Only an entry being initialised may lack a key, because it is mapped when it leaves that
    // status.
    if (r->key == 0 && r->entry->status != BV_CACHE_LIB_INITIALISING)
      CL_FAIL("bv_cache_lib_reference_check: Key zero, but entry not Initialising.");
    if (r->key != r->entry->key) CL_FAIL("bv_cache_lib_reference_check: Referenced entry key mismatch.");
    uint32_t s = r->entry->status;
    if (s != BV_CACHE_LIB_REFERENCED && s != BV_CACHE_LIB_LOCKED_REFERENCED && s != BV_CACHE_LIB_INITIALISING)
      CL_FAIL("bv_cache_lib_reference_check: Referenced entry status error.");
  }
}

void bv_cache_lib_iterator_check(const bv_cache_lib_iterator* it, uint32_t strength) {
  if (it == nullptr) {
    CL_FAIL("bv_cache_lib_iterator_check: Iterator is NULL.");
    return;
  }
  if (it->magic1 != kIterMagic1) CL_FAIL("bv_cache_lib_iterator_check: Cache iterator MAG1.");
  if (it->magic2 != kIterMagic2) CL_FAIL("bv_cache_lib_iterator_check: Cache iterator MAG2.");
  if (strength == BV_CHECK_MAGICS) return;
  if (strength != BV_CHECK_STRUCTURE && strength != BV_CHECK_FULL) {
    CL_FAIL("bv_cache_lib_iterator_check: Invalid check strength.");
    return;
  }
  bv_cache_lib_check(it->cache, strength);
  if (it->current) {
    check_entry(it->current, strength);
    // The iterator itself accounts for at least one count on its current entry, so 0 means that
    // the two are out of step.
    if (it->current->iterators == 0) CL_FAIL("bv_cache_lib_iterator_check: Entry invalid for iterator.");
  }
  if (it->last_status > 4) CL_FAIL("bv_cache_lib_iterator_check: Last status invalid.");
}
