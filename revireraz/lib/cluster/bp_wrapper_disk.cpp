/*
 * Passes disk array and buffered disk array calls on to the foundation, and adds I/O accounting
 * and pool error codes on the way. A counted call sets up a Counted record, hands its io() to the
 * foundation and returns the result through Mapped; the record reaches the pool statistics when
 * the function leaves, whether the call worked or not. Syncs and rename only go through Mapped,
 * while the plain queries and settings are handed on as they are. The functions keep no state
 * between calls.
 */
#include "revireraz/lib/cluster/bp_wrapper_disk.h"

#include "lib_brisvane_c/bv_buffered_disk_array.h"
#include "lib_brisvane_c/bv_disk_array.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/io_stat.h"
#include "revireraz/lib/bp_wrapper.h"

namespace {

// One call's I/O record, added to the pool statistics when it goes.
class Counted {
 public:
  Counted(bp_statistics_t* stats, bv_log* log) : stats_(stats), log_(log) { iostat_init(&io_); }
  // Runs after the return expression has been evaluated, so the counters of the foundation call
  // are complete and failed calls are counted too. The record is finalised last because the
  // statistics still read it.
  ~Counted() {
    if (stats_ != nullptr) bp_statistics_add_file_stats(stats_, log_, &io_);
    iostat_finalise(&io_);
  }
  // A copy would add the same counters a second time and finalise the record twice.
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  bv_io_stat* io() { return &io_; }

 private:
  // May be NULL: the I/O is then still recorded, but added nowhere.
  bp_statistics_t* stats_;
  bv_log* log_;
  bv_io_stat io_;
};

// Passes success through untouched. A failure keeps its stack, gains the reference line if there
// is one, and is given the pool's error code; the same pointer comes back, so ownership simply
// moves on to the caller.
error_stack* Mapped(error_stack* e, const char* reference) {
  if (e == nullptr) return nullptr;
  if (reference != nullptr) errstack_add(e, "Internal reference #%s.", reference);
  bp_wrapper_set_error_code(e, true);
  return e;
}

// The lengths are unsigned, so a plain difference would wrap if the array had become shorter. 4096
// to 12288 gives 8192; 12288 to 4096 gives 0.
uint64_t Grown(uint64_t before, uint64_t after) { return after > before ? after - before : 0; }

}  // namespace

error_stack* bp_wrapper_disk_array_create(bp_statistics_t* stats, bv_log* log, bv_disk_array** out,
                                          const char* prefix, const char* path, const char* suffix,
                                          uint32_t file_count, uint64_t max_file_size, uint64_t blocks_per_run,
                                          uint32_t block_size, uint64_t growth, bool direct_io, bool* changed) {
  // One record covers both the create and the close after a failure, so the I/O of a failed open
  // is counted as well.
  Counted c(stats, log);
  *out = nullptr;
  // The foundation gets a valid address here even if the caller passed no changed.
  bool made = false;
  error_stack* e = bv_disk_array_create(out, prefix, path, suffix, file_count, max_file_size, blocks_per_run,
                                        block_size, growth, direct_io, c.io(), &made, log);
  // *out was cleared before the call, so a pointer found here was set by the failed create. The
  // array is closed and *out cleared again, leaving the caller nothing to close. An error from
  // this close is dropped in favour of the first one, which tells why the open failed.
  if (e != nullptr && *out != nullptr) {
    if (error_stack* closed = bv_disk_array_close(*out, c.io(), log)) errstack_destroy(closed);
    *out = nullptr;
  }
  // Set on failure too, as files may have been made before the error.
  if (changed != nullptr) *changed = made;
  return Mapped(e, nullptr);
}

error_stack* bp_wrapper_disk_array_create_files(bp_statistics_t* stats, bv_log* log, const char* prefix,
                                                const char* path, const char* suffix, uint32_t file_count,
                                                uint64_t blocks_per_run, uint32_t block_size, uint64_t total_blocks,
                                                uint64_t* bytes) {
  Counted c(stats, log);
  // Without a reference the failure only gets the pool's code; the foundation's own lines must
  // tell where it came from.
  return Mapped(bv_disk_array_create_files(prefix, path, suffix, c.io(), file_count, blocks_per_run, block_size,
                                           total_blocks, bytes, log),
                nullptr);
}

error_stack* bp_wrapper_disk_array_close(bp_statistics_t* stats, bv_log* log, bv_disk_array* array) {
  // Returns before a record is set up, so closing nothing leaves the statistics alone.
  if (array == nullptr) return nullptr;
  Counted c(stats, log);
  return Mapped(bv_disk_array_close(array, c.io(), log), nullptr);
}

error_stack* bp_wrapper_disk_array_exists(bp_statistics_t* stats, bv_log* log, const char* path, const char* suffix,
                                          uint32_t file_count, bool* exists) {
  Counted c(stats, log);
  return Mapped(bv_disk_array_exists(path, suffix, file_count, c.io(), log, exists), nullptr);
}

error_stack* bp_wrapper_disk_array_delete(bp_statistics_t* stats, bv_log* log, const char* path, const char* suffix,
                                          uint32_t file_count) {
  Counted c(stats, log);
  // Works from path, suffix and file count alone; no open array is involved.
  return Mapped(bv_disk_array_delete(path, suffix, file_count, c.io(), log), nullptr);
}

error_stack* bp_wrapper_disk_array_read_blocks(bp_statistics_t* stats, bv_log* log, bv_disk_array* array,
                                               uint64_t first, uint64_t count, bool* short_read, void* buffer) {
  Counted c(stats, log);
  // Takes the foundation's byte count, which this wrapper does not hand on.
  uint64_t bytes = 0;
  // Used when the caller passes no short_read: the foundation then gets a flag that is false on
  // entry, and whatever it writes there is dropped.
  bool strict = false;
  return Mapped(bv_disk_array_read_blocks(array, c.io(), first, count, short_read ? short_read : &strict, buffer, &bytes),
                "B3A41DE0");
}

error_stack* bp_wrapper_disk_array_read_in_block(bp_statistics_t* stats, bv_log* log, bv_disk_array* array,
                                                 uint64_t block, uint32_t offset, bool* short_read, void* buffer,
                                                 uint64_t length) {
  Counted c(stats, log);
  // Same arrangement as in the block read above; here length is in bytes, counted from offset
  // within the block.
  bool strict = false;
  return Mapped(bv_disk_array_read_in_block(array, c.io(), block, offset, short_read ? short_read : &strict, buffer, length),
                "495C349B");
}

error_stack* bp_wrapper_disk_array_write_blocks(bp_statistics_t* stats, bv_log* log, bv_disk_array* array,
                                                uint64_t first, uint64_t count, const void* buffer, uint64_t* grown) {
  Counted c(stats, log);
  // Must be read before the write, as the growth is the difference of the two lengths.
  uint64_t before = bv_disk_array_get_length(array);
  error_stack* e = bv_disk_array_write_blocks(array, c.io(), first, count, buffer);
  // Worked out before the error is looked at, so a write that failed halfway still reports what it
  // added to the array.
  if (grown != nullptr) *grown = Grown(before, bv_disk_array_get_length(array));
  return Mapped(e, "164B8B93");
}

error_stack* bp_wrapper_disk_array_write_in_block(bp_statistics_t* stats, bv_log* log, bv_disk_array* array,
                                                  uint64_t block, uint32_t offset, const void* data, uint64_t length) {
  Counted c(stats, log);
  // Reports no growth, unlike the whole-block write.
  return Mapped(bv_disk_array_write_in_block(array, c.io(), block, offset, data, length), "675DC012");
}

error_stack* bp_wrapper_disk_array_allocate_blocks(bp_statistics_t* stats, bv_log* log, bv_disk_array* array,
                                                   uint64_t first, uint64_t count) {
  Counted c(stats, log);
  return Mapped(bv_disk_array_allocate_blocks(array, c.io(), first, count, false), "F516478D");
}

error_stack* bp_wrapper_disk_array_truncate(bp_statistics_t* stats, bv_log* log, bv_disk_array* array, uint64_t count,
                                            uint64_t* released) {
  Counted c(stats, log);
  // Receives the released amount when the caller does not ask for it.
  uint64_t none = 0;
  return Mapped(bv_disk_array_truncate(array, c.io(), count, released != nullptr ? released : &none), nullptr);
}

// The log is taken but not used, and no record is set up because this foundation call takes none.
error_stack* bp_wrapper_disk_array_sync(bv_log*, bv_disk_array* array) {
  return Mapped(bv_disk_array_sync(array), nullptr);
}

error_stack* bp_wrapper_disk_array_rename(const char* old_path, const char* new_path, const char* suffix,
                                          uint32_t file_count) {
  return Mapped(bv_disk_array_rename(old_path, new_path, suffix, file_count), nullptr);
}

// The queries from here on return no error stack, so there is nothing to re-code.
uint64_t bp_wrapper_disk_array_get_length(bv_disk_array* array) { return bv_disk_array_get_length(array); }

const rope* bp_wrapper_disk_array_get_name(const bv_disk_array* array) { return bv_disk_array_get_name(array); }

uint64_t bp_wrapper_disk_array_get_block_count(bv_disk_array* array) { return bv_disk_array_get_block_count(array); }

rope* bp_wrapper_disk_array_get_file_for_block(const bv_disk_array* array, uint64_t block, uint64_t* offset) {
  return bv_disk_array_get_file_for_block(array, block, offset);
}

// The result is returned unchecked, exactly as the foundation gives it.
bv_buffered_disk_array* bp_wrapper_buffered_disk_array_create(bv_disk_array* array, uint32_t cache_blocks,
                                                              uint32_t fixup_alignment) {
  return bv_buffered_disk_array_create(array, cache_blocks, fixup_alignment);
}

void bp_wrapper_buffered_disk_array_destroy(bv_buffered_disk_array* buffered) {
  bv_buffered_disk_array_destroy(buffered);
}

error_stack* bp_wrapper_buffered_disk_array_read_blocks(bp_statistics_t* stats, bv_log* log,
                                                        bv_buffered_disk_array* buffered, int flags, uint64_t first,
                                                        uint64_t count, bool* short_read, void* destination) {
  Counted c(stats, log);
  bool strict = false;
  // flags are passed on unexamined; the reference differs from the one for direct array reads, so
  // an error shows which road the read took.
  return Mapped(bv_buffered_disk_array_read_blocks(buffered, c.io(), flags, first, count,
                                                   short_read ? short_read : &strict, destination),
                "34B6FCA8");
}

error_stack* bp_wrapper_buffered_disk_array_write_blocks(bp_statistics_t* stats, bv_log* log,
                                                         bv_buffered_disk_array* buffered, int flags, uint64_t first,
                                                         uint64_t count, const void* source, uint64_t* grown) {
  Counted c(stats, log);
  // Growth is measured on the array beneath the view, because that is where the length is kept.
  bv_disk_array* array = bv_buffered_disk_array_get_disk_array(buffered);
  uint64_t before = bv_disk_array_get_length(array);
  error_stack* e = bv_buffered_disk_array_write_blocks(buffered, c.io(), flags, first, count, source);
  if (grown != nullptr) *grown = Grown(before, bv_disk_array_get_length(array));
  return Mapped(e, "DE1AFA2D");
}

error_stack* bp_wrapper_buffered_disk_array_write_gather(bp_statistics_t* stats, bv_log* log,
                                                         bv_buffered_disk_array* buffered, int flags, uint64_t first,
                                                         const bv_buffered_disk_array_run* runs, size_t run_count,
                                                         uint64_t* grown) {
  Counted c(stats, log);
  bv_disk_array* array = bv_buffered_disk_array_get_disk_array(buffered);
  uint64_t before = bv_disk_array_get_length(array);
  // The runs fill consecutive blocks from first on: with first = 10, runs of 2 and 3 blocks cover
  // blocks 10 to 14.
  error_stack* e = bv_buffered_disk_array_write_vector(buffered, c.io(), flags, first, runs, run_count);
  if (grown != nullptr) *grown = Grown(before, bv_disk_array_get_length(array));
  return Mapped(e, "6791813E");
}

error_stack* bp_wrapper_buffered_disk_array_sync(bv_log*, bv_buffered_disk_array* buffered) {
  // Carries a reference of its own, whereas a sync of the bare array has none.
  return Mapped(bv_buffered_disk_array_sync(buffered), "45A5A1DC");
}

void bp_wrapper_buffered_disk_array_set_padding(bv_buffered_disk_array* buffered, const uint8_t* pattern,
                                                uint32_t length) {
  bv_buffered_disk_array_set_padding(buffered, pattern, length);
}

uint64_t bp_wrapper_buffered_disk_array_memory_size(bv_buffered_disk_array* buffered) {
  return bv_buffered_disk_array_memory_size(buffered);
}

void bp_wrapper_buffered_disk_array_drop_cache(bv_buffered_disk_array* buffered) {
  bv_buffered_disk_array_drop_cache(buffered);
}

// Gives the same array that the two buffered writes use to measure growth.
bv_disk_array* bp_wrapper_buffered_disk_array_get_disk_array(const bv_buffered_disk_array* buffered) {
  return bv_buffered_disk_array_get_disk_array(buffered);
}
