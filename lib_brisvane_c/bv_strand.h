// Strand system: many keyed byte streams ("strands") in two files. The
// bytes of each strand are a chain of data lists in one disk heap
// (bv_disk_heap.h); a B+ tree index (bplustree.h) maps the strand's key to
// the heap address of the chain's initial data list and holds the strand's
// fixed-length user data. Strands sharing a key are told apart by the
// tree's serial numbers.
//
// Files of a system with directory D (ending in '/') and name N:
//   N_data.dat                 the disk heap
//   N_index.dat, N_index_journal.dat                  the index
//   N_index_rec.dat, N_index_rec_journal.dat          repair index (only
//                                                     while a repair runs)
//   N_index_user_data_upgrade.dat, ..._journal.dat    user-data upgrade
// Index entry: key, serial (u32), value (u64: address of the strand's
// initial data list, 0 for none), user data.
//
// Generations: the system's generation rises at reopen, detach, user-data
// upgrade and at a repair's start and finish. Strand objects and strand
// iterators record it when made; once it has moved on they are stale and
// their operations fail with 371 (close/destroy still work).
//
// Error codes: 203 index not open, 211 index disagrees with the data (a
// repair is needed), 223 no space, 224 no memory, 231 key absent, 251
// cancelled, 301 create/open failed, 302 close failed, 303 block size
// mismatch, 311 other data heap failure, 312 corrupt data list, 321 heap
// read failure, 322 heap write or flush failure, 331 index file check
// failed, 332 data file check failed, 341 nothing to read, 351 data heap not
// open, 361 first data of another length, 371 stale, 391 inconsistent
// strand or misaligned write. B+ tree failures keep the tree's codes.
//
// Crash behaviour: bv_strand_create_and_flush stores and syncs the data
// before the index entry is committed, so an indexed strand's data is on
// disk; a crash between the two leaves a chain without entry, which a
// repair re-indexes. Replacing the first data list stores and flushes the
// new list before the index changes and deletes the old one only after the
// new entry is in. A user-data upgrade switches index files journal first;
// open finishes or drops an interrupted switch (never a mixed pair).
//
// Thread rule: every system, strand and iterator operation takes the
// system's reader/writer lock "<description> mutex" (shared for reads,
// exclusive for changes) before the index's and the heap's own locks; a
// thread never holds it when calling in. A strand object or a strand
// iterator is used by one thread at a time. Accessors take no lock.
// Contract violations (NULL handles, bad magic, wrong lengths) stop the
// process; disk contents never do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct block_t;
struct bv_io_stat;
struct bv_log;
struct bv_quarantine_event;
struct error_stack;
struct o_stream;
struct bv_strand_system;
struct bv_strand;
struct bv_strand_iterator;
struct bv_strand_system_repair;

inline constexpr int32_t BV_STRAND_INDEX_NOT_OPEN = 203;
inline constexpr int32_t BV_STRAND_NEEDS_REPAIR = 211;
inline constexpr int32_t BV_STRAND_NO_SPACE = 223;
inline constexpr int32_t BV_STRAND_NO_MEMORY = 224;
inline constexpr int32_t BV_STRAND_KEY_ABSENT = 231;
inline constexpr int32_t BV_STRAND_CANCELLED = 251;
inline constexpr int32_t BV_STRAND_OPEN_FAILED = 301;
inline constexpr int32_t BV_STRAND_CLOSE_FAILED = 302;
inline constexpr int32_t BV_STRAND_BLOCK_SIZE_MISMATCH = 303;
inline constexpr int32_t BV_STRAND_DATA_ERROR = 311;
inline constexpr int32_t BV_STRAND_CORRUPT_DATA = 312;
inline constexpr int32_t BV_STRAND_READ_FAILED = 321;
inline constexpr int32_t BV_STRAND_WRITE_FAILED = 322;
inline constexpr int32_t BV_STRAND_INDEX_CHECK_FAILED = 331;
inline constexpr int32_t BV_STRAND_DATA_CHECK_FAILED = 332;
inline constexpr int32_t BV_STRAND_EMPTY = 341;
inline constexpr int32_t BV_STRAND_DATA_NOT_OPEN = 351;
inline constexpr int32_t BV_STRAND_FIRST_SIZE = 361;
inline constexpr int32_t BV_STRAND_STALE = 371;
inline constexpr int32_t BV_STRAND_INCONSISTENT = 391;

// The index's statistics (from bv_bplustree_info, in this order).
struct bv_strand_index_info {
  uint32_t depth;
  uint64_t max_node_cache_memory;
  uint64_t node_cache_memory;
  uint64_t leaf_cache_hits;
  uint64_t leaf_cache_misses;
  uint64_t leaf_cache_churn;
  uint64_t internal_cache_hits;
  uint64_t internal_cache_misses;
  uint64_t internal_cache_churn;
  uint64_t max_journal_cache_memory;
  uint64_t journal_cache_memory;
};

// Replaces the code of a data heap error by its strand code (161 becomes
// code_for_161) and returns the error (NULL passes).
error_stack* bv_strand_map_error_code(error_stack* error, int32_t code_for_161);

// ---- Files by name ----
// directory ends with '/'. The log must not be NULL wherever the index is
// touched.

// Creates the index (empty B+ tree; tags are 8 bytes or NULL), then the
// data heap. *total_size is the sum of both (0 parts on failure).
[[nodiscard]] error_stack* bv_strand_system_create(const char* directory, const char* index_file_tag,
                                                   const char* journal_file_tag, const char* name,
                                                   uint32_t key_width, uint32_t user_data_length,
                                                   uint32_t node_size, uint32_t block_size, uint32_t growth_blocks,
                                                   uint32_t free_list_blocks, bv_io_stat* index_io,
                                                   bv_io_stat* data_io, bv_log* log, uint64_t* total_size);
// True when the index, repair index and data files are all missing.
bool bv_strand_system_files_absent(const char* directory, const char* name);
[[nodiscard]] error_stack* bv_strand_system_data_file_exists(const char* directory, const char* name, bv_io_stat* io,
                                                             bv_log* log, bool* exists);
[[nodiscard]] error_stack* bv_strand_system_index_file_exists(const char* directory, const char* name,
                                                              bv_io_stat* io, bv_log* log, bool* exists);
// A missing data file: deletes the index files and creates an empty heap
// (*recreated true, Warning "%s was missing, recreated."); else nothing.
[[nodiscard]] error_stack* bv_strand_system_recreate_missing_data(const char* directory, const char* name,
                                                                  uint32_t block_size, uint32_t growth_blocks,
                                                                  uint32_t free_list_blocks, bv_io_stat* io,
                                                                  bv_log* log, bool* recreated);
// Bytes of the data file (0 when missing) and of the index files.
[[nodiscard]] error_stack* bv_strand_system_files_size(const char* directory, const char* name, uint64_t* size,
                                                       bv_io_stat* io, bv_log* log);
// The path of one of the files, for messages and tests: which is "data",
// "index", "repair" or "upgrade" (index base names, without ".dat").
std::string bv_strand_system_path(const char* directory, const char* name, const char* which);

// ---- The system object ----

// Always sets *system (a valid object) and returns the error of whichever
// file did not open: the heap's translated with 311 (or its own code),
// 211 "Strand system open detected unfinished index repair." when a repair
// index is on disk, or the index's B+ tree error. Operations then fail with
// 351 or 203 until a reopen or a repair. An interrupted user-data upgrade
// switch is finished or dropped first. Close with bv_strand_system_close.
[[nodiscard]] error_stack* bv_strand_system_open(bv_strand_system** system, const char* directory,
                                                 const char* journal_file_tag, const char* name, uint32_t key_width,
                                                 const char* description, uint32_t leaf_cache_size,
                                                 uint32_t internal_cache_size, uint32_t block_size,
                                                 uint32_t growth_blocks, uint32_t free_list_blocks,
                                                 bv_io_stat* index_io, bv_io_stat* data_io, bv_log* log);
// Closes both files and frees the system (no open strands, no repair
// running). *final_size: data file plus index bytes.
[[nodiscard]] error_stack* bv_strand_system_close(bv_strand_system* system, bv_log* log, uint64_t* final_size);
bool bv_strand_system_is_open(bv_strand_system* system);
void bv_strand_system_get_size(bv_strand_system* system, uint64_t* bytes);
// Flushes the index (when open) and the writable heap (its current free
// list too when write_free_list).
[[nodiscard]] error_stack* bv_strand_system_flush(bv_strand_system* system, bool write_free_list, bv_log* log,
                                                  uint64_t* new_size);
[[nodiscard]] error_stack* bv_strand_system_reopen(bv_strand_system* system, const char* journal_file_tag,
                                                   bv_log* log);
[[nodiscard]] error_stack* bv_strand_system_detach(bv_strand_system* system, bv_log* log);
[[nodiscard]] error_stack* bv_strand_system_empty_index_caches(bv_strand_system* system, bv_log* log);
[[nodiscard]] error_stack* bv_strand_system_attach_buffer(bv_strand_system* system, bv_log* log, uint64_t offset,
                                                          void* memory, uint64_t length);
[[nodiscard]] error_stack* bv_strand_system_detach_buffer(bv_strand_system* system, void* memory, uint64_t* reads,
                                                          uint64_t* bytes);
uint32_t bv_strand_system_get_key_width(bv_strand_system* system);
uint32_t bv_strand_system_get_user_data_length(bv_strand_system* system);
// Initial data lists of a writable heap, else 0.
uint64_t bv_strand_system_count_strands(bv_strand_system* system);
[[nodiscard]] error_stack* bv_strand_system_count_keys(bv_strand_system* system, bv_log* log, uint64_t* count);
// *key: a new block (block_destroy) or NULL for an empty index.
[[nodiscard]] error_stack* bv_strand_system_get_last_key(bv_strand_system* system, bv_log* log, block_t** key);
void bv_strand_system_get_index_info(bv_strand_system* system, bv_strand_index_info* info);
// Heap free lists (with `corruption`, read failures count as damage), then
// unless skip_references the index and every entry's address.
[[nodiscard]] error_stack* bv_strand_system_verify(bv_strand_system* system, bool corruption, bool skip_references,
                                                   bv_log* log);
[[nodiscard]] error_stack* bv_strand_system_print_data_statistics(bv_strand_system* system, o_stream* out);
[[nodiscard]] error_stack* bv_strand_system_dump_free_list(bv_strand_system* system, bv_log* log, o_stream* out);
[[nodiscard]] error_stack* bv_strand_system_dump(bv_strand_system* system, bv_log* log, o_stream* out,
                                                 bool node_list);

// Produces an entry's longer user data from its key and old user data.
using bv_strand_convert_fn = error_stack* (*)(void* context, const block_t* key, const block_t* old_user_data,
                                              block_t* new_user_data, bv_log* log);
// Rebuilds the index with a longer user data length (which must grow).
// *node_size: the node size used. On failure before the switch the index
// is as it was; a failure while switching leaves the system without index.
[[nodiscard]] error_stack* bv_strand_system_upgrade_user_data(bv_strand_system* system, const char* index_file_tag,
                                                              const char* journal_file_tag, uint32_t* node_size,
                                                              uint32_t new_user_data_length,
                                                              uint32_t leaf_cache_size, uint32_t internal_cache_size,
                                                              bv_log* log, const char* description,
                                                              bv_strand_convert_fn convert, void* context);

// ---- Strands ----
// Reads hand out blocks owning their bytes (block_destroy). A strand is
// closed by bv_strand_close, or by a bv_strand_delete that reports it
// deleted.

// Stores blocks[0..count) as one chain (count >= 1) and indexes it. The
// _and_flush form syncs the heap before the index entry is committed (for
// durable stores); plain create may commit the key ahead of unsynced data
// (for disposable copies). A failed insert leaves the chain for a repair.
[[nodiscard]] error_stack* bv_strand_create(bv_strand_system* system, const block_t* key, const block_t* user_data,
                                            const block_t* blocks, size_t count, bv_log* log, bv_strand** strand);
[[nodiscard]] error_stack* bv_strand_create_and_flush(bv_strand_system* system, const block_t* key,
                                                      const block_t* user_data, const block_t* blocks, size_t count,
                                                      bv_log* log, bv_strand** strand);
// The strand of key with the lowest serial; 231 when absent.
[[nodiscard]] error_stack* bv_strand_open(bv_strand_system* system, const block_t* key, bv_log* log,
                                          bv_strand** strand);
void bv_strand_close(bv_strand* strand);
bool bv_strand_is_stale(const bv_strand* strand);
const block_t* bv_strand_get_key(const bv_strand* strand);
uint32_t bv_strand_get_serial(const bv_strand* strand);
const block_t* bv_strand_get_user_data(const bv_strand* strand);
// Address of the initial data list (0 none), or -1 when unknown.
int64_t bv_strand_get_first_location(const bv_strand* strand);
// Bytes known so far and whether that is the whole strand.
void bv_strand_get_size(const bv_strand* strand, uint64_t* bytes, bool* complete);
// The data list holding *offset: *offset becomes its start; with data
// (optional) a new block of its bytes (an old *data is destroyed first).
[[nodiscard]] error_stack* bv_strand_read(bv_strand* strand, bv_log* log, uint64_t* offset, block_t** data,
                                          bv_quarantine_event* event);
// Every data list in order into the empty *blocks (empty again on failure).
[[nodiscard]] error_stack* bv_strand_read_all(bv_strand* strand, bv_log* log, std::vector<block_t*>* blocks,
                                              bv_quarantine_event* event);
// Overwrites the data list at offset (same length) or appends one at the
// strand's end.
[[nodiscard]] error_stack* bv_strand_write(bv_strand* strand, bv_log* log, uint64_t offset, const block_t* data);
// New user data (its length) and/or new first data list bytes (its length).
[[nodiscard]] error_stack* bv_strand_update(bv_strand* strand, const block_t* user_data, const block_t* first_data,
                                            bool defer, bv_log* log);
// Replaces the first data list and the index entry (new key, user data).
[[nodiscard]] error_stack* bv_strand_replace_first(bv_strand* strand, const block_t* key, const block_t* user_data,
                                                   const block_t* first_data, bv_log* log, bool any_length);
// Removes the entry and the chain; *deleted true means the strand object
// is closed too.
[[nodiscard]] error_stack* bv_strand_delete(bv_strand* strand, bv_log* log, bool* deleted);
// Attaches the index node holding the strand's entry to the event; *user_data
// (NULL on entry) receives a copy of the entry's user data.
[[nodiscard]] error_stack* bv_strand_quarantine_index_node(bv_quarantine_event* event, bv_strand* strand,
                                                           block_t** user_data, bv_log* log);

// ---- Strand iterators ----
// Walk the index in key order (styles and directions of the B+ tree
// iterator); during a repair the repair index, then the old index.

void bv_strand_iterator_check(const bv_strand_iterator* iterator);
// On error *iterator may still be set (an error of the old index's walk is
// held and handed out when the walk ends).
[[nodiscard]] error_stack* bv_strand_iterator_create(bv_strand_system* system, uint32_t style, uint32_t direction,
                                                     const block_t* start_key, bv_log* log,
                                                     bv_strand_iterator** iterator);
[[nodiscard]] error_stack* bv_strand_iterator_next(bv_strand_iterator* iterator, bv_log* log);
bool bv_strand_iterator_at_end(const bv_strand_iterator* iterator);
bool bv_strand_iterator_is_stale(const bv_strand_iterator* iterator);
[[nodiscard]] error_stack* bv_strand_iterator_refresh(bv_strand_iterator* iterator, bv_log* log, bool* moved);
const block_t* bv_strand_iterator_get_key(const bv_strand_iterator* iterator);
uint64_t bv_strand_iterator_get_location(const bv_strand_iterator* iterator);
uint32_t bv_strand_iterator_get_serial(const bv_strand_iterator* iterator);
const block_t* bv_strand_iterator_get_user_data(const bv_strand_iterator* iterator);
[[nodiscard]] error_stack* bv_strand_iterator_open_strand(bv_strand_iterator* iterator, bv_strand** strand);
void bv_strand_iterator_destroy(bv_strand_iterator* iterator);

// ---- Repair ----
// Rebuilds the index from the heap: create, start, step (from any number
// of threads) until a step returns true, finish, destroy.

// Derives a recovered chain's key and user data (both empty blocks on
// entry; set *keep to index the chain). Called from several threads.
using bv_strand_repair_fn = error_stack* (*)(void* context, bool* keep, block_t* key, block_t* user_data,
                                             const block_t* first_data, uint64_t address, bool continues,
                                             bv_log* log);
bv_strand_system_repair* bv_strand_system_repair_create(bv_strand_system* system, const char* index_file_tag,
                                                        const char* journal_file_tag, uint32_t node_size,
                                                        uint32_t key_width, uint32_t user_data_length,
                                                        uint32_t leaf_cache_size, uint32_t internal_cache_size,
                                                        bv_strand_repair_fn callback, void* context,
                                                        uint64_t report_limit, bv_io_stat* index_io,
                                                        bv_io_stat* data_io, bv_log* log);
[[nodiscard]] error_stack* bv_strand_system_repair_start(bv_strand_system_repair* repair, bool skip_unreadable,
                                                         bv_log* log);
// True when the repair has ended; *busy when another caller kept this one
// from doing anything.
bool bv_strand_system_repair_step(bv_strand_system_repair* repair, uint64_t batch, bv_log* log, bool* busy);
void bv_strand_system_repair_progress(bv_strand_system_repair* repair, uint64_t* scanned, uint64_t* left);
[[nodiscard]] error_stack* bv_strand_system_repair_finish(bv_strand_system_repair* repair, bv_log* log);
void bv_strand_system_repair_destroy(bv_strand_system_repair* repair);
