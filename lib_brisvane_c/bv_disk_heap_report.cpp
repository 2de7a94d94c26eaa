// Disk heap buffers, the statistics report, dumps and free-list checks.
#include <cstring>

#include "lib_brisvane_c/bv_disk_heap_i.h"
#include "lib_brisvane_c/bv_file_parallel.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_progress.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/syswrap.h"

using namespace dh;

namespace {

constexpr const char* kAverageBlocks = "Average number of disk blocks needed per data list";
constexpr const char* kAverageSpans = "Average number of block spans used per data list";

// Rounds up, so 7 blocks over 3 lists give (7 + 3 - 1) / 3 = 3. A divisor of zero gives 0, which
// lets the report print averages before any list is recorded.
uint64_t round_up_division(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

// Calls visit for each free list of the chain from the current one; more
// lists than the header counts is damage (a chain on disk may loop).
template <typename Visit>
error_stack* walk_free_lists(bv_disk_heap* heap, bv_log* log, const char* mismatch, Visit visit) {
  uint64_t found = 0;
  for (uint64_t at = heap->current_free_list; at != 0;) {
    // Checked before the read, so a looping chain stops after free_lists reads. With a count of
    // zero, a nonzero current list is damage at once.
    if (found >= heap->free_lists) return error(BV_DISK_HEAP_DAMAGED, "%s", mismatch);
    std::unique_ptr<bv_disk_heap_free_list> list;
    error_stack* e = bv_disk_heap_read_free_list(heap, &list, log, at);
    if (e != nullptr) return e;
    ++found;
    // The count passed on includes this list, so visit sees 1 for the first one. An error from
    // visit ends the walk and is returned unchanged.
    e = visit(*list, found);
    if (e != nullptr) return e;
    at = list->next;
  }
  // Catches the opposite case, a chain that ends before the counted number of lists.
  if (found != heap->free_lists) return error(BV_DISK_HEAP_DAMAGED, "%s", mismatch);
  return nullptr;
}

}  // namespace

// Fills memory with the file's bytes from address on and registers it with the heap. The memory
// stays the caller's: the heap keeps only the pointer, and detaching does not free it.
error_stack* bv_disk_heap_attach_buffer(bv_disk_heap* heap, bv_log* log, uint64_t address, uint64_t length,
                                        void* memory) {
  bv_disk_heap_check(heap);
  BV_ASSERT(memory != nullptr, "Disk heap buffer memory NULL.");
  if (heap->file == nullptr) return error(BV_DISK_HEAP_READ_FAILED, "Disk heap file is not open.");
  auto* target = static_cast<uint8_t*>(memory);
  uint64_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated from where it stopped. A read
  // of zero bytes ends the loop without an error, leaving bytes_read below length.
  while (got < length) {
    size_t n = 0;
    error_stack* e =
        sys_parallel_file_read_at(heap->io, log, nullptr, heap->file, target + got, address + got, length - got, &n);
    // Nothing has been registered yet, so a failed read leaves the heap's buffer list as it was.
    if (e != nullptr) return file_error(e, BV_DISK_HEAP_READ_FAILED);
    if (n == 0) break;
    got += n;
  }
  auto* b = new Buffer;
  b->memory = target;
  b->bytes_read = got;
  b->length = length;
  b->address = address;
  b->lock = mutex_shared_create("Disk Heap Buffer", kBvMutexRankNone);
  BV_ASSERT(b->lock != nullptr, "Disk heap buffer mutex creation");
  // Taken only after the file has been read and the buffer fully set up, so the lock is held
  // briefly and others never find a half-built entry.
  mutex_shared_lock(heap->buffer_lock, kMutexLockExclusive);
  heap->buffers.push_back(b);
  mutex_shared_unlock(heap->buffer_lock, kMutexLockExclusive);
  return nullptr;
}

// Finds the buffer by the pointer given at attach and hands back its counters; either output may
// be null.
error_stack* bv_disk_heap_detach_buffer(bv_disk_heap* heap, void* memory, uint64_t* reads, uint64_t* bytes) {
  bv_disk_heap_check(heap);
  Buffer* found = nullptr;
  mutex_shared_lock(heap->buffer_lock, kMutexLockExclusive);
  for (size_t i = 0; i < heap->buffers.size(); ++i) {
    if (heap->buffers[i]->memory == memory) {
      found = heap->buffers[i];
      // Erased under the exclusive lock, after which the list no longer leads to this buffer and
      // the rest can be done unlocked.
      heap->buffers.erase(heap->buffers.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  }
  mutex_shared_unlock(heap->buffer_lock, kMutexLockExclusive);
  // Reached with the lock already released. The outputs are left untouched.
  if (found == nullptr) return errstack_create(kErrInvalid, "No such buffer in disk heap.");
  if (reads != nullptr) *reads = found->reads.load();
  if (bytes != nullptr) *bytes = found->bytes.load();
  // Frees the entry and its mutex but not the memory it described. The counters must be read
  // before this.
  mutex_shared_destroy_free(found->lock);
  delete found;
  return nullptr;
}

void bv_disk_heap_print_statistics(bv_disk_heap* heap, o_stream* out) {
  bv_disk_heap_check(heap);
  const bv_disk_heap_stats* s = heap->stats;
  // The label column is as wide as the longest label, the two averages included, so that all the
  // equals signs line up.
  int width = static_cast<int>(std::strlen(kAverageBlocks));
  if (static_cast<int>(std::strlen(kAverageSpans)) > width) width = static_cast<int>(std::strlen(kAverageSpans));
  for (uint32_t i = 0; i < BV_DISK_HEAP_COUNTERS; ++i) {
    int n = static_cast<int>(std::strlen(bv_disk_heap_stats_label(i)));
    if (n > width) width = n;
  }
  os_write_text(out, "DISK HEAP STATISTICS\n--------------------\n");
  for (uint32_t i = 0; i < BV_DISK_HEAP_COUNTERS; ++i) {
    os_printf(out, "%-*s = %ld\n", width, bv_disk_heap_stats_label(i),
              static_cast<long>(bv_disk_heap_stats_get(s, i)));
  }
  // Divisor of both averages below.
  const uint64_t lists = bv_disk_heap_stats_get(s, BV_DH_RECORDED_LISTS);
  os_printf(out, "%-*s = %ld\n", width, kAverageBlocks,
            static_cast<long>(round_up_division(bv_disk_heap_stats_get(s, BV_DH_RECORDED_BLOCKS), lists)));
  os_printf(out, "%-*s = %ld\n", width, kAverageSpans,
            static_cast<long>(round_up_division(bv_disk_heap_stats_get(s, BV_DH_RECORDED_SPANS), lists)));
  os_write_text(out,
                "\nDISK HEAP DATA LIST ALLOCATION DISTRIBUTION\n-------------------------------------------\n\n");
  os_printf(out, "%12s %18s\n", "Block Spans", "Data list count");
  os_write_text(out, "-------------------------------\n");
  char label[32];
  for (uint32_t b = 0; b < BV_DISK_HEAP_BUCKETS; ++b) {
    // Bucket b covers 2^b to 2^(b+1) - 1 spans: b = 3 gives 8 to 15. The last bucket has no upper
    // limit and shows a dash.
    unsigned low = 1u << b;
    if (b + 1 < BV_DISK_HEAP_BUCKETS) {
      std::snprintf(label, sizeof label, "%4u to %3u", low, (low << 1) - 1);
    } else {
      std::snprintf(label, sizeof label, "%4u to %3s", low, "-");
    }
    os_printf(out, "%12s %18u\n", label, bv_disk_heap_stats_bucket(s, b));
  }
  os_write_text(out, "\n");
}

error_stack* bv_disk_heap_dump_free_lists(bv_disk_heap* heap, bv_log* log, o_stream* out) {
  require_writable(heap, "Not writable for dump free list.");
  // Each list is printed as it is read, so on a damaged chain the output holds the lists before
  // the break and the error follows.
  return walk_free_lists(heap, log, "Freelists found does not equal free_list counter",
                         [&](const bv_disk_heap_free_list& list, uint64_t) -> error_stack* {
                           os_printf(out, "FREE_LIST at address %lu: {\n", static_cast<unsigned long>(list.address));
                           for (const Run& r : list.runs) {
                             os_printf(out, "[da %lu ", static_cast<unsigned long>(r.address));
                             os_printf(out, "ln %u]\n", r.blocks);
                           }
                           os_write_text(out, "}\n\n");
                           return nullptr;
                         });
}

error_stack* bv_disk_heap_dump(bv_disk_heap* heap, bv_log* log, o_stream* out) {
  require_writable(heap, "Not writable for dump.");
  uint64_t actual = 0;
  // Asked from the open file, so the dump can show it beside the size the heap expects.
  error_stack* e = sys_parallel_file_length(heap->io, log, nullptr, heap->file, &actual);
  if (e != nullptr) return file_error(e, BV_DISK_HEAP_READ_FAILED);
  os_printf(out,
            "Version:                        %u\nPath:                           %s\nDescription:                    "
            "%s\nBlock Size:                     %u\nGrowth Blocks:                  %u\nExpected File Size:         "
            "    %lu\nActual File Size:               %lu\nFirst Data List Address:        %lu\nInitial Data "
            "Lists:             %lu\nSubsequent Data Lists:          %lu\nAllocated Blocks:               "
            "%lu\nCurrent Free List Disk Address: %lu\nNumber of Free Lists:           %lu\n\n",
            heap->version, heap->path.c_str(), heap->description.c_str(), heap->block_size, heap->growth_blocks,
            static_cast<unsigned long>(heap->file_size.load()), static_cast<unsigned long>(actual),
            static_cast<unsigned long>(heap->first_data_list), static_cast<unsigned long>(heap->initial_lists),
            static_cast<unsigned long>(heap->subsequent_lists), static_cast<unsigned long>(heap->allocated_blocks),
            static_cast<unsigned long>(heap->current_free_list), static_cast<unsigned long>(heap->free_lists));
  e = bv_disk_heap_dump_free_lists(heap, log, out);
  // A broken free list ends the dump here: the header fields and the lists read so far are already
  // written, the statistics are not.
  if (e != nullptr) return e;
  bv_disk_heap_print_statistics(heap, out);
  os_write_text(out, "\n");
  return nullptr;
}

// Reads the whole free list chain and compares its length with the heap's counter. With
// read_errors_are_damage a failed read is reported as damage instead.
error_stack* bv_disk_heap_verify_free_lists(bv_disk_heap* heap, bool read_errors_are_damage, bv_log* log) {
  require_writable(heap, "Not writable for verify.");
  uint64_t size = 0;
  error_stack* e = sys_file_size(heap->io, log, nullptr, heap->path.c_str(), &size);
  if (e != nullptr) return file_error(e, BV_DISK_HEAP_READ_FAILED);
  if (size != heap->file_size.load()) {
    // A differing length is not an error: the heap's own value is set to the real one before the
    // lists are read, and the change is logged.
    heap->file_size.store(size);
    log_at(log, LOG_WARNING, "Corrected %s length error.", heap->description.c_str());
  }
  // The total is the counted number of lists, which the walk never exceeds.
  bv_progress* progress = bv_progress_create_f(log, heap->free_lists, nullptr, "Verifying %s free lists",
                                               heap->description.c_str());
  bv_progress_start(progress);
  e = walk_free_lists(heap, log, "Free list found does not equal free_list counter",
                      [&](const bv_disk_heap_free_list&, uint64_t found) -> error_stack* {
                        error_stack* stop = bv_progress_set_count_check(progress, found);
                        // A stop request ends the walk early and carries the heap's own
                        // cancellation code, so callers can tell it from damage.
                        return stop != nullptr ? recode(stop, BV_DISK_HEAP_CANCELLED) : nullptr;
                      });
  // Finished and destroyed on success and failure alike, and before the code is changed below, so
  // the progress sees the original error.
  bv_progress_finish(progress, e);
  bv_progress_destroy(progress);
  // Only read failures are recoded; a cancellation or a wrong list count keeps its code.
  if (e != nullptr && read_errors_are_damage && errstack_code(e) == BV_DISK_HEAP_READ_FAILED) {
    errstack_set_code(e, BV_DISK_HEAP_DAMAGED);
  }
  return e;
}
