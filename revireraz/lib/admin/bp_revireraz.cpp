/*
 * Builds and checks the in-memory record of a pool, creates new pools on disk, hands out an open
 * pool's members and changes its settings. A new pool is assembled in a temporary directory and
 * moved into place at the end. Settings are read as shared snapshots from pool->live; a change is
 * made on a copy, checked and saved to the settings file under settings_mutex, and
 * bp_revireraz_update_settings then publishes it as the next snapshot. The memory calls use a
 * second mutex, reclaim_mutex, because the close clears the member pointers while they may be
 * running.
 */
#include "revireraz/lib/admin/bp_revireraz.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_kvparam.h"
#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/dirpath.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/filemisc.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/usebanks.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_revireraz_i.h"
#include "revireraz/lib/admin/bp_settings_array.h"
#include "revireraz/lib/admin/bp_settings_data.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings_text.h"
#include "revireraz/lib/bp_settings_verify.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/verify/bp_verify_scrub.h"
#include "revireraz/lib/blob/bp_work_queue.h"
#include "revireraz/lib/cluster/bp_cluster_engine_parts.h"
#include "revireraz/lib/verify/bp_verify_stats.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_header_log.h"
#include "revireraz/lib/cluster/bp_cluster_table.h"
#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed.h"

namespace {

// Starts false, so bp_revireraz_create_pool refuses with BP_ERR_NOT_SUPPORTED until the process
// has called bp_revireraz_allow_local(true).
std::atomic<bool> g_local_allowed{false};
// Read once per pool, in bp_revireraz_create: a later change affects pools created afterwards, not
// those that already hold the earlier pointer.
std::atomic<const bp_revireraz_lines*> g_lines{nullptr};

// This is a setting's number, not a size; the setting's value is what bp_revireraz_create_pool
// gives the new index as its size.
constexpr uint32_t kSettingIndexMinSize = 79;

// The cluster table's mark that a settings change put it in doubt.
constexpr uint64_t kClusterTableVerifyAfterChange = 0x287456AA;

// Returns the stack it was given, so a caller can add its line and return in one statement. The
// line goes through "%s", so a percent sign in it is not taken as a format.
error_stack* Add(error_stack* e, const char* line) {
  errstack_add(e, "%s", line);
  return e;
}

// The ways a settings change fails: invalid settings (code 9), then the
// line every settings change failure ends with.
error_stack* Invalid(error_stack* e) {
  // The code set here replaces the one the failed check chose: a -1 from
  // bp_revireraz_check_new_settings reaches the caller as BP_ERR_BAD_SETTINGS, with the check's
  // own text still in the stack.
  errstack_add(e, "The settings provided are invalid.");
  errstack_set_code(e, BP_ERR_BAD_SETTINGS);
  return Add(e, "Error updating settings.");
}

// Lets a unique_ptr free settings through bp_settings_destroy, so the early error returns of a
// settings change need no cleanup of the working copy.
struct SettingsDeleter {
  void operator()(bp_settings_t* s) const { bp_settings_destroy(s); }
};
using SettingsPtr = std::unique_ptr<bp_settings_t, SettingsDeleter>;

// "/pools/a//" becomes "/pools/a", while "/" stays as it is because the last character is never
// removed. The root must not be null.
std::string WithoutSlash(const char* root) {
  std::string dir = root;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

// ---- The server-only switch ----

void bp_revireraz_allow_local(bool allow) { g_local_allowed.store(allow); }
bool bp_revireraz_local_allowed() { return g_local_allowed.load(); }

// ---- The stand-in seam ----

void bp_revireraz_set_lines(const bp_revireraz_lines* lines) { g_lines.store(lines); }

// Returns what the pool took at its creation, not what bp_revireraz_set_lines was given last.
const bp_revireraz_lines* bp_revireraz_get_lines(const bp_revireraz* pool) {
  bp_revireraz_check(pool);
  return pool->lines;
}

// The settings stay the pool's: bp_revireraz_destroy frees them, so the caller must not. Calling
// this while the pool has none stops the process.
bp_settings_t* bp_revireraz_stand_in_settings(bp_revireraz* pool) {
  bp_revireraz_check(pool);
  if (pool->stand_in_settings == nullptr) BV_FAIL("No stand-in is opening this Revireraz.");
  return pool->stand_in_settings;
}

// ---- Record and paths ----

std::string bp_revireraz_settings_file_path(const char* root) { return std::string(root) + "admin/settings.dat"; }
// These paths are joined without a separator, so the root must end in a slash: "/pool/" gives
// "/pool/admin/statistics.dat", but "/pool" would give "/pooladmin/statistics.dat".
std::string bp_revireraz_statistics_file_path(const char* root) { return std::string(root) + "admin/statistics.dat"; }
std::string bp_revireraz_states_file_path(const char* root) { return std::string(root) + "admin/states.dat"; }
std::string bp_revireraz_lock_file_path(const char* root) { return std::string(root) + "admin/file_lock.txt"; }
std::string bp_revireraz_disk_reserve_path(const char* root) { return std::string(root) + "admin/disk_reserve.dat"; }
std::string bp_revireraz_clusters_dir_path(const char* root) { return std::string(root) + "clusters/"; }
std::string bp_revireraz_quarantine_dir_path(const char* root) { return std::string(root) + "quarantine/"; }

// The caller owns the record and ends it with bp_revireraz_destroy. The root needs its trailing
// slash, since the paths are made by appending to it.
bp_revireraz* bp_revireraz_create(const char* root) {
  auto* pool = new bp_revireraz;
  pool->root = root;
  pool->blobs_dir = pool->root + "blobs/";
  pool->clusters_dir = bp_revireraz_clusters_dir_path(root);
  pool->index_dir = pool->root + "index/";
  pool->statistics_file = bp_revireraz_statistics_file_path(root);
  pool->lock_file = bp_revireraz_lock_file_path(root);
  pool->settings_file = bp_revireraz_settings_file_path(root);
  pool->states_file = bp_revireraz_states_file_path(root);
  // A fresh settings object is published at once because bp_revireraz_check examines the live
  // settings too, and the accessors run that check even before the pool is open.
  pool->live = std::make_unique<bp_settings_live>(bp_settings_create());
  // Kept as the base figure to which bp_revireraz_estimate_memory adds the pool's own shares.
  pool->memory_at_creation = usebanks_bytes_allocated();
  pool->lines = g_lines.load();
  if (error_stack* e = bv_observe_create(&pool->observe)) {
    errstack_destroy(e);
    BV_FAIL("Failed to create observe object.");
  }
  return pool;
}

// Nearly every entry point calls this first. Null is tested before the record is read, then the
// two magic numbers, so that the strings and settings are looked at only in something that is a
// live record.
void bp_revireraz_check(const bp_revireraz* pool) {
  if (pool == nullptr) BV_FAIL("NULL!");
  if (pool->magic1 != 0xB537D0A7) BV_FAIL("Mag1.");
  if (pool->magic2 != 0x88F01B43) BV_FAIL("Mag2.");
  if (pool->root.empty()) BV_FAIL("Root dir.");
  if (pool->blobs_dir.empty()) BV_FAIL("BLOBs dir.");
  if (pool->clusters_dir.empty()) BV_FAIL("Cluster dir.");
  if (pool->index_dir.empty()) BV_FAIL("Index dir.");
  if (pool->settings_file.empty()) BV_FAIL("Settings file.");
  if (pool->lock_file.empty()) BV_FAIL("Lock file.");
  if (pool->states_file.empty()) BV_FAIL("States file.");
  if (pool->statistics_file.empty()) BV_FAIL("Statistic file.");
  // The temporary shared pointer lives until the end of this statement, so the snapshot cannot be
  // freed during the check even if an update publishes another one.
  bp_settings_check(pool->live->acquire().get());
}

// The pool must be closed first; destroying an open one stops the process.
void bp_revireraz_destroy(bp_revireraz* pool) {
  bp_revireraz_check(pool);
  if (pool->open) BV_FAIL("Revireraz destroyed while open.");
  bv_observe_destroy(pool->observe);
  if (pool->stand_in_settings != nullptr) bp_settings_destroy(pool->stand_in_settings);
  // The magic numbers are changed before the memory is given back, so a stale pointer fails
  // bp_revireraz_check as long as the memory has not been reused.
  pool->magic1 = 0x4AC82F58;
  pool->magic2 = 0x770FE4BC;
  delete pool;
}

// Tells three failures apart by code: a malformed path is BP_ERR_BAD_DIRECTORY, a missing root
// BP_ERR_NO_POOL, and a root without admin/ BP_ERR_POOL_IO. Only the presence of admin/ is tested,
// not the files in it.
error_stack* bp_revireraz_check_root_dir(const char* root) {
  // A null root is passed on with length 0, because strlen must not be called on null; the message
  // below prints it as an empty string.
  if (const char* complaint = bv_dirpath_check_absolute(root, root != nullptr ? std::strlen(root) : 0)) {
    error_stack* e = errstack_create(BP_ERR_BAD_DIRECTORY, "%s", complaint);
    errstack_add(e, "The string \"%s\" is not a syntactically valid directory specification.", root ? root : "");
    return e;
  }
  bool exists = false;
  if (error_stack* e = bp_wrapper_directory_exists(nullptr, nullptr, root, &exists)) return e;
  if (!exists) return errstack_create(BP_ERR_NO_POOL, "No directory found at \"%s\".", root);
  std::string admin = std::string(root) + "/admin";
  if (error_stack* e = bp_wrapper_directory_exists(nullptr, nullptr, admin.c_str(), &exists)) return e;
  if (!exists) return errstack_create(BP_ERR_POOL_IO, "Critical files were not found in \"%s\".", root);
  return nullptr;
}

// ---- A new pool ----

namespace {

// A failed system call of the create, as the wrapper reports its own.
error_stack* SystemFailure(int error, const std::string& what) {
  error_stack* e = errstack_from_errno_value(error, "%s", what.c_str());
  bp_wrapper_set_error_code(e, true);
  return e;
}

// Moves every entry of `from` into `to`, admin/ last; `moved` lists those
// that arrived, so a failure can take them away again.
error_stack* MoveEntriesUp(bv_log* log, const std::string& from, const std::string& to,
                           std::vector<std::string>* moved) {
  // The names are collected before the first rename, because renaming entries while the directory
  // is being read could make the iterator skip some of them.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(from, ec)) names.push_back(entry.path().filename());
  if (ec) return SystemFailure(ec.value(), "Unable to list \"" + from + "\".");
  // The entries for which the test is true go to the front: index, admin, blobs becomes index,
  // blobs, admin. The others keep their order.
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n != "admin"; });
  for (const std::string& name : names) {
    const std::string source = from + "/" + name;
    const std::string target = to + "/" + name;
    if (error_stack* e = bp_wrapper_rename(nullptr, log, true, source.c_str(), target.c_str())) return e;
    // Noted only after the rename succeeded: if the third rename fails, the list holds two names,
    // and the caller removes just those two from the root.
    moved->push_back(name);
  }
  return nullptr;
}

}  // namespace

// Arguments and directories are checked first, with plain early returns. Once the temporary
// directory exists, each step runs only while e is null, so the first error skips the rest and
// reaches the one cleanup at the end.
error_stack* bp_revireraz_create_pool(const char* root, const bp_settings_t* settings, bv_log* log) {
  if (!bp_revireraz_local_allowed()) return errstack_create(BP_ERR_NOT_SUPPORTED, "Revireraz feature is not supported.");
  if (const char* complaint = bv_dirpath_check_absolute(root, root != nullptr ? std::strlen(root) : 0)) {
    error_stack* e = errstack_create(BP_ERR_BAD_DIRECTORY, "%s", complaint);
    errstack_add(e, "The string \"%s\" is not a syntactically valid directory specification.", root ? root : "");
    return e;
  }
  if (error_stack* e = bp_settings_validate(settings, nullptr)) return e;
  // The trailing slash has to go before parent_path is asked: for "/a/b/" it would answer "/a/b",
  // the root itself, instead of "/a".
  const std::string dir = WithoutSlash(root);
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  bool exists = false;
  if (error_stack* e = bp_wrapper_directory_exists(nullptr, log, parent.c_str(), &exists)) return e;
  if (!exists) return errstack_create(BP_ERR_NO_POOL, "No directory found at \"%s\".", parent.c_str());
  if (error_stack* e = bp_wrapper_directory_exists(nullptr, log, root, &exists)) return e;
  if (exists) {
    std::error_code ec;
    // admin/ is looked for first so that an existing pool gets its own message; both refusals
    // carry BP_ERR_EXISTS.
    if (std::filesystem::exists(dir + "/admin", ec))
      return errstack_create(BP_ERR_EXISTS, "A Revireraz already exists at \"%s\".", root);
    // On a read error is_empty returns false, so a directory that cannot be listed is refused as
    // well.
    if (!std::filesystem::is_empty(dir, ec))
      return errstack_create(BP_ERR_EXISTS, "The directory \"%s\" is not empty.", root);
  }

  // Everything is built beside the root and renamed into place last. An
  // existing (empty) root may be a mount point, which no rename can
  // replace: there the pool is built in a hidden directory inside it and
  // its entries are moved up, admin/ (what makes it a pool) last.
  const bool in_place = exists;
  // For root "/a/b" the pattern is "/a/b/.new-XXXXXX" if the directory exists and
  // "/a/b.new-XXXXXX" if not. mkdtemp overwrites the X's in this string, so afterwards it holds
  // the real name and serves the renames and the cleanup.
  std::string pattern = in_place ? dir + "/.new-XXXXXX" : dir + ".new-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    const char* where = in_place ? "in" : "beside";
    return SystemFailure(errno, std::string("Unable to create a directory ") + where + " \"" + root + "\".");
  }
  // The trailing slash is needed by the path functions, which append straight to the root they are
  // given.
  const std::string building = pattern + "/";
  bp_statistics_t* stats = bp_statistics_create();
  bp_states* states = bp_states_create();
  error_stack* e = nullptr;
  // The order matters for backup, which must exist before backup/admin can be made in it. blobs/
  // is not listed because the BLOB tree call below is given that path.
  for (const char* sub : {"clusters", "index", "journal", "quarantine", "admin", "backup", "backup/admin"})
    if (e == nullptr) e = bp_wrapper_create_file_object(stats, log, true, (building + sub).c_str(), FT_DIRECTORY);
  if (e == nullptr) {
    // The BLOB tree's first sub-tree; its number is taken from the states.
    bp_settings_t* copy = bp_settings_create();
    // The tree call gets a private copy, so the caller's settings cannot be changed through it.
    bp_settings_assign(settings, copy);
    e = bp_blob_tree_create_directories((building + "blobs/").c_str(), 1, copy, states, log, stats);
    bp_settings_destroy(copy);
  }
  if (e == nullptr) {
    // Fixed at creation: later compression changes are judged against them.
    (void)bp_states_get_initial_compression(states, settings);
    (void)bp_states_get_store_compact_clusters(states, settings);
    // Saved after the BLOB tree has drawn its sub-tree number and the two creation-time values are
    // fixed, since a file written earlier would lack them.
    e = bp_states_save(states, stats, log, bp_revireraz_states_file_path(building.c_str()).c_str(), true);
  }
  if (e == nullptr) {
    std::string backup = bp_states_backup_path(bp_revireraz_states_file_path(building.c_str()).c_str());
    e = bp_states_save(states, stats, log, backup.c_str(), true);
  }
  // The index starts at its smallest size, so the first open finds it.
  if (e == nullptr)
    e = bp_index_create_data(stats, log, settings, (building + "index/").c_str(),
                             static_cast<uint64_t>(bp_settings_get_int(settings, kSettingIndexMinSize)), true, nullptr);
  // So is the cluster table: its first open would otherwise warn that its
  // files are missing.
  if (e == nullptr) e = bp_cluster_table_create_files(stats, log, (building + "clusters/").c_str());
  if (e == nullptr) {
    // The settings file's size is counted before the statistics are written further down, so the
    // stored disk usage includes it.
    bp_statistics_add(stats, log, BP_STAT_DISK, static_cast<int64_t>(bp_settings_serialized_size(settings)));
    e = bp_settings_save(stats, log, settings, bp_revireraz_settings_file_path(building.c_str()).c_str());
  }
  if (e == nullptr) {
    // The statistics file counts its own size too, which has to be added before the write to be
    // part of what is written. Being the last file made, it also holds what the earlier steps
    // counted.
    bp_statistics_add(stats, log, BP_STAT_DISK, static_cast<int64_t>(bp_statistics_serialised_size(stats)));
    e = bp_statistics_write(stats, log, bp_revireraz_statistics_file_path(building.c_str()).c_str());
  }
  // Directories are synced from the inside out, the empty name standing for the building directory
  // itself, so the new entries are on disk before the renames make the pool visible.
  for (const char* sub : {"backup/admin", "backup", "admin", ""})
    if (e == nullptr) e = bp_wrapper_sync_directory(nullptr, log, true, (building + sub).c_str());
  // Stays empty when the pool is built beside the root, so the cleanup loop then has nothing to
  // remove there.
  std::vector<std::string> moved;
  if (e == nullptr && in_place) {
    e = MoveEntriesUp(log, pattern, dir, &moved);
    // rmdir succeeds only on an empty directory, so this also confirms that every entry was moved
    // up.
    if (e == nullptr && rmdir(pattern.c_str()) != 0) e = SystemFailure(errno, "Unable to remove \"" + pattern + "\".");
    if (e == nullptr) e = bp_wrapper_sync_directory(nullptr, log, true, dir.c_str());
  } else if (e == nullptr) {
    e = bp_wrapper_rename(nullptr, log, true, pattern.c_str(), dir.c_str());
    // The rename changed an entry of the parent directory, so it is the parent that must be synced
    // for the new name to survive a crash.
    if (e == nullptr) e = bp_wrapper_sync_directory(nullptr, log, true, parent.c_str());
  }
  bp_states_destroy(states);
  bp_statistics_destroy(stats);
  if (e != nullptr) {
    // Only what this call made goes: the root itself stays as it was.
    for (const std::string& name : moved) {
      const std::string path = dir + "/" + name;
      // A failure to delete is dropped, so that the caller gets the error that stopped the
      // creation and not one from the cleanup.
      if (error_stack* gone = file_delete_object(path.c_str(), path.size(), FT_DIRECTORY)) errstack_destroy(gone);
    }
    if (error_stack* gone = file_delete_object(pattern.c_str(), pattern.size(), FT_DIRECTORY)) errstack_destroy(gone);
    errstack_add(e, "Error creating the Revireraz at \"%s\".", root);
    return e;
  }
  BP_LOG(log, LOG_NOTICE, "Created the Revireraz at \"%s\".", root);
  return nullptr;
}

void bp_revireraz_set_master_journal_port(bp_revireraz* pool, bp::MasterJournal* master) {
  bp_revireraz_check(pool);
  pool->journal_port = master;
}

bp::MasterJournal* bp_revireraz_get_master_journal_port(bp_revireraz* pool) {
  bp_revireraz_check(pool);
  return pool->journal_port;
}

void bp_revireraz_set_cluster_engine_parts(bp_revireraz* pool, bp::ClusterEngineParts* parts) {
  bp_revireraz_check(pool);
  // Stops the process on an open pool, because the parts in use must not be exchanged under it.
  if (pool->open) BV_FAIL("Cluster store parts must be given before the Revireraz opens.");
  pool->engine_parts = parts;
}

void bp_revireraz_set_cluster_ports(bp_revireraz* pool, const bp_cluster_store_ports& ports) {
  bp_revireraz_check(pool);
  if (pool->open) BV_FAIL("Cluster store parts must be given before the Revireraz opens.");
  pool->cluster_ports = ports;
  pool->have_cluster_ports = true;
}

// ---- Accessors ----

const bp_settings_t* bp_revireraz_live(bp_revireraz* pool) { return pool->live->acquire().get(); }

// The plain pointer outlives later updates because bp_revireraz_update_settings keeps the replaced
// snapshot in pool->retired, but it goes on showing the old values. Ask again to see a change.
const bp_settings_t* bp_revireraz_get_settings(bp_revireraz* pool) {
  bp_revireraz_check(pool);
  return bp_revireraz_live(pool);
}

// The caller's share keeps the snapshot alive and unchanged for as long as it is held, whatever is
// published meanwhile.
std::shared_ptr<const bp_settings_t> bp_revireraz_acquire_settings(bp_revireraz* pool) {
  bp_revireraz_check(pool);
  return pool->live->acquire();
}

// Each call takes the snapshot current at that moment, so two calls may straddle an update. Values
// that must agree should be read from one bp_revireraz_acquire_settings result.
int64_t bp_revireraz_get_setting(bp_revireraz* pool, uint32_t n) {
  return bp_settings_get_int(bp_revireraz_acquire_settings(pool).get(), n);
}

uint32_t bp_revireraz_get_tag_width(bp_revireraz* pool) {
  return bp_settings_get_blob_tag_length(bp_revireraz_acquire_settings(pool).get());
}

// Defines a getter that checks the record and returns the member as it stands: the name states
// gives bp_revireraz_get_states. No lock is taken, and a member that is null is returned as null.
#define BP_POOL_ACCESSOR(type, name, field)  \
  type bp_revireraz_get_##name(bp_revireraz* pool) { \
    bp_revireraz_check(pool);                       \
    return pool->field;                             \
  }
BP_POOL_ACCESSOR(bp_states*, states, states)
BP_POOL_ACCESSOR(bp_statistics_t*, statistics, stats)
BP_POOL_ACCESSOR(bp_access_t*, access, access)
BP_POOL_ACCESSOR(uint64_t, hash_width, hash_width)
BP_POOL_ACCESSOR(uint32_t, compression_type, compression)
BP_POOL_ACCESSOR(uint32_t, signature_function, signature)
BP_POOL_ACCESSOR(blocklet_parser*, blocklet_parser, parser)
BP_POOL_ACCESSOR(bp_index*, index, index)
BP_POOL_ACCESSOR(bp_cluster_cache*, cluster_cache, cluster_cache)
BP_POOL_ACCESSOR(bv_quarantine*, quarantine, quarantine)
BP_POOL_ACCESSOR(bp_blob_tree*, blob_tree, blob_tree)
BP_POOL_ACCESSOR(bp_master_journal*, master_journal, master_journal)
BP_POOL_ACCESSOR(bp_integrity_t*, integrity, integrity)
BP_POOL_ACCESSOR(bp_blocklet_extractor*, blocklet_extractor, extractor)
BP_POOL_ACCESSOR(bp_retrieve_queue*, retrieve_queue, retrieve_queue)
BP_POOL_ACCESSOR(bp_work_queue*, work_queue, work_queue)
BP_POOL_ACCESSOR(bp_pattern_blocklet_matcher*, pattern_matcher, pattern_matcher)
BP_POOL_ACCESSOR(bp_blocklet_filter*, blocklet_filter, blocklet_filter)
BP_POOL_ACCESSOR(bv_observe_t*, observe, observe)
BP_POOL_ACCESSOR(uint32_t, open_time, open_time)
#undef BP_POOL_ACCESSOR

bp_cluster_table* bp_revireraz_get_cluster_table(bp_revireraz* pool) {
  bp_revireraz_check(pool);
  // Parts given from outside win over the pool's own.
  bp::ClusterEngineParts* parts = pool->engine_parts ? pool->engine_parts : pool->own_engine_parts.get();
  // The cast gives null both for no parts and for parts of another class, so callers must be ready
  // for a pool without a cluster table.
  auto* standard = dynamic_cast<bp::StandardEngineParts*>(parts);
  return standard ? standard->table() : nullptr;
}

bool bp_revireraz_is_compressed(bp_revireraz* pool) { return bp_revireraz_get_compression_type(pool) != 0; }

bool bp_revireraz_get_blob_logging(bp_revireraz* pool) {
  bp_revireraz_check(pool);
  return pool->blob_logging != 0;
}

const char* bp_revireraz_root_dir(const bp_revireraz* pool) {
  bp_revireraz_check(pool);
  return pool->root.c_str();
}

const char* bp_revireraz_get_settings_file(const bp_revireraz* pool) {
  bp_revireraz_check(pool);
  return pool->settings_file.c_str();
}

const char* bp_revireraz_get_states_file(const bp_revireraz* pool) {
  bp_revireraz_check(pool);
  return pool->states_file.c_str();
}

const char* bp_revireraz_get_statistics_file(const bp_revireraz* pool) {
  bp_revireraz_check(pool);
  return pool->statistics_file.c_str();
}

// ---- Limits and memory ----

bool bp_revireraz_count_progress(bp_revireraz* pool, uint64_t length) {
  bp_revireraz_check(pool);
  // Bytes after which a call answers true. With calls of 0x80000 from a count of 0, the first two
  // bring it to 0x100000 and answer false; the third finds the step reached, restarts the count at
  // its own 0x80000 and answers true.
  constexpr uint64_t kStep = 0x100000;
  uint64_t seen = pool->progress_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the next turn decides again from the current count. Of
  // several threads that see the step reached, only the one whose exchange succeeds against that
  // value answers true. Relaxed order is enough because the counter guards no other data.
  for (;;) {
    if (seen < kStep) {
      if (pool->progress_bytes.compare_exchange_weak(seen, seen + length, std::memory_order_relaxed)) return false;
    } else if (pool->progress_bytes.compare_exchange_weak(seen, length, std::memory_order_relaxed)) {
      return true;
    }
  }
}

error_stack* bp_revireraz_check_disk_usage(bp_revireraz* pool) {
  bp_revireraz_check(pool);
  // A limit of 0 means no limit, and the check then costs no look at the counters.
  const int64_t limit = bp_revireraz_get_setting(pool, 41);
  if (limit == 0 || pool->stats == nullptr) return nullptr;
  int64_t usage = bp_statistics_get(pool->stats, BP_STAT_DISK);
  if (usage <= 0) {
    // The counters were reset (their file was lost or damaged): the usage
    // is counted afresh, or the limit would never hold again.
    bp_statistics_t* n = bp_statistics_create();
    if (error_stack* e = bp_verify_disk_usage(pool, nullptr, nullptr, n)) return e;
    usage = bp_statistics_get(n, BP_STAT_DISK);
    bp_statistics_destroy(n);
    // Tested again because other threads may have moved the counter during the long count; a
    // figure that has become positive is kept.
    if (bp_statistics_get(pool->stats, BP_STAT_DISK) <= 0) bp_statistics_set(pool->stats, nullptr, BP_STAT_DISK, usage);
  }
  // Reaching the limit already counts as exceeding it: with a limit of 1000 bytes, 999 passes and
  // 1000 fails.
  if (usage < limit) return nullptr;
  return errstack_create(BP_ERR_DISK_LIMIT,
                         "Revireraz disk usage limit exceeded:\nCurrent usage = %ld bytes, MaxDisk = %ld bytes.",
                         static_cast<long>(usage), static_cast<long>(limit));
}

void bp_revireraz_estimate_memory(bp_revireraz* pool, bp_memory_estimate_t* record) {
  bp_revireraz_check(pool);
  // Cleared first so that a pool without an index or cluster cache reports 0 for their figures.
  std::memset(record, 0, sizeof *record);
  {
    // The close clears the members under this mutex before tearing them down.
    std::lock_guard<std::mutex> members(pool->reclaim_mutex);
    if (pool->index != nullptr) {
      bp_index_memory_usage usage{};
      bp_index_get_memory_usage(pool->index, &usage);
      // The order of this list fixes the places in the record: total goes to counts[1] and
      // per_cycle to counts[6], and the six cluster cache figures follow in counts[7] to
      // counts[12]. A new figure in between would shift what readers find.
      const uint64_t index[6] = {usage.total,      usage.fixed_overhead,   usage.bitmap,
                                 usage.write_cache, usage.in_memory_cycles, usage.per_cycle};
      std::copy(std::begin(index), std::end(index), record->counts + 1);
    }
    if (pool->cluster_cache != nullptr) {
      bp_cluster_cache_memory cache;
      bp_cluster_cache_estimate_memory(pool->cluster_cache, &cache);
      const uint64_t figures[6] = {cache.headers, cache.index, cache.bodies, cache.header_log, cache.queue, cache.table};
      std::copy(std::begin(figures), std::end(figures), record->counts + 7);
    }
  }
  // One snapshot serves all the settings below, so the sum cannot mix values from before and after
  // an update.
  auto s = bp_revireraz_acquire_settings(pool);
  auto n = [&](uint32_t setting) { return static_cast<uint64_t>(bp_settings_get_int(s.get(), setting)); };
  const uint64_t blocklets = n(54);
  // Only the largest candidate is added, not their sum. With n(54) = 64, n(36) = 100, n(35) = 200,
  // n(34) = 50 and n(151) = 300 the candidates are 164, 264, 114 and 300, so 300 counts; n(151) is
  // taken without the blocklet size.
  const uint64_t buffers = std::max({n(36) + blocklets, n(35) + blocklets, n(151), n(34) + blocklets});
  // counts[4] is the index's write cache as measured above, so this total must be formed after the
  // index part has run.
  record->counts[0] = pool->memory_at_creation + n(25) + n(26) + n(27) + record->counts[4] + buffers;
}

bool bp_revireraz_release_memory(bp_revireraz* pool) {
  bp_revireraz_check(pool);
  // Never waits: a close that holds the members is tearing them down, and
  // the cluster cache answers from what it has seen so far.
  std::unique_lock<std::mutex> members(pool->reclaim_mutex, std::try_to_lock);
  // False therefore means that nothing was released now, not that there is nothing to release.
  if (!members.owns_lock()) return false;
  // The index is asked first, and the cluster cache only when the index released nothing, so one
  // call takes memory from at most one of them.
  if (pool->index != nullptr && bp_index_release_memory(pool->index)) return true;
  return pool->cluster_cache != nullptr && bp_cluster_cache_release_memory(pool->cluster_cache);
}

uint64_t bp_revireraz_index_mode_cycles(bp_revireraz* pool, uint32_t mode) {
  bp_revireraz_check(pool);
  std::unique_lock<std::mutex> members(pool->reclaim_mutex, std::try_to_lock);
  // A count of 0 is also the answer while another thread holds the mutex or when there is no
  // index, so it does not prove that no cycle is in this mode.
  if (!members.owns_lock() || pool->index == nullptr) return 0;
  return bp_index_get_mode_cycle_count(pool->index, mode);
}

// ---- Settings ----

error_stack* bp_revireraz_check_new_settings(bp_revireraz* pool, bv_log* log, const bp_settings_t* proposed) {
  // Compares a complete proposed set with the live one and changes neither. Some failures carry
  // code -1 here; Propose gives them their final code.
  bp_revireraz_check(pool);
  auto live = bp_revireraz_acquire_settings(pool);
  uint32_t first = 0;
  if (!bp_settings_compare(proposed, live.get(), 2, &first))
    return errstack_create(-1, "Create-time settings are fixed and cannot be modified: %s is different.",
                           bp_settings_name(first));
  if (error_stack* e = bp_settings_validate(proposed, nullptr)) return e;
  const int64_t blocklet_now = bp_settings_get_int(live.get(), 50);
  const int64_t blocklet_new = bp_settings_get_int(proposed, 50);
  // The threshold may stay or fall: from 10, both 10 and 5 pass and 11 is refused. The BLOB
  // threshold below follows the same rule.
  if (blocklet_new > blocklet_now)
    return errstack_create(-1, "Blocklet tenure threshold cannot be increased (from %ld to %ld).",
                           static_cast<long>(blocklet_now), static_cast<long>(blocklet_new));
  const int64_t blob_now = bp_settings_get_int(live.get(), 59);
  const int64_t blob_new = bp_settings_get_int(proposed, 59);
  if (blob_new > blob_now)
    return errstack_create(-1, "BLOB tenure threshold cannot be increased (from %ld to %ld).",
                           static_cast<long>(blob_now), static_cast<long>(blob_new));
  // The header log must keep a whole entry between its low-space and
  // critical thresholds and buffer at least one entry, or it stalls.
  if (pool->states != nullptr)
    if (error_stack* e = bp_cluster_header_log_check_settings(proposed, pool->states)) return e;
  if (error_stack* e = bp_settings_check_change(live.get(), proposed)) return e;
  if (pool->states != nullptr) {
    // The comparison is with the compression at creation, not the live one, so the warning comes
    // back with each accepted change while the two differ. An unset state gives no warning, as
    // nothing is known to compare with. Neither case refuses the change.
    const uint64_t initial = bp_states_get(pool->states, BP_STATES_INITIAL_COMPRESSION_FUNCTION);
    const int64_t compression = bp_settings_get_int(proposed, 5);
    if (initial == 0 && compression != 0)
      BP_LOG(log, LOG_WARNING,
             "Turning on compression in a repository created with compression\ndisabled, may cause the BFST to "
             "create small cluster bodies.");
    else if (initial != 0 && initial != BP_STATES_UNSET && compression == 0)
      BP_LOG(log, LOG_WARNING,
             "Turning off compression in a repository created with compression\nenabled, may cause the BFST to "
             "cache cluster headers less efficiently.");
  }
  return nullptr;
}

namespace {

// The live settings with the array applied, checked as a change from them
// (caller holds the settings mutex).
error_stack* Propose(bp_revireraz* pool, const bp_settings_array_t* array, bv_log* log, SettingsPtr* working) {
  // Starting from a copy of the live settings means the array needs to name only what changes. The
  // mutex keeps a second change from starting from the same copy and overwriting this one.
  working->reset(pool->live->copy());
  if (error_stack* e = bp_settings_array_apply(array, working->get())) return Invalid(e);
  if (error_stack* e = bp_revireraz_check_new_settings(pool, log, working->get())) return Invalid(e);
  return nullptr;
}

error_stack* SaveChange(bp_revireraz* pool, bv_log* log, const bp_settings_t* live, const bp_settings_t* working) {
  // The file is written before the changes are logged, so the log does not report a change that
  // failed to reach the disk.
  if (error_stack* e = bp_settings_save(pool->stats, log, working, pool->settings_file.c_str()))
    return Add(e, "Error updating settings.");
  bp_settings_log_changes(live, working, log);
  return nullptr;
}

}  // namespace

// Changes the settings file but publishes no snapshot, so readers of this pool keep the old
// values; bp_revireraz_update_settings is the call that changes them in a running pool.
error_stack* bp_revireraz_set_settings(bp_revireraz* pool, const bp_settings_array_t* array, bv_log* log) {
  bp_revireraz_check(pool);
  std::lock_guard<std::mutex> changing(pool->settings_mutex);
  auto live = pool->live->acquire();
  SettingsPtr working;
  if (error_stack* e = Propose(pool, array, log, &working)) return e;
  if (pool->states != nullptr && bp_settings_get_int(working.get(), 24) != bp_settings_get_int(live.get(), 24)) {
    // The mark is set before the file is saved, so it is already in place when the new value of
    // setting 24 is stored.
    bp_states_set(pool->states, BP_STATES_CLUSTER_TABLE_VERIFY, kClusterTableVerifyAfterChange);
    BP_LOG(log, LOG_NOTICE, "Setting %s has changed. An automatic cluster table verify has been triggered.",
           bp_settings_name(24));
  }
  return SaveChange(pool, log, live.get(), working.get());
}

error_stack* bp_revireraz_update_settings(bp_revireraz* pool, const bp_settings_array_t* array, bv_log* log) {
  bp_revireraz_check(pool);
  std::lock_guard<std::mutex> changing(pool->settings_mutex);
  auto live = pool->live->acquire();
  SettingsPtr working;
  if (error_stack* e = Propose(pool, array, log, &working)) return e;
  uint32_t first = 0;
  // The live and working sets are compared, not the array inspected, so naming a local-only
  // setting with its present value is accepted.
  if (!bp_settings_compare(live.get(), working.get(), 3, &first)) {
    error_stack* e = errstack_create(BP_ERR_NOT_SUPPORTED, "%s can only be changed locally.", bp_settings_name(first));
    return Add(e, "Error updating settings.");
  }
  // Saving comes before publishing: if the write fails, the pool goes on with the old settings and
  // no reader has seen the new ones.
  if (error_stack* e = SaveChange(pool, log, live.get(), working.get())) return e;
  // Readers keep the snapshot they hold; the old one stays alive until the
  // close for those that were handed a plain pointer to it.
  pool->retired.push_back(live);
  // release() hands the copy over to pool->live, so working is empty from here on and must not be
  // used again.
  pool->live->publish(working.release());
  const bp_settings_t* now = bp_revireraz_live(pool);
  bp_settings_check(now);
  // By now the change is saved and live, so an error from here on means that a later step failed,
  // not that the old settings are back.
  if (error_stack* e = bp_revireraz_load_extra_parameters(log, pool->root.c_str(), now))
    return Add(e, "Error updating settings.");
  // Members read settings through the pointer they were handed; each now
  // reads the new snapshot and acts on what changed.
  if (pool->work_queue != nullptr) bp_work_queue_use_settings(pool->work_queue, now, log);
  // The members are optional here: one that the pool does not have is passed over.
  if (pool->cluster_cache != nullptr)
    if (error_stack* e = bp_cluster_cache_use_settings(pool->cluster_cache, now, log))
      return Add(e, "Error updating settings.");
  if (pool->scrub != nullptr) bp_verify_scrub_settings_changed(pool->scrub, log);
  return nullptr;
}

error_stack* bp_revireraz_load_extra_parameters(bv_log* log, const char* root, const bp_settings_t* settings) {
  char value[BP_SETTING_STRING_MAX + 1];
  // An empty setting means no extra file, which counts as success.
  if (bp_settings_get_string(settings, 186, value) == 0) return nullptr;
  std::string path = value;
  // A relative name is taken from the pool's root: "extra.txt" under "/pool/" is joined to
  // "/pool//extra.txt" and normalized to "/pool/extra.txt". Dot segments are folded as text,
  // without looking at the disk.
  if (value[0] != '/') path = std::filesystem::path(std::string(root) + "/" + value).lexically_normal().string();
  error_stack* e = bv_kvparam_load_file(path.c_str());
  if (e == nullptr) {
    BP_LOG(log, LOG_NOTICE, "Loaded extra parameters from %s.", value);
    return nullptr;
  }
  // A missing file is only warned about and the call succeeds, while other errors go back to the
  // caller. The stack is freed here because it is not passed on.
  if (errstack_code(e) == kErrNoEntry) {
    if (log != nullptr) log_print_error_stack(log, LOG_WARNING, __FILE__, __func__, __LINE__, e);
    errstack_destroy(e);
    return nullptr;
  }
  return e;
}
