/*
 * Keeps two in-memory maps, from cluster number to offset in the cluster header log and back, and
 * mirrors them as 64-byte entries in a disk file from which a later open can reload them. New
 * entries reach the maps at once and the file later, in groups, through a pending list; flush and
 * close write what is left. An open finds the newest usable entry by its time stamp, compares it
 * with the log's tail and time stamp in the states, and either loads the file or starts empty. The
 * lookups, the adds and the flush take one mutex, which the internal helpers do not take
 * themselves.
 */
#include "revireraz/lib/cluster/bp_cluster_header_index.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/array2.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_progress.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster_log_header.h"
#include "revireraz/lib/cluster/bp_wrapper_disk.h"

namespace {

constexpr uint32_t kMagic1 = 0xd0749ef0;
constexpr uint32_t kMagic2 = 0x42426687;
constexpr uint32_t kDead1 = 0x2f8b610f;
constexpr uint32_t kDead2 = 0xbdbd9978;
// Chunks of 64 Ki elements (256 KiB): a small pool does not pay for more.
constexpr uint64_t kChunk = 65536;
constexpr uint32_t kNone = BP_CLUSTER_HEADER_INDEX_NONE;
// Mode bits of WritePending: kWritePartial also writes a last group that is not full, and
// kKeepPartial leaves that group pending so that it is written again once it has grown. Mode 0
// writes full groups only.
constexpr int kWritePartial = 1;
constexpr int kKeepPartial = 2;

// One entry that still has to be written, or that was written as part of a group that is not full
// yet. It holds the fields of the on-disk record, so a group can be serialised again from memory
// without reading the file.
struct Pending {
  uint64_t offset;
  uint64_t time_stamp;
  uint32_t cluster;
  uint32_t value;
};

// Makes an error with the one code that the open answers by dropping the file's contents and
// starting empty; errors with other codes make the open fail.
error_stack* Corrupt(const char* text) {
  error_stack* e = errstack_create(BP_ERR_CORRUPT, "%s", text);
  return e;
}

// Gives the file name without its extension; the callers pass ".dat" separately. A slash is added
// only where the directory lacks one, so "a" and "a/" both give "a/cluster_header_index".
std::string FilePath(const char* directory) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + "cluster_header_index";
}

}  // namespace

// The settings, statistics and states are borrowed: Free leaves them alone, so they must outlive
// the index. The next offset to add is write + pending.size(), unless the log wraps to 0.
struct bp_cluster_header_index {
  uint32_t magic1 = kMagic1;
  bp_statistics_t* stats = nullptr;
  bp_states* states = nullptr;
  const bp_settings_t* settings = nullptr;
  // This may be less than the file really holds: a rejected file is not cut, its entries just stop
  // counting. It does not shrink when the log wraps, because the old entries after the tail are
  // still there.
  uint64_t on_disk = 0;  // entries of the file that count
  bv_mutex* mutex = nullptr;
  bv_disk_array* file = nullptr;
  bv_buffered_disk_array* view = nullptr;
  // Clusters count from 1, hence the n - 1. Offset 0 is a real place in the log, so a free element
  // needs kNone here, while in the offset map 0 can mean free because no cluster has number 0.
  array2* cluster_map = nullptr;  // element n - 1: offset of cluster n, kNone for none
  array2* offset_map = nullptr;   // element o: cluster at offset o, 0 for none
  // The number of clusters that have an offset. It grows only when a cluster gets its first
  // offset, not when the cluster moves.
  uint32_t mapped = 0;
  uint32_t highest = 0;
  // The offset after the newest entry written to the file, also kept in the states. Entries still
  // waiting in memory are not covered until a write or flush moves it.
  uint64_t tail = 0;
  // The offset where the first pending entry goes. After a flush of a partial group it stays at
  // the start of that group while tail moves past it.
  uint64_t write = 0;
  // The stamp for the next real entry. Dummies do not use one up, so the stamps of real entries
  // run on without gaps, which Load checks.
  uint64_t next_time_stamp = 1;
  std::vector<Pending> pending;
  uint32_t group = 8;
  uint64_t log_count = 0;
  uint32_t magic2 = kMagic2;
};

namespace {

uint32_t ClusterMapGet(const bp_cluster_header_index* x, uint32_t c) {
  return *static_cast<uint32_t*>(array2_get(x->cluster_map, c - 1));
}
void ClusterMapPut(bp_cluster_header_index* x, uint32_t c, uint32_t o) { array2_put(x->cluster_map, c - 1, &o); }
uint32_t OffsetMapGet(const bp_cluster_header_index* x, uint64_t o) {
  return *static_cast<uint32_t*>(array2_get(x->offset_map, o));
}
void OffsetMapPut(bp_cluster_header_index* x, uint64_t o, uint32_t c) { array2_put(x->offset_map, o, &c); }

// Points cluster c at offset o and frees its former offset, keeping both maps inverse to each
// other. If cluster 5 moves from offset 3 to 9, element 3 of the offset map becomes 0, element 4
// of the cluster map becomes 9 and element 9 of the offset map becomes 5. Cluster 0, used for
// dummies, only makes the offset map long enough.
void Map(bp_cluster_header_index* x, uint32_t c, uint64_t o) {
  uint64_t have = array2_get_element_count(x->cluster_map);
  if (c > have) {
    array2_set_length(x->cluster_map, c);
    // A jump from cluster 4 to 9 also creates elements for 5 to 8. They must read kNone, since 0
    // would place them at the log's first offset.
    for (uint64_t i = have; i < c; ++i) {
      uint32_t none = kNone;
      array2_put(x->cluster_map, i, &none);
    }
  }
  if (o + 1 > array2_get_element_count(x->offset_map)) array2_set_length(x->offset_map, o + 1);
  if (c > x->highest) x->highest = c;
  if (c == 0) return;
  uint32_t old = ClusterMapGet(x, c);
  if (old == o) return;
  if (old == kNone) {
    ++x->mapped;
  } else {
    // The old offset must still name this cluster; if not, the maps disagree and the process stops
    // rather than clear another cluster's place.
    uint32_t named = OffsetMapGet(x, old);
    if (named != c) BV_FAIL("Mapping pointed to incorrect cluster number. Expect %u, while get %u.\n", c, named);
    OffsetMapPut(x, old, 0);
  }
  // An offset can be taken only after the cluster that lived there has moved elsewhere.
  // Overwriting it would leave that cluster pointing at a header that is no longer its own.
  uint32_t held = OffsetMapGet(x, o);
  if (held != 0) BV_FAIL("New offset is not empty. Has cluster number %u.\n", held);
  ClusterMapPut(x, c, static_cast<uint32_t>(o));
  OffsetMapPut(x, o, c);
}

void ClearMaps(bp_cluster_header_index* x) {
  array2_set_length(x->cluster_map, 0);
  array2_set_length(x->offset_map, x->log_count);
  // A partly run load may have filled elements, and the array may already have this length, so
  // they are zeroed one by one. The cluster map needs no such loop, because Map writes kNone when
  // it grows again.
  for (uint64_t o = 0; o < x->log_count; ++o) OffsetMapPut(x, o, 0);
  x->mapped = 0;
  x->highest = 0;
}

void StoreTail(bp_cluster_header_index* x) {
  bp_states_set(x->states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, x->tail);
}

// Writes pending entries a group at a time (see the file comment).
error_stack* WritePending(bp_cluster_header_index* x, bv_log* log, int mode) {
  std::vector<uint8_t> bytes;
  for (;;) {
    // With group 8, write 16 and 11 pending entries, a flush first writes offsets 16 to 23 and
    // moves write to 24. It then writes 24 to 26 as a partial group, leaving write at 24 with 3
    // entries pending and tail at 27.
    uint64_t k = std::min<uint64_t>(x->group, x->pending.size());
    if (k == 0 || (k < x->group && (mode & kWritePartial) == 0)) return nullptr;
    bytes.assign(k * BP_CLUSTER_LOG_HEADER_SIZE, 0);
    for (uint64_t i = 0; i < k; ++i) {
      const Pending& p = x->pending[i];
      bp_cluster_log_header r;
      r.offset = p.offset;
      r.time_stamp = p.time_stamp;
      r.cluster = p.cluster;
      r.value = p.value;
      bp_cluster_log_header_serialise(r, bytes.data() + i * BP_CLUSTER_LOG_HEADER_SIZE);
    }
    uint64_t grown = 0;
    error_stack* e =
        bp_wrapper_buffered_disk_array_write_blocks(x->stats, log, x->view, 0, x->write, k, bytes.data(), &grown);
    // The growth is counted before the error is looked at, so space that a failed write reports is
    // still in the statistics. The entries of a failed write stay pending and go out with the next
    // attempt.
    if (x->stats != nullptr && grown != 0) bp_statistics_add(x->stats, log, BP_STAT_DISK, static_cast<int64_t>(grown));
    if (e != nullptr) return e;
    if (k == x->group || (mode & kKeepPartial) == 0) {
      x->write += k;
      x->pending.erase(x->pending.begin(), x->pending.begin() + static_cast<std::ptrdiff_t>(k));
      x->tail = x->write;
    } else {
      x->tail = x->write + k;
    }
    StoreTail(x);
    // After a wrap the tail starts low again while older entries behind it still count, hence the
    // maximum.
    x->on_disk = std::max(x->on_disk, x->tail);
    // A kept partial group is still on the list, so going round again would write it without end.
    if (k < x->group) return nullptr;
  }
}

// Reads entries [first, first + count) of the file into records.
error_stack* ReadEntries(bp_cluster_header_index* x, bv_log* log, uint64_t first, uint64_t count,
                         std::vector<uint8_t>* bytes) {
  bytes->assign(count * BP_CLUSTER_LOG_HEADER_SIZE, 0);
  return bp_wrapper_buffered_disk_array_read_blocks(x->stats, log, x->view, 0, first, count, nullptr, bytes->data());
}

// Visits every entry on disk once, in batches, from start going round.
// visit returns false to stop (or sets *error).
template <typename Visit>
error_stack* Walk(bp_cluster_header_index* x, bv_log* log, uint64_t start, Visit visit) {
  uint64_t n = x->on_disk;
  if (n == 0) return nullptr;
  // The batch count can be 0 when the read size is smaller than a group, and a batch of 0 would
  // make no progress.
  uint64_t batch = std::max<uint64_t>(1, std::min(bp_cluster_header_index_batch_count(x->settings), n));
  std::vector<uint8_t> bytes;
  uint64_t done = 0;
  uint64_t at = start % n;
  while (done < n) {
    // Also stops at the end of the file, so one read does not cross it. With n = 10, start 7 and
    // batch 4 the reads are 7 to 9, 0 to 3 and 4 to 6.
    uint64_t count = std::min({batch, n - done, n - at});
    if (error_stack* e = ReadEntries(x, log, at, count, &bytes)) return e;
    for (uint64_t i = 0; i < count; ++i) {
      bp_cluster_log_header r;
      bp_cluster_log_header_state state =
          bp_cluster_log_header_deserialise(bytes.data() + i * BP_CLUSTER_LOG_HEADER_SIZE, &r);
      error_stack* e = nullptr;
      // A stop without an error returns null, the same as a full round, so a visitor uses it
      // simply to end early.
      if (!visit(at + i, state, r, &e)) return e;
    }
    done += count;
    at = (at + count) % n;
  }
  return nullptr;
}

// Finds the tail from the time stamps (step 3 of the open).
error_stack* FindTail(bp_cluster_header_index* x, bv_log* log, uint64_t log_time_stamp) {
  uint64_t n = x->on_disk;
  uint64_t recorded = x->tail;
  // Begins at the last entry the recorded tail covers, so entries written after the tail was
  // stored are still found. A tail of 0 means the log has just wrapped or the index is new, and
  // then the last entry of the file is the one to try.
  uint64_t start = (recorded == 0 || recorded > n) ? n - 1 : recorded - 1;
  bool moved = false;
  return Walk(x, log, start, [&](uint64_t, bp_cluster_log_header_state state, const bp_cluster_log_header& r,
                                 error_stack** e) {
    if (state != bp_cluster_log_header_state::kIntact) {
      *e = Corrupt("Cluster header log index is corrupt.");
      return false;
    }
    if (r.time_stamp == BP_CLUSTER_LOG_HEADER_DUMMY) return true;
    // An older stamp means the walk has gone past the newest entry. With stamps 9 10 11 12 5 6 7
    // 8, recorded tail 3 and log stamp 12, the walk accepts 11 and 12, stops at 5, and gives tail
    // 4 and next stamp 13.
    if (r.time_stamp < x->next_time_stamp) return false;
    // The log does not know this entry. Before the first accepted entry the walk goes on looking
    // for one the log does know; after it, the newest common entry has been found.
    if (r.time_stamp > log_time_stamp) return !moved;
    x->tail = r.offset + 1;
    x->next_time_stamp = r.time_stamp + 1;
    moved = true;
    return true;
  });
}

// Maps every entry of a usable index (step 6 of the open) and puts a partly
// written last group back on the pending list (step 7).
error_stack* Load(bp_cluster_header_index* x, bv_log* log, uint64_t log_time_stamp) {
  uint64_t n = x->on_disk;
  // When the file holds entries past the tail, those are the oldest round of the log, or ones
  // ahead of it. Starting there replays the entries in stamp order, so a cluster's latest offset
  // is mapped last and wins.
  uint64_t start = x->tail == n ? 0 : x->tail;
  bv_progress* progress = bv_progress_create(log, "Loading cluster header log index", n, nullptr);
  bv_progress_start(progress);
  bool have_previous = false;
  uint64_t previous_stamp = 0;
  uint64_t previous_offset = 0;
  bool dropped = false;
  uint64_t visited = 0;
  std::vector<Pending> last_group;
  // The start of the group the write offset lies in. With group 8 and write 13 it is 8, and the
  // entries 8 to 12 go back on the pending list.
  uint64_t group_start = x->write - x->write % x->group;
  uint64_t max_cluster = static_cast<uint64_t>(bp_settings_get_int(x->settings, 60));
  error_stack* error = Walk(x, log, start, [&](uint64_t at, bp_cluster_log_header_state state,
                                               const bp_cluster_log_header& r, error_stack** e) {
    bv_progress_set_count(progress, ++visited);
    if (state != bp_cluster_log_header_state::kIntact) {
      *e = Corrupt("Cluster header log index is corrupt.");
      return false;
    }
    // An entry must sit at the offset it names, as the maps are filled from r.offset.
    if (r.offset != at) {
      *e = Corrupt("Cluster header log index is invalid. Offsets not matched.");
      return false;
    }
    // A number no cluster can have would size the cluster map after it.
    if (r.cluster > max_cluster) {
      *e = Corrupt("Cluster header log index is corrupt.");
      return false;
    }
    if (at >= group_start && at < x->write)
      last_group.push_back({r.offset, r.time_stamp, r.cluster, r.value});
    if (r.time_stamp == BP_CLUSTER_LOG_HEADER_DUMMY) {
      // A dummy stands for a log place without a cluster. It has no stamp to check and maps
      // nothing, but its offset must exist for lookups.
      if (r.offset + 1 > array2_get_element_count(x->offset_map)) array2_set_length(x->offset_map, r.offset + 1);
      return true;
    }
    if (have_previous) {
      if (r.time_stamp < previous_stamp) {
        // One drop is allowed, for entries the index wrote ahead of the log. With stamps 1 to 7 at
        // offsets 0 to 6 and log stamp 5, the tail is 5: the walk sees 6 and 7, drops to 1 and
        // goes on to 5. A second drop cannot come from one round of the log.
        if (dropped) {
          *e = Corrupt("Cluster header log index is invalid. Time stamps are decreasing.");
          return false;
        }
        dropped = true;
      } else if (r.time_stamp != previous_stamp + 1) {
        *e = Corrupt("Cluster header log index is invalid. Time stamps are not continuous.");
        return false;
      } else if (r.offset <= previous_offset && r.offset != 0 && previous_offset != n - 1) {
        *e = Corrupt("Cluster header log index is invalid. Offsets are not continuous.");
        return false;
      }
    }
    have_previous = true;
    previous_stamp = r.time_stamp;
    previous_offset = r.offset;
    // Entries newer than the log's stamp pass the checks above but are not mapped, since the log
    // does not vouch for their headers.
    if (r.time_stamp <= log_time_stamp) Map(x, r.cluster, r.offset);
    return true;
  });
  bv_progress_finish(progress, error);
  bv_progress_destroy(progress);
  if (error != nullptr) {
    errstack_add(error, "Error loading cluster header log index.");
    return error;
  }
  // Group entries before the write offset are rewritten with the next write.
  std::sort(last_group.begin(), last_group.end(), [](const Pending& a, const Pending& b) { return a.offset < b.offset; });
  // Moving write back while putting the same entries on the list keeps write + pending.size()
  // equal to the tail, which is the offset the next add must start at.
  x->pending = last_group;
  x->write = group_start;
  return nullptr;
}

// Releases the memory, but not the disk array, which the caller closes first. A caller that has
// already destroyed the view must set it to null. The changed magic words let the check stop a
// call on a freed index while its memory has not been reused.
void Free(bp_cluster_header_index* x) {
  if (x->view != nullptr) bp_wrapper_buffered_disk_array_destroy(x->view);
  if (x->cluster_map != nullptr) array2_destroy(x->cluster_map);
  if (x->offset_map != nullptr) array2_destroy(x->offset_map);
  if (x->mutex != nullptr) bv_mutex_destroy_free(x->mutex);
  x->magic1 = kDead1;
  x->magic2 = kDead2;
  delete x;
}

void TooBig(bv_log* log, uint64_t had, uint64_t now, const char* reference) {
  BP_LOG(log, LOG_WARNING,
         "The cluster header index is too big. Index had %lu log entries, changed it to match the cluster header log "
         "of %lu log entries. Internal reference #%s.",
         static_cast<unsigned long>(had), static_cast<unsigned long>(now), reference);
}

// Steps 3 to 7 of the open; code 6 means the file cannot be used.
error_stack* Recover(bp_cluster_header_index* x, bv_log* log) {
  uint64_t n = x->log_count;
  uint64_t log_time_stamp = bp_states_get(x->states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
  uint64_t log_tail = bp_states_get(x->states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET);
  if (x->on_disk != 0) {
    if (error_stack* e = FindTail(x, log, log_time_stamp)) return e;
  }
  uint64_t t = x->tail;
  uint64_t s = x->next_time_stamp;
  bool usable = s >= t + 1;
  if (usable) {
    // If s is beyond log_time_stamp + 1 this wraps to a huge number; the comparison of s in the
    // second case below keeps it from being used.
    uint64_t v = log_time_stamp + 1 - s;  // entries the log went on beyond the index
    // The index may match the log exactly or lag by fewer than n entries, provided the tails
    // differ by that same lag, possibly round the end. With n = 100, tail 98, next stamp 299 and
    // log stamp 303, v is 5 and t + v is 103, so a log tail of 3 fits.
    usable = (s == log_time_stamp + 1 && t == log_tail) ||
             (s <= log_time_stamp + 1 && v < n && (log_tail == t + v || log_tail + n == t + v));
  }
  // A next stamp of 1 means that no real entry was accepted. An index that is empty or out of date
  // is no error: the open succeeds with empty maps and next stamp 1.
  if (!usable || s == 1) {
    if (s > 1) BP_LOG(log, LOG_WARNING, "The entire cluster header index is out of date. Skip loading index.");
    x->tail = 0;
    x->next_time_stamp = 1;
    if (x->on_disk != 0) {
      TooBig(log, x->on_disk, 0, "092E679D");
      x->on_disk = 0;
    }
    usable = false;
  }
  uint64_t recorded = bp_states_get(x->states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET);
  if (x->tail != recorded) {
    BP_LOG(log, LOG_WARNING, "The cluster header log index tail offset state %lu is invalid. Found %lu. Fixed.",
           static_cast<unsigned long>(recorded), static_cast<unsigned long>(x->tail));
    StoreTail(x);
  }
  // Load moves this back to the start of the group when the tail lies inside one.
  x->write = x->tail;
  if (!usable) return nullptr;
  return Load(x, log, log_time_stamp);
}

}  // namespace

void bp_cluster_header_index_check(const bp_cluster_header_index* x) {
  if (x == nullptr) BV_FAIL("Cluster header index is NULL.");
  if (x->magic1 != kMagic1) BV_FAIL("Cluster header index MAG1.");
  if (x->magic2 != kMagic2) BV_FAIL("Cluster header index MAG2.");
}

// Entries written together: setting 53 in bytes, rounded up to whole 64-byte entries, at least
// one. 512 gives 8, 100 gives 2 and 0 gives 1.
uint32_t bp_cluster_header_index_group(const bp_settings_t* settings) {
  uint64_t transfer = static_cast<uint64_t>(bp_settings_get_int(settings, 53));
  uint64_t rounded = (transfer + 63) / 64 * 64;
  return static_cast<uint32_t>(std::max<uint64_t>(1, rounded / 64));
}

// Entries handled per batch: setting 133 in bytes as whole groups, rounded down. With group 8,
// 1000 bytes are 15 entries and give 8, while 256 bytes are 4 entries and give 0, so callers must
// take at least 1.
uint64_t bp_cluster_header_index_batch_count(const bp_settings_t* settings) {
  uint64_t group = bp_cluster_header_index_group(settings);
  uint64_t entries = static_cast<uint64_t>(bp_settings_get_int(settings, 133)) / 64;
  return entries / group * group;
}

error_stack* bp_cluster_header_index_open(const bp_settings_t* settings, bv_log* log, bp_statistics_t* stats,
                                          bp_states* states, const char* cluster_directory, uint64_t log_count,
                                          bp_cluster_header_index** out) {
  *out = nullptr;
  auto* x = new bp_cluster_header_index();
  x->settings = settings;
  x->stats = stats;
  x->states = states;
  x->log_count = log_count;
  x->group = bp_cluster_header_index_group(settings);
  x->cluster_map = array2_create(4, kChunk);
  x->offset_map = array2_create(4, kChunk);
  array2_set_length(x->offset_map, log_count);
  x->tail = bp_states_get(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET);
  x->write = x->tail;
  error_stack* e = bp_wrapper_create_mutex(&x->mutex, "cluster header index mutex");
  bool changed = false;
  if (e == nullptr)
    e = bp_wrapper_disk_array_create(stats, log, &x->file, nullptr, FilePath(cluster_directory).c_str(), ".dat", 1, 0,
                                     1, 64, static_cast<uint64_t>(bp_settings_get_int(settings, 137)), false,
                                     &changed);
  if (e == nullptr) {
    x->view = bp_wrapper_buffered_disk_array_create(x->file, 0, 0);
    if (changed) BP_LOG(log, LOG_WARNING, "The cluster header index is missing or damaged. Recreating...");
    x->on_disk = bp_wrapper_disk_array_get_block_count(x->file);
    // Offsets at or past the log's size cannot exist in the log, so the surplus entries are left
    // out before any of them is read.
    if (x->on_disk > log_count) {
      TooBig(log, x->on_disk, log_count, "FA174ACC");
      x->on_disk = log_count;
    }
    e = Recover(x, log);
    // Only corruption is forgiven. Everything a partial recovery may have set is put back to the
    // empty state, and the tail in the states is zeroed too, so that the next open does not start
    // from the old one.
    if (e != nullptr && errstack_code(e) == BP_ERR_CORRUPT) {
      BP_LOG(log, LOG_WARNING, "%s", errstack_to_text(e, kErrstackSingleLine));
      errstack_destroy(e);
      e = nullptr;
      ClearMaps(x);
      x->tail = x->write = 0;
      x->pending.clear();
      x->next_time_stamp = 1;
      x->on_disk = 0;
      StoreTail(x);
    }
  }
  if (e != nullptr) {
    // The view is destroyed before the array it was made from is closed. A further error from
    // closing is dropped so that the caller gets the first one.
    if (x->view != nullptr) {
      bp_wrapper_buffered_disk_array_destroy(x->view);
      x->view = nullptr;
    }
    if (error_stack* closed = bp_wrapper_disk_array_close(stats, log, x->file)) errstack_destroy(closed);
    Free(x);
    return e;
  }
  // Whichever way the recovery went, the index may lag behind the log but not be ahead of it.
  uint64_t log_time_stamp = bp_states_get(states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
  if (x->next_time_stamp > log_time_stamp + 1) BV_FAIL("Invalid index time stamp.");
  if (x->on_disk > log_count) BV_FAIL("Invalid index entry count.");
  *out = x;
  return nullptr;
}

// Writes the partial last group as well and syncs. That group stays pending, so the next write
// covers it again from its start and later writes remain aligned to whole groups.
error_stack* bp_cluster_header_index_flush(bp_cluster_header_index* x, bv_log* log) {
  bp_cluster_header_index_check(x);
  bv::MutexLock hold(x->mutex);
  if (x->file == nullptr) BV_FAIL("Cluster header index disk array is NULL.");
  if (error_stack* e = WritePending(x, log, kWritePartial | kKeepPartial)) return e;
  return bp_wrapper_buffered_disk_array_sync(log, x->view);
}

// The index is gone afterwards even when an error is returned: a failed flush does not stop the
// closing, and both errors are chained. The flush takes the mutex itself, so the caller must not
// hold it, and no other call may be running.
error_stack* bp_cluster_header_index_close(bp_cluster_header_index* x, bv_log* log) {
  bp_cluster_header_index_check(x);
  error_stack* e = bp_cluster_header_index_flush(x, log);
  bp_wrapper_buffered_disk_array_destroy(x->view);
  x->view = nullptr;
  e = errstack_chain(e, bp_wrapper_disk_array_close(x->stats, log, x->file));
  x->file = nullptr;
  Free(x);
  return e;
}

uint32_t bp_cluster_header_index_get_offset(bp_cluster_header_index* x, uint32_t cluster) {
  bp_cluster_header_index_check(x);
  if (cluster == 0) BV_FAIL("Can't find non-existent cluster. Bad cluster number.");
  bv::MutexLock hold(x->mutex);
  // A number beyond the map has simply not been added yet, so it gets the same answer as a cluster
  // without an offset.
  if (cluster > array2_get_element_count(x->cluster_map)) return kNone;
  return ClusterMapGet(x, cluster);
}

uint32_t bp_cluster_header_index_get_cluster(bp_cluster_header_index* x, uint64_t offset) {
  bp_cluster_header_index_check(x);
  bv::MutexLock hold(x->mutex);
  // Unlike an unknown cluster, an offset outside the map stops the process; an offset inside it
  // that holds no cluster gives 0.
  if (offset >= array2_get_element_count(x->offset_map)) BV_FAIL("Offset is not in index.");
  return OffsetMapGet(x, offset);
}

bool bp_cluster_header_index_lookup_offset(bp_cluster_header_index* x, uint64_t offset, uint32_t* cluster) {
  *cluster = bp_cluster_header_index_get_cluster(x, offset);
  return *cluster != 0;
}

uint32_t bp_cluster_header_index_next_offset(bp_cluster_header_index* x, uint64_t start) {
  bp_cluster_header_index_check(x);
  bv::MutexLock hold(x->mutex);
  if (x->mapped == 0) return kNone;
  uint64_t n = array2_get_element_count(x->offset_map);
  if (start >= n) start = 0;
  // Looks from start to the end and then from 0, so the result may be smaller than start. With
  // clusters at offsets 2 and 7 of 8, start 5 gives 7 and start 8 gives 2. As mapped is not 0
  // here, a full round without a hit means the maps are broken.
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t o = (start + i) % n;
    if (OffsetMapGet(x, o) != 0) return static_cast<uint32_t>(o);
  }
  BV_FAIL("Where is the valid cluster?");
  return kNone;
}

error_stack* bp_cluster_header_index_add(bp_cluster_header_index* x, bv_log* log,
                                         const bp_cluster_header_index_entry* entries, uint64_t count,
                                         uint64_t first) {
  bp_cluster_header_index_check(x);
  bv::MutexLock hold(x->mutex);
  // Offset 0 begins a new round of the log. Full and partial groups are both written and taken off
  // the list, because their offsets lie at the old end and would not follow on from 0.
  if (first == 0) {
    // The log wrapped: what is pending goes out before offset 0 comes again.
    if (error_stack* e = WritePending(x, log, kWritePartial)) return e;
    x->tail = x->write = 0;
    StoreTail(x);
  } else {
    // Offsets must come without gaps, since a group is written as one run starting at write.
    if (first != x->write + x->pending.size()) BV_FAIL("Unexpected offset.");
    // Writing comes before the new entries are taken in, so when it fails none of them has been
    // mapped or given a stamp. The entries of this call can thus stay in memory until a later add,
    // flush or close.
    if (x->pending.size() >= x->group) {
      if (error_stack* e = WritePending(x, log, 0)) return e;
    }
  }
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t o = first + i;
    bool dummy = entries[i].kind == BP_CLUSTER_HEADER_INDEX_DUMMY;
    // A dummy takes an offset but no stamp: adding cluster 4, a dummy and cluster 6 at next stamp
    // 20 gives 4 stamp 20 and 6 stamp 21.
    uint64_t stamp = dummy ? BP_CLUSTER_LOG_HEADER_DUMMY : x->next_time_stamp++;
    uint32_t cluster = dummy ? 0 : entries[i].cluster;
    Map(x, cluster, o);
    x->pending.push_back({o, stamp, cluster, entries[i].value});
  }
  return nullptr;
}

// Adds dummies in batches, each through its own add, so full groups can go out between batches and
// the pending list does not grow to the whole count. The mutex is released between batches, and on
// an error the batches already added remain.
error_stack* bp_cluster_header_index_add_dummies(bp_cluster_header_index* x, bv_log* log, uint64_t count,
                                                 uint64_t first) {
  bp_cluster_header_index_check(x);
  if (count == 0) BV_FAIL("Zero dummy count.");
  uint64_t batch = std::max<uint64_t>(1, bp_cluster_header_index_batch_count(x->settings));
  std::vector<bp_cluster_header_index_entry> dummies(std::min(batch, count));
  for (auto& d : dummies) d.kind = BP_CLUSTER_HEADER_INDEX_DUMMY;
  for (uint64_t done = 0; done < count;) {
    uint64_t k = std::min<uint64_t>(dummies.size(), count - done);
    if (error_stack* e = bp_cluster_header_index_add(x, log, dummies.data(), k, first + done)) return e;
    done += k;
  }
  return nullptr;
}

uint32_t bp_cluster_header_index_get_cluster_count(bp_cluster_header_index* x) {
  bp_cluster_header_index_check(x);
  bv::MutexLock hold(x->mutex);
  return x->mapped;
}

uint32_t bp_cluster_header_index_get_highest_cluster(bp_cluster_header_index* x) {
  bp_cluster_header_index_check(x);
  bv::MutexLock hold(x->mutex);
  return x->highest;
}

// Replaces the value even with a lower one; a later add raises it again if its cluster number is
// higher.
void bp_cluster_header_index_set_highest_cluster(bp_cluster_header_index* x, uint32_t cluster) {
  bp_cluster_header_index_check(x);
  if (cluster == 0) BV_FAIL("Invalid cluster number.");
  bv::MutexLock hold(x->mutex);
  x->highest = cluster;
}

uint64_t bp_cluster_header_index_get_time_stamp(bp_cluster_header_index* x) {
  bp_cluster_header_index_check(x);
  bv::MutexLock hold(x->mutex);
  return x->next_time_stamp;
}

// The next real entry gets this stamp. Zero is refused, as stamps start at 1.
void bp_cluster_header_index_set_time_stamp(bp_cluster_header_index* x, uint64_t time_stamp) {
  bp_cluster_header_index_check(x);
  if (time_stamp == 0) BV_FAIL("Unknown time stamp.");
  bv::MutexLock hold(x->mutex);
  x->next_time_stamp = time_stamp;
}

uint64_t bp_cluster_header_index_get_file_length(bp_cluster_header_index* x) {
  bp_cluster_header_index_check(x);
  bv::MutexLock hold(x->mutex);
  if (x->file == nullptr) BV_FAIL("Cluster header index disk array is NULL.");
  return bp_wrapper_disk_array_get_length(x->file);
}

uint64_t bp_cluster_header_index_get_entries_on_disk(bp_cluster_header_index* x) {
  bp_cluster_header_index_check(x);
  bv::MutexLock hold(x->mutex);
  return x->on_disk;
}

// After a flush this still counts the partial last group, although its entries are already in the
// file.
uint64_t bp_cluster_header_index_get_pending(bp_cluster_header_index* x) {
  bp_cluster_header_index_check(x);
  bv::MutexLock hold(x->mutex);
  return x->pending.size();
}

uint64_t bp_cluster_header_index_get_tail(bp_cluster_header_index* x) {
  bp_cluster_header_index_check(x);
  bv::MutexLock hold(x->mutex);
  return x->tail;
}

// Counts the two maps only, not the pending list or the disk array's buffers.
uint64_t bp_cluster_header_index_memory_size(bp_cluster_header_index* x) {
  bp_cluster_header_index_check(x);
  bv::MutexLock hold(x->mutex);
  return array2_memory_size(x->cluster_map) + array2_memory_size(x->offset_map);
}

// Creates the file without opening an index; the bytes it takes are added to the disk statistics
// only when that succeeded.
error_stack* bp_cluster_header_index_create_file(const bp_settings_t*, bp_statistics_t* stats, bv_log* log,
                                                 const char* cluster_directory) {
  uint64_t bytes = 0;
  error_stack* e = bp_wrapper_disk_array_create_files(stats, log, nullptr, FilePath(cluster_directory).c_str(), ".dat",
                                                      1, 1, 64, 0, &bytes);
  if (e == nullptr && stats != nullptr) bp_statistics_add(stats, log, BP_STAT_DISK, static_cast<int64_t>(bytes));
  return e;
}
