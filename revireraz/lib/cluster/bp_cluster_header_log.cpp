/*
 * Appends cluster headers to a circular, file-backed log and reclaims space by copying still valid
 * old entries to the tail. An append fixes the capacity, then alternates between picking entries
 * to move, writing them together with the caller's records, and updating the index, from which the
 * new head follows. In low space a background thread reads entries from the head onwards into a
 * ring of slots, and the appender takes its moves from there. One mutex guards the shared
 * positions and the ring; it is released around disk I/O, while a table of locked cluster numbers
 * keeps reader and writer off the same cluster. A sync records the head as a guard that later
 * writes may not pass without another sync, and then returns unused pages to the file system.
 */
#include "revireraz/lib/cluster/bp_cluster_header_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib_brisvane_c/bv_buffered_disk_array.h"
#include "lib_brisvane_c/bv_disk_array.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/filetype.h"
#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_quarantine_port.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_header_index.h"
#include "revireraz/lib/cluster/bp_cluster_header_log_i.h"
#include "revireraz/lib/cluster/bp_wrapper_disk.h"

namespace {

using bp_chl::Entries;
using bp_chl::kNone;
using bp_chl::RunLength;
using bp_chl::Setting;
using bp_chl::Stat;

// Move counts saturate here instead of wrapping: MoveRecord turns 0xfffffffd into 0xfffffffe and
// leaves 0xfffffffe as it is.
constexpr uint32_t kMoveCountLimit = 0xfffffffe;

// Adds a separator only where one is needed: "data" and "data/" both give "data/cluster_headers",
// while an empty directory gives the relative name "cluster_headers".
std::string LogPath(const char* directory) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + "cluster_headers";
}




uint8_t* Slot(bp_cluster_header_log* x, uint32_t slot) {
  // The slot is widened before the multiplication, so the byte offset does not overflow 32 bits in
  // a large ring.
  return x->ring_data + static_cast<uint64_t>(slot) * x->entry_length;
}

// The rewrite ratio of the current grade (A below the low threshold).
uint64_t RewriteRatio(bp_cluster_header_log* x) {
  return bp_cluster_header_log_rewrite_ratio(bp_chl::Available(x), x->low, x->critical, x->base_ratio, x->grades);
}

// ---- The read-ahead ring ----

uint32_t RingRoom(bp_cluster_header_log* x) {
  if (x->buffered >= x->ring_capacity) return 0;
  if (x->buffered == 0) return x->ring_capacity - x->write_slot;
  uint32_t first = x->spans.front().slot;
  // With entries buffered, equal positions could mean a full or an empty ring. The full case has
  // returned above, so equality here means that the bookkeeping is broken.
  if (first == x->write_slot) BV_FAIL("Read and write shall not overlap.");
  if (first < x->write_slot) return x->ring_capacity - x->write_slot;
  uint32_t room = first - x->write_slot;
  return room >= x->min_read ? room : 0;
}

// Drops the n oldest entries, whole spans first and then part of one. Removing 3 from a span of 5
// moves its slot and offset on by 3 and leaves a count of 2. Call it only after the write that
// used the slots, because move records point straight into the ring and freed slots may be
// refilled by the thread.
void RingRemove(bp_cluster_header_log* x, uint64_t n) {
  while (n > 0) {
    if (x->spans.empty()) BV_FAIL("Not enough data to remove.");
    bp_chl_span& s = x->spans.front();
    if (s.count <= n) {
      n -= s.count;
      x->buffered -= s.count;
      x->spans.pop_front();
    } else {
      s.slot += static_cast<uint32_t>(n);
      s.offset += n;
      s.count -= static_cast<uint32_t>(n);
      x->buffered -= static_cast<uint32_t>(n);
      n = 0;
    }
  }
}

// Builds at most limit move records from the ring, in ring order; *skipped
// counts the entries passed over because they are no longer valid.
void BuildMoveList(bp_cluster_header_log* x, bv_log* log, uint64_t limit,
                   std::vector<bp_cluster_header_log_record>* moved, uint64_t* skipped) {
  moved->clear();
  *skipped = 0;
  for (const bp_chl_span& s : x->spans) {
    for (uint32_t i = 0; i < s.count; ++i) {
      // Tested before the next entry is looked at, so stale entries behind the last accepted one
      // are not counted as skipped. That way moved plus skipped is exactly the number of leading
      // ring entries that RingRemove may drop.
      if (moved->size() >= limit) return;
      uint64_t o = s.offset + i;
      uint32_t slot = s.slot + i;
      uint32_t held = x->ring_clusters[slot];
      // The index is asked again because the entry may have been superseded, or its offset reused,
      // since the thread read it. Moving it regardless would put an old header in front of a newer
      // one.
      uint32_t e = o < x->count ? bp_cluster_header_index_get_cluster(x->index, o) : 0;
      if (e == 0 || e != held) {
        ++*skipped;
        continue;
      }
      moved->push_back(bp_chl::MoveRecord(x, log, o, e, Slot(x, slot)));
    }
  }
}

// Mutex held. Wakes the thread when it sleeps and waits until the ring holds
// entries or the thread is asleep again.
void WaitForReadAhead(bp_cluster_header_log* x) {
  if (x->asleep) {
    // The waker clears the flag itself. If that were left to the thread, the loop below would
    // still see it asleep and return before anything had been read.
    x->asleep = false;
    condition_signal(x->wake);
  }
  bool waited = false;
  for (;;) {
    if (x->buffered > 0) break;
    // Sleeping again with an empty ring means that the thread found nothing to read or failed, so
    // callers check thread_error next and must cope with zero entries.
    if (x->asleep) break;
    condition_wait(x->changed);
    waited = true;
  }
  if (waited) Stat(x, x->thread_log, BP_STAT_CLUSTER_HEADER_LOG_WAIT_COUNT, 1);
}

// Hands the error to the caller, who then owns it. Clearing the field also lets the thread read
// again, as its loop does not run while an error is pending.
error_stack* TakeThreadError(bp_cluster_header_log* x) {
  error_stack* e = x->thread_error;
  x->thread_error = nullptr;
  return e;
}

// The critical low-space handler: moves only, until A reaches the low-space
// threshold.
error_stack* Critical(bp_cluster_header_log* x, bv_log* log) {
  BP_LOG(log, LOG_DEBUG, "Invoking cluster header log critical low space handler.");
  std::vector<bp_cluster_header_log_record> moved;
  // Each pass moves valid entries from the head to the tail. The gain comes from the stale entries
  // and gaps between them: they are not copied, yet the head passes over them.
  while (bp_chl::Available(x) < x->low) {
    bp_chl::RollOver(x, log);
    uint64_t s = bp_chl::Contiguous(x);
    WaitForReadAhead(x);
    if (x->thread_error != nullptr) return TakeThreadError(x);
    uint64_t skipped = 0;
    moved.clear();
    if (x->buffered > 0) BuildMoveList(x, log, s, &moved, &skipped);
    Stat(x, log, BP_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT, 1);
    if (!moved.empty()) {
      if (error_stack* e = bp_chl::Write(x, log, moved.data(), static_cast<uint32_t>(moved.size()), nullptr, 0, true))
        return e;
    }
    // Skipped entries leave the ring as well, even if nothing was moved; otherwise a ring of stale
    // entries would stay full and the loop would make no progress.
    RingRemove(x, moved.size() + skipped);
  }
  return nullptr;
}

// ---- Roll-over dumps ----

void Dump(bp_cluster_header_log* x, bv_log* log) {
  bool exists = false;
  error_stack* e = bp_wrapper_directory_exists(x->stats, log, x->dump_directory.c_str(), &exists);
  if (e == nullptr && !exists) {
    e = bp_wrapper_create_file_object(x->stats, log, true, x->dump_directory.c_str(), FT_DIRECTORY);
    if (e == nullptr)
      BP_LOG(log, LOG_NOTICE,
             "The directory \"%s.\" is created for dumping the cluster header log every time it rolls over.",
             x->dump_directory.c_str());
  }
  if (e != nullptr) {
    errstack_add(e, "Failed to check cluster header log roll over dump directory. Ignored.");
    BP_LOG(log, LOG_WARNING, "%s", errstack_to_text(e, kErrstackSingleLine));
    errstack_destroy(e);
    return;
  }
  bv_datetime_precise_t now;
  bv_datetime_now_precise(&now);
  char stamp[40];
  snprintf(stamp, sizeof stamp, "%04u%02u%02u%02u%02u%02u%03u", bv_datetime_year(now.datetime),
           bv_datetime_month(now.datetime) + 1, bv_datetime_day(now.datetime), bv_datetime_hour(now.datetime),
           bv_datetime_minute(now.datetime), bv_datetime_second(now.datetime), now.microseconds / 1000);
  // The directory and file name are simply joined, so dump_directory has to end in a separator.
  // The stamp goes down to milliseconds, which keeps dumps of quick successive roll-overs apart.
  std::string path = x->dump_directory + "cluster_header_log_dump" + stamp + ".txt";
  // What a dump holds is the dump context's business; the file marks the
  // roll-over.
  bv_file* file = nullptr;
  e = bp_wrapper_file_open(x->stats, log, true, path.c_str(), FILE_CREATE | FILE_WRONLY | FILE_TRUNC | FILE_TEXT, &file);
  if (e == nullptr) e = bp_wrapper_file_close_named(true, file);
  if (e != nullptr) {
    errstack_add(e, "Failed to dump cluster header log when it rolls over. Ignored.");
    BP_LOG(log, LOG_WARNING, "%s", errstack_to_text(e, kErrstackSingleLine));
    errstack_destroy(e);
  }
}

// ---- The read-ahead thread ----

// Takes entries of cached clusters from the cache into the ring; returns
// how many of the n slots it filled (the rest are read from disk).
uint32_t CopyFromCache(bp_cluster_header_log* x, bp_cluster_cache* cache, uint64_t offset, uint32_t slot,
                       const uint32_t* clusters, uint32_t n, error_stack** error) {
  uint32_t i = 0;
  for (; i < n; ++i) {
    uint8_t* entry = Slot(x, slot + i);
    // Offsets without a valid cluster need no data. A zeroed slot counts as filled, and
    // BuildMoveList skips it later.
    if (clusters[i] == 0) {
      memset(entry, 0, x->entry_length);
      continue;
    }
    bp_cluster* cluster = nullptr;
    error_stack* e = bp_cluster_cache_check_out(cache, x->thread_log, nullptr, clusters[i],
                                                BP_CHECK_OUT_CACHED_ONLY | BP_CHECK_OUT_NO_AGING | BP_CHECK_OUT_NO_WAIT,
                                                &cluster);
    if (e != nullptr) {
      *error = e;
      return i;
    }
    // The first cluster that is not cached ends the copying, since the remaining slots are then
    // fetched in a single disk read starting at this one.
    if (cluster == nullptr) break;
    memset(entry, 0, x->entry_length);
    // The synthetic header carries move count 0, so MoveRecord gives the copy a count of 1. Offset
    // and time stamp are rewritten by Write before the entry reaches the disk.
    bp_cluster_header_log_header_write(entry, offset + i, 0, clusters[i], 0, 0);
    bp_cluster_serialise_header(cluster, entry + BP_CLUSTER_LOG_HEADER_SIZE);
    if ((e = bp_cluster_cache_check_in(cache, cluster, 0)) != nullptr) {
      *error = e;
      return i;
    }
  }
  return i;
}

// Whether going forward from the read position reaches p before the tail.
bool Ahead(const bp_cluster_header_log* x, uint64_t p) {
  uint64_t r = x->read_position;
  // The unread part may wrap. With the read position at 90 and the tail at 10, offsets 95 and 3
  // lie ahead and 50 does not; with 20 and 60, only 20 to 59 do.
  return r < x->tail ? (p >= r && p < x->tail) : (p >= r || p < x->tail);
}

// One read of the thread (mutex held, released around the I/O). False when
// nothing is left to read before the tail.
bool ReadAheadOnce(bp_cluster_header_log* x) {
  uint32_t room = RingRoom(x);
  if (room == 0) BV_FAIL("Must be able to read at least 1 cluster.");
  if (x->write_slot + room > x->ring_capacity) BV_FAIL("Background thread would write past the buffer limit.");
  if (x->thread_error != nullptr) BV_FAIL("Shouldn't call this on error.");
  // An empty ring restarts at the head, because the head may have moved past whatever was read
  // before. Otherwise reading goes on from the first valid entry after the last span.
  uint64_t position = x->buffered == 0 ? x->head : bp_chl::NextValid(x, x->read_position);
  if (position == kNone) BV_FAIL("No valid clusters headers in log.");
  if (position >= x->count) BV_FAIL("Log offset is out of range.");
  // The next valid entry lies behind the entries read already: the ring
  // holds everything up to the tail (going on would read them twice).
  if (x->buffered > 0 && !Ahead(x, position)) return false;
  x->read_position = position;
  uint32_t slot = x->write_slot;
  uint32_t* clusters = x->ring_clusters.data() + slot;
  // Scan notes the cluster of each offset beside its slot. BuildMoveList compares these numbers
  // with the index later to recognise entries that have become stale.
  uint64_t end = bp_chl::Scan(x, position, room, clusters);
  uint32_t scanned = static_cast<uint32_t>(end - position);
  uint32_t held = 0;
  // Locks the longest prefix whose clusters are free. A cluster locked elsewhere cuts the read
  // short instead of being waited for while other locks are held.
  for (; held < scanned; ++held) {
    if (clusters[held] != 0 && !hash_table_add(x->locked, &clusters[held], nullptr)) break;
  }
  // Scan makes sure that the first entry is valid, so nothing held means that its cluster is
  // locked by someone else. Waiting releases the mutex; returning true makes the caller check its
  // conditions again, as the head may have changed meanwhile.
  if (held == 0) {
    condition_wait(x->changed);
    return true;
  }
  bp_cluster_cache* cache = x->cache;
  // I/O runs without the mutex so that others can proceed. The slots are not yet part of a span,
  // so nobody else reads them, and the cluster locks hold back a locking Write of the same
  // clusters.
  bv_mutex_unlock(x->mutex);
  if (x->read_hook != nullptr) x->read_hook(x->read_hook_context, position, held);
  error_stack* e = nullptr;
  uint32_t copied = 0;
  if (cache != nullptr && bp_cluster_cache_is_open(cache))
    copied = CopyFromCache(x, cache, position, slot, clusters, held, &e);
  if (e == nullptr && copied < held) {
    uint64_t n = held - copied;
    e = bp_chl::ReadEntries(x, x->thread_log, position + copied, n, Slot(x, slot + copied));
    Stat(x, x->thread_log, BP_STAT_CLUSTER_HEADER_REREAD_COUNT, static_cast<int64_t>(n));
    if (n > 1) Stat(x, x->thread_log, BP_STAT_CLUSTER_HEADER_RUN_REREAD_COUNT, 1);
  }
  bv_mutex_lock(x->mutex);
  // Releases exactly the non-zero clusters of the locked prefix, on success and on failure alike.
  // The broadcast then wakes those waiting for a lock or for buffered entries.
  for (uint32_t i = 0; i < held; ++i)
    if (clusters[i] != 0) hash_table_remove(x->locked, &clusters[i]);
  condition_broadcast(x->changed);
  if (e != nullptr) {
    // No span is added on failure, so the half-filled slots stay free for the next read. The error
    // waits here until the appender takes it.
    x->thread_error = e;
    return false;
  }
  // Only now do the entries become visible to the appender. Each span covers consecutive slots and
  // consecutive log offsets, which is what lets BuildMoveList derive both from one index.
  x->spans.push_back({slot, position, held});
  x->read_position = position + held;
  x->buffered += held;
  x->write_slot += held;
  if (x->write_slot == x->ring_capacity) x->write_slot = 0;
  // Reading ends at the tail. A tail of 0 is reached from the other side, when the position
  // arrives at the end of the used entries.
  return !(x->read_position == x->tail || (x->tail == 0 && x->read_position == x->count));
}

void ReadAheadThread(void* argument) {
  auto* x = static_cast<bp_cluster_header_log*>(argument);
  bv::MutexLock hold(x->mutex);
  x->announced = true;
  condition_broadcast(x->changed);
  while (!x->stop) {
    // Announces sleep before waiting, since WaitForReadAhead and
    // bp_cluster_header_log_set_cluster_cache wait for this flag. Only a waker or a stop ends the
    // inner wait, so spurious wake-ups do no harm.
    x->asleep = true;
    condition_broadcast(x->changed);
    while (x->asleep && !x->stop) condition_wait(x->wake);
    x->asleep = false;
    if (x->stop) break;
    // Reads on until an error, a stop, enough free space, a full ring or an empty log. All of it
    // is evaluated again for each read, because ReadAheadOnce gives up the mutex.
    while (x->thread_error == nullptr && !x->stop && bp_chl::Available(x) < x->low && RingRoom(x) > 0 &&
           x->head != kNone) {
      if (!ReadAheadOnce(x)) break;
    }
    condition_broadcast(x->changed);
  }
  // Left set on exit so that anyone waiting for the thread to be idle does not wait for a thread
  // that has ended.
  x->asleep = true;
  condition_broadcast(x->changed);
}

}  // namespace

namespace bp_chl {

void Stat(bp_cluster_header_log* x, bv_log* log, uint32_t id, int64_t value) {
  if (x->stats != nullptr && value != 0) bp_statistics_add(x->stats, log, id, value);
}

uint64_t Available(const bp_cluster_header_log* x) {
  return bp_cluster_header_log_available(x->capacity, x->tail, x->head);
}

// Entries that can be written from the tail in one piece. With capacity 100, tail 90 and head 40
// there are 50 available but only 10 contiguous.
uint64_t Contiguous(const bp_cluster_header_log* x) { return std::min(Available(x), x->capacity - x->tail); }

// Sets the capacity for the clusters in the index plus those about to be added. Setting 130 is a
// percentage of the cluster count and at least 100, so that each cluster has room for one entry;
// setting 134 is a minimum in bytes, converted to entries here.
void ApplyCapacity(bp_cluster_header_log* x, uint64_t new_clusters) {
  uint64_t n = bp_cluster_header_index_get_cluster_count(x->index) + new_clusters;
  uint64_t r = Setting(x->settings, 130);
  if (r < 100) BV_FAIL("Cluster header log ratio is too small to fit all cluster headers.");
  uint64_t m = Setting(x->settings, 134) / x->entry_length;
  x->capacity = bp_cluster_header_log_capacity_for(x->capacity, x->count, n, r, m, x->low);
}

// Wraps the tail lazily: it may rest at the capacity after a write and goes to 0 only before the
// next one. Call it before Contiguous, which would otherwise return 0 at the end of the log.
void RollOver(bp_cluster_header_log* x, bv_log* log) {
  if (x->tail > x->capacity) BV_FAIL("Tail offset has gone too far.");
  if (x->tail < x->capacity) return;
  x->tail = 0;
  BP_LOG(log, LOG_DEBUG, "Cluster header log has rolled over.");
  Stat(x, log, BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT, 1);
  if (x->dump) Dump(x, log);
}

uint32_t NextValid(bp_cluster_header_log* x, uint64_t start) {
  return bp_cluster_header_index_next_offset(x->index, start);
}

// Finds how far one read from start should go. It runs up to the tail, or to the end of the used
// entries if start is at or behind the tail, tolerates up to gap invalid entries in a row, and
// leaves trailing invalid ones out. With gap 2, clusters 7, 0, 0, 9, 0, 0, 0 give start + 4. The
// start itself must be valid, and clusters, if given, needs room for max numbers.
uint64_t Scan(bp_cluster_header_log* x, uint64_t start, uint64_t max, uint32_t* clusters) {
  uint64_t end = start < x->tail ? x->tail : x->count;
  uint64_t n = std::min(max, end - start);
  uint64_t last = 0;
  bool found = false;
  uint64_t gap = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t c = bp_cluster_header_index_get_cluster(x->index, start + i);
    if (clusters != nullptr) clusters[i] = c;
    if (i == 0 && c == 0) BV_FAIL("The first log index must have a valid entry.");
    if (c != 0) {
      last = start + i;
      found = true;
      gap = 0;
    } else if (++gap > x->gap) {
      break;
    }
  }
  if (!found) BV_FAIL("No valid entry is found.");
  return last + 1;
}

// Needs no mutex, and the read-ahead thread calls it without one. The buffer must hold n whole
// entries.
error_stack* ReadEntries(bp_cluster_header_log* x, bv_log* log, uint64_t offset, uint64_t n, uint8_t* buffer) {
  error_stack* e =
      bp_wrapper_buffered_disk_array_read_blocks(x->stats, log, x->buffered_array, 0, offset, n, nullptr, buffer);
  Stat(x, log, BP_STAT_CLUSTER_HEADER_READ_COUNT, static_cast<int64_t>(n));
  if (n > 1) {
    Stat(x, log, BP_STAT_CLUSTER_HEADER_RUN_READ_COUNT, 1);
    Stat(x, log, BP_STAT_CLUSTER_HEADER_RUN_READ_LENGTH, static_cast<int64_t>(n));
  }
  if (e != nullptr) errstack_add(e, "Error reading cluster header log.");
  return e;
}

// Call with the mutex held; it is released during the disk sync and held again on return, so
// callers must re-read the shared positions afterwards.
error_stack* Sync(bp_cluster_header_log* x, bv_log* log) {
  // Taken before the mutex is released. The head may advance during the sync thanks to entries
  // that this sync does not cover, and using the later head as the guard would allow old copies to
  // be overwritten too early.
  uint32_t head = x->head;
  // What was superseded or written before this sync began is safe to give
  // back once it is over: what replaced it is then on disk.
  std::vector<uint64_t> superseded(x->superseded.begin(), x->superseded.end());
  std::map<uint64_t, std::pair<uint32_t, uint32_t>> middles;
  x->superseded.clear();
  middles.swap(x->zero_middles);
  const uint64_t tail = x->tail;
  const uint64_t stamp = x->next_time_stamp;
  bv_mutex_unlock(x->mutex);
  error_stack* e = bp_wrapper_buffered_disk_array_sync(log, x->buffered_array);
  bv_mutex_lock(x->mutex);
  // After a failed sync they stay allocated; the next open gives them back.
  if (e == nullptr) {
    // Entries from this head on may be the only durable copies of their clusters. After a failed
    // sync the old guard stays in force.
    x->guard = head;
    GiveBack(x, log, superseded, middles, tail, stamp);
  }
  return e;
}

// ---- Giving space back ----

namespace {

constexpr uint64_t kPage = 4096;

// The index must agree in both directions: the offset names a cluster and that cluster's current
// entry is at this offset. An older entry of a rewritten cluster fails the test.
bool Valid(bp_cluster_header_log* x, uint64_t o) {
  const uint32_t c = bp_cluster_header_index_get_cluster(x->index, o);
  return c != 0 && bp_cluster_header_index_get_offset(x->index, c) == o;
}

// A byte range of one member file.
struct Hole {
  uint32_t file;
  uint64_t from;
  uint64_t to;
  // Orders by file, then by start, which puts holes that touch each other side by side for merging
  // in GiveBack.
  bool operator<(const Hole& h) const { return file != h.file ? file < h.file : from < h.from; }
};

// Rounds inwards to whole pages, because the page at either edge may hold a neighbour's bytes. A
// hole from 5000 to 20000 frees 8192 to 16384, and a hole without a full page inside frees
// nothing.
void Punch(bp_cluster_header_log* x, bv_log* log, const Hole& h) {
  const uint64_t from = (h.from + kPage - 1) / kPage * kPage;
  const uint64_t to = h.to / kPage * kPage;
  if (to <= from) return;
  // Descriptors are opened on first use and kept, with -1 for a file not opened yet. The vector is
  // resized before the reference below is taken, as growing it later would leave the reference
  // dangling.
  if (x->punch_fds.size() <= h.file) x->punch_fds.resize(h.file + 1, -1);
  int& fd = x->punch_fds[h.file];
  if (fd < 0) {
    // The first block of member file f is block f x blocks per run.
    uint64_t position = 0;
    const uint64_t run = bv_disk_array_get_blocks_per_run(x->array);
    rope* name = bv_disk_array_get_file_for_block(x->array, static_cast<uint64_t>(h.file) * run, &position);
    fd = open(rope_data_const(name), O_WRONLY | O_CLOEXEC);
    rope_destroy(name);
    if (fd < 0) {
      BP_LOG(log, LOG_DEBUG, "Cluster header log space is not given back: %s.", strerror(errno));
      x->punch = false;
      return;
    }
  }
  // The file keeps its length and the freed range reads as zeros, so offsets in the log are
  // unaffected.
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                static_cast<off_t>(to - from)) != 0) {
    // A file system that cannot do this will not manage it next time either, so punching is
    // switched off. Other errors only leave this hole allocated.
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
      BP_LOG(log, LOG_DEBUG, "The file system keeps the cluster header log's unused space: %s.", strerror(errno));
      x->punch = false;
    }
  }
}

}  // namespace

// Returns the longest run of zero bytes behind the log header as offsets within the entry; it may
// reach the entry's end. Runs shorter than a page give {0, 0}, which NoteWritten takes as nothing
// to free.
std::pair<uint32_t, uint32_t> ZeroMiddle(const uint8_t* entry, uint32_t length) {
  uint32_t best_from = 0;
  uint32_t best_to = 0;
  uint32_t i = BP_CLUSTER_LOG_HEADER_SIZE;
  while (i < length) {
    if (entry[i] != 0) {
      ++i;
      continue;
    }
    uint32_t j = i;
    while (j < length && entry[j] == 0) ++j;
    if (j - i > best_to - best_from) {
      best_from = i;
      best_to = j;
    }
    i = j;
  }
  if (best_to - best_from < kPage) return {0, 0};
  return {best_from, best_to};
}

// Remembers what the next successful sync can free: entries replaced by this write and long zero
// runs inside the new ones. It must run after the index update, since Valid has to see the new
// offsets, while previous must have been collected before it.
void NoteWritten(bp_cluster_header_log* x, uint64_t first, const std::vector<uint32_t>& clusters,
                 const std::vector<uint32_t>& previous, const std::vector<std::pair<uint32_t, uint32_t>>& middles) {
  if (!x->punch) return;
  for (size_t i = 0; i < clusters.size(); ++i) {
    const uint64_t o = first + i;
    if (previous[i] != kNone && previous[i] != o && !Valid(x, previous[i])) x->superseded.insert(previous[i]);
    // A cluster written twice in one batch supersedes its own first entry.
    if (!Valid(x, o)) x->superseded.insert(o);
    if (middles[i].second > middles[i].first) x->zero_middles[o] = middles[i];
  }
}

// Frees the collected ranges; needs the mutex. The tail and stamp must be those from the moment
// the lists were taken, as they tell which offsets have been overwritten since.
void GiveBack(bp_cluster_header_log* x, bv_log* log, const std::vector<uint64_t>& superseded,
              const std::map<uint64_t, std::pair<uint32_t, uint32_t>>& middles, uint64_t tail, uint64_t stamp) {
  if (!x->punch) return;
  // Entries written since the sync began (and those a Write has in flight)
  // may already hold new data: they lie from the tail as it was onwards.
  const uint64_t written = x->next_time_stamp - stamp + (x->writing_end != 0 ? x->writing_end - x->tail : 0);
  const uint64_t end = x->writing_end != 0 ? x->writing_end : x->tail;
  // The count of entries written settles what positions alone cannot: equal tails may mean nothing
  // written or a full lap. With capacity 100, an old tail of 95 and an end of 5, ten entries were
  // written and offsets 95 to 99 and 0 to 4 are left alone.
  auto touched = [&](uint64_t o) {
    if (written == 0) return false;
    if (written >= x->capacity) return true;
    if (end > tail) return o >= tail && o < end;
    return o >= tail || o < end;
  };
  const uint64_t length = x->entry_length;
  std::vector<Hole> holes;
  auto add = [&](uint64_t o, uint64_t from, uint64_t to) {
    uint64_t position = 0;
    const uint32_t file = bv_disk_array_locate_block(x->array, o, &position);
    holes.push_back({file, position + from, position + to});
  };
  for (uint64_t o : superseded)
    if (o < x->count && !touched(o) && !Valid(x, o)) add(o, 0, length);
  // No validity check is needed here: the range held zeros when written and the offset is
  // untouched since, so it reads the same after punching, even in a valid entry.
  for (const auto& [o, range] : middles)
    if (o < x->count && !touched(o)) add(o, range.first, range.second);
  if (holes.empty()) return;
  // Neighbouring entries give back the pages they share.
  std::sort(holes.begin(), holes.end());
  Hole run = holes.front();
  for (size_t i = 1; i < holes.size() && x->punch; ++i) {
    if (holes[i].file == run.file && holes[i].from <= run.to) {
      run.to = std::max(run.to, holes[i].to);
      continue;
    }
    Punch(x, log, run);
    run = holes[i];
  }
  if (x->punch) Punch(x, log, run);
}

// Walks all used entries and frees the stale ones in batches of up to 65536, which bounds the
// memory needed. Passing the present tail and stamp means that only a write in flight counts as
// touched.
void GiveBackAll(bp_cluster_header_log* x, bv_log* log) {
  std::vector<uint64_t> stale;
  const std::map<uint64_t, std::pair<uint32_t, uint32_t>> none;
  for (uint64_t o = 0; o < x->count && x->punch; ++o) {
    if (!Valid(x, o)) stale.push_back(o);
    if (stale.size() == 65536 || (o + 1 == x->count && !stale.empty())) {
      GiveBack(x, log, stale, none, x->tail, x->next_time_stamp);
      stale.clear();
    }
  }
}

void ClosePunchFiles(bp_cluster_header_log* x) {
  for (int fd : x->punch_fds)
    if (fd >= 0) close(fd);
  // Emptying the list makes the next Punch open its file again instead of using a closed
  // descriptor.
  x->punch_fds.clear();
}

// Needs the mutex, which is released while waiting. Pair each call with UnlockCluster, whose
// broadcast is what ends the wait; locking a number twice from one thread would block.
void LockCluster(bp_cluster_header_log* x, uint32_t number) {
  while (!hash_table_add(x->locked, &number, nullptr)) condition_wait(x->changed);
}

void UnlockCluster(bp_cluster_header_log* x, uint32_t number) {
  if (!hash_table_remove(x->locked, &number)) BV_FAIL("Cluster was not locked.");
  condition_broadcast(x->changed);
}

// Prepares one entry read from the log for rewriting. The index decides which cluster it belongs
// to; whatever the stored data says is only logged and corrected, and the entry is moved even if
// corrupt. The record points at data without copying it, so the slot must stay in place until
// Write is done.
bp_cluster_header_log_record MoveRecord(bp_cluster_header_log* x, bv_log* log, uint64_t o, uint32_t e,
                                        uint8_t* data) {
  auto offset = static_cast<unsigned long>(o);
  bp_cluster_header_log_record r;
  r.cluster = e;
  r.entry = data;
  bp_cluster_log_header h;
  const char* failed = nullptr;
  auto corrected = [&](uint32_t c) {
    uint32_t valid = c != 0 ? bp_cluster_header_index_get_offset(x->index, c) : kNone;
    BP_LOG(log, LOG_WARNING,
           "Cluster log entry at offset %lu contains invalid cluster number %u(valid at offset %lu), expected %u. "
           "Fixed.",
           offset, c, static_cast<unsigned long>(valid), e);
  };
  char text[160];
  if (bp_cluster_header_log_header_read(data, &h, nullptr)) {
    r.move_count = h.value >= kMoveCountLimit ? kMoveCountLimit : h.value + 1;
    r.flags = h.flags;
    if (h.cluster != e) {
      corrected(h.cluster);
      // The flag is written along with the entry, so an entry already repaired is not sent to
      // Forensics again each time it is moved.
      if ((r.flags & BP_CLUSTER_HEADER_LOG_FLAG_REPAIRED) == 0) {
        snprintf(text, sizeof text, "cluster log entry at offset %lu contains invalid cluster number %u", offset,
                 h.cluster);
        Forensics(x, log, e, o, data, text);
        r.flags |= BP_CLUSTER_HEADER_LOG_FLAG_REPAIRED;
      }
    }
  } else {
    // The log header is unusable, so the cluster header behind it is checked instead. It yields
    // the cluster number it contains or 0 if it is corrupt too; in either case the move count
    // starts again at 1.
    uint32_t c = bp_cluster_header_record_check(x->settings, x->states, log, data + BP_CLUSTER_LOG_HEADER_SIZE,
                                                &failed);
    r.move_count = 1;
    if (c != 0) {
      BP_LOG(log, LOG_WARNING, "Cluster %u log entry header is corrupt at offset %lu. Ignored.", c, offset);
      if (c != e) {
        corrected(c);
        snprintf(text, sizeof text, "cluster log entry at offset %lu contains invalid cluster number %u", offset, c);
        Forensics(x, log, e, o, data, text);
        r.flags = BP_CLUSTER_HEADER_LOG_FLAG_REPAIRED;
      }
    } else {
      BP_LOG(log, LOG_WARNING, "Cluster %u log entry and header are corrupt at offset %lu. Ignored.", e, offset);
      snprintf(text, sizeof text, "cluster %u and log entry at %lu are corrupt", e, offset);
      Forensics(x, log, e, o, data, text);
      r.flags = BP_CLUSTER_HEADER_LOG_FLAG_REPAIRED;
    }
  }
  // With setting 136 at 1 the cluster header itself is checked as well, even if the log header was
  // intact. Problems found here are reported but do not stop the move.
  if (bp_settings_get_int(x->settings, 136) == 1) {
    uint32_t g = bp_cluster_header_record_check(x->settings, x->states, log, data + BP_CLUSTER_LOG_HEADER_SIZE,
                                                &failed);
    if (g != 0 && g != r.cluster) {
      BP_LOG(log, LOG_WARNING, "Log entry for cluster header %u contains cluster header %u. Ignoring.", r.cluster, g);
    } else if (g == 0) {
      BP_LOG(log, LOG_WARNING, "Cluster header in log entry %u is corrupt, failed %s checksum. Ignoring.", r.cluster,
             failed);
      if ((r.flags & BP_CLUSTER_HEADER_LOG_FLAG_REPAIRED) == 0) {
        snprintf(text, sizeof text, "cluster header in log entry %u is corrupt, failed %s checksum", r.cluster,
                 failed);
        Forensics(x, log, e, o, data, text);
        r.flags |= BP_CLUSTER_HEADER_LOG_FLAG_REPAIRED;
      }
    }
  }
  return r;
}

// Writes the moved records and then the fresh ones from the tail on, and updates index, head, tail
// and states. The mutex must be held and is released during the I/O. Callers make sure that the
// whole batch fits before the end of the log. Since fresh records come last, a cluster in both
// groups ends up with the index pointing at the fresh one.
error_stack* Write(bp_cluster_header_log* x, bv_log* log, bp_cluster_header_log_record* moved, uint32_t m,
                   bp_cluster_header_log_record* fresh, uint32_t w, bool locking) {
  uint64_t a0 = Available(x);
  uint64_t total = static_cast<uint64_t>(m) + w;
  if (total == 0) BV_FAIL("Attempting to write zero cluster headers.");
  if (x->tail + total > x->capacity) BV_FAIL("CHL shall not write past the end of the log.");
  Stat(x, log, BP_STAT_CLUSTER_HEADER_WRITE_COUNT, static_cast<int64_t>(total));
  Stat(x, log, BP_STAT_CLUSTER_HEADER_REWRITE_COUNT, m);
  if (total > 1) {
    Stat(x, log, BP_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT, 1);
    Stat(x, log, BP_STAT_CLUSTER_HEADER_RUN_WRITE_LENGTH, static_cast<int64_t>(total));
  }
  uint64_t end = x->tail + total;
  auto outside = [&]() { return bp_cluster_header_log_passes_guard(x->tail, end, x->guard); };
  if (outside()) {
    Stat(x, log, BP_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT, 1);
    if (error_stack* e = Sync(x, log)) {
      errstack_add(e, "Error writing cluster header log.");
      return e;
    }
    // The sync has put the guard at the head. If the range still covers it, the write would
    // destroy a valid entry.
    if (outside()) BV_FAIL("Cluster header guard still active after flush.");
  }
  std::vector<uint32_t> clusters;
  if (locking) {
    for (uint32_t i = 0; i < m; ++i) clusters.push_back(moved[i].cluster);
    for (uint32_t i = 0; i < w; ++i) clusters.push_back(fresh[i].cluster);
    // Sorting and removing duplicates matters because the second attempt to lock the same number
    // would fail, and the loop below would then wait for itself.
    std::sort(clusters.begin(), clusters.end());
    clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
    clusters.erase(std::remove(clusters.begin(), clusters.end(), 0u), clusters.end());
    for (;;) {
      size_t taken = 0;
      for (; taken < clusters.size(); ++taken)
        if (!hash_table_add(x->locked, &clusters[taken], nullptr)) break;
      if (taken == clusters.size()) break;
      // Takes all locks or none. Waiting with some of them held could deadlock with the read-ahead
      // thread or another holder.
      for (size_t i = 0; i < taken; ++i) hash_table_remove(x->locked, &clusters[i]);
      condition_wait(x->changed);
    }
  }
  uint64_t tail = x->tail;
  uint64_t stamp = x->next_time_stamp;
  // What was noted of the entries about to be overwritten no longer holds.
  x->superseded.erase(x->superseded.lower_bound(tail), x->superseded.lower_bound(tail + total));
  x->zero_middles.erase(x->zero_middles.lower_bound(tail), x->zero_middles.lower_bound(tail + total));
  // Tells a GiveBack that runs during the I/O which entries are in flight, so that it does not
  // punch holes into data just being written.
  x->writing_end = tail + total;
  // Copied under the mutex, since a sync in another thread may switch punching off while the
  // entries are being prepared.
  const bool punch = x->punch;
  bv_mutex_unlock(x->mutex);
  std::vector<bv_buffered_disk_array_run> runs;
  std::vector<uint32_t> written_clusters(total);
  std::vector<std::pair<uint32_t, uint32_t>> middles(total);
  runs.reserve(total);
  for (uint64_t i = 0; i < total; ++i) {
    bp_cluster_header_log_record& r = i < m ? moved[i] : fresh[i - m];
    if (r.cluster == 0) BV_FAIL("Invalid cluster number.");
    // Final offsets and time stamps are known only here, so the headers are filled in directly in
    // the callers' buffers. Both rise by one per entry.
    bp_cluster_header_log_header_write(r.entry, tail + i, stamp + i, r.cluster, r.move_count, r.flags);
    written_clusters[i] = r.cluster;
    if (punch) middles[i] = ZeroMiddle(r.entry, x->entry_length);
    if (!runs.empty()) {
      // Entries that follow each other in memory, such as neighbouring ring slots, are joined into
      // one run. If a run of 3 entries ends exactly where the next begins, it becomes a run of 4.
      bv_buffered_disk_array_run& last = runs.back();
      if (static_cast<const uint8_t*>(last.data) + static_cast<uint64_t>(last.block_count) * x->entry_length ==
          r.entry) {
        ++last.block_count;
        continue;
      }
    }
    runs.push_back({r.entry, 1});
  }
  uint64_t grown = 0;
  error_stack* e = bp_wrapper_buffered_disk_array_write_gather(x->stats, log, x->buffered_array, 0, tail, runs.data(),
                                                               runs.size(), &grown);
  Stat(x, log, BP_STAT_DISK, static_cast<int64_t>(grown));
  if (e != nullptr) errstack_add(e, "Error writing cluster header log.");
  bv_mutex_lock(x->mutex);
  x->writing_end = 0;
  if (locking) {
    for (uint32_t c : clusters) hash_table_remove(x->locked, &c);
    condition_broadcast(x->changed);
  }
  // Tail and index are unchanged at this point, so after a failed write the index still leads to
  // the previous entries.
  if (e != nullptr) return e;
  std::vector<uint32_t> previous(total);
  // Must be read before the index is updated, which replaces these offsets.
  for (uint64_t i = 0; i < total; ++i) previous[i] = bp_cluster_header_index_get_offset(x->index, written_clusters[i]);
  uint64_t t = tail;
  std::vector<bp_cluster_header_index_entry> entries;
  // The two groups are indexed one after the other and the position advances only for a group that
  // succeeded. With the tail at 10, 3 moved and 2 fresh records lead to 15, or to 13 if the second
  // group fails.
  for (int part = 0; part < 2 && e == nullptr; ++part) {
    uint32_t n = part == 0 ? m : w;
    bp_cluster_header_log_record* records = part == 0 ? moved : fresh;
    if (n == 0) continue;
    entries.assign(n, bp_cluster_header_index_entry());
    for (uint32_t i = 0; i < n; ++i) entries[i] = {records[i].cluster, records[i].kind, records[i].move_count};
    e = bp_cluster_header_index_add(x->index, log, entries.data(), n, t);
    if (e == nullptr) t += n;
  }
  if (t != tail) {
    written_clusters.resize(t - tail);
    NoteWritten(x, tail, written_clusters, previous, middles);
  }
  if (t != x->tail) {
    x->next_time_stamp += t - x->tail;
    x->tail = t;
    // The count is a high-water mark: after a roll-over the tail restarts at 0, while entries
    // further up are still in use.
    x->count = std::max(x->count, x->tail);
    if (a0 < total) x->head = static_cast<uint32_t>(x->tail);
    // Rewriting the cluster at the head makes its old entry stale, so the head moves on to the
    // next valid one. This is how moves turn into free space.
    x->head = NextValid(x, x->head);
    bp_states_set(x->states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, x->tail);
    // The state holds the last stamp used, not the next one.
    bp_states_set(x->states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, x->next_time_stamp - 1);
  }
  return e;
}

// The condition the thread sleeps on must exist before the thread starts. The thread keeps the
// mutex from its announcement until its first wait, so it is asleep and ready to be woken when
// this returns without an error.
error_stack* StartThread(bp_cluster_header_log* x) {
  x->stop = false;
  x->asleep = true;
  x->announced = false;
  if (error_stack* e = bp_wrapper_create_condition(x->mutex, &x->wake)) return e;
  if (error_stack* e = bp_wrapper_thread_start(ReadAheadThread, x, "CHL_read", &x->thread)) return e;
  bv::MutexLock hold(x->mutex);
  while (!x->announced) condition_wait(x->changed);
  return nullptr;
}

// Does nothing to the log itself: buffered entries are only copies, so dropping the ring loses no
// data. It can be called when no thread runs.
void StopThread(bp_cluster_header_log* x) {
  if (x->thread != nullptr) {
    {
      bv::MutexLock hold(x->mutex);
      x->stop = true;
      condition_signal(x->wake);
      // The thread may be waiting on either condition, wake when idle or changed inside
      // ReadAheadOnce, so both are notified.
      condition_broadcast(x->changed);
    }
    // Joined with the mutex released, because the thread needs it to leave its wait and finish.
    bv_thread_join(x->thread);
    x->thread = nullptr;
  }
  x->spans.clear();
  x->buffered = 0;
  x->write_slot = 0;
  if (x->thread_error != nullptr) errstack_destroy(x->thread_error);
  x->thread_error = nullptr;
}

}  // namespace bp_chl

// ---- Arithmetic ----

uint64_t bp_cluster_header_log_available(uint64_t capacity, uint64_t tail, uint32_t head) {
  uint64_t a;
  if (head == kNone)
    a = capacity;
  else if (head < tail)
    a = capacity - tail + head;
  else
    a = head - tail;
  if (a > 0xffffffffULL) BV_FAIL("Available space is too big.");
  return a;
}

// Tells whether writing from tail up to, but not including, end would overwrite the guard. With
// tail 10 and guard 14, an end of 14 is allowed and 15 is not.
bool bp_cluster_header_log_passes_guard(uint64_t tail, uint64_t end, uint32_t guard) {
  // Inside the circular range from the tail to the guard (both included) a
  // write leaves the guard entry alone; a write never passes the capacity,
  // so with the guard behind the tail it cannot reach it.
  if (guard == kNone) return false;
  return tail <= guard && end > guard;
}

// Gives the entries to move per 100 fresh ones, doubling with each grade as space shrinks. With
// low 1000, critical 200, 8 grades, base 10 and 600 available, the grade is 400 * 8 / 800 = 4 and
// the ratio 160.
uint64_t bp_cluster_header_log_rewrite_ratio(uint64_t available, uint64_t low, uint64_t critical, uint32_t base,
                                             uint32_t grades) {
  if (available >= low) BV_FAIL("The cluster header log shall be in low space.");
  uint64_t span = low > critical ? low - critical : 1;
  uint64_t grade = ((low - available) * grades) / span;
  // The cap keeps a 32-bit base within 64 bits after the shift.
  if (grade > 31) grade = 31;
  // A base of 0 would divide by zero later; it means "move as little as
  // possible".
  return std::max<uint64_t>(1, static_cast<uint64_t>(base) << grade);
}

// Computes the capacity in entries; it does not go below the present capacity or the entries
// already used. A ratio of 200, 1000 clusters, a minimum of 500 and a low threshold of 100 need
// 2000 + 100 = 2100.
uint64_t bp_cluster_header_log_capacity_for(uint64_t capacity, uint64_t count, uint64_t clusters, uint64_t ratio,
                                            uint64_t minimum, uint64_t low) {
  uint64_t need = std::max(ratio * clusters / 100, minimum) + low;
  if (need > 0xffffffffULL) BV_FAIL("Cluster header log is too large for 4 byte offsets.");
  return std::max({capacity, count, need});
}

// ---- Format ----

uint32_t bp_cluster_header_log_get_entry_length(const bp_settings_t* settings, bp_states* states) {
  return static_cast<uint32_t>(bp_cluster_header_record_size(settings, states) + BP_CLUSTER_LOG_HEADER_SIZE);
}

error_stack* bp_cluster_header_log_check_settings(const bp_settings_t* settings, bp_states* states) {
  uint64_t length = bp_cluster_header_log_get_entry_length(settings, states);
  char text[MISC_TEXT_SIZE];
  uint64_t critical = Setting(settings, 132);
  // Compared in whole entries, as the append logic works: thresholds that differ only by a few
  // bytes would leave no room between low and critical space.
  if (Entries(critical, length) >= Entries(Setting(settings, 131), length)) {
    // The smallest threshold that is a whole entry above the critical one.
    return bp_error_create_bad_settings(
        "The ClusterHeaderLowSpaceThreshold setting is too small. The minimum safe value consistent with your other "
        "settings is %s.",
        misc_ulong_to_unit_text(critical + length, text));
  }
  // The read-ahead buffer has to hold at least one entry.
  if ((Setting(settings, 129) & 0xffffffffULL) < length)
    return bp_error_create_bad_settings(
        "The ClusterHeaderBufferSize settings is too small. The minimum safe value consistent with your other "
        "settings is %s.",
        misc_ulong_to_unit_text(length, text));
  return nullptr;
}

error_stack* bp_cluster_header_log_create(bp_statistics_t* stats, const bp_settings_t* settings, bp_states* states,
                                          bv_log* log, const char* cluster_directory) {
  // The settings are checked first, so a bad combination is reported before any file is created.
  error_stack* e = bp_cluster_header_log_check_settings(settings, states);
  uint64_t bytes = 0;
  if (e == nullptr) {
    const char* prefix = bp_settings_get_int(settings, 173) != 0 ? "BPCH" : nullptr;
    e = bp_wrapper_disk_array_create_files(stats, log, prefix, LogPath(cluster_directory).c_str(), ".dat",
                                           static_cast<uint32_t>(Setting(settings, 81)), RunLength(settings),
                                           bp_cluster_header_log_get_entry_length(settings, states), 0, &bytes);
  }
  if (e != nullptr) {
    errstack_add(e, "Error creating cluster header log on disk.");
    return e;
  }
  if (stats != nullptr && bytes != 0) bp_statistics_add(stats, log, BP_STAT_DISK, static_cast<int64_t>(bytes));
  return nullptr;
}

void bp_cluster_header_log_header_write(uint8_t* entry, uint64_t offset, uint64_t time_stamp, uint32_t cluster,
                                        uint32_t move_count, uint32_t flags) {
  bp_cluster_log_header h;
  h.offset = offset;
  h.time_stamp = time_stamp;
  h.cluster = cluster;
  h.value = move_count;
  h.flags = flags;
  bp_cluster_log_header_serialise(h, entry);
}

// Returns true only for an intact header. The digest, if wanted, is copied in either case, from
// bytes 56 to 63 of the entry.
bool bp_cluster_header_log_header_read(const uint8_t* entry, bp_cluster_log_header* out, uint8_t digest[8]) {
  bp_cluster_log_header_state state = bp_cluster_log_header_deserialise(entry, out);
  if (digest != nullptr) memcpy(digest, entry + 56, 8);
  return state == bp_cluster_log_header_state::kIntact;
}

// Returns a zeroed buffer with the cluster header behind space for the log header, which Write
// fills in. The zeros in the unused part are what ZeroMiddle looks for. The caller owns the buffer
// and releases it with bp_cluster_header_log_free_entry.
uint8_t* bp_cluster_header_log_make_entry(bp_cluster_header_log* x, bp_cluster* cluster) {
  bp_cluster_header_log_check(x);
  auto* entry = new uint8_t[x->entry_length]();
  bp_cluster_serialise_header(cluster, entry + BP_CLUSTER_LOG_HEADER_SIZE);
  return entry;
}

void bp_cluster_header_log_free_entry(uint8_t* entry) { delete[] entry; }

// The reverse of bp_cluster_header_log_make_entry. Neither unreadable data nor a header of another
// cluster is returned as an error; both end in BV_FAIL, so the caller must have checked the entry.
bp_cluster* bp_cluster_header_log_load_entry(bp_cluster_header_log* x, uint32_t number, const uint8_t* entry) {
  bp_cluster_header_log_check(x);
  bp_cluster* cluster = x->pool->get(number, false);
  if (error_stack* e = bp_cluster_load_header(cluster, entry + BP_CLUSTER_LOG_HEADER_SIZE))
    BV_FAIL("Invalid cluster header data block. Error: %s", errstack_to_text(e, kErrstackSingleLine));
  if (bp_cluster_get_number(cluster) != number) BV_FAIL("Bad cluster number.");
  return cluster;
}

// Returns false and leaves both outputs alone if the cluster has no entry in the log.
bool bp_cluster_header_log_get_file_for_cluster(bp_cluster_header_log* x, uint32_t number, std::string* file,
                                                uint64_t* position) {
  uint32_t offset = bp_cluster_header_log_get_offset(x, number);
  if (offset == kNone) return false;
  rope* name = bp_wrapper_disk_array_get_file_for_block(x->array, offset, position);
  *file = rope_data_const(name);
  rope_destroy(name);
  return true;
}

uint64_t bp_cluster_header_log_get_disk_size(bp_cluster_header_log* x) {
  bp_cluster_header_log_check(x);
  return bp_wrapper_disk_array_get_length(x->array) + bp_cluster_header_index_get_file_length(x->index);
}

// ---- Writes ----

error_stack* bp_cluster_header_log_append(bp_cluster_header_log* x, bv_log* log, bp_cluster_header_log_record* records,
                                          uint32_t count) {
  bp_cluster_header_log_check(x);
  if (count == 0) return nullptr;
  bv::MutexLock hold(x->mutex);
  // Write and the waits give up the mutex in the middle of an append, so the mutex alone does not
  // keep a second append out. The flag detects one.
  if (x->appending) BV_FAIL("bp_cluster_header_log_append() is not re-entrant safe.");
  x->appending = true;
  uint32_t expected = 1;
  // The flag is cleared before the settings are read, so a change arriving during the update sets
  // it again and leads to another round. A failed exchange ends the loop.
  while (x->settings_changed.compare_exchange_strong(expected, 0)) {
    auto base = static_cast<uint32_t>(Setting(x->settings, 187));
    auto grades = static_cast<uint32_t>(Setting(x->settings, 188));
    if (base != x->base_ratio)
      BP_LOG(log, LOG_DEBUG, "The cluster header logs rewrite ratio has changed from %u to %u.", x->base_ratio, base);
    if (grades != x->grades)
      BP_LOG(log, LOG_DEBUG, "The cluster header logs low space grades ratio has changed from %u to %u.", x->grades,
             grades);
    x->base_ratio = base;
    x->grades = grades;
    expected = 1;
  }
  // Clusters new to the log grow its capacity.
  std::vector<uint32_t> seen;
  uint64_t k = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t c = records[i].cluster;
    bool earlier = std::find(seen.begin(), seen.end(), c) != seen.end();
    bool known = c != 0 && bp_cluster_header_index_get_offset(x->index, c) != kNone;
    // Only the first occurrence of an unknown cluster is new. In a batch of 5, 9, 5 with 9 known,
    // the kinds are new, old, old and the capacity grows for one cluster, not two.
    records[i].kind = (!known && !earlier) ? BP_CLUSTER_HEADER_LOG_KIND_NEW : BP_CLUSTER_HEADER_LOG_KIND_OLD;
    if (records[i].kind == BP_CLUSTER_HEADER_LOG_KIND_NEW) ++k;
    seen.push_back(c);
  }
  if (k > 0) bp_chl::ApplyCapacity(x, k);

  error_stack* error = nullptr;
  uint64_t c = count;
  uint64_t moved_so_far = 0;
  uint64_t budget = 0;
  bp_cluster_header_log_record* next = records;
  std::vector<bp_cluster_header_log_record> moved;
  while (c > 0) {
    bool low = false;
    uint64_t a = bp_chl::Available(x);
    // At the critical reserve, moves alone run until the low threshold is reached again.
    // Afterwards the budget starts afresh because the space situation has changed.
    if (a < x->critical + 1) {
      if ((error = Critical(x, log)) != nullptr) break;
      moved_so_far = 0;
      budget = 0;
    } else if (a < x->low) {
      // The number of entries to move for the rest of this append, rounded up and at most a
      // quarter of the used entries. With 10 records left and a ratio of 160 it is 16.
      if (budget == 0) budget = std::min((c * RewriteRatio(x) + 99) / 100, x->count / 4);
      if (moved_so_far < budget) {
        WaitForReadAhead(x);
        low = true;
      }
    }
    bp_chl::RollOver(x, log);
    uint64_t s = bp_chl::Contiguous(x);
    if (x->thread_error != nullptr) {
      error = TakeThreadError(x);
      break;
    }
    uint64_t skipped = 0;
    moved.clear();
    // Moves come first in each batch and may fill all the contiguous space. The limit also
    // guarantees that the subtraction of moves from that space below cannot go negative.
    if (x->buffered > 0) BuildMoveList(x, log, s, &moved, &skipped);
    uint64_t m = moved.size();
    moved_so_far += m;
    a = bp_chl::Available(x);
    if (a <= x->critical) BV_FAIL("No space left in cluster header log.");
    if (x->tail >= x->capacity) BV_FAIL("Tail past the end.");
    uint64_t q = std::min(a - x->critical, x->capacity - x->tail);
    // While the budget is unmet, fresh records are admitted in proportion to the moves made: 16
    // moves at a ratio of 160 allow 10. Once it is met, the rest may go out at once.
    uint64_t n = low ? std::min(c, m * 100 / RewriteRatio(x)) : c;
    // Fresh records are also limited by the contiguous space left after the moves and by the
    // critical reserve, which Critical needs in order to copy entries.
    uint64_t w = std::min({n, s - m, q});
    if (a - x->critical < c) Stat(x, log, BP_STAT_CLUSTER_HEADER_LOG_CRITICAL_LIMIT_COUNT, 1);
    // Both can be 0, for instance when the ring held only stale entries. Write rejects an empty
    // batch, so such a round just clears the ring and goes on.
    if (m + w > 0) {
      error = bp_chl::Write(x, log, moved.data(), static_cast<uint32_t>(m), next, static_cast<uint32_t>(w), true);
      if (error != nullptr) break;
    }
    RingRemove(x, m + skipped);
    next += w;
    c -= w;
    // Wakes the thread early, so that entries are ready for the next round or, when this append is
    // done, for the next append.
    if (bp_chl::Available(x) < x->low && x->asleep && (c == 0 || budget == 0 || moved_so_far < budget)) {
      BP_LOG(log, LOG_DEBUG, "Signalling cluster header log background thread due to low space.");
      x->asleep = false;
      condition_signal(x->wake);
    }
  }
  x->appending = false;
  return error;
}

error_stack* bp_cluster_header_log_flush(bp_cluster_header_log* x, bv_log* log, bool index) {
  bp_cluster_header_log_check(x);
  error_stack* e = nullptr;
  {
    bv::MutexLock hold(x->mutex);
    e = bp_chl::Sync(x, log);
  }
  // The log goes to disk first, because an index flushed ahead of it would refer to entries that
  // are not there yet. After a failed sync the index is left alone.
  if (e == nullptr && index) e = bp_cluster_header_index_flush(x->index, log);
  return e;
}

// Waits until the thread is asleep, since it uses its copy of the cache pointer without the mutex.
// Once this returns, the previous cache is no longer in use by the thread; with a null cache it
// reads everything from disk.
void bp_cluster_header_log_set_cluster_cache(bp_cluster_header_log* x, bp_cluster_cache* cache) {
  bp_cluster_header_log_check(x);
  bv::MutexLock hold(x->mutex);
  while (!x->asleep) condition_wait(x->changed);
  x->cache = cache;
}

void bp_cluster_header_log_clear_cluster_cache(bp_cluster_header_log* x) {
  bp_cluster_header_log_set_cluster_cache(x, nullptr);
}

// Only raises a flag; the next non-empty append picks up the rewrite ratio and the grades.
void bp_cluster_header_log_settings_changed(bp_cluster_header_log* x) {
  bp_cluster_header_log_check(x);
  x->settings_changed.store(1);
}

// The pointer is kept, not a copy, so the settings must outlive their use by the log. It is stored
// before the flag is raised so that the reload sees the new values.
void bp_cluster_header_log_use_settings(bp_cluster_header_log* x, const bp_settings_t* settings) {
  bp_cluster_header_log_check(x);
  x->settings = settings;
  bp_cluster_header_log_settings_changed(x);
}

// The thread calls the hook just before its I/O with the mutex released, passing the first offset
// and the number of entries. The clusters to be read are locked at that moment, so a hook that
// writes one of them would wait for itself.
void bp_cluster_header_log_set_read_hook(bp_cluster_header_log* x, void (*hook)(void*, uint64_t, uint64_t),
                                         void* context) {
  bp_cluster_header_log_check(x);
  bv::MutexLock hold(x->mutex);
  x->read_hook = hook;
  x->read_hook_context = context;
}
