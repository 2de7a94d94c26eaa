/*
 * Keeps two tables in memory, BLOBs by tag bytes and clusters by number, that mirror what the
 * transaction's master journal entry still names. An open puts a new item into the entry first and
 * into its table second; a close only marks it, and a later sweep reports it closed and erases it.
 * One counter numbers both kinds, so a trim can tell which closed BLOBs precede every cluster
 * still listed. The close that leaves nothing open also commits if the entry asks for it.
 */
#include "revireraz/lib/admin/bp_session_journal.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"

namespace {

// There is no third state: an item reported closed to the entry is erased from its table.
constexpr uint32_t kOpen = 0;
constexpr uint32_t kClosed = 1;

struct BlobEntry {
  uint32_t state = kOpen;
  // Renewed by the open and again by the close, so in a closed BLOB it is the position of the
  // close.
  uint64_t sequence = 0;
  bp_blob_tag tag{};
};

struct ClusterEntry {
  uint32_t state = kOpen;
  // Set when the number enters the table and left alone by closing and reopening, so the cluster
  // goes on holding back BLOBs closed since its first open.
  uint64_t sequence = 0;
};

}  // namespace

struct bp_session_journal final : bp::SessionJournal {
  uint32_t magic1 = 0xe2266861;
  uint64_t tag_width = 0;
  bp_cluster_cache* cache = nullptr;
  bp::MasterJournal* master = nullptr;
  bp::JournalEntry* entry = nullptr;  // taken at the first record
  uint64_t sequence = 0;
  uint64_t open_count = 0;
  std::map<std::string, BlobEntry> blobs;  // key: the tag's bytes
  std::map<uint32_t, ClusterEntry> clusters;
  uint32_t magic2 = 0xd7acc4b7;

  // The overrides forward to the free functions, so a caller that only knows the interface gets
  // the same checks and counting.
  error_stack* open_clusters(bv_log* log, const bv_array* numbers) override {
    return bp_session_journal_open_clusters(this, log, numbers);
  }
  error_stack* close_clusters(bv_log* log, const bv_array* numbers) override {
    return bp_session_journal_close_clusters(this, log, numbers);
  }
  void release_closed(const bv_array* numbers) override { bp_session_journal_forget_clusters(this, numbers); }
};

namespace {

// The width is checked first because the copy reads tag_width bytes from the tag. The explicit
// length keeps zero bytes as part of the key.
std::string Key(const bp_session_journal* j, const bp_blob_tag* tag) {
  if (bp_blob_tag_get_length(tag) != j->tag_width) BV_FAIL("Tag is not of the pool's tag width.");
  return std::string(reinterpret_cast<const char*>(bp_blob_tag_get_bytes(tag)), j->tag_width);
}

// Number reads each element as a uint32_t, so any other element size must stop here.
void CheckNumbers(const bv_array* numbers) {
  if (bv_array_element_size(numbers) != sizeof(uint32_t)) BV_FAIL("Not an array of cluster numbers.");
}

uint32_t Number(const bv_array* numbers, uint64_t i) { return *static_cast<uint32_t*>(bv_array_element(numbers, i)); }

// A cluster of a closed entry is written when the cache holds no change of
// it that is not on disk.
bool Written(bp_session_journal* j, uint32_t number) {
  return j->cache == nullptr || bp_cluster_cache_is_idle(j->cache, number);
}

// Erasing invalidates the iterator, so loops fetch the next one before the call. The entry is not
// null here: a cluster gets into the table only after TakeEntry and the record have succeeded.
void RemoveCluster(bp_session_journal* j, std::map<uint32_t, ClusterEntry>::iterator it) {
  j->entry->close_cluster(it->first);
  j->clusters.erase(it);
}

// BLOBs closed before every cluster still in the table no longer wait for
// any of their clusters. A BLOB still open stays whatever its age: its
// record is what the recovery would need, and its close must find it.
void TrimBlobs(bp_session_journal* j) {
  if (j->blobs.empty()) return;
  // With no cluster left the limit stays at the maximum, and every closed BLOB goes.
  uint64_t lowest = std::numeric_limits<uint64_t>::max();
  for (const auto& [number, c] : j->clusters) lowest = std::min(lowest, c.sequence);
  for (auto it = j->blobs.begin(); it != j->blobs.end();) {
    // If a cluster entered at 1 and a BLOB closed at 3, then 3 < 1 is false and the BLOB stays;
    // once that cluster is removed, it can go.
    if (it->second.state == kClosed && it->second.sequence < lowest) {
      j->entry->close_blob(&it->second.tag);
      bp_blob_tag_deinit(&it->second.tag);
      it = j->blobs.erase(it);
    } else {
      ++it;
    }
  }
}

// A transaction that only reads records nothing, so it takes no entry:
// an entry may need a new journal file, which a full disk would refuse.
error_stack* TakeEntry(bp_session_journal* j, bv_log* log) {
  if (j->entry != nullptr) return nullptr;
  // A refused add leaves the entry null, so the next record tries again.
  return j->master->add_entry(log, &j->entry);
}

// An entry that wants a commit has to wait while anything is open. An error returned from here is
// the commit's; the item whose close led to it is already marked closed.
error_stack* CommitIfIdle(bp_session_journal* j, bv_log* log) {
  if (j->open_count == 0 && j->entry != nullptr && j->entry->wants_commit())
    return bp_session_journal_commit_now(j, log);
  return nullptr;
}

void DropOpen(bp_session_journal* j, const char* message) {
  // The count is unsigned and would wrap to a huge value if it were lowered from 0.
  if (j->open_count == 0) BV_FAIL("%s", message);
  --j->open_count;
}

}  // namespace

void bp_session_journal_check(const bp_session_journal* j) {
  if (j == nullptr) BV_FAIL("Session journal is NULL.");
  if (j->magic1 != 0xe2266861) BV_FAIL("Magic1.");
  if (j->magic2 != 0xd7acc4b7) BV_FAIL("Magic2.");
}

error_stack* bp_session_journal_create(const bp_settings_t* settings, bv_log* log, bp_cluster_cache* cache,
                                       bp::MasterJournal* master, bp_session_journal** out) {
  (void)log;
  auto* j = new bp_session_journal;
  j->tag_width = bp_settings_get_blob_tag_length(settings);
  j->cache = cache;
  j->master = master;
  *out = j;
  return nullptr;
}

error_stack* bp_session_journal_destroy(bp_session_journal* j, bv_log* log) {
  bp_session_journal_check(j);
  if (j->open_count != 0) BV_FAIL("Open entries in journal.");
  // Nothing is open at this point, so whatever the tables still hold is closed but not yet
  // reported.
  const bool keep = !j->blobs.empty() || !j->clusters.empty();
  error_stack* e = j->entry == nullptr ? nullptr : j->master->remove_entry(log, j->entry, keep);
  for (auto& [key, b] : j->blobs) bp_blob_tag_deinit(&b.tag);
  j->magic1 = 0x1dd9979e;
  j->magic2 = 0x28533b48;
  delete j;
  return e;
}

error_stack* bp_session_journal_open_blob(bp_session_journal* j, bv_log* log, const bp_blob_tag* tag) {
  bp_session_journal_check(j);
  const std::string key = Key(j, tag);
  auto it = j->blobs.find(key);
  // A closed BLOB still in the table is reopened without a new record, since the entry still names
  // it. A new one is recorded before it is added, so a failure leaves table and count as they
  // were.
  if (it == j->blobs.end()) {
    if (error_stack* e = TakeEntry(j, log)) return e;
    if (error_stack* e = j->entry->open_blob(log, tag)) return e;
    BlobEntry b;
    // Only the copy placed in the table is deinitialised later, when it is removed or the journal
    // is destroyed.
    bp_blob_tag_init(&b.tag, bp_blob_tag_get_bytes(tag), j->tag_width);
    it = j->blobs.emplace(key, b).first;
  } else if (it->second.state != kClosed) {
    BV_FAIL("BLOB is already open.");
  }
  it->second.state = kOpen;
  it->second.sequence = j->sequence++;
  ++j->open_count;
  return nullptr;
}

error_stack* bp_session_journal_close_blob(bp_session_journal* j, bv_log* log, const bp_blob_tag* tag) {
  bp_session_journal_check(j);
  auto it = j->blobs.find(Key(j, tag));
  if (it == j->blobs.end() || it->second.state != kOpen) BV_FAIL("BLOB is not open.");
  it->second.state = kClosed;
  it->second.sequence = j->sequence++;
  DropOpen(j, "Open count is too low.");
  // Written clusters leave before the trim: that can raise the lowest sequence, so this same call
  // may release BLOBs that waited for them, including the one just closed.
  for (auto c = j->clusters.begin(); c != j->clusters.end();) {
    auto next = std::next(c);
    if (c->second.state == kClosed && Written(j, c->first)) RemoveCluster(j, c);
    c = next;
  }
  TrimBlobs(j);
  if (j->blobs.empty() && j->clusters.empty()) j->sequence = 0;
  return CommitIfIdle(j, log);
}

error_stack* bp_session_journal_open_clusters(bp_session_journal* j, bv_log* log, const bv_array* numbers) {
  bp_session_journal_check(j);
  CheckNumbers(numbers);
  const uint64_t count = array_get_length(numbers);
  // Collects the numbers the table lacks: if it holds 1 and 2 as closed, a request for 2, 3, 1
  // records only 3. A number given twice stops the process in the second loop, where its first
  // occurrence has already opened it.
  bv_array* fresh = bv_array_create(sizeof(uint32_t));
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t n = Number(numbers, i);
    if (j->clusters.find(n) == j->clusters.end()) bv_array_append(fresh, &n);
  }
  error_stack* e = nullptr;
  if (array_get_length(fresh) != 0) {
    e = TakeEntry(j, log);
    if (e == nullptr) e = j->entry->open_clusters(log, fresh);
  }
  bv_array_destroy(fresh);
  // The table has not been touched yet, so a failed record opens none of the numbers.
  if (e != nullptr) return e;
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t n = Number(numbers, i);
    auto it = j->clusters.find(n);
    if (it == j->clusters.end()) {
      it = j->clusters.emplace(n, ClusterEntry{kOpen, j->sequence++}).first;
    } else if (it->second.state != kClosed) {
      BV_FAIL("Cluster is already open.");
    }
    it->second.state = kOpen;
    ++j->open_count;
  }
  return nullptr;
}

// The cluster stays in the table even if it is already written; a BLOB's close, a commit or
// forget_clusters reports it.
error_stack* bp_session_journal_close_cluster(bp_session_journal* j, bv_log* log, uint32_t number) {
  bp_session_journal_check(j);
  auto it = j->clusters.find(number);
  if (it == j->clusters.end() || it->second.state != kOpen) BV_FAIL("Cluster not open.");
  it->second.state = kClosed;
  DropOpen(j, "Open count too low.");
  return CommitIfIdle(j, log);
}

error_stack* bp_session_journal_close_clusters(bp_session_journal* j, bv_log* log, const bv_array* numbers) {
  bp_session_journal_check(j);
  CheckNumbers(numbers);
  for (uint64_t i = 0; i < array_get_length(numbers); ++i) {
    // An error can only come from the commit, which runs when the open count reaches 0, so
    // stopping early leaves no cluster open.
    if (error_stack* e = bp_session_journal_close_cluster(j, log, Number(numbers, i))) return e;
  }
  return nullptr;
}

// Takes the caller's word that the clusters are written and skips numbers that are open or
// unknown. BLOBs that this frees wait for the next close_blob or commit.
void bp_session_journal_forget_clusters(bp_session_journal* j, const bv_array* numbers) {
  bp_session_journal_check(j);
  CheckNumbers(numbers);
  for (uint64_t i = 0; i < array_get_length(numbers); ++i) {
    auto it = j->clusters.find(Number(numbers, i));
    if (it != j->clusters.end() && it->second.state == kClosed) RemoveCluster(j, it);
  }
}

error_stack* bp_session_journal_commit_now(bp_session_journal* j, bv_log* log) {
  bp_session_journal_check(j);
  if (j->entry == nullptr) return nullptr;  // nothing was ever recorded
  bv_array* closed = bv_array_create(sizeof(uint32_t));
  for (const auto& [number, c] : j->clusters)
    if (c.state == kClosed) bv_array_append(closed, &number);
  // Their close records may reach the master journal only once their
  // writes are on disk: after a crash the recovery would not check them.
  error_stack* e = nullptr;
  if (j->cache != nullptr && array_get_length(closed) != 0)
    e = bp_cluster_cache_flush_clusters_and_queue(j->cache, log, closed);
  // After a failed flush nothing is removed or committed, so the closed clusters stay named and a
  // later commit can try them again.
  if (e == nullptr) {
    for (uint64_t i = 0; i < array_get_length(closed); ++i) RemoveCluster(j, j->clusters.find(Number(closed, i)));
    TrimBlobs(j);
    e = j->entry->commit(log);
  }
  bv_array_destroy(closed);
  return e;
}

error_stack* bp_session_journal_commit_deferred(bp_session_journal* j, bv_log* log) {
  bp_session_journal_check(j);
  if (j->entry == nullptr) return nullptr;
  // Asks the cache about each cluster instead of flushing, so one with an unwritten change simply
  // stays.
  for (auto c = j->clusters.begin(); c != j->clusters.end();) {
    auto next = std::next(c);
    if (c->second.state == kClosed && Written(j, c->first)) RemoveCluster(j, c);
    c = next;
  }
  // A closed BLOB's blocklets are in synced bodies: whatever header a
  // recovery rebuilds still holds them, so it needs no check of its own.
  for (auto it = j->blobs.begin(); it != j->blobs.end();) {
    // Sequence numbers play no part here: a BLOB closed at 3 goes even if a cluster from 1
    // remains, where TrimBlobs would keep it.
    if (it->second.state == kClosed) {
      j->entry->close_blob(&it->second.tag);
      bp_blob_tag_deinit(&it->second.tag);
      it = j->blobs.erase(it);
    } else {
      ++it;
    }
  }
  return j->entry->commit(log);
}

uint64_t bp_session_journal_open_count(const bp_session_journal* j) {
  bp_session_journal_check(j);
  return j->open_count;
}

bool bp_session_journal_cluster_is_open(const bp_session_journal* j, uint32_t number) {
  bp_session_journal_check(j);
  auto it = j->clusters.find(number);
  return it != j->clusters.end() && it->second.state == kOpen;
}

// The port is the journal itself, so it is valid only until the journal is destroyed.
bp::SessionJournal* bp_session_journal_port(bp_session_journal* j) {
  bp_session_journal_check(j);
  return j;
}
