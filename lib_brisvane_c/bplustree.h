// B+ tree file: the foundation's ordered disk index.
//
// A tree holds elements of one fixed key width. Each element carries a
// 32-bit serial number, a 64-bit value and user data of one fixed length
// (possibly 0). Elements are ordered by key (unsigned bytes), then serial.
// Several elements may share a key; insert gives the first one serial 1 and
// every later one the key's highest serial + 1, so serials of a key only
// grow (a freed serial is reused only while no higher one remains).
// Serial 0 never names an element: in lookups it means "the lowest serial
// of the key".
//
// Files: a disk stash (bv_disk_stash.h) under the base name, BASE.dat and
// BASE_journal.dat. The stash's 84-byte user header is the tree header;
// every node is one stash block of the node size and its stash index is its
// node index (0 = none). Every flush is one journalled stash commit, so the
// tree on disk moves from one flushed state to the next whole.
//
// Tree header (little-endian):
//   0  u32 magic: 0xb7e0b3d8 closed cleanly, 0x893ff23c open
//   4  u32 version (1)          8 u64 root index      16 u64 leaf index
//   24 u32 levels (0 = empty)   28 u32 internal order 32 u32 leaf order
//   36 u16 key width            38 u16 user-data length
//   40 u16 reserved (kept)      42 u8  zero           43 u64 generation
//   51 33 bytes reserved (kept)
// Node block (node size bytes, little-endian):
//   0 u64 left neighbour, 8 u64 right neighbour, 16 u32 level (1 = leaf),
//   20 u32 element count (1 .. order), 24 elements in ascending order:
//   key, u32 serial, u64 value, user data (leaves only); zeros; the last 16
//   bytes are the MD5 of everything before them.
// Orders: internal = (node size - 40) / (key width + 12), leaf =
// (node size - 40) / (key width + user-data length + 12); both at least 4,
// key width at least 4. An internal element names one child: its value is
// the child's node index, its key and serial the child's largest. Nodes of
// a level link to their left and right neighbours across parents.
//
// Flushing: changed nodes stay in two caches (leaves, internal nodes) as
// dirty entries until a flush writes them with the header. In eager mode
// (the default) every changing operation ends with a flush; in deferred
// mode flushes are skipped while the caches still have clean room, and a
// flush runs at the latest when too many dirty nodes gather for one
// journal. A failed operation that changed the tree discards every
// unflushed change (in deferred mode also those of earlier operations,
// which its error then says) and the tree returns to its last flushed
// state; one that failed before changing anything (231, a read error on
// the way down) leaves earlier operations' unflushed changes as they are.
//
// Errors (error_stack codes): 203 no open files ("B+ tree not repaired."),
// 211 corruption (second line "B+ tree corruption detected." for
// structural findings) or a stash error without its own code, 212 written
// by a newer format, 213 by an older one, 214 key width mismatch at open,
// 221 read failed, 222 write failed (and every failed insert), 223 no
// space, 224 no memory, 231 element to change not found, 232 parameters too
// small at creation, 241 serial numbers of a key used up (carried as a line
// of an insert's 222), 251 stopped by a progress report. Content read from
// disk never stops the process; misuse by the caller (NULL handles, wrong
// key or user-data lengths, bad magic words, invalid modes) does, through
// the library's assertion routine.
//
// Thread rule: every operation on a tree, and every iterator operation but
// the accessors and destroy, holds the tree's mutex "BplusTree" for its
// whole run, so one tree may be used from several threads. An iterator is
// used by one thread at a time. The destination of bv_bplustree_rebuild is
// the exception: nobody else may touch it until the rebuild returns. The
// log passed to an operation must not be NULL.
#pragma once

#include <cstddef>
#include <cstdint>

struct block_t;
struct bv_io_stat;
struct bv_log;
struct error_stack;
struct o_stream;
struct bv_quarantine_event;
struct bv_bplustree;
struct bv_bplus_iterator;

inline constexpr uint32_t BV_BPLUSTREE_HEADER_SIZE = 84;
inline constexpr uint32_t BV_BPLUSTREE_MAGIC_CLEAN = 0xb7e0b3d8;
inline constexpr uint32_t BV_BPLUSTREE_MAGIC_OPEN = 0x893ff23c;

inline constexpr uint32_t BV_BPLUSTREE_FLUSH_EAGER = 0x2bfe8aa0;
inline constexpr uint32_t BV_BPLUSTREE_FLUSH_DEFERRED = 0x753fc9ab;

inline constexpr uint32_t BV_BPLUS_FORWARD = 0;
inline constexpr uint32_t BV_BPLUS_REVERSE = 1;
inline constexpr uint32_t BV_BPLUS_STYLE_ALL_ELEMENTS = 1;
inline constexpr uint32_t BV_BPLUS_STYLE_SINGLE_KEY = 2;
inline constexpr uint32_t BV_BPLUS_STYLE_ALL_KEYS = 3;

inline constexpr int32_t BV_BPLUSTREE_NOT_REPAIRED = 203;
inline constexpr int32_t BV_BPLUSTREE_CORRUPT = 211;
inline constexpr int32_t BV_BPLUSTREE_TOO_NEW = 212;
inline constexpr int32_t BV_BPLUSTREE_TOO_OLD = 213;
inline constexpr int32_t BV_BPLUSTREE_KEY_WIDTH_MISMATCH = 214;
inline constexpr int32_t BV_BPLUSTREE_READ_FAILED = 221;
inline constexpr int32_t BV_BPLUSTREE_WRITE_FAILED = 222;
inline constexpr int32_t BV_BPLUSTREE_NO_SPACE = 223;
inline constexpr int32_t BV_BPLUSTREE_NO_MEMORY = 224;
inline constexpr int32_t BV_BPLUSTREE_NOT_FOUND = 231;
inline constexpr int32_t BV_BPLUSTREE_BAD_PARAMETERS = 232;
inline constexpr int32_t BV_BPLUSTREE_NO_SERIAL = 241;
inline constexpr int32_t BV_BPLUSTREE_STOPPED = 251;

// Cache and journal figures of an open tree (bv_bplustree_get_info).
struct bv_bplustree_info {
  uint32_t depth;  // levels
  uint64_t max_node_cache_memory;
  uint64_t node_cache_memory;
  uint64_t max_journal_cache_memory;
  uint64_t journal_cache_memory;
  uint64_t leaf_cache_hits;
  uint64_t leaf_cache_misses;
  uint64_t leaf_cache_churn;
  uint64_t internal_cache_hits;
  uint64_t internal_cache_misses;
  uint64_t internal_cache_churn;
};

// ---- Sizes ----

// (node size - 40) / (key width + 12) and its remainder (optional); 0 for a
// node size below 40.
uint32_t bv_bplustree_internal_order(uint32_t node_size, uint32_t key_width, uint32_t* remainder);
// (node size - 40) / (key width + user-data length + 12) and its remainder.
uint32_t bv_bplustree_leaf_order(uint32_t node_size, uint32_t key_width, uint32_t user_data_length,
                                 uint32_t* remainder);
// Smallest node size that gives a leaf order of 4.
uint32_t bv_bplustree_min_node_size(uint32_t key_width, uint32_t user_data_length);
// ceil(ln(4294967295 / floor(leaf order / 2)) / ln(ceil(internal order / 2)));
// orders below 4 give 0.
uint64_t bv_bplustree_max_depth(uint32_t internal_order, uint32_t leaf_order);

// ---- Files ----

// Creates the files of an empty tree (header: clean magic, version 1,
// levels 0). Orders or key width below 4 give 232 and no files. Affinities
// (8 bytes or NULL) go to the stash. *bytes receives the size of the new
// files (0 on failure).
[[nodiscard]] error_stack* bv_bplustree_create(const char* data_affinity, const char* journal_affinity,
                                               const char* base_name, uint32_t node_size, uint32_t key_width,
                                               uint32_t user_data_length, bv_io_stat* stat, bv_log* log,
                                               uint64_t* bytes);
// Opens a tree, reconciling its header with the journal left by the last
// flush: a header written by an interrupted flush is completed from the
// journal ("%s was closed uncleanly. Applying journal.", Warning); a journal
// that cannot be read where one exists is 211 "%s journal error.".
// expected_key_width 0 accepts any width; another width that differs is
// 214. Cache sizes: at least 3 leaf and 5 internal entries (assertion);
// the internal maximum is raised to 3 x maximum depth - 2 when smaller.
// display_name names the tree in messages. stat (optional, borrowed) must
// outlive the tree. On failure *tree is NULL and nothing was written.
[[nodiscard]] error_stack* bv_bplustree_open(bv_io_stat* stat, const char* journal_affinity, const char* base_name,
                                             uint32_t expected_key_width, uint32_t leaf_cache_entries,
                                             uint32_t internal_cache_entries, const char* display_name,
                                             bv_log* log, bv_bplustree** tree);
// Flushes with the clean magic (eager), re-creates files removed while
// open, and frees the tree in every case. *bytes (optional) receives the
// bytes on disk. The flush's error is returned.
[[nodiscard]] error_stack* bv_bplustree_close(bv_bplustree* tree, bv_log* log, uint64_t* bytes);
// Closes the files without writing; operations needing them give 203 until
// bv_bplustree_reopen succeeds.
void bv_bplustree_detach(bv_bplustree* tree, bv_log* log);
// Drops every cached node unwritten, closes the files if open and opens
// them again. On success the generation becomes max(read, before) + 1, so
// every iterator re-finds its place; on failure the tree is as before,
// without files.
[[nodiscard]] error_stack* bv_bplustree_reopen(bv_bplustree* tree, const char* journal_affinity, bv_log* log);
// Closes the files and deletes them; the object stays, without files.
void bv_bplustree_close_and_delete(bv_bplustree* tree, bv_log* log);
// Renames both files of an open tree (replacing files of that name).
[[nodiscard]] error_stack* bv_bplustree_rename(bv_bplustree* tree, const char* new_base_name, bv_log* log);

// By name, no tree open. Errors carry the B+ tree codes.
bool bv_bplustree_files_absent(const char* base_name);  // an error counts as present
[[nodiscard]] error_stack* bv_bplustree_file_exists(const char* base_name, bv_io_stat* stat, bv_log* log,
                                                    bool* exists);  // main file only
[[nodiscard]] error_stack* bv_bplustree_files_size(const char* base_name, uint64_t* bytes);
void bv_bplustree_delete_files(const char* base_name);  // errors dropped
[[nodiscard]] error_stack* bv_bplustree_rename_files(const char* old_base_name, const char* new_base_name);

// Accessors (under the mutex). is_open is false for a NULL tree.
bool bv_bplustree_is_open(bv_bplustree* tree);
uint64_t bv_bplustree_get_size(bv_bplustree* tree);  // bytes of both files, 0 without files
uint32_t bv_bplustree_get_key_width(bv_bplustree* tree);
uint32_t bv_bplustree_get_user_data_length(bv_bplustree* tree);
bv_io_stat* bv_bplustree_get_io_stat(bv_bplustree* tree);
uint32_t bv_bplustree_get_flush_mode(bv_bplustree* tree);
// BV_BPLUSTREE_FLUSH_EAGER or BV_BPLUSTREE_FLUSH_DEFERRED (else assertion).
// Switching to eager does not flush; the next changing operation does.
void bv_bplustree_set_flush_mode(bv_bplustree* tree, uint32_t mode);
// The change counter: it rises with every insert, delete, user-data update,
// rebuild append, reopen and discarded change. Iterators compare it.
uint64_t bv_bplustree_get_generation(bv_bplustree* tree);
uint32_t bv_bplustree_get_levels(bv_bplustree* tree);
uint32_t bv_bplustree_get_internal_order(bv_bplustree* tree);
uint32_t bv_bplustree_get_leaf_order(bv_bplustree* tree);
uint32_t bv_bplustree_get_node_size(bv_bplustree* tree);  // 0 without files

// ---- Elements ----
//
// Keys are blocks of exactly the key width; user data blocks of exactly the
// user-data length (other lengths are assertions). Values are the caller's.

// Inserts (key, next serial of key, value, user data). user_data may be
// NULL only when the user-data length is 0. *serial receives the serial.
// Every failure is 222 (a key whose serial 0xffffffff is taken gives the
// line "B+ tree no remaining serial numbers for key %s."); the tree is then
// at its last flushed state.
[[nodiscard]] error_stack* bv_bplustree_insert(bv_bplustree* tree, const block_t* key, const block_t* user_data,
                                               uint64_t value, bv_log* log, uint32_t* serial);
// The element of key with the lowest serial. Found: *serial, *value and the
// user data (copied into user_data unless it is NULL) are set. Not found:
// *found false, *value 0, *serial and user_data untouched.
[[nodiscard]] error_stack* bv_bplustree_lookup(bv_bplustree* tree, const block_t* key, bv_log* log, uint32_t* serial,
                                               uint64_t* value, block_t* user_data, bool* found);
[[nodiscard]] error_stack* bv_bplustree_lookup_value(bv_bplustree* tree, const block_t* key, bv_log* log,
                                                     uint64_t* value, bool* found);
// Replaces the user data of (key, serial) (serial 0: the key's lowest).
// Missing: 231. defer lets an eager tree leave only changed leaves unwritten
// until the next flush while its cache has clean room.
[[nodiscard]] error_stack* bv_bplustree_update_user_data(bv_bplustree* tree, const block_t* key, uint32_t serial,
                                                         const block_t* user_data, bool defer, bv_log* log);
// Deletes (key, serial) (serial 0: the key's lowest) and gives its value.
// Missing: success, *value 0, nothing changed.
[[nodiscard]] error_stack* bv_bplustree_delete(bv_bplustree* tree, const block_t* key, uint32_t serial, bv_log* log,
                                               uint64_t* value);
// *key: a new block (block_destroy) holding the largest key, or NULL for an
// empty tree.
[[nodiscard]] error_stack* bv_bplustree_get_last_key(bv_bplustree* tree, bv_log* log, block_t** key);
[[nodiscard]] error_stack* bv_bplustree_count_elements(bv_bplustree* tree, bv_log* log, uint64_t* count);

// ---- Caches and flushing ----

// Writes every dirty node and the header (open magic) under the flush rules
// with no deferral asked: an eager tree writes whatever is dirty, a
// deferred one may still wait while its caches have clean room (set eager
// first to force the write). *bytes (optional) receives the bytes on disk.
[[nodiscard]] error_stack* bv_bplustree_flush(bv_bplustree* tree, bv_log* log, uint64_t* bytes);
// Frees every cached node that is clean and not in use.
void bv_bplustree_empty_caches(bv_bplustree* tree, bv_log* log);
void bv_bplustree_get_info(bv_bplustree* tree, bv_bplustree_info* info);

// ---- Iterators ----
//
// An iterator walks in (key, serial) order: style ALL_ELEMENTS every
// element, SINGLE_KEY the elements of one key (forwards or, the only
// style that may, BV_BPLUS_REVERSE), ALL_KEYS the lowest serial of each
// key. It keeps a copy of its element and survives any change to the tree:
// when the generation moved on, it finds its (key, serial) again from the
// root; an element that vanished is replaced by its successor (a reverse
// step by its predecessor), so no element is visited twice. Once at its
// end it stays there. It holds no node between calls and must be
// destroyed before its tree.

// Positions on the first element: with a key (styles 1 and 3) the first
// whose key is at least key; style 2 the key's lowest serial (reverse: its
// highest); at end when there is none. Without files: 203, *iterator NULL.
[[nodiscard]] error_stack* bv_bplustree_iterator_create(bv_bplustree* tree, uint32_t style, uint32_t direction,
                                                        const block_t* key, bv_log* log,
                                                        bv_bplus_iterator** iterator);
// One step in the iterator's direction / against it. On an error the
// iterator keeps its position. Stepping at the end is an assertion.
[[nodiscard]] error_stack* bv_bplustree_iterator_next(bv_bplus_iterator* iterator, bv_log* log);
[[nodiscard]] error_stack* bv_bplustree_iterator_previous(bv_bplus_iterator* iterator, bv_log* log);
// Re-finds the element after changes; *moved is true when it had gone and
// the iterator now stands on its successor (or at its end).
[[nodiscard]] error_stack* bv_bplustree_iterator_refresh(bv_bplus_iterator* iterator, bv_log* log, bool* moved);
// Moves to the next element (apply_style: as a forward step of the style
// would; else the very next element, ending a single-key walk at another
// key) and deletes the one it was on, giving its value. Element gone:
// success, *value 0, iterator unchanged.
[[nodiscard]] error_stack* bv_bplustree_iterator_delete(bv_bplus_iterator* iterator, bool apply_style, bv_log* log,
                                                        uint64_t* value);
bool bv_bplustree_iterator_at_end(const bv_bplus_iterator* iterator);
bv_bplustree* bv_bplustree_iterator_get_tree(const bv_bplus_iterator* iterator);
// The current element (not at end, else assertion). Blocks stay the
// iterator's until its next call.
const block_t* bv_bplustree_iterator_get_key(const bv_bplus_iterator* iterator);
uint32_t bv_bplustree_iterator_get_serial(const bv_bplus_iterator* iterator);
const block_t* bv_bplustree_iterator_get_user_data(const bv_bplus_iterator* iterator);
uint64_t bv_bplustree_iterator_get_value(const bv_bplus_iterator* iterator);
void bv_bplustree_iterator_destroy(bv_bplus_iterator* iterator);

// ---- Checks, rebuild, dump, quarantine ----

// Checks every node level by level (links, parent keys, fill, order) and
// counts the leaf elements. The first finding is returned (211). Progress
// "Verifying %s" is logged; a termination request stops it with 251.
[[nodiscard]] error_stack* bv_bplustree_verify(bv_bplustree* tree, bv_log* log, uint64_t* count);

// Fills destination user data for one element; destination holds the
// destination's user-data length. context is the rebuild caller's. An error
// ends the rebuild.
using bv_bplustree_convert_fn = error_stack* (*)(void* context, const block_t* key,
                                                 const block_t* source_user_data,
                                                 block_t* destination_user_data, bv_log* log);
// Copies every element of source, in order and with its serial and value,
// into the empty destination (same key width, user-data length at least
// the source's), building full leaves and internal nodes bottom up. Without
// convert the user data is copied and zero-padded. The destination must not
// be used by anyone else meanwhile. On failure the destination is
// incomplete (the caller deletes it). Progress uses description; a
// termination request stops with 251.
[[nodiscard]] error_stack* bv_bplustree_rebuild(bv_bplustree* source, bv_bplustree* destination, bv_log* log,
                                                const char* description, bv_bplustree_convert_fn convert,
                                                void* context);
// Node size (a power of two) for a new tree with other widths that keeps at
// least this tree's orders.
uint32_t bv_bplustree_node_size_for(bv_bplustree* tree, uint32_t key_width, uint32_t user_data_length);
// Prints 18 statistics lines and, with node_list, every node level by level.
[[nodiscard]] error_stack* bv_bplustree_dump(bv_bplustree* tree, bv_log* log, o_stream* out, bool node_list);
// Attaches the leaf holding (key, serial) to the event, as a flush would
// write it, or the description when it is missing. *user_data must be NULL
// on entry; it receives a new block (block_destroy) with the element's user
// data when the leaf was found and attached, else stays NULL.
[[nodiscard]] error_stack* bv_bplustree_quarantine_node(bv_quarantine_event* event, bv_bplustree* tree,
                                                        const block_t* key, uint32_t serial, bv_log* log,
                                                        block_t** user_data);
