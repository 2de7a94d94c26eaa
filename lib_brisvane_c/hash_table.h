// hash_table: open-addressing hash table of fixed-size keys and values, both
// stored by value inside the table (an entry is the key bytes followed by the
// value bytes). Keys are compared byte for byte and hashed with cityhash64.
//
// Two probing kinds share the interface, chosen at creation:
// - HASH_TABLE_LINEAR: linear probing, removal by backward shift;
// - HASH_TABLE_PRIME: prime capacity, probe step from the hash, removal
//   leaves a deletion mark.
// The load stays at most 0.75 of the buckets plus one entry; reaching the
// entry limit doubles it. Addresses of keys and values returned here stay
// valid until the next insertion, removal or rehash.
//
// Misuse stops the process by assertion. No lock: the owner's lock guards
// the table.
#pragma once

#include <cstdint>

struct hash_table;
struct bv_array;
struct o_stream;

constexpr uint32_t HASH_TABLE_LINEAR = 0x0D713196;
constexpr uint32_t HASH_TABLE_PRIME = 0x0B315DF2;

// New table with entry limit max(n, 1). value_size may be 0 (a key set).
hash_table* hash_table_create(uint32_t kind, uint64_t n, uint64_t key_size, uint64_t value_size);
hash_table* hash_table_duplicate(const hash_table* t);
void hash_table_assign(hash_table* dest, const hash_table* source);
void hash_table_destroy(hash_table* t);

// Stores or overwrites; returns whether the key was already there.
bool hash_table_insert(hash_table* t, const void* key, const void* value);
bool hash_table_insert_index(hash_table* t, const void* key, const void* value, uint64_t* index);
// Stores only an absent key; returns whether it added.
bool hash_table_add(hash_table* t, const void* key, const void* value);
// As insert below the entry limit; at the limit an absent key is refused
// (false). *existed tells whether the key was there.
bool hash_table_insert_no_grow(hash_table* t, const void* key, const void* value, bool* existed);
// Address of the stored value, or NULL.
void* hash_table_lookup(const hash_table* t, const void* key);
// Bucket index of the key, or the capacity.
uint64_t hash_table_index_of(const hash_table* t, const void* key);
bool hash_table_remove(hash_table* t, const void* key);
// As remove, keeping an iteration index of hash_table_entry_at valid: an
// entry that the removal moves back behind the index is still visited, so
// removing every returned key empties the table visiting each entry once.
bool hash_table_remove_iterating(hash_table* t, const void* key, uint64_t* iteration_index);

uint64_t hash_table_count(const hash_table* t);
uint64_t hash_table_capacity(const hash_table* t);
uint64_t hash_table_limit(const hash_table* t);
uint64_t hash_table_key_size(const hash_table* t);
uint64_t hash_table_value_size(const hash_table* t);
// The limit becomes max(count, n, 1); the table is rehashed when it changed.
void hash_table_set_limit(hash_table* t, uint64_t n);
// New array of every key in bucket order (caller destroys it).
bv_array* hash_table_keys(const hash_table* t);

// Iteration in bucket order.
void hash_table_first_index(const hash_table* t, uint64_t* index);
// Key address at *index (value address in *value, NULL for a key set), then
// *index moves to the next used bucket; NULL at or past the capacity.
const void* hash_table_entry_at(const hash_table* t, uint64_t* index, void** value);
const void* hash_table_bucket(const hash_table* t, uint64_t index, void** value);

void hash_table_clear(hash_table* t);
uint64_t hash_table_memory_size(const hash_table* t);
// Writes a note naming the table: statistics are not kept.
void hash_table_print_statistics(const hash_table* t, const char* name, o_stream* os);
