// Disk arrays: a large array of fixed-size blocks, numbered from 0, kept in
// one file (PATH + SUFFIX) or striped over F member files in a directory
// (PATH/0000SUFFIX, PATH/0001SUFFIX, ...). No header: block size, file count
// and run length must be given the same at every open; the block count is
// derived from the member files.
//
// Mapping: runs of R consecutive blocks go round the member files in order;
// block n lives in file (n / R) mod F at file block
// R x (n / (R x F)) + n mod R. An array of N blocks holds, with q = N / R,
// (q / F) x R blocks in file f, plus R when f < q mod F, plus N mod R when
// f = q mod F (f's share of the first N blocks).
//
// Open repairs what a crash can leave: a torn last block is completed with
// zeros, holes in earlier member files are filled with zero blocks, and
// blocks past the last one holding a non-zero byte are dropped (so blocks
// written as all zeros at the very end do not survive a reopen). The
// changed flag reports created or repaired files, also files cut back.
//
// Growth: member files are reserved ahead in whole runs, at least by the
// growth increment per file (non-zero also asks the file system for the
// space), and kept equally reserved. Writes past the block count first
// extend the member files with zeros up to the write; the zeros never land
// on bytes a member file already holds.
//
// Thread rule: any thread may call any operation on an open array; callers
// serialise writes to the same blocks. The growth mutex guards the capacity
// and the block count. Member-file I/O takes no array lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct bv_io_stat;
struct bv_log;
struct error_stack;
struct rope;
struct bv_quarantine_event;
struct bv_disk_array;

inline constexpr uint32_t BV_DISK_ARRAY_MAX_FILES = 256;

// Opens the array, creating the directory and missing member files, and
// repairs it. prefix (1 to 4 characters) or NULL: the placement affinity of
// created member files. max_file_size 0: F = max_file_count files with run
// length blocks_per_run. On failure *out is NULL (files made stay).
[[nodiscard]] error_stack* bv_disk_array_create(bv_disk_array** out, const char* prefix, const char* path,
                                                const char* suffix, uint32_t max_file_count, uint64_t max_file_size,
                                                uint64_t blocks_per_run, uint32_t block_size,
                                                uint64_t growth_increment, bool direct_io, bv_io_stat* stat,
                                                bool* changed, bv_log* log);
// Closes every member file (flush and sync), stops the queue and frees the
// array; the first close error.
[[nodiscard]] error_stack* bv_disk_array_close(bv_disk_array* array, bv_io_stat* stat, bv_log* log);
// Creates the directory (F >= 2) and F empty member files sized for
// ceil(total / F) blocks rounded up to a run. *bytes is 0.
[[nodiscard]] error_stack* bv_disk_array_create_files(const char* prefix, const char* path, const char* suffix,
                                                      bv_io_stat* stat, uint32_t file_count, uint64_t blocks_per_run,
                                                      uint32_t block_size, uint64_t total_blocks, uint64_t* bytes,
                                                      bv_log* log);
[[nodiscard]] error_stack* bv_disk_array_exists(const char* path, const char* suffix, uint32_t file_count,
                                                bv_io_stat* stat, bv_log* log, bool* exists);
// Deletes the single file, or the directory with its contents; a directory
// that is a symbolic link loses the link only. A missing array is fine.
[[nodiscard]] error_stack* bv_disk_array_delete(const char* path, const char* suffix, uint32_t file_count,
                                                bv_io_stat* stat, bv_log* log);
[[nodiscard]] error_stack* bv_disk_array_rename(const char* old_path, const char* new_path, const char* suffix,
                                                uint32_t file_count);

// Whole blocks into buffer; *bytes is count x block size (0 on failure).
// Reading past a member file's data yields zeros. A short read inside the
// data is an error unless *short_read is set on entry; then every group is
// read, missing bytes are zeros and the flag tells whether any was short.
[[nodiscard]] error_stack* bv_disk_array_read_blocks(bv_disk_array* array, bv_io_stat* stat, uint64_t first,
                                                     uint64_t count, bool* short_read, void* buffer, uint64_t* bytes);
// Whole blocks; grows the reserve and zero-extends up to first.
[[nodiscard]] error_stack* bv_disk_array_write_blocks(bv_disk_array* array, bv_io_stat* stat, uint64_t first,
                                                      uint64_t count, const void* buffer);
[[nodiscard]] error_stack* bv_disk_array_read_in_block(bv_disk_array* array, bv_io_stat* stat, uint64_t block,
                                                       uint32_t offset, bool* short_read, void* buffer,
                                                       uint64_t length);
// Bytes inside one block; a partial block at the end does not count as a
// block until completed.
[[nodiscard]] error_stack* bv_disk_array_write_in_block(bv_disk_array* array, bv_io_stat* stat, uint64_t block,
                                                        uint32_t offset, const void* data, uint64_t length);
// Grows the reserve to cover the run and writes zeros over it (without
// extend, each member file's part stops at its data length). No recount.
[[nodiscard]] error_stack* bv_disk_array_allocate_blocks(bv_disk_array* array, bv_io_stat* stat, uint64_t first,
                                                         uint64_t count, bool extend);
// Cuts the array back to count blocks (nothing at or above the capacity);
// *released is the blocks cut off.
[[nodiscard]] error_stack* bv_disk_array_truncate(bv_disk_array* array, bv_io_stat* stat, uint64_t count,
                                                  uint64_t* released);
// Flushes and syncs every member file; the first error.
[[nodiscard]] error_stack* bv_disk_array_sync(bv_disk_array* array);
[[nodiscard]] error_stack* bv_disk_array_reconstruct_files(bv_disk_array* array, bv_io_stat* stat,
                                                           bool* reconstructed);
// Copies the run around a corrupt block, with its neighbours, into the
// event, with a caption that says how to extract the block.
[[nodiscard]] error_stack* bv_disk_array_quarantine_block(bv_disk_array* array, bv_quarantine_event* event,
                                                          uint64_t block, const char* caption, bv_log* log);

// Member file of a block and the block's byte offset in it.
uint32_t bv_disk_array_locate_block(const bv_disk_array* array, uint64_t block, uint64_t* offset);
// A new rope (rope_destroy) with the member file's name.
rope* bv_disk_array_get_file_for_block(const bv_disk_array* array, uint64_t block, uint64_t* offset);
uint64_t bv_disk_array_get_block_count(bv_disk_array* array);
uint64_t bv_disk_array_get_allocated_blocks(bv_disk_array* array);
uint64_t bv_disk_array_get_length(bv_disk_array* array);
uint32_t bv_disk_array_get_block_size(const bv_disk_array* array);
uint32_t bv_disk_array_get_file_count(const bv_disk_array* array);
uint64_t bv_disk_array_get_blocks_per_run(const bv_disk_array* array);
// Owned by the array.
const rope* bv_disk_array_get_name(const bv_disk_array* array);
const rope* bv_disk_array_get_suffix(const bv_disk_array* array);

// The placement affinity of member file f: the prefix (1 to 4 characters,
// else an assertion) padded with NULs, then f modulo 10000 as four decimal
// digits (a wrap is logged at Information).
void bv_disk_array_affinity_key(const char* prefix, uint32_t f, bv_log* log, char key[8]);

// The share of member file f in the first count blocks.
uint64_t bv_disk_array_file_share(const bv_disk_array* array, uint32_t f, uint64_t count);

// Check levels: 0 magics, 1 also the member files and mutex, 2 also the
// block count. A failed check stops the process.
void bv_disk_array_check(bv_disk_array* array, int level);
