/*
 * Keeps entries in one flat array of buckets, with a bitmap telling which buckets are in use and,
 * for the prime kind, a second one marking deletions. Lookups, insertions and removals start from
 * probe, which finds the key or names the bucket where it would go. Insertions store through
 * insert_core, and insert_growing then rehashes into new storage once the limit is passed. Bucket
 * indexes therefore go stale on growth and, in the linear kind, also on removal, which shifts
 * entries.
 */
#include "lib_brisvane_c/hash_table.h"

#include <cmath>
#include <cstring>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_bitmap.h"
#include "lib_brisvane_c/cityhash.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/o_stream.h"

namespace {
constexpr const char* kSrc = "lib_brisvane_c/hash_table";
#define HT_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)
constexpr uint32_t kMagic1 = 0x904571A3;
constexpr uint32_t kMagic2 = 0xDC14A4C7;
}  // namespace

struct hash_table {
  uint32_t magic1;
  uint32_t kind;
  uint64_t capacity;
  uint64_t count;
  // At least 1 and below capacity. A new key that arrives when count already equals it is stored
  // first, and then the limit doubles.
  uint64_t limit;
  uint64_t entry_size;
  uint64_t key_size;
  uint64_t value_size;
  bv_array* buckets;
  // Decides occupancy: the bytes of a bucket whose bit is clear are no entry, whatever they hold.
  bv_bitmap* used;
  bv_bitmap* deleted;  // prime kind only
  uint32_t magic2;
};

namespace {

struct Probe {
  bool found;
  uint64_t index;     // the key's bucket when found
  // For an absent key, false means that every bucket is in use.
  bool has_slot;
  uint64_t slot;      // where an absent key goes
};

// Sizes for a load of 0.75: n = 1 gives 2 buckets, n = 2 gives 3, n = 4 gives 6, or 7 for the
// prime kind. The result stays above n, which leaves a bucket for the one entry stored just before
// a rehash.
uint64_t capacity_for(uint32_t kind, uint64_t n) {
  auto c = static_cast<uint64_t>(std::ceil(static_cast<double>(n) / 0.75));
  if (c == n) c += 1;
  if (kind == HASH_TABLE_PRIME) {
    while (!misc_is_prime(c)) ++c;
  }
  return c;
}

unsigned char* entry(const hash_table* t, uint64_t i) {
  return static_cast<unsigned char*>(bv_array_data(t->buckets)) + i * t->entry_size;
}

bool used(const hash_table* t, uint64_t i) { return bv_bitmap_test(t->used, i); }

uint64_t home(const hash_table* t, const void* key) { return cityhash64(key, t->key_size) % t->capacity; }

bool key_at(const hash_table* t, uint64_t i, const void* key) {
  return std::memcmp(entry(t, i), key, t->key_size) == 0;
}

Probe probe(const hash_table* t, const void* key) {
  Probe p{false, 0, false, 0};
  uint64_t h = home(t, key);
  if (t->kind == HASH_TABLE_LINEAR) {
    uint64_t i = h;
    for (uint64_t n = 0; n < t->capacity; ++n) {
      // remove_core closes gaps in a linear run, so the first unused bucket proves the key absent.
      if (!used(t, i)) {
        p.has_slot = true;
        p.slot = i;
        return p;
      }
      if (key_at(t, i, key)) {
        p.found = true;
        p.index = i;
        return p;
      }
      i = i + 1 == t->capacity ? 0 : i + 1;
    }
    return p;
  }
  // The step is 1 to capacity - 1 and the capacity is prime, so the walk meets each bucket once: 7
  // buckets and home 3 give 3, 6, 2, 5, 1, 4, 0. Home 0 takes step 1, as a step of 0 would stay in
  // place.
  uint64_t step = h ? h : 1;
  uint64_t i = h;
  for (uint64_t n = 0; n < t->capacity; ++n) {
    if (used(t, i)) {
      if (key_at(t, i, key)) {
        p.found = true;
        p.index = i;
        return p;
      }
    } else {
      // The first free bucket is remembered, but a deletion mark does not end the search: the key
      // may have been stored further along before that removal.
      if (!p.has_slot) {
        p.has_slot = true;
        p.slot = i;
      }
      if (!bv_bitmap_test(t->deleted, i)) return p;
    }
    i = (i + step) % t->capacity;
  }
  return p;
}

// Stores or finds the key; returns whether it was there, with its bucket.
bool insert_core(hash_table* t, const void* key, const void* value, bool overwrite, uint64_t* index) {
  Probe p = probe(t, key);
  if (p.found) {
    if (t->value_size && overwrite) std::memcpy(entry(t, p.index) + t->key_size, value, t->value_size);
    *index = p.index;
    return true;
  }
  if (!p.has_slot) {
    HT_FAIL("No bucket left to add a new entry.");
    return false;
  }
  bv_bitmap_set(t->used, p.slot);
  if (t->deleted) bv_bitmap_clear(t->deleted, p.slot);
  t->count++;
  std::memcpy(entry(t, p.slot), key, t->key_size);
  if (t->value_size) {
    // Zeros have to be written for a null value, because a reused bucket still holds the bytes of
    // its former entry.
    if (value) {
      std::memcpy(entry(t, p.slot) + t->key_size, value, t->value_size);
    } else {
      std::memset(entry(t, p.slot) + t->key_size, 0, t->value_size);
    }
  }
  *index = p.slot;
  return false;
}

// Home buckets depend on the capacity, so entries are inserted anew instead of being copied as a
// block. The limit must not be below the count. Deletion marks are left behind. insert_core does
// not grow the table, so this cannot call itself.
void rehash(hash_table* t, uint64_t limit) {
  bv_array* old_buckets = t->buckets;
  bv_bitmap* old_used = t->used;
  uint64_t old_capacity = t->capacity;
  uint64_t old_count = t->count;
  t->capacity = capacity_for(t->kind, limit);
  t->buckets = bv_array_create_zeroed(t->entry_size, t->capacity);
  t->used = bv_bitmap_create(t->capacity);
  if (t->deleted) {
    bv_bitmap_destroy(t->deleted);
    t->deleted = bv_bitmap_create(t->capacity);
  }
  t->count = 0;
  t->limit = limit;
  auto* data = static_cast<unsigned char*>(bv_array_data(old_buckets));
  for (uint64_t i = 0; i < old_capacity; ++i) {
    if (!bv_bitmap_test(old_used, i)) continue;
    const unsigned char* e = data + i * t->entry_size;
    uint64_t at;
    // The key and value still lie in the old array, which must live until the loop ends.
    if (insert_core(t, e, e + t->key_size, false, &at)) HT_FAIL("Found duplicate mapping!");
  }
  if (t->count != old_count) HT_FAIL("Entry count differ in resized table.");
  bv_array_destroy(old_buckets);
  bv_bitmap_destroy(old_used);
}

// The old count is read first, as insert_core raises it. With limit 1, a second key finds before =
// 1, fills the last of 2 buckets, and the table goes to limit 2 with 3 buckets.
bool insert_growing(hash_table* t, const void* key, const void* value, bool overwrite, uint64_t* index) {
  uint64_t before = t->count;
  bool existed = insert_core(t, key, value, overwrite, index);
  if (!existed && before >= t->limit) {
    rehash(t, t->limit * 2);
    // The rehash gave the entry a new bucket, so its index has to be looked up again.
    Probe p = probe(t, key);
    *index = p.index;
  }
  return existed;
}

// Cyclic membership of h in [from, to].
bool within(uint64_t h, uint64_t from, uint64_t to) {
  // With from > to the range wraps past the last bucket: 8 to 1 of 10 buckets means 8, 9, 0, 1.
  return from <= to ? (h >= from && h <= to) : (h >= from || h <= to);
}

uint64_t next_used(const hash_table* t, uint64_t after) {
  uint64_t i;
  if (after + 1 >= t->capacity) return t->capacity;
  return bv_bitmap_find_in_range(t->used, true, after + 1, t->capacity - after - 1, &i) ? i : t->capacity;
}

bool remove_core(hash_table* t, const void* key, uint64_t* iter) {
  Probe p = probe(t, key);
  if (!p.found) return false;
  uint64_t i = p.index;
  bv_bitmap_clear(t->used, i);
  t->count--;
  if (t->kind == HASH_TABLE_PRIME) {
    // Nothing moves in this kind; the mark keeps probes going to keys stored further along the
    // path.
    bv_bitmap_set(t->deleted, i);
    return true;
  }
  // The bucket due next was just emptied, so step on before the shift, which may pull the index
  // back again.
  if (iter && *iter == i) *iter = next_used(t, i);
  // Closes the gap. Three keys with home 8 sit in buckets 8, 9 and 0 of 10: removing the first
  // moves 9 to 8 and 0 to 9, then the unused bucket 1 ends the loop.
  uint64_t hole = i;
  uint64_t j = i;
  for (uint64_t n = 0; n < t->capacity; ++n) {
    j = j + 1 == t->capacity ? 0 : j + 1;
    if (!used(t, j)) break;
    uint64_t h = home(t, entry(t, j));
    uint64_t from = hole + 1 == t->capacity ? 0 : hole + 1;
    // An entry whose home lies after the hole is reached without crossing it, so it stays.
    if (within(h, from, j)) continue;
    std::memcpy(entry(t, hole), entry(t, j), t->entry_size);
    bv_bitmap_set(t->used, hole);
    bv_bitmap_clear(t->used, j);
    // An entry not yet visited moved behind the index, so the index goes back to it.
    if (iter && hole < *iter && *iter <= j) *iter = hole;
    hole = j;
  }
  return true;
}

}  // namespace

hash_table* hash_table_create(uint32_t kind, uint64_t n, uint64_t key_size, uint64_t value_size) {
  if (key_size == 0) {
    HT_FAIL("Key size must by >0.");
    return nullptr;
  }
  if (kind != HASH_TABLE_LINEAR && kind != HASH_TABLE_PRIME) {
    HT_FAIL("Invalid hash table type.");
    return nullptr;
  }
  auto* t = static_cast<hash_table*>(mem_alloc(sizeof(hash_table)));
  t->magic1 = kMagic1;
  t->magic2 = kMagic2;
  t->kind = kind;
  t->limit = n ? n : 1;
  t->capacity = capacity_for(kind, t->limit);
  t->count = 0;
  t->key_size = key_size;
  t->value_size = value_size;
  t->entry_size = key_size + value_size;
  t->buckets = bv_array_create_zeroed(t->entry_size, t->capacity);
  t->used = bv_bitmap_create(t->capacity);
  t->deleted = kind == HASH_TABLE_PRIME ? bv_bitmap_create(t->capacity) : nullptr;
  return t;
}

hash_table* hash_table_duplicate(const hash_table* t) {
  auto* c = static_cast<hash_table*>(mem_alloc(sizeof(hash_table)));
  *c = *t;
  // The struct copy shares the source's pointers until these lines replace them; each table
  // destroys its own storage.
  c->buckets = bv_array_copy(t->buckets);
  c->used = bv_bitmap_duplicate(t->used);
  c->deleted = t->deleted ? bv_bitmap_duplicate(t->deleted) : nullptr;
  return c;
}

void hash_table_assign(hash_table* dest, const hash_table* source) {
  if (dest == source) {
    HT_FAIL("Source and destination must be different.");
    return;
  }
  // Saved because the struct copy below overwrites the pointer. The bitmaps are made anew, as the
  // kind may change and with it the need for deletion marks.
  bv_array* buckets = dest->buckets;
  bv_bitmap_destroy(dest->used);
  if (dest->deleted) bv_bitmap_destroy(dest->deleted);
  *dest = *source;
  dest->buckets = buckets;
  bv_array_assign(dest->buckets, source->buckets);
  dest->used = bv_bitmap_duplicate(source->used);
  dest->deleted = source->deleted ? bv_bitmap_duplicate(source->deleted) : nullptr;
}

void hash_table_destroy(hash_table* t) {
  bv_array_destroy(t->buckets);
  bv_bitmap_destroy(t->used);
  if (t->deleted) bv_bitmap_destroy(t->deleted);
  t->magic1 = 0x6FBA8E5C;
  t->magic2 = 0x23EB5B38;
  mem_free(t);
}

bool hash_table_insert(hash_table* t, const void* key, const void* value) {
  uint64_t index;
  return insert_growing(t, key, value, true, &index);
}

bool hash_table_insert_index(hash_table* t, const void* key, const void* value, uint64_t* index) {
  return insert_growing(t, key, value, true, index);
}

bool hash_table_add(hash_table* t, const void* key, const void* value) {
  uint64_t index;
  return !insert_growing(t, key, value, false, &index);
}

bool hash_table_insert_no_grow(hash_table* t, const void* key, const void* value, bool* existed) {
  uint64_t index;
  // Below the limit insert_growing cannot rehash. At the limit a present key can still be
  // overwritten, since that adds no entry.
  if (t->count < t->limit) {
    *existed = insert_growing(t, key, value, true, &index);
    return true;
  }
  Probe p = probe(t, key);
  *existed = p.found;
  if (!p.found) return false;
  if (t->value_size) std::memcpy(entry(t, p.index) + t->key_size, value, t->value_size);
  return true;
}

void* hash_table_lookup(const hash_table* t, const void* key) {
  Probe p = probe(t, key);
  // For a key set the address is still non-null when the key is present, but no value bytes lie
  // behind it.
  return p.found ? entry(t, p.index) + t->key_size : nullptr;
}

uint64_t hash_table_index_of(const hash_table* t, const void* key) {
  Probe p = probe(t, key);
  return p.found ? p.index : t->capacity;
}

bool hash_table_remove(hash_table* t, const void* key) { return remove_core(t, key, nullptr); }

bool hash_table_remove_iterating(hash_table* t, const void* key, uint64_t* iteration_index) {
  return remove_core(t, key, iteration_index);
}

uint64_t hash_table_count(const hash_table* t) { return t->count; }
uint64_t hash_table_capacity(const hash_table* t) { return t->capacity; }
uint64_t hash_table_limit(const hash_table* t) { return t->limit; }
uint64_t hash_table_key_size(const hash_table* t) { return t->key_size; }
uint64_t hash_table_value_size(const hash_table* t) { return t->value_size; }

void hash_table_set_limit(hash_table* t, uint64_t n) {
  // A limit of 0 would never double; keep room for growth.
  uint64_t limit = n > t->count ? n : t->count;
  if (limit == 0) limit = 1;
  if (limit != t->limit) rehash(t, limit);
}

bv_array* hash_table_keys(const hash_table* t) {
  bv_array* keys = bv_array_create(t->key_size);
  uint64_t n = 0;
  for (uint64_t i = 0; i < t->capacity; ++i) {
    if (!used(t, i)) continue;
    if (++n > t->count) {
      HT_FAIL("Too many entries in the hash table.");
      break;
    }
    bv_array_append(keys, entry(t, i));
  }
  if (n < t->count) HT_FAIL("Too few entries in the hash table.");
  return keys;
}

void hash_table_first_index(const hash_table* t, uint64_t* index) {
  uint64_t i;
  *index = t->capacity && bv_bitmap_find(t->used, true, &i) ? i : t->capacity;
}

const void* hash_table_entry_at(const hash_table* t, uint64_t* index, void** value) {
  if (*index >= t->capacity) {
    if (value) *value = nullptr;
    return nullptr;
  }
  // The bucket is read before the index moves on, so the caller gets a key whose index has already
  // advanced; remove_core corrects it when entries shift.
  const void* key = hash_table_bucket(t, *index, value);
  *index = next_used(t, *index);
  return key;
}

const void* hash_table_bucket(const hash_table* t, uint64_t index, void** value) {
  if (index >= t->capacity || !used(t, index)) {
    HT_FAIL("Must not dereference an empty bucket.");
    return nullptr;
  }
  unsigned char* e = entry(t, index);
  if (value) *value = t->value_size ? e + t->key_size : nullptr;
  return e;
}

void hash_table_clear(hash_table* t) {
  // Capacity, limit and old entry bytes remain; the bitmaps and the count alone make the table
  // empty.
  bv_bitmap_clear_all(t->used);
  if (t->deleted) bv_bitmap_clear_all(t->deleted);
  t->count = 0;
}

uint64_t hash_table_memory_size(const hash_table* t) {
  return bv_array_memory_size(t->buckets) + bv_bitmap_memory_size(t->used) +
         (t->deleted ? bv_bitmap_memory_size(t->deleted) : 0) + sizeof(hash_table);
}

void hash_table_print_statistics(const hash_table*, const char* name, o_stream* os) {
  os_printf(os, "\n%s: hash table statistics is not tracked in current build.\n", name);
}
