// The pool record, shared by the pool's own modules (record and settings in
// bp_revireraz.cpp, open and close in bp_revireraz_open.cpp, flush in
// bp_flush.cpp). Nothing outside admin/ sees it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "revireraz/lib/admin/bp_pool_ports.h"
#include "revireraz/lib/admin/bp_repair.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/bp_library.h"
#include "revireraz/lib/bp_quarantine_manager.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"

struct bv_file;
struct bv_thread;

namespace bp {
class BlobFinder;
class JournalRecovery;
}

struct bp_revireraz {
  uint32_t magic1 = 0xB537D0A7;
  uint32_t blob_logging = 0;
  std::string root, blobs_dir, clusters_dir, index_dir, settings_file, statistics_file, lock_file, states_file;
  // Live settings: defaults while closed, the settings file's once open.
  std::unique_ptr<bp_settings_live> live;
  // Snapshots a remote change replaced, kept so that pointers handed out by
  // bp_revireraz_get_settings stay valid until the close.
  std::vector<std::shared_ptr<const bp_settings_t>> retired;
  std::mutex settings_mutex;  // serialises settings changes; guards retired
  bp_states* states = nullptr;
  uint64_t hash_width = 0;
  bp_access_t* access = nullptr;
  bv_file* lock_handle = nullptr;
  bp_statistics_t* stats = nullptr;
  uint32_t compression = 0;
  blocklet_parser* parser = nullptr;
  uint32_t signature = 0;
  bp_index* index = nullptr;
  bp_cluster_cache* cluster_cache = nullptr;
  bv_quarantine* quarantine = nullptr;
  bp_blob_tree* blob_tree = nullptr;
  // The tree's own copy of the settings as they were at the open: the
  // tree may write into it, which the published snapshot must never see.
  bp_settings_t* blob_tree_settings = nullptr;
  std::unique_ptr<bp::BlobFinder> blob_finder;  // lookups by tag for parsed reads
  bv_observe_t* observe = nullptr;
  bp_master_journal* master_journal = nullptr;
  bp::JournalRecovery* journal_recovery = nullptr;  // the master journal as integrity sees it
  bp_integrity_t* integrity = nullptr;
  bp_blocklet_extractor* extractor = nullptr;
  bp_retrieve_queue* retrieve_queue = nullptr;
  bp_work_queue* work_queue = nullptr;
  bp_verify_scrub* scrub = nullptr;
  uint64_t memory_at_creation = 0;
  bv_thread* background = nullptr;
  bool background_started = false;
  bool background_stopping = false;
  uint32_t open_time = 0;
  bp_pattern_blocklet_matcher* pattern_matcher = nullptr;
  bp_blocklet_filter* blocklet_filter = nullptr;
  // Bytes stored since the last progress step, summed over every store of
  // the pool (stores run on many threads at once).
  std::atomic<uint64_t> progress_bytes{0};
  // Commits shared by many transactions (bp_revireraz_set_shared_commits).
  std::atomic<bool> shared_commits{false};

  // The open frame's own state.
  bool open = false;
  bool unclean = false;      // the lock file was left behind by a run that died
  uint32_t open_mode = 0;
  std::string lock_key;      // this pool's entry in the process's set of open pools
  bool have_cluster_ports = false;
  bp_cluster_store_ports cluster_ports;
  bp_repair_ports repair_ports;
  bp::MasterJournal* journal_port = nullptr;  // set before the open; read by transactions
  // The cluster store's engine parts the open builds the cluster cache with
  // when no cluster ports were given: those set before the open (tests), or
  // else the pool's own real ones, made at the open and dropped at the close.
  bp::ClusterEngineParts* engine_parts = nullptr;
  std::unique_ptr<bp::ClusterEngineParts> own_engine_parts;
  // The open's own ports over its members; a port given before the open
  // (tests) is used instead and none of these is made for it.
  std::unique_ptr<bp::QuarantineManagerPort> quarantine_port;
  std::unique_ptr<bp::MasterJournalPort> master_port;
  std::unique_ptr<bp::IndexBlockletCopies> copies_port;
  std::unique_ptr<bp::QuarantineForensics> forensics_port;
  // A test's stand-in (fixed at creation; NULL: the real pool) and the
  // settings its open fills in.
  const bp_revireraz_lines* lines = nullptr;
  bp_settings_t* stand_in_settings = nullptr;
  // The registry's entry: base first, so the registry's pointer leads back.
  struct RegistryEntry {
    bp_registry_pool base;
    bp_revireraz* pool;
  } registry{};
  bool registered = false;
  // Lets a reclaim on another thread read the index and the cluster cache
  // while the close tears them down (the pool leaves the registry only
  // after them): the close takes it to clear each, a reclaim only tries.
  std::mutex reclaim_mutex;
  uint32_t magic2 = 0x88F01B43;
};

// The live settings as of now (never NULL).
const bp_settings_t* bp_revireraz_live(bp_revireraz* pool);
