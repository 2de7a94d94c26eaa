// Disk bitmaps: a bitmap too large for memory, kept on disk in fixed-size
// runs of R bits that callers read and write one at a time through an
// in-memory bv_bitmap of exactly R bits. Bit j of the whole bitmap is bit
// j mod R of run j / R (callers do that arithmetic).
//
// Files of a bitmap called N (a path without extension, at most 4096
// characters with its extension):
//
//   N.dat         an array file of blocks of R / 8 + 16 bytes, one per run,
//                 no header. Block i: the R / 8 bytes of run i, most
//                 significant bit first (bit j of the run is bit 7 - j % 8
//                 of byte j / 8), then the MD5 of those bytes. The number
//                 of runs T is the file length / block size.
//   N_counts.dat  K little-endian u64 counts (count i = set bits of run i),
//                 then the MD5 of those 8K bytes. A new one holds only the
//                 MD5 of nothing (16 bytes). K = T after a clean close.
//
// Damage is found per run (50014, "short read" or "checksum mismatch");
// the caller decides. Open repairs what a crash leaves:
//   - a torn last run (a trailing partial block) is cut off;
//   - a missing, unreadable or damaged counts file is rebuilt from the
//     runs; a run that is damaged then is reset to the default value.
// Both set the repaired flag, so that an owner whose bits mean "in use"
// knows that some of them may have been lost.
//
// Crash behaviour: a run write cut anywhere loses at most that run (a torn
// last run is cut at open, a torn run inside the file reads as 50014). The
// counts file is rewritten in place by flush, sync and close; one that a
// crash left stale but whole is loaded as it is (counts of runs written
// since the last flush may be off until the next rebuild).
//
// Lifecycle: closed (files on disk, or none) -> bv_disk_bitmap_open ->
// runs read and written, counts kept in memory -> flush / sync write the
// counts file -> bv_disk_bitmap_close. Delete, exists and rename work by
// name on closed bitmaps.
//
// Every function returning error_stack* returns NULL on success; the caller
// owns a returned stack. io (I/O statistics) and log are optional.
// Contract violations (wrong bitmap size, no bitmap, bad run length) stop
// the process. Thread rule: no lock; the owner serialises all calls.
#pragma once

#include <cstdint>

struct bv_bitmap;
struct bv_io_stat;
struct bv_log;
struct error_stack;
struct bv_disk_bitmap;

// Code of a damaged run.
inline constexpr int32_t BV_DISK_BITMAP_RUN_DAMAGED = 50014;

// Opens bitmap name with run length run_bits (a multiple of 8, at most
// 0x7FFFFFFFF, and R / 8 + 16 must fit in 32 bits), creating both files
// when name.dat is missing (*created). Runs created later without being
// written hold default_value in every bit. direct_io is used only when the
// block size is a multiple of 512. *repaired is set when a torn last run
// was cut or a damaged run was reset while the counts were rebuilt.
// *bytes_added is 16 when the files were created, else 0. On failure *out
// is NULL and nothing stays open.
[[nodiscard]] error_stack* bv_disk_bitmap_open(const char* name, uint64_t run_bits, bool default_value,
                                               bool direct_io, bv_io_stat* io, bv_log* log, bv_disk_bitmap** out,
                                               bool* created, bool* repaired, uint64_t* bytes_added);
// An empty data file and a new counts file; *bytes_added 16 on success, 0
// otherwise.
[[nodiscard]] error_stack* bv_disk_bitmap_create_files(const char* name, bv_io_stat* io, bv_log* log,
                                                       uint64_t* bytes_added);
// Deletes both files; both are attempted and the first error is kept (a
// missing file is an error with code 50005).
[[nodiscard]] error_stack* bv_disk_bitmap_delete(const char* name);
// Whether name.dat exists.
[[nodiscard]] error_stack* bv_disk_bitmap_exists(const char* name, bv_io_stat* io, bv_log* log, bool* exists);
// Renames both files from old_name to new_name, data file first, and
// completes a rename that a crash cut between the two. *renamed is set
// when at least one file was renamed. With must_exist, no bitmap under
// either name is an error (code -1).
[[nodiscard]] error_stack* bv_disk_bitmap_rename(const char* old_name, const char* new_name, bv_io_stat* io,
                                                 bv_log* log, bool must_exist, bool* renamed);

// Reads run `run` into bits (R bits). A run at or past the end is first
// created with the default value (runs in between too); *bytes_added is
// then their number x (R / 8 + 24), else 0. A damaged run gives 50014 and
// leaves bits unchanged.
[[nodiscard]] error_stack* bv_disk_bitmap_read_run(bv_disk_bitmap* bitmap, bv_bitmap* bits, uint64_t run,
                                                   bv_io_stat* io, bv_log* log, uint64_t* bytes_added);
// Writes bits (R bits) as run `run`, creating the runs before it with the
// default value first (*bytes_added as for reads).
[[nodiscard]] error_stack* bv_disk_bitmap_write_run(bv_disk_bitmap* bitmap, const bv_bitmap* bits, uint64_t run,
                                                    bv_io_stat* io, uint64_t* bytes_added);
// Flushes the data file and rewrites and flushes the counts file.
[[nodiscard]] error_stack* bv_disk_bitmap_flush(bv_disk_bitmap* bitmap, bv_io_stat* io, bv_log* log);
// Flush, then force both files to disk.
[[nodiscard]] error_stack* bv_disk_bitmap_sync(bv_disk_bitmap* bitmap, bv_io_stat* io, bv_log* log);
// Sync, close the data file, cut the counts file to 8K + 16 bytes and close
// it, free the bitmap. Returns the first error; the bitmap is freed always.
[[nodiscard]] error_stack* bv_disk_bitmap_close(bv_disk_bitmap* bitmap, bv_io_stat* io, bv_log* log);
// When runs is below the data file's reserved runs, shrinks the reserve to
// runs (asking the file system to release the space); a reserve below the
// data also cuts the data. The counts are left as they are.
[[nodiscard]] error_stack* bv_disk_bitmap_truncate_reserve(bv_disk_bitmap* bitmap, uint64_t runs, bv_io_stat* io);

// Whole runs in the data file; *remainder (optional) the bytes of a partial
// one.
uint64_t bv_disk_bitmap_get_run_total(const bv_disk_bitmap* bitmap, uint64_t* remainder);
// Set bits of run i as counted; 0 when i is not below K.
uint64_t bv_disk_bitmap_run_count(const bv_disk_bitmap* bitmap, uint64_t run);
// R in bits.
uint64_t bv_disk_bitmap_run_length(const bv_disk_bitmap* bitmap);
// Data file length + 8K + 16.
uint64_t bv_disk_bitmap_disk_size(const bv_disk_bitmap* bitmap);
// The run length a data-file block of block_size bytes holds:
// (block_size - 16) x 8, 0 below 16.
uint64_t bv_disk_bitmap_bits_for_size(uint32_t block_size);
// Stops the process on NULL or bad magics.
void bv_disk_bitmap_check(const bv_disk_bitmap* bitmap);
