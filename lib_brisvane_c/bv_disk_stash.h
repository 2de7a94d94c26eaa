// Disk stash: fixed-size blocks in one data file (NAME.dat) whose every
// change lands through a journal file (NAME_journal.dat), so that a batch of
// changes reaches the data file whole or not at all.
//
// Data file (all integers little-endian). Blocks 0 to H - 1 hold the header
// image:
//   0    primary header, 108 bytes: format u32 (2), block size B u32,
//        header blocks H u32, reserved u32 (0), user header size U u32,
//        block count u64, 64 zero bytes, MD5 of bytes 0-91
//   108  user header, U bytes, opaque to the stash
//   108+U  primary free list image, zero padded
//   H*B-16 MD5 of bytes 108 to H*B-17
// H = (U + 8F + 147) / B + 1 for a minimum free-list capacity F. Every other
// block is in use by the caller, holds an overflow free list (the list image
// in its first B - 16 bytes, their MD5 in the last 16), or is free. Blocks
// past the end of the file read as zeros.
//
// Journal file: the header image as above, then a preamble of
// (8n + 107) / B + 1 blocks, then n = k + m slots of B bytes (k overflow
// lists, then m user blocks); J(n) = B x ((8n + 107) / B + H + 1) + n x B.
// Preamble at P = H*B: sequence u64, committed block count before u64,
// block count after u64, journal length u32, 32 zero bytes, MD5 of file
// bytes 0 to P+59, MD5 of bytes P+92 to J(n)-1, sequence again u64, k u32,
// m u32, k overflow block indices, m target block indices, zeros.
//
// A batch (the caller's order): allocate and free first; then
// bv_disk_stash_journal_prepare(m); write the user header and the m blocks
// into the journal cache; bv_disk_stash_commit. The commit writes and syncs
// the journal, then copies its blocks into the data file, syncing before and
// after the header. The journal stays after the commit as a record of the
// last batch; the next commit overwrites it from offset 0.
//
// Recovery: a data file whose header fails its checks is repaired from the
// journal at open when the caller allows it; otherwise the caller decides
// (comparing its user header in both files) and calls
// bv_disk_stash_apply_journal. Applying a journal twice is harmless.
//
// Error codes: 601 corrupt contents; 602 write, sync, resize or rename
// failed; 603 create, open or read failed; 604 no space; 605 out of memory
// or resources. Disk contents never stop the process. Between commits the
// in-memory free lists and block count run ahead of the disk; a stash
// destroyed without a commit keeps the disk at the last commit.
//
// Thread rule: no lock; the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>

struct block_t;
struct bv_io_stat;
struct bv_log;
struct error_stack;
struct bv_disk_stash;

inline constexpr uint32_t BV_DISK_STASH_PRIMARY_HEADER_SIZE = 108;
inline constexpr uint64_t BV_DISK_STASH_JOURNAL_LIMIT = 104857600;

// J(n) for a block size and header block count; UINT64_MAX when it does
// not fit in 64 bits.
uint64_t bv_disk_stash_journal_length(uint32_t block_size, uint32_t header_blocks, uint64_t slots);

// ---- Files by name ----

// Creates NAME.dat with its header and free blocks, and an empty
// NAME_journal.dat. user_header may be NULL for none. *stash_size is the
// header's byte count (0 on failure). Affinities are 8 bytes or NULL.
[[nodiscard]] error_stack* bv_disk_stash_create(const char* data_affinity, const char* journal_affinity,
                                                const char* name, const block_t* user_header, uint32_t block_size,
                                                uint32_t min_free_capacity, uint32_t initial_free_blocks,
                                                bv_io_stat* stat, uint64_t* stash_size, bv_log* log);
// Opens an existing stash. On success *stash is set; *user_header is a new
// block (block_destroy) holding the data file's user header; *journal_existed
// tells whether a non-empty journal was there; *journal_used whether the
// open repaired the data file from it; *journal_header is a new block with
// the journal's user header when the journal read cleanly and U > 0, else
// NULL. A journal that does not read cleanly is only logged (Debug).
// growth_increment 0 means the primary free list's capacity.
[[nodiscard]] error_stack* bv_disk_stash_open(const char* journal_affinity, const char* name, bool repair,
                                              uint32_t free_reserve, uint32_t growth_increment,
                                              const char* display_name, bv_io_stat* stat, bv_log* log,
                                              bv_disk_stash** stash, block_t** user_header, bool* journal_existed,
                                              bool* journal_used, block_t** journal_header);
// Frees the stash and closes its files (their errors are dropped).
void bv_disk_stash_destroy(bv_disk_stash* stash, bv_io_stat* stat, bv_log* log);
// Closes and deletes both files, then frees the stash.
void bv_disk_stash_destroy_and_delete(bv_disk_stash* stash, bv_io_stat* stat, bv_log* log);
// Renames both files of an open stash; a failed journal rename puts the
// data file back.
[[nodiscard]] error_stack* bv_disk_stash_rename(bv_disk_stash* stash, const char* new_name, bv_log* log);
// Renames both files of a closed stash, journal first (602; nothing undone).
[[nodiscard]] error_stack* bv_disk_stash_rename_files(const char* old_name, const char* new_name);
// Deletes both files; errors are dropped.
void bv_disk_stash_delete_files(const char* name);
// Neither file exists (false also when the check fails).
bool bv_disk_stash_name_is_free(const char* name);
// Whether the data file exists (603 on failure).
[[nodiscard]] error_stack* bv_disk_stash_exists(const char* name, bv_io_stat* stat, bv_log* log, bool* exists);
// Bytes of both files; a missing file counts 0.
[[nodiscard]] error_stack* bv_disk_stash_size_by_name(const char* name, uint64_t* size);

// ---- An open stash ----

uint64_t bv_disk_stash_size(const bv_disk_stash* stash);
uint32_t bv_disk_stash_block_size(const bv_disk_stash* stash);
uint32_t bv_disk_stash_user_header_size(const bv_disk_stash* stash);
uint32_t bv_disk_stash_header_blocks(const bv_disk_stash* stash);
// Current block count, including growth not yet committed.
uint64_t bv_disk_stash_block_count(const bv_disk_stash* stash);
// Free entries in the primary list and the overflow lists in memory.
uint64_t bv_disk_stash_free_in_memory(const bv_disk_stash* stash);
// Takes a free index; grows the block count by the growth increment when
// every list is empty. Memory only until the next commit.
void bv_disk_stash_allocate_block(bv_disk_stash* stash, uint64_t* index);
// Whether the free lists in memory hold index (lists still on disk are not
// read): lets an owner refuse a link into free space from a damaged file.
bool bv_disk_stash_block_is_free(const bv_disk_stash* stash, uint64_t index);
// Returns an index to the free lists. Memory only until the next commit.
void bv_disk_stash_free_block(bv_disk_stash* stash, uint64_t index);
// Reads one block (buffer length must be the block size). An index at or
// past the block count is 601.
[[nodiscard]] error_stack* bv_disk_stash_read_block(bv_disk_stash* stash, bv_io_stat* stat, uint64_t index,
                                                    block_t* buffer);
[[nodiscard]] error_stack* bv_disk_stash_set_free_reserve(bv_disk_stash* stash, uint32_t reserve, bv_io_stat* stat,
                                                          bv_log* log);
// Re-creates files that vanished while open.
[[nodiscard]] error_stack* bv_disk_stash_reconstruct(bv_disk_stash* stash, bv_io_stat* stat);

// ---- Journal batches ----

// Sizes the journal cache for the pending overflow lists and m user blocks.
void bv_disk_stash_journal_prepare(bv_disk_stash* stash, uint32_t block_count);
// The U bytes of the batch's user header in the cache (empty when U = 0).
void bv_disk_stash_journal_user_header(bv_disk_stash* stash, block_t* out);
// Slot of user block i, to be written to target (H <= target < block count).
void bv_disk_stash_journal_block(bv_disk_stash* stash, uint32_t slot, uint64_t target, block_t* out);
// Writes the batch to the journal, syncs it, then applies it to the data
// file. A failure after the journal sync leaves a complete journal.
[[nodiscard]] error_stack* bv_disk_stash_commit(bv_disk_stash* stash, bv_io_stat* stat, bv_log* log);
// Reads the journal file and applies it to the data file.
[[nodiscard]] error_stack* bv_disk_stash_apply_journal(bv_disk_stash* stash, bv_io_stat* stat, bv_log* log);
uint32_t bv_disk_stash_journal_block_count(const bv_disk_stash* stash);
uint64_t bv_disk_stash_journal_cache_size(const bv_disk_stash* stash);
uint64_t bv_disk_stash_journal_cache_peak(const bv_disk_stash* stash);

void bv_disk_stash_check(const bv_disk_stash* stash);
