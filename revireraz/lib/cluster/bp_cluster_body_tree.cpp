/*
 * Gives each numbered cluster its body file on disk and runs the reads, writes, truncations and
 * pre-allocations of those files. The tree itself does the argument checks, locking and counting;
 * a strategy picked once at creation from the pool type does the body I/O, and a path object turns
 * numbers into file and directory names. Directories are prepared in number order up to a
 * high-water mark, which shares one mutex with the set of pre-allocated numbers. A pre-allocated
 * number stays in that set until its body is written or its file is released.
 */
#include <atomic>
#include "revireraz/lib/cluster/bp_cluster_body_tree.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_quarantine_port.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster_body.h"
#include "revireraz/lib/cluster/bp_cluster_body_tree_path.h"

namespace {

constexpr uint32_t kMagic1 = 0x1111fd12;
constexpr uint32_t kMagic2 = 0xf1015dc1;
// The dead values are the bitwise complements of the live ones, so a tree marked as freed fails
// both magic tests.
constexpr uint32_t kDead1 = 0xeeee02ed;
constexpr uint32_t kDead2 = 0xefea23e;
constexpr uint32_t kAnalysisMagic1 = 0x23def381;
constexpr uint32_t kAnalysisMagic2 = 0x545853b2;
// Error code that truncation takes to mean the body file is gone, which it tolerates.
constexpr int32_t kNoEntry = 50005;
// How often one file standing in the way of a pre-allocation is cleared
// away before the pre-allocation gives up.
constexpr int kUnexpectedFileRetries = 3;

}  // namespace

// The tree owns its mutex, set, strategy and path, which Free releases. Statistics, settings,
// states and quarantine are borrowed and have to outlive it.
struct bp_cluster_body_tree : bp::ClusterBodyTree {
  error_stack* prepare(bv_log* log, uint32_t number) override;
  error_stack* quarantine_attach(bv_quarantine_event* event, bv_log* log, uint32_t number) override;

  uint32_t magic1 = kMagic1;
  // May be null: Count then does nothing.
  bp_statistics_t* stats = nullptr;
  // Swapped whole by bp_cluster_body_tree_use_settings; each settings
  // object outlives the tree.
  std::atomic<const bp_settings_t*> settings{nullptr};
  bp_states* states = nullptr;
  bv_mutex* mutex = nullptr;
  hash_table* preallocated = nullptr;  // u32 cluster numbers; guarded by mutex
  // Highest cluster number for which prepare has finished; numbers up to it are not prepared
  // again.
  uint32_t highest = 0;                // guarded by mutex
  // May be null: a file in the way of a pre-allocation is then deleted instead of quarantined.
  bp::QuarantinePort* quarantine = nullptr;
  bp::ClusterBodyTreeStrategy* strategy = nullptr;
  bp::ClusterBodyTreePath* path = nullptr;
  uint32_t magic2 = kMagic2;
};

namespace {

// Cluster numbers start at 1, so 0 is refused here before it can reach the path arithmetic, which
// subtracts 1.
void Check(const bp_cluster_body_tree* t, uint32_t n) {
  bp_cluster_body_tree_check(t);
  if (n == 0) BV_FAIL("Cluster is zero.");
}

void Count(bp_cluster_body_tree* t, bv_log* log, uint32_t id, int64_t value) {
  if (t->stats != nullptr) bp_statistics_add(t->stats, log, id, value);
}

// Serves both destroy and a failed create, so any owned member may still be null. The strategy
// goes before the path because the filesystem strategy was handed the path pointer.
void Free(bp_cluster_body_tree* t) {
  delete t->strategy;
  delete t->path;
  if (t->preallocated != nullptr) hash_table_destroy(t->preallocated);
  if (t->mutex != nullptr) bv_mutex_destroy_free(t->mutex);
  t->magic1 = kDead1;
  t->magic2 = kDead2;
  delete t;
}

// Clears away a file standing where a pre-allocated body must go: into a
// quarantine event when that works, else deleted.
error_stack* ClearUnexpectedFile(bp_cluster_body_tree* t, bv_log* log, const std::string& path) {
  // snprintf cuts an overlong path in this event text; the calls below still use the full path.
  char text[1200];
  snprintf(text, sizeof text, "Bulk file allocation failed on file \"%s\".", path.c_str());
  error_stack* e = nullptr;
  if (t->quarantine == nullptr) {
    // This error is not returned: it sends control to the fallback below, which logs it and
    // deletes the file.
    e = bp_error_create_not_supported("9E4A1C07", "No quarantine manager for an unexpected file.");
  } else {
    bv_quarantine_event* event = nullptr;
    e = t->quarantine->create_event(log, text, &event);
    if (e == nullptr) e = bp_quarantine_attach_pool_state(t->quarantine, event, log, t->settings, t->states, t->stats);
    if (e == nullptr) e = t->quarantine->move_file(event, log, "Unexpected file", path.c_str());
    // An event that was created is ended even when a later step failed; a failure to end it joins
    // the earlier error. Its bytes are counted only when ending succeeds.
    if (event != nullptr) {
      uint64_t bytes = 0;
      error_stack* ended = t->quarantine->end_event(event, log, &bytes);
      if (ended == nullptr && t->stats != nullptr)
        bp_statistics_add_pair(t->stats, log, BP_STAT_QUARANTINE_DISK, static_cast<int64_t>(bytes), BP_STAT_DISK,
                               static_cast<int64_t>(bytes));
      e = errstack_chain(e, ended);
    }
  }
  // Past this point the evidence could not be collected. That is only a warning; whether the
  // function succeeds now depends on the deletion alone.
  if (e == nullptr) return nullptr;
  errstack_add(e, "Error collecting corruption forensics for unexpected file \"%s\".", path.c_str());
  BP_LOG(log, LOG_WARNING, "%s", errstack_to_text(e, kErrstackSingleLine));
  errstack_destroy(e);
  bool missing = false;
  e = bp_wrapper_delete(t->stats, log, true, path.c_str(), FT_FILE, &missing);
  // A file that has vanished in the meantime no longer blocks the name, so this is a success.
  if (e != nullptr && missing) {
    errstack_destroy(e);
    return nullptr;
  }
  if (e != nullptr) errstack_add(e, "Error deleting unexpected file \"%s\".", path.c_str());
  return e;
}

// Creates one empty body file, refusing to take over a file that exists.
error_stack* CreateExclusive(bp_cluster_body_tree* t, bv_log* log, const std::string& path) {
  bv_file* file = nullptr;
  // FILE_EXCL makes the open fail when the name is taken, so an existing file is never opened or
  // emptied here.
  error_stack* e =
      bp_wrapper_file_open(t->stats, log, true, path.c_str(), FILE_WRONLY | FILE_CREATE | FILE_EXCL | FILE_BINARY, &file);
  if (e != nullptr) return e;
  return bp_wrapper_file_close(true, file);
}

// Pre-allocates one leaf directory's batch. *made receives the numbers
// whose files this call created.
error_stack* PreallocateBatch(bp_cluster_body_tree* t, bv_log* log, uint32_t first, uint32_t count, uint64_t size,
                              std::vector<uint32_t>* made) {
  std::vector<std::string> paths;
  bool any_exists = false;
  for (uint32_t i = 0; i < count; ++i) {
    paths.push_back(t->path->file_path(first + i, false));
    bool exists = false;
    // Nothing has been created for this batch yet, so returning needs no cleanup here.
    if (error_stack* e = bp_wrapper_file_exists(t->stats, log, true, paths.back().c_str(), &exists)) return e;
    any_exists = any_exists || exists;
  }
  // The bulk call empties files that already exist; a batch with one in the
  // way goes file by file so that the stray file is kept as evidence.
  bool done = false;
  if (!any_exists) {
    std::vector<bv_file_allocation> list(count);
    // The name ropes belong to this function and are destroyed on both ways out of this block.
    for (uint32_t i = 0; i < count; ++i) list[i] = {rope_create_from_text(paths[i].c_str()), size, FT_FILE};
    bool missing = false;
    error_stack* e = bp_wrapper_file_bulk_allocate(t->stats, log, true, list.data(), count, false, &missing);
    // A missing directory gets one second chance. The repeated call passes no missing flag, so a
    // directory that is gone again counts as an ordinary failure.
    if (e != nullptr && missing) {
      errstack_destroy(e);
      std::string directory = t->path->directory(first);
      BP_LOG(log, LOG_WARNING, "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
             directory.c_str(), "54E57CAC");
      {
        // Directory creation through the path object runs under the same mutex as in prepare; the
        // file allocation itself does not hold it.
        bv::MutexLock hold(t->mutex);
        e = t->path->recreate_cluster_directories(log, first);
      }
      if (e != nullptr) {
        for (auto& entry : list) rope_destroy(entry.name);
        return e;
      }
      e = bp_wrapper_file_bulk_allocate(t->stats, log, true, list.data(), count, false);
    }
    for (auto& entry : list) rope_destroy(entry.name);
    if (e == nullptr) {
      done = true;
      for (uint32_t i = 0; i < count; ++i) made->push_back(first + i);
    } else {
      // A failed bulk call is not reported: done stays false, the loop below goes file by file,
      // and its error is the one the caller sees.
      errstack_destroy(e);
    }
  }
  for (uint32_t i = 0; !done && i < count; ++i) {
    // With 3 retries the attempts run from 0 to 3: at most four creations with three clearings
    // between them. The failure of attempt 3 is returned.
    for (int attempt = 0;; ++attempt) {
      error_stack* e = CreateExclusive(t, log, paths[i]);
      if (e == nullptr) {
        made->push_back(first + i);
        break;
      }
      // A full disk is returned at once, as clearing the name and trying again is no answer to it.
      if (errstack_code(e) == BP_ERR_DISK_FULL || attempt == kUnexpectedFileRetries) return e;
      errstack_destroy(e);
      if (error_stack* cleared = ClearUnexpectedFile(t, log, paths[i])) return cleared;
    }
  }
  // The numbers enter the set only when the whole batch exists. After an early return above, the
  // files already created are known only through made, which the caller uses to remove them.
  bv::MutexLock hold(t->mutex);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t n = first + i;
    hash_table_insert(t->preallocated, &n, nullptr);
  }
  return nullptr;
}

}  // namespace

namespace bp {

// Strategy for pools that keep no blocklet data: its calls succeed without touching a disk, and
// only the body size has to be remembered.
AnalysisClusterBodyTreeStrategy::AnalysisClusterBodyTreeStrategy(uint64_t body_size)
    : magic1_(kAnalysisMagic1), body_size_(body_size), magic2_(kAnalysisMagic2) {}

AnalysisClusterBodyTreeStrategy::~AnalysisClusterBodyTreeStrategy() { magic1_ = magic2_ = 0; }

uint64_t AnalysisClusterBodyTreeStrategy::get_body_size() { return body_size_; }

// Leaves both counters alone, so WriteBody counts the pending value it started with as the disk
// change.
error_stack* AnalysisClusterBodyTreeStrategy::write_body(bv_log*, uint32_t, bool, bp_cluster_body*, int64_t*,
                                                         int64_t*) {
  return nullptr;
}

// Reports a full body without filling it: the tree's resize after the read then changes nothing,
// and the buffer keeps whatever bytes it held.
error_stack* AnalysisClusterBodyTreeStrategy::read_body(bv_log*, uint32_t, bp_cluster_body*, uint64_t* length) {
  *length = body_size_;
  return nullptr;
}

// Reports 0 bytes read, which makes the tree fill the entire requested range with 0xFE.
error_stack* AnalysisClusterBodyTreeStrategy::read_body_range(bv_log*, uint32_t, uint64_t, uint64_t, void*,
                                                              uint64_t* read) {
  *read = 0;
  return nullptr;
}

void AnalysisClusterBodyTreeStrategy::print(uint32_t, o_stream* out) { os_write_text(out, "  Strategy: Analysis\n"); }

}  // namespace bp

// The virtual methods forward to the free functions, so callers that hold only the interface go
// through the same checks and locking.
error_stack* bp_cluster_body_tree::prepare(bv_log* log, uint32_t number) {
  return bp_cluster_body_tree_prepare(this, log, number);
}

error_stack* bp_cluster_body_tree::quarantine_attach(bv_quarantine_event* event, bv_log* log, uint32_t number) {
  return bp_cluster_body_tree_preserve(this, event, log, number);
}

void bp_cluster_body_tree_check(const bp_cluster_body_tree* t) {
  if (t == nullptr) BV_FAIL("Cluster body tree is NULL.");
  if (t->magic1 != kMagic1) BV_FAIL("Mag1.");
  if (t->magic2 != kMagic2) BV_FAIL("Mag2.");
}

// The returned interface is the tree itself, not a new object: it is not to be freed separately
// and ends with the tree.
bp::ClusterBodyTree* bp_cluster_body_tree_port(bp_cluster_body_tree* t) {
  bp_cluster_body_tree_check(t);
  return t;
}

// Each step runs only while no error is set, and any failure releases the partly built tree and
// leaves *out null. The directories are checked before they are searched for the highest number.
error_stack* bp_cluster_body_tree_create(bp_cluster_body_tree** out, bp::QuarantinePort* quarantine, bv_log* log,
                                         const bp_settings_t* settings, bp_states* states, bp_statistics_t* stats,
                                         const char* cluster_directory) {
  *out = nullptr;
  if (cluster_directory == nullptr || cluster_directory[0] == '\0')
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "Directory is empty.");
  auto* t = new bp_cluster_body_tree();
  t->stats = stats;
  t->settings = settings;
  t->states = states;
  t->quarantine = quarantine;
  t->path = new bp::ClusterBodyTreePath(cluster_directory, stats, settings);
  t->preallocated = hash_table_create(HASH_TABLE_LINEAR, 1024, 4, 0);
  error_stack* e = bp_wrapper_create_mutex(&t->mutex, "cluster body tree mutex");
  if (e != nullptr) errstack_add(e, "Error creating mutex.");
  if (e == nullptr) e = t->path->check_root_directories(log);
  // Seeds the high-water mark from what the path object finds, so prepare starts just above the
  // clusters already there.
  if (e == nullptr) e = t->path->find_highest_cluster_number(log, &t->highest);
  if (e == nullptr) {
    // The pool type is read only here. A later settings swap notifies the strategy but does not
    // replace it.
    switch (bp_settings_get_int(settings, 51)) {
      case 0:
        t->strategy = new bp::FilesystemClusterBodyTreeStrategy(t->path, stats, settings, quarantine);
        break;
      case 1:
        // The size is fixed at creation: ClusterBodySize rounded down to whole transfer units, but
        // at least one. For 1000000 with units of 65536 that is 15 units, or 983040 bytes.
        t->strategy = new bp::AnalysisClusterBodyTreeStrategy(bp_cluster_body_max_size(settings));
        break;
      default:
        e = errstack_create(BP_ERR_INVALID_ARGUMENT, "Pool type must be one of \"Normal\" or \"Analysis\".");
        break;
    }
  }
  if (e != nullptr) {
    Free(t);
    return e;
  }
  *out = t;
  return nullptr;
}

// The tree is freed even when the sync fails; the error is returned afterwards, so the caller must
// not use or destroy the tree again in either case.
error_stack* bp_cluster_body_tree_destroy(bp_cluster_body_tree* t, bv_log* log, bool sync) {
  bp_cluster_body_tree_check(t);
  error_stack* e = sync ? bp_cluster_body_tree_sync(t, log) : nullptr;
  Free(t);
  return e;
}

// Works through the numbers one by one under the mutex, so concurrent callers neither skip nor
// repeat one. A number at or below the mark needs no work.
error_stack* bp_cluster_body_tree_prepare(bp_cluster_body_tree* t, bv_log* log, uint32_t n) {
  Check(t, n);
  bv::MutexLock hold(t->mutex);
  while (t->highest < n) {
    uint32_t next = t->highest + 1;
    if (error_stack* e = t->path->create_cluster_directories(log, next)) return e;
    if (error_stack* e = t->strategy->prepare_cluster(log, next)) return e;
    // Moves only after both steps succeeded, so a retry resumes at the number that failed. With
    // highest 5 and n 8, a failure at 7 leaves 6, and the next call starts with 7.
    t->highest = next;
  }
  return nullptr;
}

// The body must arrive empty. It is sized to a full body for the strategy to read into, then cut
// to the length reported. When the read fails it keeps the full size, so its size says nothing
// about valid data.
error_stack* bp_cluster_body_tree_read(bp_cluster_body_tree* t, bv_log* log, uint32_t n, bp_cluster_body* body) {
  Check(t, n);
  if (bp_cluster_body_get_size(body) != 0) BV_FAIL("Cluster body should be empty.");
  if (error_stack* e = bp_cluster_body_try_resize(t->stats, log, "AC226B15", body, t->strategy->get_body_size()))
    return e;
  // Counted before the read, so failed reads are included.
  Count(t, log, BP_STAT_CLUSTER_BODY_READ_COUNT, 1);
  uint64_t length = 0;
  error_stack* e = t->strategy->read_body(log, n, body, &length);
  if (e == nullptr) e = bp_cluster_body_try_resize(t->stats, log, "CED36E57", body, length);
  return e;
}

error_stack* bp_cluster_body_tree_read_range(bp_cluster_body_tree* t, bv_log* log, uint32_t n, uint64_t offset,
                                             uint64_t length, void* buffer, uint64_t* read) {
  Check(t, n);
  *read = 0;
  Count(t, log, BP_STAT_CLUSTER_BODY_RANDOM_READ_COUNT, 1);
  bv::MetricTimer timer("cluster body random read");
  error_stack* e = t->strategy->read_body_range(log, n, offset, length, buffer, read);
  // A short read is filled up with the body padding byte, so on success the buffer is defined
  // throughout. With length 4096 and 3000 bytes read, the last 1096 become 0xFE while *read stays
  // 3000. After an error nothing is filled.
  if (e == nullptr && *read < length) memset(static_cast<uint8_t*>(buffer) + *read, 0xFE, length - *read);
  return e;
}

namespace {

// A body write, whole (from 0) or from its first changed byte: the cluster
// leaves the pre-allocated set and the write and its disk change are
// counted whatever the outcome.
error_stack* WriteBody(bp_cluster_body_tree* t, bv_log* log, uint32_t n, bp_cluster_body* body, bool safe,
                       uint64_t from, int64_t* pending) {
  Check(t, n);
  {
    // The lock covers only the set. The write runs outside it, so a slow write does not hold up
    // prepare or other writers at this mutex.
    bv::MutexLock hold(t->mutex);
    hash_table_remove(t->preallocated, &n);
  }
  // Preset to the pending value, which is what gets counted if the strategy does not set a disk
  // change of its own.
  int64_t disk = *pending;
  // Only a whole write takes the safe flag; a write from a later byte has no such choice.
  error_stack* e = from == 0 ? t->strategy->write_body(log, n, safe, body, pending, &disk)
                             : t->strategy->write_body_from(log, n, body, from, pending, &disk);
  Count(t, log, BP_STAT_CLUSTER_BODY_WRITE_COUNT, 1);
  Count(t, log, BP_STAT_DISK, disk);
  return e;
}

}  // namespace

error_stack* bp_cluster_body_tree_write(bp_cluster_body_tree* t, bv_log* log, uint32_t n, bp_cluster_body* body,
                                        bool safe, int64_t* pending) {
  return WriteBody(t, log, n, body, safe, 0, pending);
}

// A from of 0 becomes a whole write with safe off.
error_stack* bp_cluster_body_tree_write_from(bp_cluster_body_tree* t, bv_log* log, uint32_t n, bp_cluster_body* body,
                                             uint64_t from, int64_t* pending) {
  return WriteBody(t, log, n, body, false, from, pending);
}

error_stack* bp_cluster_body_tree_truncate(bp_cluster_body_tree* t, bv_log* log, uint32_t n, uint64_t length,
                                           int64_t change) {
  Check(t, n);
  // Tested before any counter moves, so a refusal leaves the statistics alone.
  if (!t->strategy->supports_truncation()) return errstack_create(BP_ERR_NOT_SUPPORTED, "Truncation is not supported.");
  Count(t, log, BP_STAT_CLUSTER_BODY_TRUNCATE_COUNT, 1);
  // The signed change is booked before the file is touched and taken back on any failure,
  // including the tolerated missing file: a change of -65536 is then followed by +65536.
  Count(t, log, BP_STAT_DISK, change);
  error_stack* e = t->strategy->truncate_body(log, n, length);
  if (e == nullptr) return nullptr;
  Count(t, log, BP_STAT_DISK, -change);
  if (errstack_code(e) != kNoEntry) return e;
  errstack_destroy(e);
  BP_LOG(log, LOG_WARNING, "Cluster body %u not found for truncation. Ignored.", n);
  return nullptr;
}

error_stack* bp_cluster_body_tree_delete_temporary(bp_cluster_body_tree* t, bv_log* log, uint32_t n) {
  Check(t, n);
  return t->strategy->delete_temporary_body(log, n);
}

// The event is neither created nor ended here; both are up to the caller.
error_stack* bp_cluster_body_tree_preserve(bp_cluster_body_tree* t, bv_quarantine_event* event, bv_log* log,
                                           uint32_t n) {
  Check(t, n);
  return t->strategy->preserve_body(event, log, n);
}

bool bp_cluster_body_tree_supports_truncation(bp_cluster_body_tree* t) {
  bp_cluster_body_tree_check(t);
  return t->strategy->supports_truncation();
}

uint64_t bp_cluster_body_tree_get_body_size(bp_cluster_body_tree* t) {
  bp_cluster_body_tree_check(t);
  return t->strategy->get_body_size();
}

// Holding the mutex keeps prepare from adding directories during the sync. Body writes are not
// held off, as they call the strategy without it.
error_stack* bp_cluster_body_tree_sync(bp_cluster_body_tree* t, bv_log* log) {
  bp_cluster_body_tree_check(t);
  bv::MutexLock hold(t->mutex);
  return t->strategy->sync(log);
}

void bp_cluster_body_tree_settings_changed(bp_cluster_body_tree* t, bv_log* log) {
  bp_cluster_body_tree_check(t);
  t->strategy->settings_changed(log, t->settings);
}

void bp_cluster_body_tree_use_settings(bp_cluster_body_tree* t, const bp_settings_t* settings, bv_log* log) {
  // Stored first because the call below passes the strategy whatever pointer the tree holds at
  // that moment.
  t->settings = settings;
  bp_cluster_body_tree_settings_changed(t, log);
}

void bp_cluster_body_tree_print(bp_cluster_body_tree* t, uint32_t n, o_stream* out) {
  Check(t, n);
  t->strategy->print(n, out);
}

std::string bp_cluster_body_tree_get_path(bp_cluster_body_tree* t, uint32_t n) {
  bp_cluster_body_tree_check(t);
  if (n == 0) BV_FAIL("Invalid cluster number.");
  return t->path->file_path(n, false);
}

// The path object stays owned by the tree, so the pointer is valid only until the tree is
// destroyed.
const bp::ClusterBodyTreePath* bp_cluster_body_tree_get_path_object(bp_cluster_body_tree* t) {
  bp_cluster_body_tree_check(t);
  return t->path;
}

// The lock gives a consistent value, but another thread's prepare may raise it as soon as it is
// released.
uint32_t bp_cluster_body_tree_get_highest(bp_cluster_body_tree* t) {
  bp_cluster_body_tree_check(t);
  bv::MutexLock hold(t->mutex);
  return t->highest;
}

// Changes only the mark and no directories. Lowering it makes prepare repeat its steps for the
// numbers above n; raising it makes prepare skip them.
void bp_cluster_body_tree_set_highest(bp_cluster_body_tree* t, uint32_t n) {
  bp_cluster_body_tree_check(t);
  bv::MutexLock hold(t->mutex);
  t->highest = n;
}

// Returns a copy: a number in it may be written or released before the caller gets to it.
std::vector<uint32_t> bp_cluster_body_tree_get_preallocated(bp_cluster_body_tree* t) {
  bp_cluster_body_tree_check(t);
  std::vector<uint32_t> numbers;
  bv::MutexLock hold(t->mutex);
  uint64_t index = 0;
  hash_table_first_index(t->preallocated, &index);
  while (const void* key = hash_table_entry_at(t->preallocated, &index, nullptr))
    numbers.push_back(*static_cast<const uint32_t*>(key));
  // The hash table yields its keys in no numeric order.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Looks under both paths the path object gives for the number. Unless placeholders count, a file
// of size 0 with exactly a body's space allocated is reported as absent: for a body size of
// 983040, size 0 with 983040 allocated gives false, while size 0 with 0 allocated gives true.
error_stack* bp_cluster_body_tree_exists(bp_cluster_body_tree* t, bv_log*, uint32_t n, bool count_placeholders,
                                         bool* exists) {
  Check(t, n);
  *exists = false;
  uint64_t size = 0;
  uint64_t allocated = 0;
  bool existed = false;
  std::string path = t->path->file_path(n, false);
  error_stack* e = bp_wrapper_file_size(true, path.c_str(), &size, &allocated, &existed);
  // Only a missing file leads on to the second path. Any other error is returned, with *exists
  // still false.
  if (e != nullptr && !existed) {
    errstack_destroy(e);
    path = t->path->file_path(n, true);
    e = bp_wrapper_file_size(true, path.c_str(), &size, &allocated, &existed);
    if (e != nullptr && !existed) {
      errstack_destroy(e);
      return nullptr;
    }
  }
  if (e != nullptr) return e;
  // An empty file holding exactly a body's space is a pre-allocation that
  // was never written.
  *exists = count_placeholders || size != 0 || allocated != t->strategy->get_body_size();
  return nullptr;
}

error_stack* bp_cluster_body_tree_shrink(bp_cluster_body_tree* t, bv_log* log, uint32_t n) {
  Check(t, n);
  std::string path = t->path->file_path(n, false);
  uint64_t freed = 0;
  // Starts as true, so an error counts as a missing file only when the wrapper clears the flag.
  bool existed = true;
  error_stack* e = bp_wrapper_file_shrink(t->stats, log, true, path.c_str(), &freed, &existed);
  if (e != nullptr && !existed) {
    errstack_destroy(e);
    BP_LOG(log, LOG_WARNING, "Attempt to shrink missing cluster at \"%s\".", path.c_str());
    return nullptr;
  }
  return e;
}

// Takes the number out of the set, then deletes its file only if that is still empty. A missing or
// filled file is logged and counts as success.
error_stack* bp_cluster_body_tree_release_preallocated(bp_cluster_body_tree* t, bv_log* log, uint32_t n) {
  Check(t, n);
  {
    bv::MutexLock hold(t->mutex);
    // Not undone if a later step fails: the number stays out of the set even when its file could
    // not be deleted.
    hash_table_remove(t->preallocated, &n);
  }
  std::string path = t->path->file_path(n, false);
  uint64_t size = 0;
  uint64_t allocated = 0;
  bool existed = true;
  error_stack* e = bp_wrapper_file_size(true, path.c_str(), &size, &allocated, &existed);
  if (e != nullptr && !existed) {
    errstack_destroy(e);
    BP_LOG(log, LOG_DEBUG, "Pre-allocated cluster body file %s is missing.", path.c_str());
    return nullptr;
  }
  if (e != nullptr) return e;
  // A file with content may hold a written body, so it is left in place.
  if (size != 0) {
    BP_LOG(log, LOG_DEBUG, "Pre-allocated cluster body file %s is unexpectedly not empty.", path.c_str());
    return nullptr;
  }
  bool missing = false;
  e = bp_wrapper_delete(t->stats, log, true, path.c_str(), FT_FILE, &missing);
  // The file can disappear between the size query and the deletion; the goal is reached either
  // way.
  if (e != nullptr && missing) {
    errstack_destroy(e);
    BP_LOG(log, LOG_DEBUG, "Pre-allocated cluster body file %s is missing. It was here a moment ago!", path.c_str());
    return nullptr;
  }
  return e;
}

// Creates the files of a number range, one leaf directory at a time. It is all or nothing for the
// files: after a failure those made so far are released again, while the directories and the
// raised mark stay.
error_stack* bp_cluster_body_tree_preallocate(bp_cluster_body_tree* t, bv_log* log, uint32_t first, uint32_t count,
                                              uint64_t size) {
  Check(t, first);
  if (count == 0) return nullptr;
  uint32_t last = first + count - 1;
  // Preparing the last number creates the directories for the entire range, which the file
  // creation below relies on.
  if (error_stack* e = bp_cluster_body_tree_prepare(t, log, last)) return e;
  uint32_t furcation = t->path->furcation();
  std::vector<uint32_t> made;
  error_stack* e = nullptr;
  // A 64-bit counter can step past last even when last is the largest 32-bit number; a 32-bit one
  // would wrap to 0 and the loop would not end.
  for (uint64_t next = first; next <= last && e == nullptr;) {
    // The rest of next's leaf directory, at most up to last.
    uint64_t leaf_end = next + (furcation - 1 - (next - 1) % furcation);
    // With a furcation of 100, first 95 and count 110, last is 204 and the batches are 95 to 100,
    // 101 to 200 and 201 to 204: 6, 100 and 4 files.
    uint64_t batch = std::min<uint64_t>(leaf_end, last) - next + 1;
    if (batch > furcation) BV_FAIL("Attempt to store too many cluster allocations in p_bulks.");
    e = PreallocateBatch(t, log, static_cast<uint32_t>(next), static_cast<uint32_t>(batch), size, &made);
    next += batch;
  }
  if (e != nullptr) {
    // Undone newest first. Errors while undoing are dropped so that the caller gets the one that
    // stopped the pre-allocation.
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      if (error_stack* ignored = bp_cluster_body_tree_release_preallocated(t, log, *it)) errstack_destroy(ignored);
  }
  return e;
}

// Needs no tree, so the root can be made before one is created. The separator is added only when
// absent: "/data" and "/data/" both give "/data/cluster_bodies". An empty directory gives a
// relative path.
error_stack* bp_cluster_body_tree_create_root(bp_statistics_t* stats, bv_log* log, const char* directory) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "cluster_bodies";
  error_stack* e = bp_wrapper_create_file_object(stats, log, true, path.c_str(), FT_DIRECTORY);
  if (e != nullptr) {
    errstack_add(e, "Internal reference #34BF8409.");
    errstack_add(e, "Error creating directory \"%s\".", path.c_str());
  }
  return e;
}
