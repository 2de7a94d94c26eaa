// Disk heap repair: rebuilds a heap whose header or free lists are damaged
// or untrustworthy, keeping every chain that can still be read from an
// initial data list.
//
// The file is scanned in segments of one growth step for the first spans
// of initial data lists; each chain found is read whole (its linked data
// lists followed), offered to the owner's callback, and the blocks of every
// span kept are marked in a disk bitmap ("<heap path>_bitmap", runs of
// 81920 bits). Finish frees every block not marked into new free lists and
// rewrites the header counters.
//
// States: created (bv_disk_heap_repair_create) -> started
// (bv_disk_heap_repair_start: the header on disk is zeroed, so an
// interrupted repair is found again at the next open with 121) -> scanned
// by any number of callers (bv_disk_heap_repair_scan) -> finished
// (bv_disk_heap_repair_finish: on success the heap is writable again) ->
// destroyed. While started the heap is readable and only the repair writes
// to it.
//
// Damage found on the way is counted, logged at Warning and kept for the
// owner to read after finish (bv_disk_heap_repair_damage): chains that
// could not be read whole (their blocks are freed) and blocks that could
// not be read (scanned as zeros when read errors are tolerated).
//
// Thread rule: scan steps may run on several threads at once (each takes
// its own segment under the repair's mutex); start, finish and destroy run
// alone. The callback may be called from several threads at once.
#pragma once

#include <cstdint>
#include <vector>

struct bv_disk_heap;
struct bv_file_parallel;
struct bv_io_stat;
struct bv_log;
struct error_stack;
struct bv_disk_heap_repair;

inline constexpr uint64_t BV_DISK_HEAP_REPAIR_RUN_BITS = 81920;
inline constexpr uint64_t BV_DISK_HEAP_REPAIR_BATCH = 10240;

// Called once per chain found: the bytes of its initial data list, that
// list's address and linked address. *keep starts true; clearing it frees
// the chain's blocks. An error ends the repair.
using bv_disk_heap_repair_fn = error_stack* (*)(void* context, bool* keep, const uint8_t* bytes, uint64_t length,
                                                uint64_t address, uint64_t linked, bv_disk_heap* heap,
                                                bv_log* log);

// The heap and the io object (optional, for the bitmap's files) must
// outlive the repair. callback may be NULL (every chain is kept).
bv_disk_heap_repair* bv_disk_heap_repair_create(bv_disk_heap* heap, bv_disk_heap_repair_fn callback, void* context,
                                                bv_io_stat* io, bv_log* log);
// Opens the heap as far as it goes, zeroes its header on disk, makes the
// bitmap and the segments. With continue_after_read_errors unreadable
// blocks are scanned as zeros instead of failing the repair.
[[nodiscard]] error_stack* bv_disk_heap_repair_start(bv_disk_heap_repair* repair, bool continue_after_read_errors,
                                                     bv_log* log);
// Scans up to blocks_per_step blocks of one free segment. Returns true when
// the scan is complete or the repair has failed (finish tells which);
// false with *too_many when every unscanned segment is busy with another
// caller, else false when there is more to do.
bool bv_disk_heap_repair_scan(bv_disk_heap_repair* repair, uint64_t blocks_per_step, bv_log* log, bool* too_many);
// Bytes scanned so far and still to scan (0 and 1 before start).
void bv_disk_heap_repair_progress(const bv_disk_heap_repair* repair, uint64_t* scanned, uint64_t* left);
// Frees the unmarked blocks, places the free list, writes the header and
// returns the repair's result (171 when the scan was not complete).
[[nodiscard]] error_stack* bv_disk_heap_repair_finish(bv_disk_heap_repair* repair, bv_log* log);
// Chains dropped as damaged and blocks read as zeros; valid after finish.
void bv_disk_heap_repair_damage(const bv_disk_heap_repair* repair, uint64_t* dropped_chains,
                                uint64_t* unreadable_blocks);
// Counts of the recovered data (valid after finish).
struct bv_disk_heap_repair_counts {
  uint64_t initial_data_lists;
  uint64_t subsequent_data_lists;
  uint64_t data_bytes;
  uint64_t span_blocks;
  uint64_t blocks_freed;
  uint64_t free_list_blocks;
  uint64_t spans;
};
void bv_disk_heap_repair_get_counts(const bv_disk_heap_repair* repair, bv_disk_heap_repair_counts* out);
// Refused while started or holding an error.
void bv_disk_heap_repair_destroy(bv_disk_heap_repair* repair);

// Scans [start, min(start + block_count x block_size, end)) of file for
// block starts holding the first span of an initial data list and appends
// their addresses. start must be block-aligned; a start outside [124, end)
// is 161.
[[nodiscard]] error_stack* bv_disk_heap_scan_region(bv_file_parallel* file, bv_log* log, uint64_t end,
                                                    uint64_t start, uint64_t block_count, uint32_t block_size,
                                                    bool tolerate_read_errors, bv_io_stat* io,
                                                    std::vector<uint64_t>* addresses);
