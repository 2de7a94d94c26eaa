// The open and the close of a pool: two fixed step lists.
//
// Open, in this order: check the root; note whether admin/file_lock.txt is
// there, then take it (held by a running process: 10002; left behind by a
// process that died: the previous run ended uncleanly); settings, extra
// parameters, states, statistics, access control, quarantine, master
// journal, integrity (told whether the end was unclean), index (opened and
// its cycles loaded), blocklet extractor (before the cluster cache, which
// takes it), cluster cache, repair ports, work queue, BLOB tree, retrieve
// queue, blocklet parser; register with the library. A failing step ends
// the open and the close list tears down whatever was opened.
//
// The cluster cache is opened over the cluster ports or the engine parts
// given before the open (tests); with neither it is built over the real
// cluster store. A master journal or repair ports given before the open
// stand in for the pool's own.
//
// Close, in this order: background thread, verify scrub scheduler, work
// queue (terminated), retrieve queue, BLOB tree, blocklet parser, cluster
// cache, integrity, blocklet extractor, master journal, index, quarantine,
// registry, lock file, states (saved), statistics (written), pattern
// matcher and blocklet filter, access control, work queue (destroyed). Each
// step clears its member; every step runs even after an error.
//
// A member that this program does not build yet has a step without
// functions: a later member fills in its open and close functions here and
// its field in bp_revireraz_i.h, and nothing else changes.
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "lib_brisvane_c/blocklet_parser.h"
#include "lib_brisvane_c/bv_quarantine.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/signature.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_integrity.h"
#include "revireraz/lib/admin/bp_revireraz_i.h"
#include "revireraz/lib/admin/bp_settings_data.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/verify/bp_verify_scrub.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_library.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/blob/bp_blob_tree_store.h"
#include "revireraz/lib/blob/bp_work_queue.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/pipeline/bp_store_parsed.h"
#include "revireraz/lib/cluster/bp_cluster_engine_parts.h"
#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/index/bp_master_journal.h"
#include "revireraz/lib/pipeline/bp_blocklet_extractor.h"
#include "revireraz/lib/pipeline/bp_blocklet_filter.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed.h"
#include "revireraz/lib/pipeline/bp_retrieve_queue.h"

namespace {

constexpr uint32_t kSettingIndexCacheMode = 13;
constexpr uint32_t kSettingIndexMinSize = 79;
// Tags the BLOB tree can hold references on at once (its BLOB space's
// records): far above the requests one pool serves at a time.
constexpr uint64_t kBlobTreeRecordCount = 4096;

// Parsed reads find their BLOB through the pool's BLOB tree: the sound
// instance, looked up read-locked and handed out unlocked.
class TreeBlobFinder : public bp::BlobFinder {
 public:
  explicit TreeBlobFinder(bp_blob_tree* tree) : tree_(tree) {}
  error_stack* find_blob(bv_log* log, const bp_blob_tag* tag, bp_blob** out) override {
    *out = nullptr;
    if (bp_blob_tag_get_length(tag) != bp_blob_tree_get_tag_width(tree_))
      return errstack_create(BP_ERR_TAG_LENGTH, "The BLOB tag is %lu bytes long; this Revireraz's tags are %lu.",
                             static_cast<unsigned long>(bp_blob_tag_get_length(tag)),
                             static_cast<unsigned long>(bp_blob_tree_get_tag_width(tree_)));
    bool differs = false;
    bp_blob* blob = nullptr;
    if (error_stack* e = bp_blob_tree_find_blob(tree_, bp_blob_tag_get_bytes(tag), BP_BLOB_LOCK_READ, false,
                                                BP_BLOB_ITERATOR_COMPLETE_SET, log, &differs, &blob))
      return e;
    if (blob == nullptr) return errstack_create(BP_ERR_NOT_FOUND, "BLOB is not in the revireraz.");
    bp_blob_unlock(blob);
    *out = blob;
    return nullptr;
  }

 private:
  bp_blob_tree* tree_;
};

// Pools open in this process, by their real root. The lock file's record
// lock belongs to the process, so it cannot keep a second open of the same
// pool here out (and that open's close would release the first one's lock).
std::mutex g_open_mutex;
std::set<std::string> g_open_roots;

error_stack* NotSupported() { return errstack_create(BP_ERR_NOT_SUPPORTED, "Revireraz feature is not supported."); }

error_stack* AlreadyOpen() {
  return errstack_create(BP_ERR_CONCURRENT_ACCESS,
                         "It appears that the Revireraz is currently opened by a process with a\n"
                         "process ID of %lu. Please wait until that process has closed the\nRevireraz.",
                         static_cast<unsigned long>(getpid()));
}

bp_revireraz* PoolOf(bp_registry_pool* entry) { return reinterpret_cast<bp_revireraz::RegistryEntry*>(entry)->pool; }

bool RegistryRelease(bp_registry_pool* entry) { return bp_revireraz_release_memory(PoolOf(entry)); }

uint64_t RegistryCycles(const bp_registry_pool* entry, int mode) {
  return bp_revireraz_index_mode_cycles(PoolOf(const_cast<bp_registry_pool*>(entry)), static_cast<uint32_t>(mode));
}

// ---- Open steps ----

error_stack* CheckRoot(bp_revireraz* pool, bv_log*) { return bp_revireraz_check_root_dir(pool->root.c_str()); }

error_stack* TakeLockFile(bp_revireraz* pool, bv_log* log) {
  char real[PATH_MAX];
  if (realpath(pool->root.c_str(), real) == nullptr)
    return errstack_create(BP_ERR_NO_POOL, "No directory found at \"%s\".", pool->root.c_str());
  {
    std::lock_guard<std::mutex> held(g_open_mutex);
    if (!g_open_roots.insert(real).second) return AlreadyOpen();
  }
  pool->lock_key = real;
  bool existed = false;
  error_stack* e = bp_wrapper_file_exists(pool->stats, log, true, pool->lock_file.c_str(), &existed);
  if (e == nullptr) e = bp_wrapper_lock_file(pool->stats, log, pool->lock_file.c_str(), &pool->lock_handle);
  if (e != nullptr) return e;
  // A clean close deletes the file; one that is still there was left by a
  // run that ended without closing.
  pool->unclean = existed;
  return nullptr;
}

error_stack* OpenSettings(bp_revireraz* pool, bv_log* log) {
  bp_settings_t* settings = bp_settings_create();
  if (error_stack* e = bp_settings_load(pool->stats, log, settings, pool->settings_file.c_str())) {
    bp_settings_destroy(settings);
    return e;
  }
  pool->signature = bp_settings_get_hash_function(settings);
  pool->hash_width = bp_settings_get_hash_length(settings);
  pool->compression = static_cast<uint32_t>(bp_settings_get_int(settings, 5));
  pool->live->publish(settings);
  return nullptr;
}

error_stack* OpenExtraParameters(bp_revireraz* pool, bv_log* log) {
  return bp_revireraz_load_extra_parameters(log, pool->root.c_str(), bp_revireraz_live(pool));
}

error_stack* OpenStates(bp_revireraz* pool, bv_log* log) {
  pool->states = bp_states_create();
  return bp_states_load(pool->states, log, pool->stats, pool->states_file.c_str(), false);
}

error_stack* OpenStatistics(bp_revireraz* pool, bv_log* log) {
  return bp_statistics_load(pool->stats, log, pool->statistics_file.c_str());
}

error_stack* OpenAccess(bp_revireraz* pool, bv_log* log) { return bp_access_create(&pool->access, log); }

error_stack* OpenQuarantine(bp_revireraz* pool, bv_log* log) {
  const bp_settings_t* s = bp_revireraz_live(pool);
  if (error_stack* e =
          bv_quarantine_create(log, bp_revireraz_quarantine_dir_path(pool->root.c_str()).c_str(),
                               bp_settings_get_int(s, 155), bp_settings_get_int(s, 190), &pool->quarantine))
    return e;
  pool->quarantine_port = std::make_unique<bp::QuarantineManagerPort>(pool->quarantine);
  return nullptr;
}

error_stack* OpenMasterJournal(bp_revireraz* pool, bv_log* log) {
  // A master journal given before the open stands in for the pool's own.
  if (pool->journal_port != nullptr) return nullptr;
  if (error_stack* e = bp_master_journal_open(log, pool->root.c_str(), bp_revireraz_live(pool), pool->stats,
                                              pool->states, pool->states_file.c_str(), pool->quarantine_port.get(),
                                              &pool->master_journal))
    return e;
  pool->master_port = std::make_unique<bp::MasterJournalPort>(pool->master_journal);
  pool->journal_port = pool->master_port.get();
  pool->journal_recovery = pool->master_port.get();
  return nullptr;
}

error_stack* OpenIntegrity(bp_revireraz* pool, bv_log* log) {
  if (error_stack* e =
          bp_integrity_create(pool->journal_recovery, log, pool->stats, pool->states, pool->unclean, &pool->integrity))
    return e;
  if (!pool->unclean) return nullptr;
  // The unclean mark and the raised tag reach the disk now, so that a run
  // that dies before its close still leaves them.
  return bp_states_save(pool->states, pool->stats, log, pool->states_file.c_str(), false);
}

error_stack* OpenIndex(bp_revireraz* pool, bv_log* log) {
  const bp_settings_t* s = bp_revireraz_live(pool);
  const auto mode = static_cast<uint32_t>(bp_settings_get_int(s, kSettingIndexCacheMode));
  if (error_stack* e = bp_index_create(&pool->index, pool->stats, pool->states, pool->index_dir.c_str(), s, mode))
    return e;
  bool created = false;
  error_stack* e = bp_index_open(pool->index, log, static_cast<uint64_t>(bp_settings_get_int(s, kSettingIndexMinSize)),
                                 &created, pool->observe);
  if (e == nullptr) e = bp_index_load_cycles(pool->index, log, pool->observe);
  return e;
}

// Made before the cluster cache, which takes it as its extractor.
error_stack* OpenBlockletExtractor(bp_revireraz* pool, bv_log* log) {
  return bp_blocklet_extractor_create(log, bp_revireraz_live(pool), &pool->extractor);
}

// Jobs outlive the open call: the workers log to the open's log, which
// must outlive the open pool (as for the cluster cache).
error_stack* OpenWorkQueue(bp_revireraz* pool, bv_log* log) {
  return bp_work_queue_create(bp_revireraz_live(pool), pool->stats, log, &pool->work_queue);
}

// The tree lays out sub-tree 0 itself when the pool has none yet (a pool
// made before the tree existed), and repairs damaged sub-trees on the work
// queue; the states keep its sub-tree count.
error_stack* OpenBlobTree(bp_revireraz* pool, bv_log* log) {
  pool->blob_tree_settings = bp_settings_create();
  bp_settings_assign(bp_revireraz_live(pool), pool->blob_tree_settings);
  // A pool made before it had a tree has an empty blobs/ and no sub-tree:
  // it gets a new tree rather than an "upgrade" of nothing, which would
  // leave sub-tree 0 without files and the tree out of service.
  std::error_code ec;
  if (bp_states_get(pool->states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT) == 0 &&
      std::filesystem::is_directory(pool->blobs_dir, ec) && std::filesystem::is_empty(pool->blobs_dir, ec) && !ec) {
    if (!std::filesystem::remove(pool->blobs_dir.substr(0, pool->blobs_dir.size() - 1), ec) || ec)
      return errstack_create(BP_ERR_POOL_IO, "Unable to replace the empty directory \"%s\".", pool->blobs_dir.c_str());
    if (error_stack* e = bp_blob_tree_create_directories(pool->blobs_dir.c_str(), 1, pool->blob_tree_settings,
                                                         pool->states, log, pool->stats))
      return e;
  }
  bp_blob_tree* tree = nullptr;
  if (error_stack* e = bp_blob_tree_create(&tree, pool->work_queue, false, log, 0, pool->blobs_dir.c_str(),
                                           pool->blob_tree_settings, pool->stats, pool->states,
                                           kBlobTreeRecordCount))
    return e;
  if (error_stack* e = bp_blob_tree_open(tree)) {
    bp_blob_tree_stop_repairs(tree);
    bp_blob_tree_shutdown(tree);
    return e;
  }
  pool->blob_tree = tree;
  pool->blob_finder = std::make_unique<TreeBlobFinder>(tree);
  bp_blob_tree_set_collision_hook(tree, bp_store_parsed_collision_hook, nullptr);
  return nullptr;
}

// Every read of stored data waits on its workers. Reads outlive any one
// caller's log, so the workers log nowhere.
error_stack* OpenRetrieveQueue(bp_revireraz* pool, bv_log*) {
  return bp_retrieve_queue_create(bp_revireraz_live(pool), nullptr, &pool->retrieve_queue);
}

error_stack* OpenClusterCache(bp_revireraz* pool, bv_log* log) {
  if (pool->have_cluster_ports) {
    bp_cluster_store_ports ports = pool->cluster_ports;
    ports.integrity = bp_integrity_port(pool->integrity);
    pool->cluster_ports = ports;
    return bp_cluster_cache_create(&pool->cluster_cache, log, pool->stats, pool->states, bp_revireraz_live(pool),
                                   pool->cluster_ports, false);
  }
  bp::ClusterEngineParts* parts = pool->engine_parts;
  if (parts == nullptr) {
    pool->own_engine_parts = std::make_unique<bp::StandardEngineParts>();
    parts = pool->own_engine_parts.get();
  }
  bp::BlockletExtractor* extractor =
      pool->extractor != nullptr ? bp_blocklet_extractor_port(pool->extractor) : nullptr;
  return bp_cluster_cache_create_engine(&pool->cluster_cache, log, pool->stats, pool->states,
                                        pool->clusters_dir.c_str(), bp_revireraz_live(pool),
                                        bp_integrity_port(pool->integrity), pool->quarantine_port.get(), extractor,
                                        parts, true);
}

// Repair finds copies through the index and the matcher over the cluster
// cache, and hands its findings to the blocklet quarantine. Ports given
// before the open are kept.
error_stack* OpenRepairPorts(bp_revireraz* pool, bv_log*) {
  if (pool->repair_ports.copies == nullptr && pool->index != nullptr && pool->cluster_cache != nullptr) {
    pool->copies_port = std::make_unique<bp::IndexBlockletCopies>(
        pool->index, pool->cluster_cache, bp_revireraz_live(pool), pool->stats, pool->states,
        static_cast<uint32_t>(pool->hash_width));
    pool->repair_ports.copies = pool->copies_port.get();
  }
  if (pool->repair_ports.forensics == nullptr) {
    pool->forensics_port = std::make_unique<bp::QuarantineForensics>();
    pool->repair_ports.forensics = pool->forensics_port.get();
  }
  return nullptr;
}

error_stack* OpenBlockletParser(bp_revireraz* pool, bv_log*) {
  pool->parser = bp_settings_create_blocklet_parser(bp_revireraz_live(pool));
  if (pool->parser != nullptr) return nullptr;
  return bp_error_create_bad_settings("The blocklet parser %ld is not available on this system.",
                                      static_cast<long>(bp_revireraz_get_setting(pool, 1)));
}

// A pool without reference counts learns which blocklets its BLOBs use
// through the blocklet filter: liberation fills it, and stores register
// the BLOBs they write with it from the open on.
error_stack* OpenBlockletFilter(bp_revireraz* pool, bv_log*) {
  constexpr uint32_t kReferenceCounting = 8, kClusterBodySize = 23, kMeanBlockletLength = 3;
  if (bp_revireraz_get_setting(pool, kReferenceCounting) != 0) return nullptr;
  const int64_t body = bp_revireraz_get_setting(pool, kClusterBodySize);
  const int64_t mean = bp_revireraz_get_setting(pool, kMeanBlockletLength);
  const uint64_t per_cluster = mean > 0 && body / mean > 0 ? static_cast<uint64_t>(body / mean) : 1;
  pool->blocklet_filter = bp_blocklet_filter_create(0, per_cluster);
  return nullptr;
}

error_stack* Register(bp_revireraz* pool, bv_log*) {
  pool->registry.base.release_memory = RegistryRelease;
  pool->registry.base.cycles_in_mode = RegistryCycles;
  pool->registry.pool = pool;
  bp_revireraz_registry_add(&pool->registry.base);
  pool->registered = true;
  return nullptr;
}

struct OpenStep {
  const char* name;
  error_stack* (*open)(bp_revireraz* pool, bv_log* log);
};

const OpenStep kOpenSteps[] = {
    {"root", CheckRoot},
    {"lock file", TakeLockFile},
    {"settings", OpenSettings},
    {"extra parameters", OpenExtraParameters},
    {"states", OpenStates},
    {"statistics", OpenStatistics},
    {"access control", OpenAccess},
    {"quarantine", OpenQuarantine},
    {"master journal", OpenMasterJournal},
    {"integrity state", OpenIntegrity},
    {"index", OpenIndex},
    {"blocklet extractor", OpenBlockletExtractor},
    {"cluster cache", OpenClusterCache},
    {"repair", OpenRepairPorts},
    {"work queue", OpenWorkQueue},
    {"BLOB tree", OpenBlobTree},
    {"retrieve queue", OpenRetrieveQueue},
    {"blocklet parser", OpenBlockletParser},
    {"blocklet filter", OpenBlockletFilter},
    {"registry", Register},
};

// ---- Close steps ----

error_stack* CloseScrub(bp_revireraz* pool, bool, bv_log*) {
  bp_verify_scrub_destroy(pool->scrub);
  pool->scrub = nullptr;
  return nullptr;
}

// Repairs are stopped first: a repair that cannot get going blocks the
// queue's termination for good.
error_stack* TerminateWorkQueue(bp_revireraz* pool, bool, bv_log* log) {
  if (pool->blob_tree != nullptr) bp_blob_tree_stop_repairs(pool->blob_tree);
  if (pool->work_queue != nullptr) bp_work_queue_terminate(pool->work_queue, log);
  return nullptr;
}

// The queue is terminated by now, so every repair job has finished.
error_stack* CloseBlobTree(bp_revireraz* pool, bool, bv_log*) {
  pool->blob_finder.reset();
  if (pool->blob_tree != nullptr) {
    bp_blob_tree_stop_repairs(pool->blob_tree);
    (void)bp_blob_tree_wait_repairs(pool->blob_tree, -1);
    bp_blob_tree_shutdown(pool->blob_tree);
  }
  pool->blob_tree = nullptr;
  if (pool->blob_tree_settings != nullptr) bp_settings_destroy(pool->blob_tree_settings);
  pool->blob_tree_settings = nullptr;
  return nullptr;
}

error_stack* DestroyWorkQueue(bp_revireraz* pool, bool, bv_log*) {
  if (pool->work_queue != nullptr) bp_work_queue_destroy(pool->work_queue);
  pool->work_queue = nullptr;
  return nullptr;
}

error_stack* CloseBlockletParser(bp_revireraz* pool, bool, bv_log*) {
  if (pool->parser != nullptr) bv_blocklet_parser_destroy(pool->parser);
  pool->parser = nullptr;
  return nullptr;
}

error_stack* CloseBlockletFilter(bp_revireraz* pool, bool, bv_log*) {
  bp_blocklet_filter_destroy(pool->blocklet_filter);
  pool->blocklet_filter = nullptr;
  return nullptr;
}

error_stack* CloseRetrieveQueue(bp_revireraz* pool, bool, bv_log*) {
  if (pool->retrieve_queue != nullptr) bp_retrieve_queue_destroy(pool->retrieve_queue);
  pool->retrieve_queue = nullptr;
  return nullptr;
}

error_stack* CloseClusterCache(bp_revireraz* pool, bool, bv_log* log) {
  // The open's own repair ports reach the cache and the index.
  if (pool->copies_port != nullptr && pool->repair_ports.copies == pool->copies_port.get())
    pool->repair_ports.copies = nullptr;
  if (pool->forensics_port != nullptr && pool->repair_ports.forensics == pool->forensics_port.get())
    pool->repair_ports.forensics = nullptr;
  pool->copies_port.reset();
  pool->forensics_port.reset();
  bp_cluster_cache* cache = nullptr;
  {
    std::lock_guard<std::mutex> members(pool->reclaim_mutex);
    std::swap(cache, pool->cluster_cache);
  }
  error_stack* e = cache != nullptr ? bp_cluster_cache_destroy(cache, log) : nullptr;
  pool->own_engine_parts.reset();
  return e;
}

error_stack* CloseIntegrity(bp_revireraz* pool, bool, bv_log*) {
  if (pool->integrity != nullptr) bp_integrity_destroy(pool->integrity);
  pool->integrity = nullptr;
  return nullptr;
}

error_stack* CloseBlockletExtractor(bp_revireraz* pool, bool, bv_log*) {
  if (pool->extractor != nullptr) bp_blocklet_extractor_destroy(pool->extractor);
  pool->extractor = nullptr;
  return nullptr;
}

error_stack* CloseMasterJournal(bp_revireraz* pool, bool, bv_log* log) {
  if (pool->master_port != nullptr && pool->journal_port == pool->master_port.get()) pool->journal_port = nullptr;
  pool->journal_recovery = nullptr;
  pool->master_port.reset();
  if (pool->master_journal == nullptr) return nullptr;
  error_stack* e = bp_master_journal_close(pool->master_journal, log);
  pool->master_journal = nullptr;
  return e;
}

error_stack* CloseIndex(bp_revireraz* pool, bool, bv_log* log) {
  bp_index* index = nullptr;
  {
    std::lock_guard<std::mutex> members(pool->reclaim_mutex);
    std::swap(index, pool->index);
  }
  return index != nullptr ? bp_index_close(index, log) : nullptr;
}

error_stack* CloseQuarantine(bp_revireraz* pool, bool, bv_log*) {
  pool->quarantine_port.reset();
  if (pool->quarantine != nullptr) bv_quarantine_destroy(pool->quarantine);
  pool->quarantine = nullptr;
  return nullptr;
}

error_stack* Unregister(bp_revireraz* pool, bool, bv_log*) {
  if (pool->registered) bp_revireraz_registry_remove(&pool->registry.base);
  pool->registered = false;
  return nullptr;
}

error_stack* ReleaseLockFile(bp_revireraz* pool, bool, bv_log* log) {
  error_stack* e = nullptr;
  if (pool->lock_handle != nullptr) {
    // An open that failed after an unclean end has not recorded it yet: the
    // file stays, so that the next open still knows.
    if (!pool->open && pool->unclean)
      e = bp_wrapper_unlock_file_keep(pool->lock_handle);
    else
      e = bp_wrapper_unlock_file(pool->stats, log, pool->lock_handle);
  }
  pool->lock_handle = nullptr;
  if (!pool->lock_key.empty()) {
    std::lock_guard<std::mutex> held(g_open_mutex);
    g_open_roots.erase(pool->lock_key);
    pool->lock_key.clear();
  }
  return e;
}

error_stack* CloseStates(bp_revireraz* pool, bool save, bv_log* log) {
  if (pool->states == nullptr) return nullptr;
  error_stack* e = nullptr;
  if (save) {
    e = bp_states_save(pool->states, pool->stats, log, pool->states_file.c_str(), false);
    if (e == nullptr) e = bp_states_backup(log, pool->stats, pool->states_file.c_str());
  }
  bp_states_destroy(pool->states);
  pool->states = nullptr;
  return e;
}

error_stack* CloseStatistics(bp_revireraz* pool, bool save, bv_log* log) {
  if (pool->stats == nullptr) return nullptr;
  error_stack* e = save ? bp_statistics_write(pool->stats, log, pool->statistics_file.c_str()) : nullptr;
  bp_statistics_destroy(pool->stats);
  pool->stats = nullptr;
  return e;
}

error_stack* CloseAccess(bp_revireraz* pool, bool, bv_log*) {
  if (pool->access != nullptr) bp_access_destroy(pool->access);
  pool->access = nullptr;
  return nullptr;
}

struct CloseStep {
  const char* name;
  error_stack* (*close)(bp_revireraz* pool, bool save, bv_log* log);
};

const CloseStep kCloseSteps[] = {
    {"background thread", nullptr},
    {"verify scrub scheduler", CloseScrub},
    {"work queue (terminate)", TerminateWorkQueue},
    {"retrieve queue", CloseRetrieveQueue},
    {"BLOB tree", CloseBlobTree},
    {"blocklet parser", CloseBlockletParser},
    {"cluster cache", CloseClusterCache},
    {"integrity state", CloseIntegrity},
    {"blocklet extractor", CloseBlockletExtractor},
    {"master journal", CloseMasterJournal},
    {"index", CloseIndex},
    {"quarantine", CloseQuarantine},
    {"registry", Unregister},
    {"lock file", ReleaseLockFile},
    {"states", CloseStates},
    {"statistics", CloseStatistics},
    {"pattern matcher and blocklet filter", CloseBlockletFilter},
    {"access control", CloseAccess},
    {"work queue (destroy)", DestroyWorkQueue},
};

error_stack* CloseSteps(bp_revireraz* pool, bool save, bv_log* log) {
  error_stack* first = nullptr;
  for (const CloseStep& step : kCloseSteps) {
    if (step.close == nullptr) continue;
    error_stack* e = step.close(pool, save, log);
    if (e == nullptr) continue;
    if (first == nullptr)
      first = e;
    else
      errstack_destroy(e);
  }
  pool->open_time = 0;
  pool->retired.clear();
  return first;
}

// A test's stand-in opens instead of the members; what it fills in becomes
// the live settings.
error_stack* OpenStandIn(bp_revireraz* pool, uint32_t mode, uint32_t flags, bv_log* log) {
  if (pool->stand_in_settings != nullptr) bp_settings_destroy(pool->stand_in_settings);
  pool->stand_in_settings = bp_settings_create();
  pool->open_mode = mode;
  error_stack* e = pool->lines->open(pool, mode, flags, log);
  bp_settings_t* filled = pool->stand_in_settings;
  pool->stand_in_settings = nullptr;
  if (e != nullptr) {
    bp_settings_destroy(filled);
    return e;
  }
  pool->live->publish(filled);
  pool->open = true;
  return nullptr;
}

}  // namespace

error_stack* bp_revireraz_open(bp_revireraz* pool, uint32_t mode, uint32_t flags, bv_log* log) {
  bp_revireraz_check(pool);
  if (pool->open) BV_FAIL("Revireraz is already open.");
  if ((flags & ~BP_OPEN_FLAG_SERVER) != 0) BV_FAIL("Unknown Revireraz open flags 0x%x.", flags);
  if (pool->lines != nullptr) return OpenStandIn(pool, mode, flags, log);
  if (!bp_revireraz_local_allowed()) return NotSupported();
  pool->open_mode = mode;
  pool->unclean = false;
  // The lock file's I/O is counted from the start; the statistics file's
  // counters are added to these when it is loaded.
  pool->stats = bp_statistics_create();
  for (const OpenStep& step : kOpenSteps) {
    if (step.open == nullptr) continue;
    error_stack* e = step.open(pool, log);
    if (e == nullptr) continue;
    errstack_add(e, "Error opening the %s of the Revireraz at \"%s\".", step.name, pool->root.c_str());
    if (error_stack* closing = CloseSteps(pool, false, log)) errstack_destroy(closing);
    return e;
  }
  pool->open_time = bv_datetime_now();
  pool->open = true;
  BP_LOG(log, LOG_INFORMATION, "Opened the Revireraz at \"%s\".", pool->root.c_str());
  return nullptr;
}

error_stack* bp_revireraz_close(bp_revireraz* pool, bool save, bv_log* log) {
  bp_revireraz_check(pool);
  if (!pool->open) return nullptr;
  if (pool->lines != nullptr) {
    pool->open = false;
    return pool->lines->close(pool, save, log);
  }
  error_stack* e = CloseSteps(pool, save, log);
  pool->open = false;
  if (e != nullptr) errstack_add(e, "Error closing the Revireraz.");
  return e;
}

bp::BlobFinder* bp_revireraz_blob_finder(bp_revireraz* pool) {
  bp_revireraz_check(pool);
  return pool->blob_finder.get();
}

bool bp_revireraz_is_open(const bp_revireraz* pool) {
  bp_revireraz_check(pool);
  return pool->open;
}

bool bp_revireraz_opened_after_unclean_end(const bp_revireraz* pool) {
  bp_revireraz_check(pool);
  return pool->unclean;
}

uint32_t bp_revireraz_get_open_mode(const bp_revireraz* pool) {
  bp_revireraz_check(pool);
  return pool->open_mode;
}
