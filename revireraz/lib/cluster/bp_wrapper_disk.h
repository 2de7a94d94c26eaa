// Counting disk wrappers: the engine's only road to the foundation's disk
// arrays and buffered disk arrays (bv_disk_array.h,
// bv_buffered_disk_array.h), one family with the file wrappers of
// bp_wrapper.h.
//
// A counted wrapper runs the foundation call with an I/O statistics record
// of its own and adds its counters (opens, seeks, reads and bytes, writes
// and bytes, allocations, releases) to the pool statistics when stats is
// given -- also when the call failed. A failure keeps the foundation's
// lines, gets the wrapper's "Internal reference #..." line where it has one
// and the pool file code: no space 10014, out of resources 10009, corrupt
// data 6, anything else 10007. Uncounted wrappers only re-code.
//
// Thread rule: no locking of their own; the arrays lock themselves and
// statistics counters are atomic. Every function returning error_stack*
// returns NULL on success; the caller owns a returned stack.
#pragma once

#include <cstddef>
#include <cstdint>

struct bp_statistics_t;
struct bv_buffered_disk_array;
struct bv_buffered_disk_array_run;
struct bv_disk_array;
struct bv_log;
struct error_stack;
struct rope;

// Opens or creates a disk array (a half-open array is closed again on
// failure); *changed tells whether files were created or repaired.
[[nodiscard]] error_stack* bp_wrapper_disk_array_create(bp_statistics_t* stats, bv_log* log, bv_disk_array** out,
                                                        const char* prefix, const char* path, const char* suffix,
                                                        uint32_t file_count, uint64_t max_file_size,
                                                        uint64_t blocks_per_run, uint32_t block_size,
                                                        uint64_t growth, bool direct_io, bool* changed);
[[nodiscard]] error_stack* bp_wrapper_disk_array_create_files(bp_statistics_t* stats, bv_log* log, const char* prefix,
                                                              const char* path, const char* suffix,
                                                              uint32_t file_count, uint64_t blocks_per_run,
                                                              uint32_t block_size, uint64_t total_blocks,
                                                              uint64_t* bytes);
// No array: success.
[[nodiscard]] error_stack* bp_wrapper_disk_array_close(bp_statistics_t* stats, bv_log* log, bv_disk_array* array);
[[nodiscard]] error_stack* bp_wrapper_disk_array_exists(bp_statistics_t* stats, bv_log* log, const char* path,
                                                        const char* suffix, uint32_t file_count, bool* exists);
[[nodiscard]] error_stack* bp_wrapper_disk_array_delete(bp_statistics_t* stats, bv_log* log, const char* path,
                                                        const char* suffix, uint32_t file_count);
// short_read: see bv_disk_array_read_blocks (NULL: a short read is an
// error).
[[nodiscard]] error_stack* bp_wrapper_disk_array_read_blocks(bp_statistics_t* stats, bv_log* log,
                                                             bv_disk_array* array, uint64_t first, uint64_t count,
                                                             bool* short_read, void* buffer);
[[nodiscard]] error_stack* bp_wrapper_disk_array_read_in_block(bp_statistics_t* stats, bv_log* log,
                                                               bv_disk_array* array, uint64_t block, uint32_t offset,
                                                               bool* short_read, void* buffer, uint64_t length);
// *grown (may be NULL): the bytes the array grew.
[[nodiscard]] error_stack* bp_wrapper_disk_array_write_blocks(bp_statistics_t* stats, bv_log* log,
                                                              bv_disk_array* array, uint64_t first, uint64_t count,
                                                              const void* buffer, uint64_t* grown);
[[nodiscard]] error_stack* bp_wrapper_disk_array_write_in_block(bp_statistics_t* stats, bv_log* log,
                                                                bv_disk_array* array, uint64_t block, uint32_t offset,
                                                                const void* data, uint64_t length);
// Extends the reserve over a run of blocks without zero-filling.
[[nodiscard]] error_stack* bp_wrapper_disk_array_allocate_blocks(bp_statistics_t* stats, bv_log* log,
                                                                 bv_disk_array* array, uint64_t first,
                                                                 uint64_t count);
[[nodiscard]] error_stack* bp_wrapper_disk_array_truncate(bp_statistics_t* stats, bv_log* log, bv_disk_array* array,
                                                          uint64_t count, uint64_t* released);
// Not counted.
[[nodiscard]] error_stack* bp_wrapper_disk_array_sync(bv_log* log, bv_disk_array* array);
[[nodiscard]] error_stack* bp_wrapper_disk_array_rename(const char* old_path, const char* new_path, const char* suffix,
                                                        uint32_t file_count);
uint64_t bp_wrapper_disk_array_get_length(bv_disk_array* array);
const rope* bp_wrapper_disk_array_get_name(const bv_disk_array* array);
uint64_t bp_wrapper_disk_array_get_block_count(bv_disk_array* array);
// A new rope (rope_destroy): the member file of the block; *offset its
// byte position there.
rope* bp_wrapper_disk_array_get_file_for_block(const bv_disk_array* array, uint64_t block, uint64_t* offset);

// Buffered views (read flags 0 direct, 2 through the cache; write flags 0
// plain, 1 padded).
bv_buffered_disk_array* bp_wrapper_buffered_disk_array_create(bv_disk_array* array, uint32_t cache_blocks,
                                                              uint32_t fixup_alignment);
void bp_wrapper_buffered_disk_array_destroy(bv_buffered_disk_array* buffered);
[[nodiscard]] error_stack* bp_wrapper_buffered_disk_array_read_blocks(bp_statistics_t* stats, bv_log* log,
                                                                      bv_buffered_disk_array* buffered, int flags,
                                                                      uint64_t first, uint64_t count,
                                                                      bool* short_read, void* destination);
[[nodiscard]] error_stack* bp_wrapper_buffered_disk_array_write_blocks(bp_statistics_t* stats, bv_log* log,
                                                                       bv_buffered_disk_array* buffered, int flags,
                                                                       uint64_t first, uint64_t count,
                                                                       const void* source, uint64_t* grown);
// Blocks taken from a list of (address, block count) runs, in order.
[[nodiscard]] error_stack* bp_wrapper_buffered_disk_array_write_gather(bp_statistics_t* stats, bv_log* log,
                                                                       bv_buffered_disk_array* buffered, int flags,
                                                                       uint64_t first,
                                                                       const bv_buffered_disk_array_run* runs,
                                                                       size_t run_count, uint64_t* grown);
// Flushes the view and its array (not counted).
[[nodiscard]] error_stack* bp_wrapper_buffered_disk_array_sync(bv_log* log, bv_buffered_disk_array* buffered);
void bp_wrapper_buffered_disk_array_set_padding(bv_buffered_disk_array* buffered, const uint8_t* pattern,
                                                uint32_t length);
uint64_t bp_wrapper_buffered_disk_array_memory_size(bv_buffered_disk_array* buffered);
void bp_wrapper_buffered_disk_array_drop_cache(bv_buffered_disk_array* buffered);
bv_disk_array* bp_wrapper_buffered_disk_array_get_disk_array(const bv_buffered_disk_array* buffered);
