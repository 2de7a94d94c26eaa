// Array files: one file seen as an array of fixed-size blocks, addressed by
// block index (plus a byte offset for byte-granular access).
//
// A handle keeps two lengths: the data length (bytes the file holds, as far
// as the handle knows) and the reserved length (the capacity callers may
// address). Every access must end at or below the reserved length, else the
// process stops ("IO out of bounds."); callers grow the reservation first.
// Reads past the data length inside the reservation yield zeros; writes past
// it extend the file (a gap is zero-filled). Writes raise the reserved
// length to at least the data length.
//
// Short reads: the caller's flag is an input (set: tolerate) and an output
// (set: a read ended inside the data length). A strict read that ends
// inside the data length fails with "Short read." (code -1); a tolerant one
// zero-fills the rest and sets the flag.
//
// States: created closed (bv_array_file_create) -> open (bv_array_file_open)
// -> closed (bv_array_file_close) -> ... -> destroyed (bv_array_file_destroy,
// which closes first). While closed the lengths mean nothing.
//
// ctx is an optional I/O statistics object (NULL: nothing counted); log is
// optional. Broken contracts stop the process with the quoted messages.
//
// Thread rule: reads and writes of one open handle may run from several
// threads at once (the file's reader/writer lock orders them, and the
// lengths are atomics raised by compare-and-swap, so the data length is a
// high-water mark of concurrent writes). Open, close, reservation changes,
// truncation, block-size changes, rename and destroy run alone.
#pragma once

#include <cstddef>
#include <cstdint>

struct bv_io_stat;
struct bv_log;
struct error_stack;
struct rope;
struct bv_array_file;

// One run of a vectored transfer: block_count blocks at buffer. Runs of a
// vector address consecutive block runs of the file.
struct bv_array_file_run {
  void* buffer;
  uint64_t block_count;
};

// Whether direct I/O is possible for the block size (a multiple of 512).
bool bv_array_file_direct_io_supported(uint32_t block_size);

// A closed handle on path (lengths 0); with open_now it is opened at once,
// and on failure destroyed (*out NULL) with the open's error returned.
[[nodiscard]] error_stack* bv_array_file_create(const char* path, uint32_t block_size, bool direct_io,
                                                bool open_now, bv_io_stat* ctx, bv_array_file** out);
// Creates (or empties) the file on disk for block_count blocks; no handle.
// affinity is 8 bytes or NULL. The file layer's lack of affinity and
// allocation support is logged (Notice) and otherwise ignored.
[[nodiscard]] error_stack* bv_array_file_create_file(bv_io_stat* ctx, const char* path, uint32_t block_size,
                                                     uint64_t block_count, const char* affinity, bv_log* log);
// Deletes the file of a closed handle.
[[nodiscard]] error_stack* bv_array_file_delete(bv_array_file* handle);
// Opens the existing file (never creates it) and reads its lengths.
[[nodiscard]] error_stack* bv_array_file_open(bv_array_file* handle, bv_io_stat* ctx, bool direct_io);
bool bv_array_file_is_open(const bv_array_file* handle);
// Flushes, syncs, re-creates a file that vanished while open, and closes.
// Returns the first error of these steps; the handle is closed in any case.
[[nodiscard]] error_stack* bv_array_file_close(bv_array_file* handle, bv_io_stat* ctx, bv_log* log);
// Closes an open handle (returning the close's error) and frees it.
[[nodiscard]] error_stack* bv_array_file_destroy(bv_array_file* handle, bv_io_stat* ctx, bv_log* log);
[[nodiscard]] error_stack* bv_array_file_flush(bv_array_file* handle);
// Flush, then force the data to disk.
[[nodiscard]] error_stack* bv_array_file_sync(bv_array_file* handle);

[[nodiscard]] error_stack* bv_array_file_read_blocks(bv_array_file* handle, bv_io_stat* ctx, uint64_t first_block,
                                                     uint64_t block_count, bool* short_read, void* buffer);
// Reads the runs in turn; stops early (successfully) at a tolerated short
// read.
[[nodiscard]] error_stack* bv_array_file_read_blocks_vector(bv_array_file* handle, bv_io_stat* ctx,
                                                            uint64_t first_block, const bv_array_file_run* runs,
                                                            size_t run_count, bool* short_read);
[[nodiscard]] error_stack* bv_array_file_read_bytes(bv_array_file* handle, bv_io_stat* ctx, uint64_t block,
                                                    uint32_t offset, bool* short_read, void* buffer,
                                                    uint64_t length);
[[nodiscard]] error_stack* bv_array_file_write_blocks(bv_array_file* handle, bv_io_stat* ctx, uint64_t first_block,
                                                      uint64_t block_count, const void* data);
// Writes the runs in turn, stopping at the first error.
[[nodiscard]] error_stack* bv_array_file_write_blocks_vector(bv_array_file* handle, bv_io_stat* ctx,
                                                             uint64_t first_block, const bv_array_file_run* runs,
                                                             size_t run_count);
[[nodiscard]] error_stack* bv_array_file_write_bytes(bv_array_file* handle, bv_io_stat* ctx, uint64_t block,
                                                     uint32_t offset, const void* data, uint64_t length);
// Extends the file with zeros to at least block_count blocks. Bytes the
// file holds are left alone: the length check and the fill are one step
// under the file's lock, so a concurrent write is never overwritten.
[[nodiscard]] error_stack* bv_array_file_extend_blocks(bv_array_file* handle, bv_io_stat* ctx,
                                                       uint64_t block_count);
// Zeros over the blocks; without extend the range is cut at the end of the
// file. The file never becomes shorter.
[[nodiscard]] error_stack* bv_array_file_zero_blocks(bv_array_file* handle, bv_io_stat* ctx, uint64_t first_block,
                                                     uint64_t block_count, bool extend);

// Reservation by a block delta (0: nothing). Shrinking below the data
// length cuts the file. physical asks the file layer for (or to release)
// the space: no space (50007) is returned with nothing changed; a file
// layer that cannot allocate leaves the reservation in memory only.
[[nodiscard]] error_stack* bv_array_file_adjust_reserved_blocks(bv_array_file* handle, bv_io_stat* ctx,
                                                                int64_t block_delta, bool physical);
// Reservation := max(block_count x block size, data length).
[[nodiscard]] error_stack* bv_array_file_set_reserved_blocks(bv_array_file* handle, bv_io_stat* ctx,
                                                             uint64_t block_count);
// Whole blocks; *remainder (optional) gets the bytes of a partial block.
uint64_t bv_array_file_reserved_blocks(const bv_array_file* handle, uint64_t* remainder);
uint64_t bv_array_file_reserved_bytes(const bv_array_file* handle);
uint64_t bv_array_file_length_blocks(const bv_array_file* handle, uint64_t* remainder);
uint64_t bv_array_file_length(const bv_array_file* handle);
// Data length := the file's length on disk; *count its whole blocks,
// *complete whether it is a whole number of blocks.
[[nodiscard]] error_stack* bv_array_file_refresh_length(bv_array_file* handle, uint64_t* count, bool* complete);
// Cuts a trailing partial block off the file.
[[nodiscard]] error_stack* bv_array_file_trim_partial_block(bv_array_file* handle, bv_io_stat* ctx, bool* trimmed,
                                                            uint64_t* dropped);
// Cuts the file back to block_count blocks (nothing when it holds fewer).
[[nodiscard]] error_stack* bv_array_file_truncate_blocks(bv_array_file* handle, bv_io_stat* ctx,
                                                         uint64_t block_count);
// Index of the last block at or below start holding a non-zero byte; -1
// when there is none, start is negative, or a read fails (its error is
// returned).
[[nodiscard]] error_stack* bv_array_file_last_nonzero_block(bv_array_file* handle, bv_io_stat* ctx, int64_t start,
                                                            int64_t* index);
uint32_t bv_array_file_block_size(const bv_array_file* handle);
// The lengths stay in bytes and are read again in the new unit.
void bv_array_file_set_block_size(bv_array_file* handle, uint32_t block_size);
// A new rope (rope_destroy) with the path.
rope* bv_array_file_path(const bv_array_file* handle);
// The path; owned by the handle, valid until a rename.
const char* bv_array_file_path_text(const bv_array_file* handle);
[[nodiscard]] error_stack* bv_array_file_exists(bv_array_file* handle, bv_io_stat* ctx, bool* exists);
// Renames the file (open or closed); the handle keeps the new path.
[[nodiscard]] error_stack* bv_array_file_rename(bv_array_file* handle, const char* new_path);
// Re-creates a file that vanished while open from the open descriptor and
// reopens it (without direct I/O).
[[nodiscard]] error_stack* bv_array_file_reconstruct(bv_array_file* handle, bv_io_stat* ctx, bool* reconstructed);
// Whole blocks of disk space the file occupies.
[[nodiscard]] error_stack* bv_array_file_blocks_on_disk(const bv_array_file* handle, uint64_t* blocks);
// Stops the process on a NULL handle or a bad magic.
void bv_array_file_check(const bv_array_file* handle);
