// Open, recovery, reads, the iterator and close of the cluster header log
// (bp_cluster_header_log.h).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/bitmap2.h"
#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_progress.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_quarantine_port.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_body_tree.h"
#include "revireraz/lib/cluster/bp_cluster_header_index.h"
#include "revireraz/lib/cluster/bp_cluster_header_log_i.h"
#include "revireraz/lib/cluster/bp_wrapper_disk.h"

namespace {

using bp_chl::Entries;
using bp_chl::kNone;
using bp_chl::RunLength;
using bp_chl::Setting;
using bp_chl::Stat;

// Each object carries two magic words that bp_cluster_header_log_check compares on entry. The dead
// values are the bitwise complements of the live ones (0x77a78eb8 becomes 0x88587147), so an
// object already closed does not pass as a live one.
constexpr uint32_t kMagic1 = 0x77a78eb8;
constexpr uint32_t kMagic2 = 0x0399da3e;
constexpr uint32_t kDead1 = 0x88587147;
constexpr uint32_t kDead2 = 0xfc6625c1;
// Iterators have their own pair, with the same complement rule, so a log pointer passed as an
// iterator fails the check as well.
constexpr uint32_t kIteratorMagic1 = 0x442c8d68;
constexpr uint32_t kIteratorMagic2 = 0x827e3d07;
constexpr uint32_t kIteratorDead1 = 0xbbd37297;
constexpr uint32_t kIteratorDead2 = 0x7d81c2f8;


// Paths are built by plain appending, so the slash has to be there: "a/b" becomes "a/b/", while
// "a/b/" stays as it is. An empty name stays empty, which makes the file names relative to the
// current directory instead of the root.
std::string Directory(const char* directory) {
  std::string d = directory;
  if (!d.empty() && d.back() != '/') d += '/';
  return d;
}


// Logs an error as one warning line and destroys it, for callers that cannot pass it on. It takes
// ownership of e, which must not be used afterwards; a null e does nothing, so results can be
// passed in directly.
void Drop(bv_log* log, error_stack* e) {
  if (e == nullptr) return;
  BP_LOG(log, LOG_WARNING, "%s", errstack_to_text(e, kErrstackSingleLine));
  errstack_destroy(e);
}

// A cluster number an entry of this pool can hold (disk input beyond the
// pool's largest would size the index's maps after it).
bool Plausible(const bp_cluster_header_log* x, uint32_t cluster) {
  // Zero is refused because it stands for "no cluster" in the index records and in the results of
  // the record check.
  return cluster != 0 && cluster <= Setting(x->settings, 60);
}

// An entry that starts with zeros (its header and the cluster header's
// summary) was never written, or its space was given back after a later
// entry replaced it: nothing damaged to report.
bool Blank(const bp_cluster_header_log* x, const uint8_t* entry) {
  // At most the first 256 bytes are looked at, and fewer when an entry is shorter, so the loop
  // stays inside the entry.
  const uint32_t n = std::min<uint32_t>(x->entry_length, 256);
  for (uint32_t i = 0; i < n; ++i)
    if (entry[i] != 0) return false;
  return true;
}

// ---- Tail scan (open step 5) ----

error_stack* FindTail(bp_cluster_header_log* x, bv_log* log) {
  uint64_t n = x->count;
  uint64_t s = bp_states_get(x->states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET);
  // The state holds the last stamp used, whereas next_time_stamp is the next one to give out,
  // hence the plus one here and the minus one when the state is written back.
  uint64_t w = bp_states_get(x->states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP) + 1;
  // These values stand when no entry is readable: writing starts at offset 0 with time stamp 1.
  x->tail = 0;
  x->next_time_stamp = 1;
  if (n > 0) {
    // The state's tail is one past the last entry written, so the scan begins at s - 1 in order to
    // see that entry too. A tail of 0 or one beyond the log gives no usable start, and the scan
    // then begins at the last slot.
    uint64_t o = (s > 0 && s <= n) ? s - 1 : n - 1;
    uint64_t visited = 0;
    bool found = false;
    bool stop = false;
    std::vector<uint8_t> chunk;
    while (visited < n && !stop) {
      // A chunk ends at the buffer size, at the end of the log, or where the scan would come back
      // to entries it has already visited, whichever is nearest. With 8 entries, o at 6 and a
      // buffer of 4, only 2 are read before the wrap.
      uint64_t k = std::min({static_cast<uint64_t>(x->entries_per_buffer), n - o, n - visited});
      chunk.assign(k * x->entry_length, 0);
      if (error_stack* e = bp_chl::ReadEntries(x, log, o, k, chunk.data())) return e;
      for (uint64_t i = 0; i < k && !stop; ++i, ++o, ++visited) {
        if (o >= n) BV_FAIL("Log offset is larger than log count.");
        bp_cluster_log_header h;
        // A damaged entry neither moves the tail nor ends the scan, since newer entries may lie
        // behind it.
        if (!bp_cluster_header_log_header_read(chunk.data() + i * x->entry_length, &h, nullptr)) {
          if (!Blank(x, chunk.data() + i * x->entry_length))
            BP_LOG(log, LOG_WARNING, "Corrupt cluster header log entry found at offset %lu. Ignoring.",
                   static_cast<unsigned long>(o));
        } else if (h.offset != o) {
          BP_LOG(log, LOG_WARNING, "Cluster log entry at offset %lu expected to be at offset %lu. Ignoring.",
                 static_cast<unsigned long>(o), static_cast<unsigned long>(h.offset));
        } else if (h.time_stamp >= x->next_time_stamp && h.time_stamp < UINT64_MAX) {
          // The tail is left at n when the newest entry is the last slot; it is not wrapped to 0
          // here, and Rebuild treats that case separately.
          x->tail = o + 1;
          x->next_time_stamp = h.time_stamp + 1;
          found = true;
        } else if (found) {
          stop = true;
        }
      }
      // The log is circular, so the scan goes on at the front; the visited count, not the offset,
      // ends it after one full lap.
      if (o == n) o = 0;
    }
  }
  if (x->tail != s) {
    BP_LOG(log, LOG_WARNING, "The cluster header log tail offset state %lu is invalid. Found %lu. Fixed.",
           static_cast<unsigned long>(s), static_cast<unsigned long>(x->tail));
    bp_states_set(x->states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, x->tail);
  }
  if (x->next_time_stamp != w) {
    BP_LOG(log, LOG_WARNING, "The cluster header log time stamp state %lu is invalid. Found %lu. Fixed.",
           static_cast<unsigned long>(w), static_cast<unsigned long>(x->next_time_stamp));
    bp_states_set(x->states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, x->next_time_stamp - 1);
  }
  return nullptr;
}

// ---- Index rebuild (open step 6; mutex held) ----

error_stack* Rebuild(bp_cluster_header_log* x, bv_log* log, uint64_t i) {
  uint64_t n = x->count;
  uint64_t t = x->tail;
  uint64_t w = x->next_time_stamp;
  if (n == 0) BV_FAIL("Can't rebuild index from an empty log.");
  uint64_t r;
  uint64_t dummies = 0;
  const char* word;
  error_stack* e = nullptr;
  if (i == 1) {
    r = n;
    // On a full log the index must start at the stamp of the oldest entry, so that adding n
    // entries ends at w. With n = 8 and w = 21 it starts at 13. The comparison avoids an unsigned
    // underflow when w is not above n.
    uint64_t stamp = w > n ? w - n : 0;
    if (t == n) {
      // Fewer stamps given out than there are slots means the log has not yet filled once. With n
      // = 8 and w = 6, stamps 1 to 5 were used and 3 slots have no entry of their own. They are
      // counted as dummies, and the index keeps its starting stamp.
      if (n >= w - 1) {
        dummies = n - w + 1;
        stamp = 0;
      }
    } else {
      if (n >= w - 1) {
        dummies = n - w + 1;
        stamp = 0;
      }
      // The walk below starts at the tail, so the offsets in front of it are first filled with
      // dummies. The walk reaches them after its wrap and puts the real records there.
      if (t != 0) {
        e = bp_cluster_header_index_add_dummies(x->index, log, t, 0);
        if (e == nullptr) x->head = bp_chl::NextValid(x, x->head);
      }
    }
    if (e == nullptr && stamp != 0) bp_cluster_header_index_set_time_stamp(x->index, stamp);
    word = "Complete";
  } else {
    // The number of entries the index has not seen: with w = 23 and i = 20, the last three before
    // the tail.
    r = w - i;
    BP_LOG(log, LOG_WARNING,
           "The entries are missing from the tail of the cluster header log index. Log count %lu, tail offset %lu, "
           "missing log count %lu. Disk sizes: Index %lu, Log %lu.",
           static_cast<unsigned long>(n), static_cast<unsigned long>(t), static_cast<unsigned long>(r),
           static_cast<unsigned long>(bp_cluster_header_index_get_file_length(x->index)),
           static_cast<unsigned long>(bp_wrapper_disk_array_get_length(x->array)));
    word = "Partial";
  }
  // The start lies r entries before the tail, around the end of the log if need be. With n = 8 and
  // r = 3, a tail of 6 gives 3, and a tail of 2 gives 2 + 8 - 3 = 7. For a complete pass it gives
  // the tail itself, or 0 when the tail equals n.
  uint64_t s = (t < n && t < r) ? t + n - r : t - r;
  if (s >= n) BV_FAIL("Log offset is out of boundary.");
  bv_progress* progress = bv_progress_create(log, "Rebuilding cluster header log index", r, nullptr);
  bv_progress_start(progress);
  std::vector<uint8_t> chunk;
  std::vector<bp_cluster_header_index_entry> records;
  uint64_t done = 0;
  while (e == nullptr && done < r) {
    // A chunk must not cross the end of the log, because both the read and the index add take one
    // unbroken stretch of offsets.
    uint64_t k = std::min({static_cast<uint64_t>(x->entries_per_buffer), r - done, n - s});
    chunk.assign(k * x->entry_length, 0);
    e = bp_chl::ReadEntries(x, log, s, k, chunk.data());
    if (e != nullptr) break;
    records.assign(k, bp_cluster_header_index_entry());
    // Every slot yields a record, readable or not, as the index add expects k records matching the
    // offsets from s on. A slot without a usable cluster number keeps cluster 0.
    for (uint64_t j = 0; j < k; ++j) {
      uint64_t o = s + j;
      const uint8_t* entry = chunk.data() + j * x->entry_length;
      bp_cluster_header_index_entry& rec = records[j];
      bp_cluster_log_header h;
      bool proper = false;
      if (bp_cluster_header_log_header_read(entry, &h, nullptr)) {
        rec.cluster = Plausible(x, h.cluster) ? h.cluster : 0;
        rec.value = h.value;
        // Stamps start at 1 and offsets at 0, so the entry at offset o cannot have a stamp below o
        // + 1: offset 4 gets at least stamp 5. A lower stamp or a foreign offset shows that the
        // header does not belong to this slot.
        proper = rec.cluster != 0 && h.offset == o && h.time_stamp >= o + 1;
      } else if (!Blank(x, entry)) {
        // The entry header is unreadable, but the cluster header behind it has checksums of its
        // own. If that still names a plausible cluster, the entry stays reachable through the
        // index; only its value is lost and is set to all ones.
        const char* failed = nullptr;
        uint32_t c = bp_cluster_header_record_check(x->settings, x->states, log, entry + BP_CLUSTER_LOG_HEADER_SIZE,
                                                    &failed);
        if (!Plausible(x, c)) {
          BP_LOG(log, LOG_WARNING, "Corrupt cluster header log entry found at offset %lu. Ignoring.",
                 static_cast<unsigned long>(o));
        } else {
          BP_LOG(log, LOG_WARNING, "Cluster %u log entry header is corrupt at offset %lu. Ignored.", c,
                 static_cast<unsigned long>(o));
          rec.cluster = c;
          rec.value = 0xffffffffu;
        }
      }
      // Slots that hold no proper entry use up the dummies counted above, so that they are not
      // taken for entries that had a time stamp.
      if (!proper && dummies > 0) {
        rec.kind = BP_CLUSTER_HEADER_LOG_KIND_DUMMY;
        --dummies;
      }
    }
    // The records go in as a block in log order, so a later entry of a cluster replaces an earlier
    // one.
    e = bp_cluster_header_index_add(x->index, log, records.data(), k, s);
    if (e != nullptr) break;
    // The add can replace the entry the head stands on, so the head moves on to the next valid
    // one.
    x->head = bp_chl::NextValid(x, x->head);
    done += k;
    e = bv_progress_set_count_check(progress, done);
    s += k;
    if (s == n) s = 0;
  }
  if (e == nullptr) {
    // After r entries the walk must be back at the tail. Zero is accepted too, since s wraps to 0
    // where a tail at the end of the log is stored as n.
    if (s != 0 && s != t) BV_FAIL("Unexpected log offset.");
    // An entry header that lies about its time stamp can leave dummies
    // over, or the index's time stamp off the log's: the log's wins.
    if (dummies != 0 || bp_cluster_header_index_get_time_stamp(x->index) != w) {
      BP_LOG(log, LOG_WARNING,
             "Cluster header log time stamps are inconsistent (%lu entries unaccounted for). Index time stamp set to "
             "%lu.",
             static_cast<unsigned long>(dummies), static_cast<unsigned long>(w));
      bp_cluster_header_index_set_time_stamp(x->index, w);
    }
    e = bp_cluster_header_index_flush(x->index, log);
  }
  if (e == nullptr) {
    BP_LOG(log, LOG_WARNING, "%s cluster header log index rebuild finished. %lu index entries rebuilt.", word,
           static_cast<unsigned long>(r));
  } else {
    errstack_add(e, "Error rebuilding cluster header log index.");
  }
  // Reached on success and on failure alike; the progress object sees the error, which is still
  // returned to the caller.
  bv_progress_finish(progress, e);
  bv_progress_destroy(progress);
  return e;
}

std::string IndexPath(const bp_cluster_header_log* x) { return x->directory + "cluster_header_index"; }

// Opens the index and brings it in line with the log (open step 6).
error_stack* OpenIndex(bp_cluster_header_log* x, bv_log* log) {
  error_stack* e = bp_cluster_header_index_open(x->settings, log, x->stats, x->states, x->directory.c_str(), x->count,
                                                &x->index);
  if (e != nullptr) return e;
  uint64_t i = bp_cluster_header_index_get_time_stamp(x->index);
  uint64_t w = x->next_time_stamp;
  // The first test comes first so that w - i cannot underflow in the second. With 8 slots and w =
  // 23, an index at 16 lacks 7 entries and can be caught up. One at 15 lacks 8, and is built anew.
  // An index at 1 is empty already and goes straight to the complete rebuild.
  if (i > w || (i > 1 && w - i >= x->count)) {
    // An index ahead of the log describes writes the log does not hold (and
    // one a whole lap behind cannot be caught up): it starts empty and is
    // rebuilt.
    BP_LOG(log, LOG_WARNING,
           "The cluster header log index time stamp %lu is ahead of the log's %lu. Rebuilding the index.",
           static_cast<unsigned long>(i), static_cast<unsigned long>(w));
    e = bp_cluster_header_index_close(x->index, log);
    // Cleared at once, because a failure from here on leads to Free, which closes any index still
    // set.
    x->index = nullptr;
    if (e == nullptr) e = bp_wrapper_disk_array_delete(x->stats, log, IndexPath(x).c_str(), ".dat", 1);
    // The stored index tail belongs to the deleted file, so it is reset before the new index is
    // opened.
    bp_states_set(x->states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
    if (e == nullptr)
      e = bp_cluster_header_index_open(x->settings, log, x->stats, x->states, x->directory.c_str(), x->count,
                                       &x->index);
    if (e != nullptr) return e;
    // The new index has its own time stamp; the old value would make Rebuild choose the wrong kind
    // of pass.
    i = bp_cluster_header_index_get_time_stamp(x->index);
  }
  if (i < w) {
    bv::MutexLock hold(x->mutex);
    e = Rebuild(x, log, i);
  }
  return e;
}

// ---- Critical space at open (step 9) ----

error_stack* RelieveAtOpen(bp_cluster_header_log* x, bv_log* log, bool* moved_any) {
  uint64_t start = bp_chl::Available(x);
  // One above the critical limit, so that the log is out of critical space and not just on its
  // edge.
  uint64_t target = x->critical + 1;
  if (start >= target) return nullptr;
  BP_LOG(log, LOG_NOTICE, "The cluster header log is in critical low space during open.");
  BP_LOG(log, LOG_NOTICE, "Moving cluster header log entries to create more space after tail offset.");
  bv_progress* progress = bv_progress_create(log, "Moving cluster header log entries", target - start, nullptr);
  bv_progress_start(progress);
  error_stack* e = nullptr;
  std::vector<uint8_t> chunk;
  std::vector<uint32_t> clusters;
  std::vector<bp_cluster_header_log_record> records;
  while (e == nullptr && bp_chl::Available(x) < target) {
    uint64_t before = bp_chl::Available(x);
    // Without a valid entry nothing can be moved, so a lack of space at this point contradicts the
    // index.
    if (x->head == kNone) BV_FAIL("Should be in critical low space, while not.");
    clusters.assign(x->entries_per_buffer, 0);
    // Scan fills in the cluster numbers of one stretch from the head on, so that a single read
    // fetches the whole run. Slots without an entry to move keep the number 0.
    uint64_t end = bp_chl::Scan(x, x->head, x->entries_per_buffer, clusters.data());
    uint64_t first = x->head;
    uint64_t k = end - first;
    chunk.assign(k * x->entry_length, 0);
    e = bp_chl::ReadEntries(x, log, first, k, chunk.data());
    if (e != nullptr) break;
    Stat(x, log, BP_STAT_CLUSTER_HEADER_REREAD_COUNT, static_cast<int64_t>(k));
    if (k > 1) Stat(x, log, BP_STAT_CLUSTER_HEADER_RUN_REREAD_COUNT, 1);
    records.clear();
    for (uint64_t j = 0; j < k; ++j) {
      uint32_t c = clusters[j];
      // Only the entry the index still points to is worth moving. Copying a replaced one to the
      // tail would make old data the newest version of that cluster.
      if (c == 0 || bp_cluster_header_index_get_cluster(x->index, first + j) != c) continue;
      records.push_back(bp_chl::MoveRecord(x, log, first + j, c, chunk.data() + j * x->entry_length));
    }
    for (size_t done = 0; e == nullptr && done < records.size();) {
      // Brings the tail back to the front if it stands at the end, before the room up to the
      // capacity is worked out from it.
      bp_chl::RollOver(x, log);
      // Never over entries still to be moved: a crash mid-write then loses
      // none (only a log without any free entry rewrites one in place).
      uint64_t run = std::min<uint64_t>({records.size() - done, x->capacity - x->tail,
                                         std::max<uint64_t>(bp_chl::Available(x), 1)});
      // The records of one read may take several writes. With 10 records, 4 slots to the end of
      // the capacity and enough space, 4 are written first, then the tail rolls over and the other
      // 6 follow.
      e = bp_chl::Write(x, log, records.data() + done, static_cast<uint32_t>(run), nullptr, 0, false);
      done += run;
      *moved_any = true;
    }
    if (e != nullptr) break;
    uint64_t after = bp_chl::Available(x);
    // A move takes a slot at the tail and should free one at the head, so a pass may gain nothing
    // but must not lose space.
    if (after < before) BV_FAIL("Less available space.");
    if (after > before) e = bv_progress_set_count_check(progress, after - start);
  }
  if (e != nullptr) errstack_add(e, "Error moving cluster header entries.");
  bv_progress_finish(progress, e);
  bv_progress_destroy(progress);
  return e;
}

// ---- Reads ----

// Reads cluster number's entry (into *entry when given) and, with out,
// gives its header in a cluster object; *offset the entry's offset.
error_stack* ReadHeader(bp_cluster_header_log* x, bv_log* log, uint32_t number, bp_cluster** out,
                        std::vector<uint8_t>* entry_out, uint32_t* offset_out);

// Builds a header again from the cluster's stored body. On failure the cluster goes back to the
// pool, *cluster becomes null and *error is set; on success the caller keeps the cluster. Nothing
// is appended to the log here.
void Reconstruct(bp_cluster_header_log* x, bv_log* log, uint32_t number, uint32_t offset, const uint8_t* entry,
                 bp_cluster** cluster, error_stack** error) {
  char text[80];
  snprintf(text, sizeof text, "reconstructing cluster header %u", number);
  // Comes first so that the quarantine event gets the entry as it was found. A null entry means
  // that the index had none for this number.
  bp_chl::Forensics(x, log, number, offset, entry, text);
  bp_cluster_body* body = bp_cluster_body_create_empty();
  error_stack* e = bp_cluster_body_tree_read(x->tree, log, number, body);
  if (e != nullptr) {
    // The body is still owned here when the read fails. After bp_cluster_reconstruct_header
    // succeeds it belongs to the cluster and is taken back by detaching.
    bp_cluster_body_destroy(body);
  } else {
    e = bp_cluster_reconstruct_header(*cluster, log, number, body, x->stats);
  }
  if (e != nullptr) {
    x->pool->put(*cluster);
    *cluster = nullptr;
    *error = e;
    return;
  }
  // Has to come before the detach below, while the body is still there to give its length.
  bp_cluster_set_stored_body_size(*cluster, bp_cluster_get_body_length(*cluster));
  // A complete cluster gives up its body, so that the caller gets just the header, as from a
  // normal read. An incomplete one keeps it.
  if (bp_cluster_is_complete(*cluster)) bp_cluster_body_destroy(bp_cluster_detach_body(*cluster));
}

// Runs in three steps: lock the number, look up and read its entry, then check the header and
// rebuild it if needed. With a null out, only the raw entry and offset are fetched, with no check
// and no repair. With out set, a number that has neither entry nor body gives a fresh cluster from
// the pool, not an error.
error_stack* ReadHeader(bp_cluster_header_log* x, bv_log* log, uint32_t number, bp_cluster** out,
                        std::vector<uint8_t>* entry_out, uint32_t* offset_out) {
  if (number == 0) BV_FAIL("Cluster is zero.");
  if (out != nullptr) *out = nullptr;
  std::vector<uint8_t> entry(x->entry_length, 0);
  {
    // The mutex is held just long enough to take the lock on this number. The disk reads run
    // without it, so other clusters stay available meanwhile. From here to the unlock there is no
    // early return, as that would leave the number locked.
    bv::MutexLock hold(x->mutex);
    bp_chl::LockCluster(x, number);
  }
  error_stack* e = nullptr;
  bp_cluster* cluster = nullptr;
  uint32_t o = bp_cluster_header_index_get_offset(x->index, number);
  bool have_entry = o != kNone;
  if (have_entry) e = bp_chl::ReadEntries(x, log, o, 1, entry.data());
  if (e == nullptr && out != nullptr) {
    cluster = x->pool->get(number, false);
    bool reconstruct = false;
    if (have_entry) {
      const uint8_t* record = entry.data() + BP_CLUSTER_LOG_HEADER_SIZE;
      const char* failed = nullptr;
      uint32_t c = bp_cluster_header_record_check(x->settings, x->states, log, record, &failed);
      // With this setting on, the entry's own header is checked too, but its faults are only
      // logged. Whether the cluster is used depends on the record behind it.
      if (bp_settings_get_int(x->settings, 136) == 1) {
        bp_cluster_log_header h;
        if (!bp_cluster_header_log_header_read(entry.data(), &h, nullptr)) {
          BP_LOG(log, LOG_WARNING, "Corrupt cluster header log entry found at offset %lu. Ignoring.",
                 static_cast<unsigned long>(o));
        } else {
          if (h.offset != o)
            BP_LOG(log, LOG_WARNING, "Cluster log entry at offset %lu expected to be at offset %lu. Ignoring.",
                   static_cast<unsigned long>(o), static_cast<unsigned long>(h.offset));
          if (c == number && h.cluster != number)
            BP_LOG(log, LOG_WARNING,
                   "Log entry for cluster header %u contains cluster header %u. Requested cluster header was %u. "
                   "Ignoring.",
                   h.cluster, c, number);
        }
        if (c == 0)
          BP_LOG(log, LOG_WARNING,
                 "Cluster log entry at offset %lu contains a corrupt cluster header, failed %s checksum. Ignoring.",
                 static_cast<unsigned long>(o), failed);
      }
      // The record must pass its checks and also name the requested cluster; a sound header of
      // another cluster counts as corrupt for this one.
      if (c == number) {
        e = bp_cluster_load_header(cluster, record);
        // Damage found while loading is logged and turned into a reconstruction, so the caller
        // does not see it as an error. An analysis pool is not repaired and returns the cluster as
        // it is. Any other error is passed on without a cluster.
        if (e != nullptr && errstack_code(e) == BP_ERR_CORRUPT) {
          errstack_add(e, "Cluster header %u is corrupt.", number);
          Drop(log, e);
          e = nullptr;
          reconstruct = !x->analysis;
        } else if (e != nullptr) {
          x->pool->put(cluster);
          cluster = nullptr;
        }
      } else if (x->analysis) {
        BP_LOG(log, LOG_WARNING, "Cluster header %u is corrupt. Unable to repair in BAT.", number);
      } else {
        if (c != 0)
          BP_LOG(log, LOG_WARNING, "Cluster header %u is corrupt. Expected %u but found %u.", number, number, c);
        else
          BP_LOG(log, LOG_WARNING, "Cluster header %u is corrupt, failed %s checksum.", number, failed);
        reconstruct = true;
      }
    } else if (!x->analysis) {
      bool exists = false;
      // No entry is normal for a cluster that was never written. If a body exists all the same,
      // the header was lost and is rebuilt from it.
      e = bp_cluster_body_tree_exists(x->tree, log, number, false, &exists);
      if (e != nullptr) {
        x->pool->put(cluster);
        cluster = nullptr;
      } else if (exists) {
        BP_LOG(log, LOG_WARNING, "Cluster header %u is missing.", number);
        reconstruct = true;
      }
    }
    if (e == nullptr && reconstruct) Reconstruct(x, log, number, o, have_entry ? entry.data() : nullptr, &cluster, &e);
  }
  {
    bv::MutexLock hold(x->mutex);
    bp_chl::UnlockCluster(x, number);
  }
  // An empty vector tells the caller that the index had no entry, as a real entry has entry_length
  // bytes. On a failed read the vector is filled too, so the error must be looked at first.
  if (entry_out != nullptr) {
    if (have_entry)
      *entry_out = std::move(entry);
    else
      entry_out->clear();
  }
  if (offset_out != nullptr) *offset_out = o;
  if (out != nullptr) *out = cluster;
  return e;
}

// ---- Reconciliation with the body files (open step 11) ----

error_stack* ReconcileOne(bp_cluster_header_log* x, bv_log* log, uint32_t number) {
  bp_cluster* cluster = nullptr;
  if (error_stack* e = ReadHeader(x, log, number, &cluster, nullptr, nullptr)) return e;
  bp_cluster_body* body = bp_cluster_body_create_empty();
  error_stack* e = nullptr;
  // A header that counts blocklets needs its body, so the read is tried without asking whether one
  // exists. A header without any is checked against the body files. If there is no body either,
  // the empty one is attached.
  bool read = bp_cluster_get_blocklet_count(cluster) > 0;
  if (!read) e = bp_cluster_body_tree_exists(x->tree, log, number, false, &read);
  if (e == nullptr && read) e = bp_cluster_body_tree_read(x->tree, log, number, body);
  if (e == nullptr) {
    e = bp_cluster_attach_body(cluster, log, x->stats, body, true, nullptr);
    // The cluster owns the body after a successful attach; clearing the pointer keeps the line
    // below from destroying it.
    if (e == nullptr) body = nullptr;
  }
  if (body != nullptr) bp_cluster_body_destroy(body);
  // The body is written before the header, so the header appended afterwards describes a body
  // already handed to the body files. The stored size is set before the entry is made, which lets
  // the entry carry the padded size.
  if (e == nullptr && (bp_cluster_get_modified(cluster) & BP_CLUSTER_BODY_MODIFIED)) {
    bp_cluster_pad_body(cluster);
    bp_cluster_body* written = bp_cluster_detach_body(cluster);
    bp_cluster_set_stored_body_size(cluster, bp_cluster_body_get_size(written));
    int64_t pending = 0;
    e = bp_cluster_body_tree_write(x->tree, log, number, written, false, &pending);
    bp_cluster_body_destroy(written);
  }
  if (e == nullptr && (bp_cluster_get_modified(cluster) & BP_CLUSTER_HEADER_MODIFIED)) {
    bp_cluster_header_log_record record;
    record.cluster = number;
    record.entry = bp_cluster_header_log_make_entry(x, cluster);
    e = bp_cluster_header_log_append(x, log, &record, 1);
    // The entry is released whether or not the append worked.
    bp_cluster_header_log_free_entry(record.entry);
  }
  // The modified marks are cleared only after all writes succeeded.
  if (e == nullptr) bp_cluster_set_clean(cluster);
  x->pool->put(cluster);
  return e;
}

// Compares the highest cluster number of the body files with that of the index. Fewer headers than
// bodies just raises the index's highest number; the missing headers are then rebuilt when they
// are read. More headers than bodies needs a look at each cluster above the highest body.
error_stack* Reconcile(bp_cluster_header_log* x, bv_log* log) {
  uint32_t b = bp_cluster_body_tree_get_highest(x->tree);
  uint32_t h = bp_cluster_header_index_get_highest_cluster(x->index);
  if (h < b) {
    bp_cluster_header_index_set_highest_cluster(x->index, b);
    BP_LOG(log, LOG_WARNING,
           "The cluster header log is too small. Index had %u log entries, changed it to match the number of cluster "
           "bodies of %u.",
           h, b);
    return nullptr;
  }
  if (b >= h || x->analysis || bp_settings_is_mockpool(x->settings)) return nullptr;
  // Only numbers the log holds a header for can need work: above the
  // highest body there is no body either. A header's number may be far
  // above the rest, so the walk follows the log's entries, not the numbers.
  std::vector<uint32_t> logged;
  // With bodies up to 100 and headers for 105 and 4000000, this gives two clusters to look at
  // instead of almost four million. The numbers are collected before any work starts, because
  // ReconcileOne appends entries and so changes the index.
  for (uint64_t o = 0; o < x->count; ++o) {
    uint32_t c = bp_cluster_header_index_get_cluster(x->index, o);
    if (c > b) logged.push_back(c);
  }
  // Sorting brings equal numbers together for unique, so that a number met at several offsets is
  // handled once.
  std::sort(logged.begin(), logged.end());
  logged.erase(std::unique(logged.begin(), logged.end()), logged.end());
  error_stack* e = nullptr;
  for (size_t i = 0; i < logged.size() && e == nullptr; ++i) e = ReconcileOne(x, log, logged[i]);
  // The directories of every number the log knows exist from now on.
  error_stack* prepared = bp_cluster_body_tree_prepare(x->tree, log, h);
  if (bp_cluster_body_tree_get_highest(x->tree) < h) bp_cluster_body_tree_set_highest(x->tree, h);
  BP_LOG(log, LOG_WARNING, "Changed the cluster body count from %u to match the cluster header log count of %u.", b,
         h);
  // The directories are prepared even if a cluster failed, and both errors are returned as one
  // chain.
  return errstack_chain(e, prepared);
}

// Attaches the neighbourhood of an entry to a quarantine event. The slice is the aligned run that
// contains the offset: with a run of 256, offset 1000 gives entries 768 to 1023. The last run is
// cut at the end of the file, and a run wholly beyond it is skipped without an error.
error_stack* AttachSlice(bp_cluster_header_log* x, bv_log* log, bv_quarantine_event* event, uint64_t offset) {
  uint64_t run = RunLength(x->settings);
  uint64_t count = bp_wrapper_disk_array_get_block_count(x->array);
  uint64_t first = offset - offset % run;
  if (first >= count) return nullptr;
  uint64_t n = std::min(run, count - first);
  std::vector<uint8_t> slice(n * x->entry_length, 0);
  error_stack* e = bp_chl::ReadEntries(x, log, first, n, slice.data());
  if (e == nullptr) e = x->quarantine->attach(event, log, "Slice from CHL.", slice.data(), slice.size());
  return e;
}

}  // namespace

namespace bp {

// The log as the cluster cache's port.
class HeaderLogPort : public ClusterHeaderLog {
 public:
  // The port only borrows the log. The log creates it while opening and deletes it in Free, so it
  // must not be used after the close.
  explicit HeaderLogPort(bp_cluster_header_log* log) : log_(log) {}
  uint32_t valid_count() override { return bp_cluster_header_log_get_cluster_count(log_); }
  uint32_t highest_cluster() override { return bp_cluster_header_log_get_highest_cluster(log_); }
  error_stack* quarantine_attach_entry(bv_quarantine_event* event, bv_log* log, uint32_t number) override {
    return bp_cluster_header_log_attach_entry(log_, event, number, true, log);
  }
  // The result is wider and signed so that -1 can mean "no entry" without clashing with an offset.
  int64_t lookup(uint32_t number) override {
    uint32_t o = bp_cluster_header_log_get_offset(log_, number);
    return o == kNone ? -1 : static_cast<int64_t>(o);
  }
  uint64_t disk_size() override { return bp_cluster_header_log_get_disk_size(log_); }
  uint64_t memory_size() override {
    bp_cluster_header_log_memory m;
    bp_cluster_header_log_get_memory(log_, &m);
    return m.ring + m.index;
  }
  void settings_changed() override { bp_cluster_header_log_settings_changed(log_); }
  void use_settings(const bp_settings_t* settings) override { bp_cluster_header_log_use_settings(log_, settings); }
  void set_cluster_cache(bp_cluster_cache* cache) override { bp_cluster_header_log_set_cluster_cache(log_, cache); }
  class IteratorPort : public Iterator {
   public:
    explicit IteratorPort(bp_cluster_header_log_iterator* it) : it_(it) {}
    // The port owns the iterator it was given, so deleting the port ends the iteration.
    ~IteratorPort() override { bp_cluster_header_log_iterator_destroy(it_); }
    uint32_t next() override { return bp_cluster_header_log_iterator_next(it_); }
    uint64_t count() override { return bp_cluster_header_log_iterator_count(it_); }

   private:
    bp_cluster_header_log_iterator* it_;
  };
  // The caller gets a new object and has to delete it; creating one reports no error.
  error_stack* iterate(uint32_t highest, bool all, Iterator** out) override {
    *out = new IteratorPort(bp_cluster_header_log_iterator_create(log_, highest, all));
    return nullptr;
  }
  bp_cluster_header_log* log() const { return log_; }

 private:
  bp_cluster_header_log* log_;
};

}  // namespace bp

namespace bp_chl {

// Collects evidence about a damaged entry: the pool state, the entry itself and the slice around
// it. It is a side task of a repair, so its own errors are logged and dropped and the repair goes
// on. Without a quarantine port it does nothing.
void Forensics(bp_cluster_header_log* x, bv_log* log, uint32_t cluster, uint64_t offset, const uint8_t* entry,
               const char* description) {
  bp::QuarantinePort* q = x->quarantine;
  if (q == nullptr) return;
  bv_quarantine_event* event = nullptr;
  error_stack* e = q->create_event(log, description, &event);
  if (e == nullptr) e = bp_quarantine_attach_pool_state(q, event, log, x->settings, x->states, x->stats);
  if (e == nullptr) {
    char text[200];
    // At the largest values the two texts together take 154 characters, so they fit the buffer and
    // the remaining size passed to the second call stays positive.
    int length = snprintf(text, sizeof text, "original cluster header log entry for cluster %u at offset %lu", cluster,
                          static_cast<unsigned long>(offset));
    if (entry == nullptr)
      snprintf(text + length, sizeof text - length, "\nUnable to find cluster %u in the cluster header log index.",
               cluster);
    e = q->attach(event, log, text, entry != nullptr ? static_cast<const void*>(entry) : "",
                  entry != nullptr ? x->entry_length : 0);
  }
  if (e == nullptr && offset != kNone) e = AttachSlice(x, log, event, offset);
  // An event that was created is ended even if an attachment failed, and the bytes it took are
  // added to the disk statistics. Otherwise it would stay open.
  if (event != nullptr) {
    uint64_t bytes = 0;
    error_stack* ended = q->end_event(event, log, &bytes);
    if (ended == nullptr) {
      Stat(x, log, BP_STAT_QUARANTINE_DISK, static_cast<int64_t>(bytes));
      Stat(x, log, BP_STAT_DISK, static_cast<int64_t>(bytes));
    }
    e = errstack_chain(e, ended);
  }
  if (e != nullptr) {
    errstack_add(e, "Error collecting corruption forensics for cluster %u.", cluster);
    Drop(log, e);
  }
}

// Releases a log in any state of completion, both after a failed open and at the end of a close.
// Each part is tested first, since the open may have stopped before making it. Errors are logged
// to the log given at open, as there is no caller to take them.
void Free(bp_cluster_header_log* x) {
  // The thread comes first because it works with the parts released below. It may not have been
  // started, or may have been stopped already by the close.
  StopThread(x);
  ClosePunchFiles(x);
  if (x->index != nullptr) Drop(x->thread_log, bp_cluster_header_index_close(x->index, x->thread_log));
  // The buffered array was made on top of the disk array, so it goes before it. Likewise the
  // conditions go before the mutex they were created with.
  if (x->buffered_array != nullptr) bp_wrapper_buffered_disk_array_destroy(x->buffered_array);
  if (x->array != nullptr) Drop(x->thread_log, bp_wrapper_disk_array_close(x->stats, x->thread_log, x->array));
  if (x->wake != nullptr) condition_destroy_free(x->wake);
  if (x->changed != nullptr) condition_destroy_free(x->changed);
  if (x->mutex != nullptr) bv_mutex_destroy_free(x->mutex);
  if (x->locked != nullptr) hash_table_destroy(x->locked);
  delete[] x->ring_data;
  delete x->port;
  x->magic1 = kDead1;
  x->magic2 = kDead2;
  delete x;
}

}  // namespace bp_chl

// Guards the public functions against a null, foreign or closed log. It reads the object, so it
// can only help as long as that memory still holds the magic values.
void bp_cluster_header_log_check(const bp_cluster_header_log* x) {
  if (x == nullptr) BV_FAIL("Cluster header log is NULL.");
  if (x->magic1 != kMagic1) BV_FAIL("Cluster header log MAG1.");
  if (x->magic2 != kMagic2) BV_FAIL("Cluster header log MAG2.");
}

error_stack* bp_cluster_header_log_open(bp_cluster_body_tree* tree, bp::ClusterPool* pool,
                                        bp::QuarantinePort* quarantine, bv_log* log, const bp_settings_t* settings,
                                        bp_states* states, bp_statistics_t* stats, const char* cluster_directory,
                                        bp_cluster_header_log** out) {
  *out = nullptr;
  // Only format 2 is handled; this comes before the allocation so that nothing has to be undone.
  if (Setting(settings, 128) != 2) BV_FAIL("Unsupported cluster header format.");
  auto* x = new bp_cluster_header_log();
  x->magic1 = kMagic1;
  x->tree = tree;
  x->pool = pool;
  x->quarantine = quarantine;
  x->settings = settings;
  x->states = states;
  x->stats = stats;
  x->thread_log = log;
  x->analysis = Setting(settings, 51) == 1;
  // An analysis pool is looked at, never changed.
  x->punch = !x->analysis;
  x->directory = Directory(cluster_directory);
  // Must be known before the limits below, which are turned from sizes into numbers of entries of
  // this length.
  x->entry_length = bp_cluster_header_log_get_entry_length(settings, states);
  if (Setting(settings, 139) == 1) {
    x->dump = true;
    x->dump_directory = x->directory + "cluster_headers_dump/";
  }
  uint64_t length = x->entry_length;
  // At least one entry, because the scan, the rebuild and the ring all step by this number and
  // would not move on with 0.
  x->entries_per_buffer = static_cast<uint32_t>(std::max<uint64_t>(1, Entries(Setting(settings, 129), length)));
  x->low = Entries(Setting(settings, 131), length);
  x->critical = Entries(Setting(settings, 132), length);
  x->gap = Entries(Setting(settings, 32), length);
  x->base_ratio = static_cast<uint32_t>(Setting(settings, 187));
  x->grades = static_cast<uint32_t>(Setting(settings, 188));
  x->locked = hash_table_create(HASH_TABLE_LINEAR, 1024, 4, 0);
  x->port = new bp::HeaderLogPort(x);
  x->magic2 = kMagic2;

  // From here on each step runs only while e is null, so the first failure falls through to the
  // single Free near the end.
  error_stack* e = bp_wrapper_create_mutex(&x->mutex, "cluster header log mutex");
  if (e == nullptr) e = bp_wrapper_create_condition(x->mutex, &x->changed);
  bool changed = false;
  if (e == nullptr) {
    const char* prefix = Setting(settings, 173) != 0 ? "BPCH" : nullptr;
    e = bp_wrapper_disk_array_create(stats, log, &x->array, prefix, (x->directory + "cluster_headers").c_str(), ".dat",
                                     static_cast<uint32_t>(Setting(settings, 81)), 0, RunLength(settings),
                                     x->entry_length, Setting(settings, 82), false, &changed);
  }
  if (e == nullptr) {
    if (changed) BP_LOG(log, LOG_WARNING, "The cluster header log is missing or damaged. Recreating...");
    x->buffered_array =
        bp_wrapper_buffered_disk_array_create(x->array, 0, static_cast<uint32_t>(Setting(settings, 53)));
    // The number of slots comes from the file as it is on disk, not from a setting, so the scan
    // covers what is really there.
    x->count = bp_wrapper_disk_array_get_block_count(x->array);
    x->capacity = 0;
    bv::MutexLock hold(x->mutex);
    e = FindTail(x, log);
  }
  if (e == nullptr) e = OpenIndex(x, log);
  if (e == nullptr) {
    x->ring_capacity = x->entries_per_buffer;
    x->min_read = static_cast<uint32_t>(std::max<uint64_t>(1, Entries(Setting(settings, 138), length)));
    x->ring_clusters.assign(x->ring_capacity, 0);
    // The cast makes the product 64 bits wide before it is multiplied, so a large ring does not
    // overflow 32 bits.
    x->ring_data = new uint8_t[static_cast<uint64_t>(x->ring_capacity) * x->entry_length];
    x->read_position = kNone;
    e = bp_chl::StartThread(x);
  }
  bool moved = false;
  if (e == nullptr) {
    bv::MutexLock hold(x->mutex);
    // No guard is set while entries are moved at open. It is set to the head only once those moves
    // have been synced.
    x->guard = kNone;
    // The tail is where the next entry goes, so the first valid entry found from there on, around
    // the end if need be, is the oldest one.
    x->head = bp_chl::NextValid(x, x->tail);
    bp_chl::ApplyCapacity(x, 0);
    e = RelieveAtOpen(x, log, &moved);
    // Entries moved at open are on disk before the guard counts on them.
    if (e == nullptr && moved) e = bp_chl::Sync(x, log);
    if (e == nullptr) x->guard = x->head;
  }
  // Runs without the mutex, since reading a header takes it; the block above has to end first.
  if (e == nullptr) e = Reconcile(x, log);
  if (e == nullptr && x->punch) {
    // Space of entries superseded before this open (earlier versions of
    // the log never gave it back) goes once what replaced them is synced.
    bv::MutexLock hold(x->mutex);
    e = bp_chl::Sync(x, log);
    if (e == nullptr) bp_chl::GiveBackAll(x, log);
  }
  if (e != nullptr) {
    // Releases whatever was made so far; *out was cleared at the start and stays null.
    bp_chl::Free(x);
    return e;
  }
  x->settings_changed.store(0);
  bp_cluster_header_log_check(x);
  *out = x;
  return nullptr;
}

// The index and the array are closed here and not left to Free, because here their errors can be
// returned. Both are closed even if the first fails, and the pointers are cleared so that Free
// passes over them.
error_stack* bp_cluster_header_log_close(bp_cluster_header_log* x, bv_log* log) {
  bp_cluster_header_log_check(x);
  bp_chl::StopThread(x);
  // Marks the log as closed before its parts go, so a late call fails the check instead of using
  // them.
  x->magic1 = kDead1;
  error_stack* e = bp_cluster_header_index_close(x->index, log);
  x->index = nullptr;
  bp_wrapper_buffered_disk_array_destroy(x->buffered_array);
  x->buffered_array = nullptr;
  e = errstack_chain(e, bp_wrapper_disk_array_close(x->stats, log, x->array));
  x->array = nullptr;
  bp_chl::Free(x);
  return e;
}

// On success the caller holds a cluster from the pool and has to put it back, as ReconcileOne
// does. A damaged or missing header may have been rebuilt from the body on the way.
error_stack* bp_cluster_header_log_read(bp_cluster_header_log* x, bv_log* log, uint32_t number, bp_cluster** out) {
  bp_cluster_header_log_check(x);
  bv::MetricTimer timer("cluster header read");
  return ReadHeader(x, log, number, out, nullptr, nullptr);
}

error_stack* bp_cluster_header_log_attach_entry(bp_cluster_header_log* x, bv_quarantine_event* event, uint32_t number,
                                                bool with_slice, bv_log* log) {
  bp_cluster_header_log_check(x);
  std::vector<uint8_t> entry;
  uint32_t offset = kNone;
  // No cluster is asked for, so the entry is fetched as it lies on disk. A corrupt entry therefore
  // neither fails here nor starts a repair, which would open another quarantine event.
  error_stack* e = ReadHeader(x, log, number, nullptr, &entry, &offset);
  if (e == nullptr && x->quarantine != nullptr) {
    char text[200];
    int length = snprintf(text, sizeof text, "original cluster header log entry for cluster %u", number);
    if (entry.empty())
      snprintf(text + length, sizeof text - length, "\nUnable to find cluster %u in the cluster header log index.",
               number);
    e = x->quarantine->attach(event, log, text, entry.empty() ? static_cast<const void*>("") : entry.data(),
                              entry.size());
    if (e == nullptr && with_slice && offset != kNone) e = AttachSlice(x, log, event, offset);
  }
  if (e != nullptr) errstack_add(e, "Error attaching cluster header log entry for cluster %u to quarantine event.", number);
  return e;
}

uint32_t bp_cluster_header_log_get_cluster_count(bp_cluster_header_log* x) {
  bp_cluster_header_log_check(x);
  bv::MutexLock hold(x->mutex);
  return bp_cluster_header_index_get_cluster_count(x->index);
}

uint32_t bp_cluster_header_log_get_highest_cluster(bp_cluster_header_log* x) {
  bp_cluster_header_log_check(x);
  bv::MutexLock hold(x->mutex);
  return bp_cluster_header_index_get_highest_cluster(x->index);
}

// Takes no mutex, unlike the two counts above. An entry can be moved at any time, so the offset
// may be out of date when the caller uses it.
uint32_t bp_cluster_header_log_get_offset(bp_cluster_header_log* x, uint32_t number) {
  bp_cluster_header_log_check(x);
  return bp_cluster_header_index_get_offset(x->index, number);
}

// The ring counts the entries buffered at the moment, not the space allocated for its full
// capacity.
void bp_cluster_header_log_get_memory(bp_cluster_header_log* x, bp_cluster_header_log_memory* out) {
  bp_cluster_header_log_check(x);
  bv::MutexLock hold(x->mutex);
  out->ring = static_cast<uint64_t>(x->buffered) * x->entry_length;
  out->index = bp_cluster_header_index_memory_size(x->index);
}

// All values are taken under one lock, so they fit together: a tail and a head read in separate
// calls could come from before and after a write.
void bp_cluster_header_log_get_positions(bp_cluster_header_log* x, bp_cluster_header_log_positions* out) {
  bp_cluster_header_log_check(x);
  bv::MutexLock hold(x->mutex);
  out->capacity = x->capacity;
  out->count = x->count;
  out->tail = x->tail;
  out->head = x->head;
  out->guard = x->guard;
  out->time_stamp = x->next_time_stamp;
  out->available = bp_chl::Available(x);
  out->low = x->low;
  out->critical = x->critical;
  out->ring = x->buffered;
}

bp::ClusterHeaderLog* bp_cluster_header_log_port(bp_cluster_header_log* x) {
  bp_cluster_header_log_check(x);
  return x->port;
}

// The cast is unchecked, so the port must be one that bp_cluster_header_log_port returned and not
// another implementation of the interface.
bp_cluster_header_log* bp_cluster_header_log_from_port(bp::ClusterHeaderLog* port) {
  return static_cast<bp::HeaderLogPort*>(port)->log();
}

// ---- Iterator ----

struct bp_cluster_header_log_iterator {
  uint32_t magic1 = kIteratorMagic1;
  bp_cluster_header_log* log = nullptr;
  uint32_t last = 0;           // the last number of the second phase
  uint32_t bound = 0;          // the highest-cluster bound given at creation
  uint32_t next_offset = kNone;  // of the first phase
  bool first_phase = true;
  bitmap2* returned = nullptr;
  bool include_all = false;
  uint32_t magic2 = kIteratorMagic2;
};

namespace {

void CheckIterator(const bp_cluster_header_log_iterator* it) {
  if (it == nullptr) BV_FAIL("NULL iterator.");
  if (it->log == nullptr) BV_FAIL("Cluster header log object is NULL.");
  if (it->magic1 != kIteratorMagic1) BV_FAIL("Mag1.");
  if (it->magic2 != kIteratorMagic2) BV_FAIL("Mag2.");
}

// Makes room for every number up to the higher of the creation bound and the given one, plus a bit
// for number 0. It only enlarges: the highest cluster may rise while the walk is under way, and
// marks already set must stay.
void Grow(bp_cluster_header_log_iterator* it, uint64_t highest) {
  uint64_t bits = std::max<uint64_t>(it->bound, highest) + 1;
  if (bitmap2_size(it->returned) < bits) bitmap2_resize(it->returned, bits);
}

// Whether o lies in the circular range from a to b, both included.
bool Within(uint64_t a, uint64_t b, uint64_t o) { return a <= b ? (o >= a && o <= b) : (o >= a || o <= b); }

}  // namespace

bp_cluster_header_log_iterator* bp_cluster_header_log_iterator_create(bp_cluster_header_log* x, uint32_t highest,
                                                                      bool include_all) {
  bp_cluster_header_log_check(x);
  auto* it = new bp_cluster_header_log_iterator();
  it->log = x;
  it->bound = highest;
  it->include_all = include_all;
  it->returned = bitmap2_create(0, 1024);
  Grow(it, bp_cluster_header_log_get_highest_cluster(x));
  // Marks number 0 as returned, so that the second phase does not find it; 0 is the value that
  // tells the caller the walk is over.
  bitmap2_set(it->returned, 0);
  return it;
}

// Returns the next cluster number, or 0 at the end and on every call after that. The mutex is not
// held between calls, so entries can move meanwhile, and the position is checked afresh each time.
uint32_t bp_cluster_header_log_iterator_next(bp_cluster_header_log_iterator* it) {
  CheckIterator(it);
  bp_cluster_header_log* x = it->log;
  while (it->first_phase) {
    // Held for one step and released on the return as well as on both breaks. That matters below,
    // where asking for the highest cluster takes the mutex again.
    bv::MutexLock hold(x->mutex);
    // Go on after the last offset while it still lies in the live part of
    // the log (from the guard, or the head, to the tail); else start again
    // at the head.
    uint32_t from = x->guard != kNone ? x->guard : x->head;
    uint32_t o = x->head;
    if (it->next_offset != kNone && from != kNone && Within(from, x->tail, it->next_offset))
      o = bp_chl::NextValid(x, it->next_offset);
    if (o == kNone) {
      it->first_phase = false;
      break;
    }
    uint32_t c = bp_cluster_header_index_get_cluster(x->index, o);
    if (c == 0) BV_FAIL("Invalid cluster number.");
    it->next_offset = o + 1;
    Grow(it, bp_cluster_header_index_get_highest_cluster(x->index));
    // A number seen before means that the walk has come round. With clusters 7, 3 and 9 in the
    // log, the step after 9 meets 7 again and the second phase begins. An entry rewritten during
    // the walk can end this phase early; the second phase then returns what is left.
    if (bitmap2_test(it->returned, c)) {
      it->first_phase = false;
      break;
    }
    bitmap2_set(it->returned, c);
    return c;
  }
  // The mark for an exhausted walk. It is tested before the bitmap grows, so clusters added later
  // do not start the walk again.
  if (it->last == kNone) return 0;
  Grow(it, bp_cluster_header_log_get_highest_cluster(x));
  for (;;) {
    uint64_t found = 0;
    // The search for a clear bit begins at the last number, whose bit is set, and so finds the
    // next higher one. With 3, 7 and 9 returned by the first phase, it finds 1, 2, 4 and so on.
    if (!bitmap2_find_from(it->returned, false, it->last, &found)) {
      it->last = kNone;
      return 0;
    }
    // The bitmap counts in 64 bits; the test comes before the value is narrowed to a 32-bit
    // cluster number.
    if (found > 0xffffffffULL) BV_FAIL("Cluster number is out of range.");
    it->last = static_cast<uint32_t>(found);
    bitmap2_set(it->returned, found);
    // Numbers without an entry in the index are passed over unless the caller asked for all. Their
    // bits are set already, so the loop moves on.
    if (it->include_all || bp_cluster_header_index_get_offset(x->index, it->last) != kNone) return it->last;
  }
}

// An upper bound taken from the bitmap's size less the bit for number 0, not a count of clusters
// returned or still to come. It can rise between calls as the bitmap grows.
uint64_t bp_cluster_header_log_iterator_count(bp_cluster_header_log_iterator* it) {
  CheckIterator(it);
  return bitmap2_size(it->returned) - 1;
}

void bp_cluster_header_log_iterator_destroy(bp_cluster_header_log_iterator* it) {
  CheckIterator(it);
  bitmap2_destroy(it->returned);
  // Set before the delete, in the same way as for the log, so that the memory no longer carries
  // the live magic values.
  it->magic1 = kIteratorDead1;
  it->magic2 = kIteratorDead2;
  delete it;
}
