// Disk heap repair: scan for chains, mark their blocks in a disk bitmap,
// free the rest, rebuild the header.
//
// Locking: the repair's mutex guards the segment table, the scan position,
// the recovered span list, the counters, the disk bitmap and the run in
// memory. Reading the file and following chains happen outside it, on the
// heap's parallel reads.
#include "lib_brisvane_c/bv_disk_heap_repair.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include "lib_brisvane_c/bv_bitmap.h"
#include "lib_brisvane_c/bv_disk_bitmap.h"
#include "lib_brisvane_c/bv_disk_heap_i.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_file_parallel.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_progress.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/syswrap.h"

using namespace dh;

namespace {

// Each repair carries one live value at either end of the struct, and check_magics tests both on
// entry to the public calls. Destroy overwrites them with the dead values before the memory goes
// back, so a stale pointer is likely to trip the assertion.
constexpr uint32_t kRepairMagic1 = 0x7FB4DEE3;
constexpr uint32_t kRepairMagic2 = 0x13FDCA5E;
constexpr uint32_t kRepairDead1 = 0x804B211C;
constexpr uint32_t kRepairDead2 = 0xEC0235A1;
constexpr int kCreated = 0;
constexpr int kStarted = 1;
constexpr int kFinished = 2;
// One bitmap bit stands for one disk block: bit b is the block at kHeaderSize + b * block_size. A
// run is the unit in which bits move between memory and the disk bitmap.
constexpr uint64_t kRunBits = BV_DISK_HEAP_REPAIR_RUN_BITS;
constexpr uint32_t kBuckets = 10;
// Lower bounds for the histogram of spans per chain. A chain goes to the last bucket whose bound
// it reaches, so 5 spans land in bucket 2, which covers 4 to 7.
constexpr uint64_t kBucketLow[kBuckets] = {2, 3, 4, 8, 16, 32, 64, 128, 256, 512};
// Scan loops stop once fewer than this many bytes remain at an offset, so starts_chain does not
// read past the buffer.
constexpr uint64_t kStartBytes = kSpanHeader + kListHeader;

// A stretch of the file that one scan call at a time may work on. Bytes from start up to position
// are done, and busy marks a claim that lasts while the mutex is released for reading.
struct Segment {
  uint64_t start;
  uint64_t end;
  uint64_t position;
  bool busy;
};

// Whether the bytes at p start the first span of an initial data list.
bool starts_chain(const uint8_t* p) {
  // Four big-endian markers must agree. The test asks for the initial-list marker, so later lists
  // of a chain do not count as starting points; they are reached through links.
  return en_get_be4(p) == kSpanMagic && en_get_be4(p + 24) == kSpanEndMagic && en_get_be4(p + 28) == kInitialMagic &&
         en_get_be4(p + 68) == kInitialEndMagic;
}

}  // namespace

// State of one repair, which moves from created to started to finished. Scan calls fill recovered,
// batches of it become bits in run, and finish frees the blocks whose bits stayed clear. A
// finished repair may be started again, and start resets the counters for that.
struct bv_disk_heap_repair {
  uint32_t magic1 = kRepairMagic1;
  std::string name;
  int state = kCreated;
  // Scan calls that hold a segment. Start and finish both assert that it is 0, so no scan can be
  // using the bitmap or segments while they change.
  uint64_t callers = 0;
  bool continue_after_read_errors = false;
  bv_disk_heap* heap = nullptr;
  uint32_t block_size = 0;
  uint64_t scan_start = kHeaderSize;
  // End of the last whole block, not of the file; a partial block at the tail is outside the
  // repair.
  uint64_t end = kHeaderSize;
  bv_io_stat* io = nullptr;
  bv_disk_heap_repair_fn callback = nullptr;
  void* context = nullptr;
  bv_progress* progress = nullptr;
  bv_mutex* mutex = nullptr;
  // First error from a scan call, owned here until finish hands it to its caller. While it is set,
  // further scan calls return at once.
  error_stack* recorded = nullptr;

  uint64_t segment_size = 0;
  std::vector<Segment> segments;
  // kHeaderSize plus the bytes scanned in all segments together. It is a total and not a place in
  // the file, and it equals end exactly when every segment is done.
  uint64_t scan_position = kHeaderSize;

  std::string bitmap_name;
  bv_disk_bitmap* bitmap = nullptr;
  // Memory copy of the one bitmap run numbered run_index. Its bits may be newer than those on
  // disk, so it has to be saved before another run takes its place.
  bv_bitmap* run = nullptr;
  uint64_t run_index = 0;
  // Spans of kept chains that have no bits in the bitmap yet. They are collected so that
  // mark_recovered can sort a batch before it touches any run.
  std::vector<SpanRecord> recovered;

  // Lowest address of a span with a list header. It starts at end, which finish reads as "no list
  // found".
  uint64_t lowest_first = 0;
  uint64_t initial = 0;
  uint64_t subsequent = 0;
  uint64_t data_bytes = 0;
  uint64_t span_blocks = 0;
  uint64_t slack_bytes = 0;
  uint64_t blocks_freed = 0;
  uint64_t free_list_blocks = 0;

  uint64_t spans_recovered = 0;
  uint64_t histogram[kBuckets] = {};
  uint64_t distance_sum = 0;
  long double distance_squares = 0;
  uint64_t updates = 0;
  uint64_t churns = 0;
  uint64_t loads = 0;

  // Atomic because scan calls raise these two counters while they do not hold the mutex.
  std::atomic<uint64_t> dropped_chains{0};
  std::atomic<uint64_t> unreadable_blocks{0};
  uint32_t magic2 = kRepairMagic2;
};

namespace {

// Locks for the life of the object, so every early return unlocks. Copying is deleted because a
// copy would unlock the mutex a second time.
struct Held {
  explicit Held(bv_mutex* m) : mutex(m) { bv_mutex_lock(mutex); }
  ~Held() { bv_mutex_unlock(mutex); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bv_mutex* mutex;
};

void check_magics(const bv_disk_heap_repair* r) {
  BV_ASSERT(r != nullptr, "NULL heap repair object.");
  BV_ASSERT(r->magic1 == kRepairMagic1 && r->magic2 == kRepairMagic2, "Disk heap repair magic numbers.");
}

// The full check; caller holds the mutex.
void check_full(const bv_disk_heap_repair* r) {
  check_magics(r);
  // The bitmap and the run in memory are there just between start and finish, so the remaining
  // checks apply to that state alone.
  if (r->state != kStarted) return;
  BV_ASSERT(r->heap->state == kStateReadable || r->heap->state == kStateWritable,
            "Repair started but heap is not repairable.");
  BV_ASSERT(r->bitmap != nullptr, "Must have a disk bitmap object.");
  BV_ASSERT(r->run != nullptr, "Bitmap object is NULL.");
  BV_ASSERT(bv_bitmap_size(r->run) == kRunBits, "Bitmap bit count inconsistent.");
  BV_ASSERT(bv_disk_bitmap_run_length(r->bitmap) == kRunBits, "Bitmap bit count inconsistent from disk bitmap run length.");
}

// Takes ownership of e. The first error is kept because it is the one finish returns; later ones
// are destroyed here. The caller holds the mutex.
void record_error(bv_disk_heap_repair* r, error_stack* e) {
  if (r->recorded == nullptr) {
    r->recorded = e;
  } else {
    errstack_destroy(e);
  }
}

error_stack* save_run(bv_disk_heap_repair* r) {
  uint64_t added = 0;
  return file_error(bv_disk_bitmap_write_run(r->bitmap, r->run, r->run_index, r->io, &added),
                    BV_DISK_HEAP_WRITE_FAILED);
}

// Makes the given run the one in memory. The old run is saved before run_index changes, since
// save_run uses run_index to choose where the bits go. The caller holds the mutex.
error_stack* switch_run(bv_disk_heap_repair* r, uint64_t run, bv_log* log) {
  if (run == r->run_index) return nullptr;
  ++r->churns;
  error_stack* e = save_run(r);
  if (e != nullptr) return e;
  r->run_index = run;
  // A run at or beyond the disk bitmap's total has nothing to read, so it begins with all bits
  // clear and reaches the disk at the next save.
  if (run >= bv_disk_bitmap_get_run_total(r->bitmap, nullptr)) {
    bv_bitmap_clear_all(r->run);
    return nullptr;
  }
  ++r->loads;
  uint64_t added = 0;
  return file_error(bv_disk_bitmap_read_run(r->bitmap, r->run, run, r->io, log, &added), BV_DISK_HEAP_READ_FAILED);
}

// Marks the recovered spans in the bitmap; caller holds the mutex.
error_stack* mark_recovered(bv_disk_heap_repair* r, bv_log* log) {
  if (r->recovered.empty()) return nullptr;
  log_at(log, LOG_DEBUG, "Handle recovered disk blocks in %lu spans in bitmap.",
         static_cast<unsigned long>(r->recovered.size()));
  r->spans_recovered += r->recovered.size();
  // Sorting brings spans of the same run together, so a batch loads each run at most once instead
  // of swapping back and forth. It also keeps the subtraction of neighbouring addresses below from
  // going under zero.
  std::sort(r->recovered.begin(), r->recovered.end(),
            [](const SpanRecord& a, const SpanRecord& b) { return a.address < b.address; });
  const uint64_t bs = r->block_size;
  for (size_t k = 0; k < r->recovered.size(); ++k) {
    const SpanRecord& s = r->recovered[k];
    log_at(log, LOG_DEBUG_1, "Disk heap repair recovered %lu disk blocks from address %lu.",
           static_cast<unsigned long>(s.block_count), static_cast<unsigned long>(s.address));
    // Distances are taken between neighbours in the sorted batch. The first span has no neighbour,
    // so the gap between two batches is not counted.
    if (k > 0) {
      uint64_t d = s.address - r->recovered[k - 1].address;
      r->distance_sum += d;
      r->distance_squares += static_cast<long double>(d) * static_cast<long double>(d);
    }
    uint64_t bit = (s.address - kHeaderSize) / bs;
    uint64_t left = s.block_count;
    // A span may cross a run boundary. With 10 blocks starting 4 bits before the end of a run, the
    // first pass sets 4 bits, then switch_run loads the next run and the second pass sets 6 from
    // bit 0.
    while (left > 0) {
      error_stack* e = switch_run(r, bit / kRunBits, log);
      if (e != nullptr) return e;
      uint64_t within = bit % kRunBits;
      uint64_t n = std::min(left, kRunBits - within);
      bv_bitmap_set_range(r->run, within, n);
      ++r->updates;
      bit += n;
      left -= n;
    }
    // Lists are counted by their headers and not by spans, since a list may cover several spans.
    // Spans without a header still add to the byte and block totals below.
    if (s.has_header) {
      if (s.address < r->lowest_first) r->lowest_first = s.address;
      if (s.initial) {
        ++r->initial;
      } else {
        ++r->subsequent;
      }
    }
    r->data_bytes += s.data_bytes;
    r->span_blocks += s.block_count;
    // Slack is the allocated space that data does not fill: 3 blocks of 4096 bytes holding 10000
    // bytes of data give 12288 - 10000 = 2288.
    r->slack_bytes += uint64_t(s.block_count) * bs - s.data_bytes;
  }
  r->recovered.clear();
  return nullptr;
}

// Reads [at, at + length) for the scan; unreadable blocks become zeros when
// read errors are tolerated.
error_stack* read_range(bv_disk_heap_repair* r, bv_log* log, uint64_t at, uint64_t length, uint8_t* dest) {
  // The whole range is tried in one read first. Should that fail and errors be tolerated, the loop
  // below reads it again block by block, so one bad block among 64 costs that block and not all
  // 64.
  error_stack* e = bv_disk_heap_read_at(r->heap, log, at, length, false, kDataSpan, dest, nullptr, nullptr);
  if (e == nullptr) return nullptr;
  // Other failures, such as lack of memory, say nothing about the disk contents and go back to the
  // caller even when read errors are tolerated.
  if (errstack_code(e) != BV_DISK_HEAP_READ_FAILED || !r->continue_after_read_errors) return e;
  if (log != nullptr) {
    log_print_with_errstack(log, LOG_WARNING, e, __FILE__, __func__, __LINE__,
                            "Disk heap encountered errors reading %lu bytes from disk address %lu.",
                            static_cast<unsigned long>(length), static_cast<unsigned long>(at));
  }
  errstack_destroy(e);
  const uint64_t bs = r->block_size;
  for (uint64_t off = 0; off < length; off += bs) {
    e = bv_disk_heap_read_at(r->heap, log, at + off, bs, false, kDataSpan, dest + off, nullptr, nullptr);
    if (e == nullptr) continue;
    if (log != nullptr) {
      log_print_with_errstack(log, LOG_WARNING, e, __FILE__, __func__, __LINE__,
                              "Disk heap repair encountered an error reading the block at disk address %lu (%u bytes).",
                              static_cast<unsigned long>(at + off), r->block_size);
    }
    errstack_destroy(e);
    // The failed read may have left part of a block in the buffer; zeros give starts_chain defined
    // bytes to test.
    std::memset(dest + off, 0, bs);
    r->unreadable_blocks.fetch_add(1, std::memory_order_relaxed);
  }
  return nullptr;
}

// Reads the chain from an initial data list; on success *first holds its
// bytes (mem_free) and spans every span of the chain.
error_stack* follow_chain(bv_disk_heap_repair* r, bv_log* log, uint64_t start, std::vector<SpanRecord>* spans,
                          uint8_t** first, uint64_t* first_length, uint64_t* first_linked) {
  *first = nullptr;
  // A link of 0 ends the chain. Each pass reads one data list, which appends its spans and
  // supplies the address of the next list.
  for (uint64_t address = start; address != 0;) {
    // Damaged links can form a loop. As spans holds what has been read so far, a link back to a
    // known address is reported as data damage instead of being followed forever.
    for (const SpanRecord& s : *spans) {
      if (s.address == address) {
        if (*first != nullptr) mem_free(*first);
        *first = nullptr;
        return error(BV_DISK_HEAP_DATA_DAMAGED, "Linked data list address %lu is already in use.",
                     static_cast<unsigned long>(address));
      }
    }
    uint8_t* bytes = nullptr;
    uint64_t length = 0, linked = 0;
    error_stack* e =
        bv_disk_heap_read_data_list(r->heap, log, address, false, &bytes, &length, &linked, spans, nullptr);
    if (e != nullptr) {
      // The caller frees *first after success alone, so each error path has to release it and
      // leave it null.
      if (*first != nullptr) mem_free(*first);
      *first = nullptr;
      return e;
    }
    // The first list's bytes are kept because the callback is given them. Later lists are read for
    // their spans and links, and their bytes are freed straight away.
    if (address == start) {
      *first = bytes;
      *first_length = length;
      *first_linked = linked;
    } else {
      mem_free(bytes);
    }
    address = linked;
  }
  return nullptr;
}

// Undoes the claim made in bv_disk_heap_repair_scan. The caller holds the mutex.
void release_segment(bv_disk_heap_repair* r, size_t index) {
  r->segments[index].busy = false;
  --r->callers;
}

}  // namespace

// Prepares the object without reading or changing the heap's file; that begins with
// bv_disk_heap_repair_start. The heap and the context are borrowed: destroy frees neither, and the
// heap has to outlive the repair.
bv_disk_heap_repair* bv_disk_heap_repair_create(bv_disk_heap* heap, bv_disk_heap_repair_fn callback, void* context,
                                                bv_io_stat* io, bv_log* log) {
  bv_disk_heap_check(heap);
  auto* r = new bv_disk_heap_repair;
  r->name = heap->description + " repair";
  r->heap = heap;
  r->io = io;
  r->callback = callback;
  r->context = context;
  r->progress = bv_progress_create_f(log, 0, nullptr, "Repairing %s", heap->description.c_str());
  r->mutex = bv_mutex_create_printf(kBvMutexRankNone, "%s mutex", r->name.c_str());
  return r;
}

// Opens the heap, blanks its header, creates an empty disk bitmap, gives the heap an empty free
// list and cuts the file into segments. The state becomes started as the last step, so a start
// that fails cannot be followed by a scan.
error_stack* bv_disk_heap_repair_start(bv_disk_heap_repair* r, bool continue_after_read_errors, bv_log* log) {
  check_magics(r);
  Held held(r->mutex);
  BV_ASSERT(r->state != kStarted, "Disk heap repair already started.");
  BV_ASSERT(r->callers == 0, "Disk heap repair shall start with 0 callers.");
  bv_disk_heap* heap = r->heap;
  error_stack* e = bv_disk_heap_open(heap, log);
  // A damaged heap may report an error on opening, which is what a repair is for. The error is
  // dropped as long as the heap still became readable or writable.
  if (e != nullptr) {
    if (heap->state != kStateReadable && heap->state != kStateWritable) return e;
    errstack_destroy(e);
  }
  r->continue_after_read_errors = continue_after_read_errors;
  r->block_size = heap->block_size;
  r->scan_position = kHeaderSize;
  r->spans_recovered = 0;
  std::fill(std::begin(r->histogram), std::end(r->histogram), 0);
  r->distance_sum = 0;
  r->distance_squares = 0;
  r->updates = r->churns = r->loads = 0;
  r->dropped_chains = 0;
  r->unreadable_blocks = 0;

  const uint64_t size = heap->file_size.load();
  // Whole blocks after the header. A header followed by 10 and a half blocks gives 10, and finish
  // later cuts off the half. For a file shorter than the header, end becomes kHeaderSize, no
  // segment is made and the first scan call reports that it is done.
  const uint64_t blocks = size < kHeaderSize ? 0 : (size - kHeaderSize) / r->block_size;
  log_at(log, LOG_DEBUG, "Rebuilding disk heap with %lu disk blocks.", static_cast<unsigned long>(blocks));
  if (size < kHeaderSize) {
    log_at(log, LOG_WARNING, "%s is too small to contain a file header. No data can be recovered.",
           heap->description.c_str());
  }
  r->end = kHeaderSize + blocks * r->block_size;

  reset_header(heap, size);
  uint8_t zeros[kHeaderSize] = {};
  e = bv_disk_heap_write_at(heap, log, 0, kHeader, zeros, kHeaderSize);
  if (e != nullptr) return e;
  // From here until a successful finish the file has no valid header: the
  // heap is only readable, and an interrupted repair is found again.
  heap->state = kStateReadable;

  r->bitmap_name = heap->path + "_bitmap";
  e = bv_disk_bitmap_delete(r->bitmap_name.c_str());
  // No bitmap left over from an earlier repair is the normal case, so a missing file is not an
  // error.
  if (e != nullptr && errstack_code(e) == kErrNoEntry) {
    errstack_destroy(e);
    e = nullptr;
  }
  if (e != nullptr) return file_error(e, BV_DISK_HEAP_WRITE_FAILED);
  uint64_t added = 0;
  e = bv_disk_bitmap_create_files(r->bitmap_name.c_str(), r->io, log, &added);
  if (e != nullptr) return file_error(e, BV_DISK_HEAP_WRITE_FAILED);
  bool created = false, repaired = false;
  e = bv_disk_bitmap_open(r->bitmap_name.c_str(), kRunBits, false, false, r->io, log, &r->bitmap, &created,
                          &repaired, &added);
  if (e != nullptr) return file_error(e, BV_DISK_HEAP_READ_FAILED);
  // The files were created just above, so an open that had to create or repair them means they did
  // not survive intact. Marks in such a bitmap could not be relied on, and a lost mark would free
  // a block in use.
  if (created || repaired) {
    errstack_discard(bv_disk_bitmap_close(r->bitmap, r->io, log));
    r->bitmap = nullptr;
    errstack_discard(bv_disk_bitmap_delete(r->bitmap_name.c_str()));
    return error(BV_DISK_HEAP_READ_FAILED, "Disk bitmap file missing or corrupt.");
  }
  r->run = bv_bitmap_create(kRunBits);
  r->run_index = 0;
  r->lowest_first = r->end;
  r->initial = r->subsequent = r->data_bytes = r->span_blocks = r->slack_bytes = 0;
  r->blocks_freed = r->free_list_blocks = 0;
  r->recovered.clear();
  r->recovered.reserve(BV_DISK_HEAP_REPAIR_BATCH);

  heap->repairing = true;
  heap->free_lists = 0;
  heap->current_free_list = 0;
  // During the repair the free list lives in memory without blocks of its own, because no block is
  // known to be free yet. own_blocks holds the number it will need, which home_free_list compares
  // with what has been freed.
  auto homeless = std::make_unique<bv_disk_heap_free_list>();
  homeless->own_blocks = min_list_blocks(heap->block_size);
  homeless->capacity = capacity_for(heap->block_size, homeless->own_blocks);
  heap->free_list = std::move(homeless);

  r->segment_size = uint64_t(heap->growth_blocks) * r->block_size;
  r->segments.clear();
  // The last segment takes what is left: 2500 blocks with a growth of 1000 give segments of 1000,
  // 1000 and 500 blocks.
  for (uint64_t at = kHeaderSize; at < r->end; at += r->segment_size) {
    r->segments.push_back({at, std::min(at + r->segment_size, r->end), at, false});
  }
  bv_progress_set_total(r->progress, r->end);
  bv_progress_start(r->progress);
  r->state = kStarted;
  return nullptr;
}

// Scans one step of one segment and may be called from several threads. True means stop calling:
// the scan is complete, was cancelled or failed, and finish tells which. False with *too_many set
// means every segment is busy or done, so this caller has no work for now.
bool bv_disk_heap_repair_scan(bv_disk_heap_repair* r, uint64_t blocks_per_step, bv_log* log, bool* too_many) {
  check_magics(r);
  *too_many = false;
  size_t index = 0;
  uint64_t at = 0, length = 0;
  {
    Held held(r->mutex);
    check_full(r);
    BV_ASSERT(r->state == kStarted, "Repair is not started. Current state %d", r->state);
    if (r->recorded != nullptr || r->scan_position >= r->end) return true;
    while (index < r->segments.size() &&
           (r->segments[index].busy || r->segments[index].position >= r->segments[index].end)) {
      ++index;
    }
    if (index == r->segments.size()) {
      *too_many = true;
      return false;
    }
    // Counted before the mutex is released, so finish cannot pass its assertion while this call is
    // still reading.
    ++r->callers;
    Segment& s = r->segments[index];
    s.busy = true;
    error_stack* stop = bv_progress_set_count_check(r->progress, r->scan_position);
    if (stop != nullptr) {
      errstack_add(stop, "Repair has been cancelled.");
      record_error(r, recode(stop, BV_DISK_HEAP_CANCELLED));
      // The segment stays busy here, which does not matter: the recorded error makes later scan
      // calls return before they look for a segment.
      --r->callers;
      return true;
    }
    at = s.position;
    // At least one block and no more than the segment has left. A step of 0 reads 1 block, and a
    // step of 64 with 10 blocks left reads 10.
    length = std::min(std::max<uint64_t>(blocks_per_step, 1) * r->block_size, s.end - s.position);
  }

  auto* bytes = static_cast<uint8_t*>(mem_try_alloc(length));
  error_stack* failure = bytes == nullptr ? error(BV_DISK_HEAP_NO_MEMORY, "Out of memory scanning disk heap.")
                                          : read_range(r, log, at, length, bytes);
  const uint64_t bs = r->block_size;
  // Lists begin on block boundaries, so one test per block is enough. The chain found may lead
  // outside this segment, since follow_chain reads each list by its own address.
  for (uint64_t off = 0; failure == nullptr && off + kStartBytes <= length; off += bs) {
    if (!starts_chain(bytes + off)) continue;
    const uint64_t address = at + off;
    std::vector<SpanRecord> spans;
    uint8_t* first = nullptr;
    uint64_t first_length = 0, first_linked = 0;
    error_stack* e = follow_chain(r, log, address, &spans, &first, &first_length, &first_linked);
    if (e != nullptr) {
      int32_t code = errstack_code(e);
      // Damage ends this chain and not the repair. Its spans are thrown away unrecorded, so they
      // get no marks from this chain. Other errors, such as lack of memory, stop the repair,
      // because going on would free blocks of a chain that may be sound.
      if (code == BV_DISK_HEAP_DAMAGED || code == BV_DISK_HEAP_DATA_DAMAGED || code == BV_DISK_HEAP_BAD_ADDRESS ||
          (code == BV_DISK_HEAP_READ_FAILED && r->continue_after_read_errors)) {
        if (log != nullptr) {
          log_print_with_errstack(log, LOG_WARNING, e, __FILE__, __func__, __LINE__,
                                  "Disk heap encountered a stream at address %lu that it could not recover.",
                                  static_cast<unsigned long>(address));
        }
        errstack_destroy(e);
        r->dropped_chains.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      failure = e;
      break;
    }
    // Without a callback every readable chain is kept. When the callback clears keep, the spans
    // are not recorded, and finish will free the blocks that no other chain marks.
    bool keep = true;
    if (r->callback != nullptr) {
      failure = r->callback(r->context, &keep, first, first_length, address, first_linked, r->heap, log);
    }
    mem_free(first);
    // After a failure, continue leads to the loop condition, which ends the loop; after a refusal
    // it moves on to the next block.
    if (failure != nullptr || !keep) continue;
    Held held(r->mutex);
    size_t bucket = 0;
    // The search begins with bucket 0, so a chain of a single span is counted there too.
    for (size_t b = 0; b < kBuckets; ++b) {
      if (spans.size() >= kBucketLow[b]) bucket = b;
    }
    ++r->histogram[bucket];
    r->recovered.insert(r->recovered.end(), spans.begin(), spans.end());
    // Marking may read and write bitmap runs while the mutex is held, which stops other callers.
    // Doing it per batch keeps those pauses few.
    if (r->recovered.size() >= BV_DISK_HEAP_REPAIR_BATCH) failure = mark_recovered(r, log);
  }
  if (bytes != nullptr) mem_free(bytes);

  Held held(r->mutex);
  if (failure != nullptr) {
    int32_t code = errstack_code(failure);
    // Chains with these codes were dropped above, so one arriving here points to a wrong range
    // computed by the scan. The callback must not return them either, because its error comes
    // through here as well.
    BV_ASSERT(code != BV_DISK_HEAP_BAD_ADDRESS, "Address error means repair miscalculated an address.");
    BV_ASSERT(code != BV_DISK_HEAP_DATA_DAMAGED, "Corruption not handled internally.");
    record_error(r, failure);
    release_segment(r, index);
    return true;
  }
  // Both positions move together, and after a successful step only. That keeps scan_position equal
  // to the sum over segments, on which the test for completion rests.
  r->scan_position += length;
  r->segments[index].position += length;
  BV_ASSERT(r->scan_position <= r->end, "Repair scanned more data %lu than file size %lu.",
            static_cast<unsigned long>(r->scan_position), static_cast<unsigned long>(r->end));
  release_segment(r, index);
  return r->scan_position >= r->end;
}

void bv_disk_heap_repair_progress(const bv_disk_heap_repair* r, uint64_t* scanned, uint64_t* left) {
  check_magics(r);
  Held held(r->mutex);
  // Before start nothing is known about the size; 1 left keeps the repair from looking complete.
  if (r->state == kCreated) {
    *scanned = 0;
    *left = 1;
    return;
  }
  *scanned = r->scan_position;
  *left = r->end - r->scan_position;
}

namespace {

// Gives the homeless free list a home once its runs can spare the blocks.
error_stack* home_free_list(bv_disk_heap_repair* r, bv_log* log) {
  bv_disk_heap* heap = r->heap;
  bv_disk_heap_free_list& list = *heap->free_list;
  if (list.address != 0) return nullptr;
  uint64_t held = 0;
  for (const Run& run : list.runs) held += run.blocks;
  if (held < list.own_blocks) return nullptr;
  uint64_t home = 0;
  uint32_t granted = 0;
  error_stack* e = bv_disk_heap_allocate(heap, false, log, heap->free_list_blocks, true, &home, &granted);
  if (e != nullptr) return e;
  // The home must take the present runs plus two more: 10 runs need a capacity of 12.
  if (capacity_for(heap->block_size, granted) < list.runs.size() + 2) {
    // Too small a home for the runs it holds: give it back and wait for
    // more free space.
    bool back = false;
    e = bv_disk_heap_free_list_insert(&list, heap->block_size, home, granted, &back);
    // Takes back what the allocation added, as finish treats the growth of allocated_blocks as the
    // free list's share.
    heap->allocated_blocks -= granted;
    return e;
  }
  log_at(log, LOG_INFORMATION, "Disk heap repair allocated %u disk blocks from address %lu to store free list.",
         granted, static_cast<unsigned long>(home));
  list.address = home;
  list.own_blocks = granted;
  list.capacity = capacity_for(heap->block_size, granted);
  list.next = 0;
  heap->current_free_list = home;
  heap->free_lists = 1;
  return nullptr;
}

// Turns a block number into a disk address and frees the range, then tries to find the list a
// home, since each freed range may be the one that makes it possible. The count stays within
// kRunBits, because free_unmarked works run by run.
error_stack* free_blocks(bv_disk_heap_repair* r, bv_log* log, uint64_t first_block, uint64_t count) {
  const uint64_t address = kHeaderSize + first_block * r->block_size;
  log_at(log, LOG_INFORMATION, "Freeing %u disk blocks from address %lu.", static_cast<unsigned>(count),
         static_cast<unsigned long>(address));
  r->blocks_freed += count;
  error_stack* e = bv_disk_heap_free_span(r->heap, log, address, static_cast<uint32_t>(count));
  if (e == nullptr) e = home_free_list(r, log);
  return e;
}

// Reads the marks back through the disk bitmap, so save_run must have written the last run first.
// It uses a bitmap of its own and leaves the repair's run alone.
error_stack* free_unmarked(bv_disk_heap_repair* r, bv_log* log) {
  const uint64_t blocks = (r->end - kHeaderSize) / r->block_size;
  const uint64_t runs = (blocks + kRunBits - 1) / kRunBits;
  bv_bitmap* bits = bv_bitmap_create(kRunBits);
  error_stack* e = nullptr;
  for (uint64_t run = 0; e == nullptr && run < runs; ++run) {
    const uint64_t base = run * kRunBits;
    // The last run may cover fewer blocks than it has bits; bits past limit have no block and must
    // not be freed.
    const uint64_t limit = std::min(kRunBits, blocks - base);
    const uint64_t set = bv_disk_bitmap_run_count(r->bitmap, run);
    // A full run has nothing to free and an empty one is freed as a whole, both without reading
    // it. A short last run whose blocks are all in use does not match here; it is read, and the
    // search finds no clear bit.
    if (set == kRunBits) continue;
    if (set == 0) {
      e = free_blocks(r, log, base, limit);
      continue;
    }
    uint64_t added = 0;
    e = file_error(bv_disk_bitmap_read_run(r->bitmap, bits, run, r->io, log, &added), BV_DISK_HEAP_READ_FAILED);
    for (uint64_t i = 0; e == nullptr && i < limit;) {
      uint64_t clear = 0;
      if (!bv_bitmap_find_in_range(bits, false, i, limit - i, &clear)) break;
      // Preset to limit for the case that no set bit follows. With bits 1 1 0 0 0 1, clear is 2
      // and next_set is 5, so 3 blocks from base + 2 are freed and the search goes on at 5.
      uint64_t next_set = limit;
      bv_bitmap_find_in_range(bits, true, clear, limit - clear, &next_set);
      e = free_blocks(r, log, base + clear, next_set - clear);
      i = next_set;
    }
  }
  bv_bitmap_destroy(bits);
  return e;
}

void log_repair_statistics(bv_disk_heap_repair* r, bv_log* log) {
  if (log == nullptr) return;
  // The empty string fills the leading %6s of each format, which indents the line by six spaces.
  auto line = [&](const char* format, auto... values) {
    log_print(log, LOG_INFORMATION, __FILE__, __func__, __LINE__, format, "", values...);
  };
  log_print(log, LOG_INFORMATION, __FILE__, __func__, __LINE__, "%s statistics (thread %lu):", r->name.c_str(),
            static_cast<unsigned long>(bv_thread_self()) & 0xFFFFul);
  line("%6s Total scan size (Bytes)                : %lu", static_cast<unsigned long>(r->end - kHeaderSize));
  line("%6s Total scanned size (Bytes)             : %lu", static_cast<unsigned long>(r->scan_position - kHeaderSize));
  line("%6s Bitmap run length (Bits)               : %lu", static_cast<unsigned long>(kRunBits));
  line("%6s Maximum segment size (Bytes)           : %lu", static_cast<unsigned long>(r->segment_size));
  line("%6s Number of segments                     : %u", static_cast<unsigned>(r->segments.size()));
  line("%6s Total BLOBs recovered                  : %u", static_cast<unsigned>(r->initial));
  line("%6s Total subsequent data lists            : %u", static_cast<unsigned>(r->subsequent));
  line("%6s Total recovered block spans            : %lu", static_cast<unsigned long>(r->spans_recovered));
  BV_ASSERT(r->spans_recovered >= r->initial, "There are less block spans %lu than initial data lists %u.",
            static_cast<unsigned long>(r->spans_recovered), static_cast<unsigned>(r->initial));
  const uint64_t links = r->spans_recovered - r->initial;
  uint64_t mean = links == 0 ? 0 : r->distance_sum / links;
  uint64_t root = links == 0 ? 0 : static_cast<uint64_t>(std::sqrt(r->distance_squares / links));
  line("%6s Mean distance of linked address        : %lu", static_cast<unsigned long>(mean));
  line("%6s Square root distance of linked address : %lu", static_cast<unsigned long>(root));
  for (uint32_t b = 0; b < kBuckets; ++b) {
    unsigned long count = static_cast<unsigned long>(r->histogram[b]);
    // The first two buckets print just their bound. Later ones print a range up to the next bound
    // less one, so bucket 4 shows 16 -> 31, and the last has no upper bound.
    if (b < 2) {
      line("%6s Bucket %2lu : %16lu: %lu", static_cast<unsigned long>(b), static_cast<unsigned long>(kBucketLow[b]),
           count);
    } else if (b + 1 < kBuckets) {
      line("%6s Bucket %2lu : %8lu -> %4lu: %lu", static_cast<unsigned long>(b),
           static_cast<unsigned long>(kBucketLow[b]), static_cast<unsigned long>(kBucketLow[b + 1] - 1), count);
    } else {
      line("%6s Bucket %2lu : %8lu -> %4s: %lu", static_cast<unsigned long>(b),
           static_cast<unsigned long>(kBucketLow[b]), "MAX", count);
    }
  }
  line("%6s Total bitmap update count   : %lu", static_cast<unsigned long>(r->updates));
  line("%6s Total bitmap churns         : %lu", static_cast<unsigned long>(r->churns));
  line("%6s Total bitmap load count     : %lu", static_cast<unsigned long>(r->loads));
}

}  // namespace

// Ends the repair whether it succeeded or not, and must be called after the last scan call has
// returned. Each step runs only if the ones before it succeeded, while the release of bitmap and
// run at the end always happens. The error returned belongs to the caller.
error_stack* bv_disk_heap_repair_finish(bv_disk_heap_repair* r, bv_log* log) {
  check_magics(r);
  Held held(r->mutex);
  BV_ASSERT(r->callers == 0, "Finalising disk heap repair with %lu outstanding callers.",
            static_cast<unsigned long>(r->callers));
  BV_ASSERT(r->state == kStarted, "Repair not started.");
  check_full(r);
  bv_disk_heap* heap = r->heap;
  error_stack* result = r->recorded;
  r->recorded = nullptr;
  // Chains in the unscanned part have no marks, so freeing now would destroy them. An incomplete
  // scan therefore ends as cancelled.
  if (result == nullptr && r->scan_position < r->end) {
    result = error(BV_DISK_HEAP_CANCELLED, "Repair has been cancelled.");
  }
  if (result == nullptr) {
    log_at(log, LOG_DEBUG, "%s is finalising recovered disk blocks.", r->name.c_str());
    // Spans short of a full batch are still waiting, and the run in memory may hold unsaved bits.
    // Both must reach the disk bitmap before free_unmarked, or blocks in use would look free.
    result = mark_recovered(r, log);
    if (result == nullptr) result = save_run(r);
  }
  if (result == nullptr) {
    const uint64_t size_before = heap->file_size.load();
    const uint64_t allocated_before = heap->allocated_blocks;
    result = free_unmarked(r, log);
    if (result == nullptr) {
      BV_ASSERT(heap->file_size.load() == size_before, "Disk heap shall not grow during repair.");
      BV_ASSERT(heap->allocated_blocks >= allocated_before, "Disk heap allocated blocks shall not shrink.");
      // What was allocated while freeing is the home of the free list, so the growth is its size
      // in blocks.
      r->free_list_blocks = heap->allocated_blocks - allocated_before;
    }
  }
  if (result == nullptr && r->end != heap->file_size.load()) {
    const uint64_t size = heap->file_size.load();
    // Brings the file to exactly end, dropping a partial block at the tail. The last argument is
    // the size of the change in either direction.
    result = sys_parallel_file_set_length(r->io, log, nullptr, heap->file, r->end,
                                          size > r->end ? size - r->end : r->end - size);
    result = file_error(result, BV_DISK_HEAP_WRITE_FAILED);
    if (result == nullptr) heap->file_size.store(r->end);
  }
  if (result == nullptr) {
    if (heap->free_list->address != 0) {
      result = bv_disk_heap_write_free_list(*heap->free_list, heap, log);
    } else {
      // No home was found: lay out new free space, then list what the
      // homeless list held.
      std::vector<Run> held_runs = heap->free_list->runs;
      const uint64_t before = heap->allocated_blocks;
      result = bv_disk_heap_init_free_space(heap, log);
      r->free_list_blocks += heap->allocated_blocks - before;
      for (size_t i = 0; result == nullptr && i < held_runs.size(); ++i) {
        result = bv_disk_heap_free_span(heap, log, held_runs[i].address, held_runs[i].blocks);
      }
    }
  }
  if (result == nullptr) {
    // The header's figures come from what was marked during the scan, not from the old header or
    // the running allocation count.
    heap->data_bytes = r->data_bytes;
    heap->initial_lists = r->initial;
    heap->subsequent_lists = r->subsequent;
    heap->slack_bytes = r->slack_bytes;
    heap->first_data_list = r->lowest_first < r->end ? r->lowest_first : 0;
    heap->allocated_blocks = r->span_blocks + r->free_list_blocks;
    heap->repairing = false;
    // Written after the free list and the file length are settled, since a valid header declares
    // the heap sound. The heap becomes writable only once this has succeeded.
    result = bv_disk_heap_write_header(heap, log);
    if (result == nullptr) {
      heap->state = kStateWritable;
      result = bv_disk_heap_flush(heap, log, false);
    }
  }
  // Repeated for the paths that failed before the header was reached.
  heap->repairing = false;
  if (result != nullptr) heap->state = kStateReadable;
  bv_bitmap_destroy(r->run);
  r->run = nullptr;
  r->recovered.clear();
  r->recovered.shrink_to_fit();
  // The bitmap is scratch data that is deleted next, so errors from closing or deleting it do not
  // change the result.
  if (r->bitmap != nullptr) errstack_discard(bv_disk_bitmap_close(r->bitmap, r->io, log));
  r->bitmap = nullptr;
  errstack_discard(bv_disk_bitmap_delete(r->bitmap_name.c_str()));
  r->state = kFinished;
  bv_progress_finish(r->progress, result);
  const uint64_t dropped = r->dropped_chains.load(), unreadable = r->unreadable_blocks.load();
  if (dropped != 0 || unreadable != 0) {
    log_at(log, LOG_WARNING, "%s dropped %lu damaged chains and read %lu unreadable blocks as zeros.",
           r->name.c_str(), static_cast<unsigned long>(dropped), static_cast<unsigned long>(unreadable));
  }
  // Has to come before the segments are cleared, as their number is one of the figures logged.
  log_repair_statistics(r, log);
  r->segments.clear();
  return result;
}

// Reads atomics without taking the mutex, so it may be called while scan calls are running.
void bv_disk_heap_repair_damage(const bv_disk_heap_repair* r, uint64_t* dropped_chains, uint64_t* unreadable_blocks) {
  check_magics(r);
  *dropped_chains = r->dropped_chains.load();
  *unreadable_blocks = r->unreadable_blocks.load();
}

// Copies plain fields without the mutex. Call it after finish, when the figures no longer change.
void bv_disk_heap_repair_get_counts(const bv_disk_heap_repair* r, bv_disk_heap_repair_counts* out) {
  check_magics(r);
  out->initial_data_lists = r->initial;
  out->subsequent_data_lists = r->subsequent;
  out->data_bytes = r->data_bytes;
  out->span_blocks = r->span_blocks;
  out->blocks_freed = r->blocks_freed;
  out->free_list_blocks = r->free_list_blocks;
  out->spans = r->spans_recovered;
}

// Allowed before start or after finish, when no bitmap is open and no error is waiting to be
// collected.
void bv_disk_heap_repair_destroy(bv_disk_heap_repair* r) {
  check_magics(r);
  BV_ASSERT(r->state != kStarted, "Attempt to destroy in-progress disk heap repair.");
  BV_ASSERT(r->recorded == nullptr, "Error stack remains in disk heap repair.");
  bv_progress_destroy(r->progress);
  bv_mutex_destroy_free(r->mutex);
  r->magic1 = kRepairDead1;
  r->magic2 = kRepairDead2;
  delete r;
}

// Lists the addresses in a region where a chain appears to start, without a repair object and
// without following the chains. Results are appended to *addresses, so earlier entries stay.
error_stack* bv_disk_heap_scan_region(bv_file_parallel* file, bv_log* log, uint64_t end, uint64_t start,
                                      uint64_t block_count, uint32_t block_size, bool tolerate_read_errors,
                                      bv_io_stat* io, std::vector<uint64_t>* addresses) {
  if (start < kHeaderSize || start >= end) {
    return error(BV_DISK_HEAP_BAD_ADDRESS, "Bad scan start position during disk heap scan");
  }
  BV_ASSERT((start - kHeaderSize) % block_size == 0, "Start disk address is not block aligned.");
  // Comparing by division avoids overflow in block_count * block_size for a huge count. With 10
  // and a half blocks left, a count of 11 takes all the rest and a count of 10 takes 10 whole
  // blocks.
  const uint64_t span = block_count > (end - start) / block_size ? end - start : block_count * block_size;
  const uint64_t length = std::min(span, end - start);
  std::vector<uint8_t> bytes(length, 0);
  size_t got = 0;
  error_stack* e = sys_parallel_file_read_at(io, log, nullptr, file, bytes.data(), start, length, &got);
  if (e != nullptr) {
    if (!tolerate_read_errors) return file_error(e, BV_DISK_HEAP_READ_FAILED);
    if (log != nullptr) {
      log_print_with_errstack(log, LOG_NOTICE, e, __FILE__, __func__, __LINE__,
                              "Rescanning %lu region in smaller ranges.", static_cast<unsigned long>(start));
    }
    errstack_destroy(e);
    // Reads again in block-sized pieces, the last of which may be shorter. A piece that fails is
    // zeroed, as the large read may have left part of its bytes there.
    for (uint64_t off = 0; off < length; off += block_size) {
      size_t n = 0;
      e = sys_parallel_file_read_at(io, log, nullptr, file, bytes.data() + off, start + off,
                                    std::min<uint64_t>(block_size, length - off), &n);
      if (e != nullptr) {
        errstack_destroy(e);
        std::memset(bytes.data() + off, 0, std::min<uint64_t>(block_size, length - off));
      }
    }
  } else if (got < length) {
    // The buffer was filled with zeros when it was made, so the bytes after a short read are still
    // defined when the loop below tests them.
    if (!tolerate_read_errors) return error(BV_DISK_HEAP_READ_FAILED, "Disk heap read didn't return enough data.");
    log_at(log, LOG_INFORMATION, "Continue processing partially read data.");
  }
  for (uint64_t off = 0; off + kStartBytes <= length; off += block_size) {
    if (starts_chain(bytes.data() + off)) addresses->push_back(start + off);
  }
  return nullptr;
}
