// The cluster body tree: the one place through which the cluster cache, the
// cluster queue and the body pre-allocator read, write, truncate and
// pre-allocate cluster bodies. It owns the naming of body files
// (bp::ClusterBodyTreePath), the set of clusters whose body files were
// pre-allocated but not yet written, and the highest cluster number whose
// directories exist ("highest prepared"); the body I/O itself goes to a
// storage strategy chosen by PoolType_: the file-system strategy (0,
// "Normal": one file per body) or the analysis strategy (1, "Analysis":
// stores nothing).
//
// Lifecycle: created when the cluster cache opens (after the cluster pool,
// before the header log is read), destroyed when it closes, with a final
// sync. The highest prepared number starts at the highest cluster that has
// a body or temporary file and only grows (the pre-allocator may set it
// back after releasing unused placeholders). A cluster is in the
// pre-allocated set from its pre-allocation until its first body write or
// its release.
//
// Body files and crashes (file-system strategy): an in-place write
// overwrites the body file; a safe write writes "<n>.tmp", syncs it, renames
// it over the body and syncs the directory, so a crash leaves either the old
// or the new body, never a mix. A read that finds no body but a temporary
// file promotes it (it is a safe write cut short between an old program's
// delete and rename); bp_cluster_body_tree_delete_temporary completes or
// discards a temporary file the same way. Directory entries of freshly
// written bodies are synced lazily: at the latest when a body lands in
// another directory or when the tree is synced.
//
// Thread rule: the tree mutex guards the pre-allocated set, the highest
// prepared number, directory preparation and the strategy's sync. Body
// reads, writes and truncations take no tree lock: ordering the I/O of one
// cluster is the callers' business (the cluster queue); different clusters
// go in parallel. Every function returning error_stack* returns NULL on
// success; the caller owns a returned stack. Cluster 0 stops the process
// ("Cluster is zero.").
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <cstdint>
#include <string>
#include <vector>

#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"

struct bp_cluster_body;
struct bp_cluster_body_tree;
struct bp_states;
struct bp_statistics_t;
struct bv_array;
struct bv_log;
struct bv_quarantine_event;
struct error_stack;
struct o_stream;

namespace bp {

class ClusterBodyTreePath;
class QuarantinePort;

// Where bodies are kept. All operations may run concurrently for different
// clusters.
class ClusterBodyTreeStrategy {
 public:
  virtual ~ClusterBodyTreeStrategy() = default;
  virtual bool supports_truncation() = 0;
  // The cluster body size (bp_cluster_body_max_size).
  virtual uint64_t get_body_size() = 0;
  // Writes the body of cluster n (safe: through the temporary file).
  // pending: in, the new length minus the stored file's length (negative:
  // the file shrinks); out, what is still to change (0 after a complete
  // write, L - written after a failed one). disk (in: the pending change)
  // receives the change of bytes on disk.
  [[nodiscard]] virtual error_stack* write_body(bv_log* log, uint32_t n, bool safe, bp_cluster_body* body,
                                                int64_t* pending, int64_t* disk) = 0;
  // Writes the body in place where bytes [0, from) already stand in the
  // file unchanged: a strategy may write only the rest. *pending and *disk
  // as for write_body, as if the whole body had been written.
  [[nodiscard]] virtual error_stack* write_body_from(bv_log* log, uint32_t n, bp_cluster_body* body, uint64_t from,
                                                     int64_t* pending, int64_t* disk) {
    (void)from;
    return write_body(log, n, false, body, pending, disk);
  }
  // Reads cluster n's body into body (already sized to the body size);
  // *length the bytes read. A missing body reads as empty.
  [[nodiscard]] virtual error_stack* read_body(bv_log* log, uint32_t n, bp_cluster_body* body,
                                               uint64_t* length) = 0;
  [[nodiscard]] virtual error_stack* read_body_range(bv_log* log, uint32_t n, uint64_t offset, uint64_t length,
                                                     void* buffer, uint64_t* read) = 0;
  // A missing body file fails with code 50005 (the foundation's "no
  // entry"), which the tree treats as a warning.
  [[nodiscard]] virtual error_stack* truncate_body(bv_log* log, uint32_t n, uint64_t length) = 0;
  [[nodiscard]] virtual error_stack* delete_temporary_body(bv_log* log, uint32_t n) = 0;
  [[nodiscard]] virtual error_stack* sync(bv_log* log) = 0;
  [[nodiscard]] virtual error_stack* preserve_body(bv_quarantine_event* event, bv_log* log, uint32_t n) = 0;
  virtual void settings_changed(bv_log*, const bp_settings_t*) {}
  virtual void print(uint32_t n, o_stream* out) = 0;
  [[nodiscard]] virtual error_stack* prepare_cluster(bv_log*, uint32_t) { return nullptr; }
};

// PoolType_ 1: keeps nothing; reads give the full body size of untouched
// bytes, range reads 0 bytes.
class AnalysisClusterBodyTreeStrategy : public ClusterBodyTreeStrategy {
 public:
  explicit AnalysisClusterBodyTreeStrategy(uint64_t body_size);
  ~AnalysisClusterBodyTreeStrategy() override;
  bool supports_truncation() override { return true; }
  uint64_t get_body_size() override;
  error_stack* write_body(bv_log* log, uint32_t n, bool safe, bp_cluster_body* body, int64_t* pending,
                          int64_t* disk) override;
  error_stack* read_body(bv_log* log, uint32_t n, bp_cluster_body* body, uint64_t* length) override;
  error_stack* read_body_range(bv_log* log, uint32_t n, uint64_t offset, uint64_t length, void* buffer,
                               uint64_t* read) override;
  error_stack* truncate_body(bv_log*, uint32_t, uint64_t) override { return nullptr; }
  error_stack* delete_temporary_body(bv_log*, uint32_t) override { return nullptr; }
  error_stack* sync(bv_log*) override { return nullptr; }
  error_stack* preserve_body(bv_quarantine_event*, bv_log*, uint32_t) override { return nullptr; }
  void print(uint32_t n, o_stream* out) override;

 private:
  uint32_t magic1_;
  uint64_t body_size_;
  uint32_t magic2_;
};

// PoolType_ 0: one file per body (see the file comment for the crash rules).
// Direct I/O (DirectIO 1): whole-body reads always; range reads and writes
// when the length is a multiple of 512, which then requires 512-aligned
// offsets and buffers (a violation stops the process: callers guarantee it).
class FilesystemClusterBodyTreeStrategy : public ClusterBodyTreeStrategy {
 public:
  // path and stats must outlive the strategy; quarantine (may be NULL)
  // receives preserved bodies.
  FilesystemClusterBodyTreeStrategy(const ClusterBodyTreePath* path, bp_statistics_t* stats,
                                    const bp_settings_t* settings, QuarantinePort* quarantine);
  ~FilesystemClusterBodyTreeStrategy() override;
  bool supports_truncation() override { return true; }
  uint64_t get_body_size() override;
  error_stack* write_body(bv_log* log, uint32_t n, bool safe, bp_cluster_body* body, int64_t* pending,
                          int64_t* disk) override;
  // Writes [from, end) of the body at its offset (from rounded down to a
  // sector); a missing file gets the whole body.
  error_stack* write_body_from(bv_log* log, uint32_t n, bp_cluster_body* body, uint64_t from, int64_t* pending,
                               int64_t* disk) override;
  error_stack* read_body(bv_log* log, uint32_t n, bp_cluster_body* body, uint64_t* length) override;
  error_stack* read_body_range(bv_log* log, uint32_t n, uint64_t offset, uint64_t length, void* buffer,
                               uint64_t* read) override;
  error_stack* truncate_body(bv_log* log, uint32_t n, uint64_t length) override;
  error_stack* delete_temporary_body(bv_log* log, uint32_t n) override;
  error_stack* sync(bv_log* log) override;
  error_stack* preserve_body(bv_quarantine_event* event, bv_log* log, uint32_t n) override;
  void print(uint32_t n, o_stream* out) override;

  // The directory whose entries are not yet synced ("" when none).
  std::string pending_directory();

 private:
  void check() const;
  // Writes the file; *written is the count.
  // from > 0: the file must exist (*missing otherwise) and only [from,
  // end) is written; *written still counts the whole body.
  [[nodiscard]] error_stack* write_file(bv_log* log, uint32_t n, bool safe, const std::string& target,
                                        bp_cluster_body* body, uint64_t* written, uint64_t from = 0,
                                        bool* missing_file = nullptr);
  [[nodiscard]] error_stack* load(bv_log* log, const std::string& path, bp_cluster_body* body, uint64_t limit,
                                  bool* missing, uint64_t* length);
  [[nodiscard]] error_stack* note_written(bv_log* log, const std::string& directory, bool synced_now);
  // Syncs the bodies written in place through the page cache.
  [[nodiscard]] error_stack* sync_unsynced_bodies(bv_log* log);

  uint32_t magic1_;
  const ClusterBodyTreePath* path_;
  bp_statistics_t* stats_;
  uint64_t body_size_;
  bool direct_io_;
  bool preallocate_;
  QuarantinePort* quarantine_;
  struct Locks;
  Locks* locks_;
  std::string pending_directory_;  // guarded by the I/O mutex
  // Bytes written in place since a write last synced its file.
  std::atomic<uint64_t> unsynced_{0};
  // Bodies written in place through the page cache and not synced since:
  // the next sync() syncs them (a sync of any other file does not reach
  // their bytes, as it reaches those of direct writes).
  std::mutex unsynced_mutex_;
  std::set<uint32_t> unsynced_bodies_;  // guarded by unsynced_mutex_
  uint32_t magic2_;
};

}  // namespace bp

// The tree is also the cluster cache's body-tree port (prepare and
// forensics).
struct bp_cluster_body_tree;

// Builds the tree over the pool's cluster directory (not empty: "Directory
// is empty.", code 8): the path object, the pre-allocated set, the mutex,
// the root directories (re-created with a warning when missing), the
// highest prepared number (from the files found) and the strategy of
// PoolType_ (another value: code 8 "Pool type must be one of "Normal" or
// "Analysis"."). quarantine (may be NULL) receives forensics; settings,
// states and stats must outlive the tree. On failure nothing is left and
// *out is NULL.
[[nodiscard]] error_stack* bp_cluster_body_tree_create(bp_cluster_body_tree** out, bp::QuarantinePort* quarantine,
                                                       bv_log* log, const bp_settings_t* settings,
                                                       bp_states* states, bp_statistics_t* stats,
                                                       const char* cluster_directory);
// Syncs first when asked (its error is returned), then frees the tree.
[[nodiscard]] error_stack* bp_cluster_body_tree_destroy(bp_cluster_body_tree* tree, bv_log* log, bool sync);
void bp_cluster_body_tree_check(const bp_cluster_body_tree* tree);
// The port the cluster cache takes (prepare, quarantine attach).
bp::ClusterBodyTree* bp_cluster_body_tree_port(bp_cluster_body_tree* tree);

// Creates the directories of every cluster from highest prepared + 1 up to
// n (nothing when n is not above it); the first failure ends the walk.
[[nodiscard]] error_stack* bp_cluster_body_tree_prepare(bp_cluster_body_tree* tree, bv_log* log, uint32_t n);
// Reads cluster n's body into the empty body ("Cluster body should be
// empty."), sized to what was read.
[[nodiscard]] error_stack* bp_cluster_body_tree_read(bp_cluster_body_tree* tree, bv_log* log, uint32_t n,
                                                     bp_cluster_body* body);
// Reads length bytes from offset into buffer; *read is the count and the
// rest of the buffer up to length is set to 0xFE.
[[nodiscard]] error_stack* bp_cluster_body_tree_read_range(bp_cluster_body_tree* tree, bv_log* log, uint32_t n,
                                                           uint64_t offset, uint64_t length, void* buffer,
                                                           uint64_t* read);
// Writes cluster n's body (safe: through the temporary file; see the
// strategy for *pending). n leaves the pre-allocated set whatever the
// outcome; the write and its disk change are counted in every case.
[[nodiscard]] error_stack* bp_cluster_body_tree_write(bp_cluster_body_tree* tree, bv_log* log, uint32_t n,
                                                      bp_cluster_body* body, bool safe, int64_t* pending);
// The same in place where bytes [0, from) of the body already stand in the
// file unchanged (a body that only grew since it was last written): only
// the rest need reach the disk.
[[nodiscard]] error_stack* bp_cluster_body_tree_write_from(bp_cluster_body_tree* tree, bv_log* log, uint32_t n,
                                                           bp_cluster_body* body, uint64_t from, int64_t* pending);
// Cuts cluster n's body file to length; change (negative) goes to the
// disk statistic. A missing file is a warning, not a failure. Code 7 when
// the strategy cannot truncate.
[[nodiscard]] error_stack* bp_cluster_body_tree_truncate(bp_cluster_body_tree* tree, bv_log* log, uint32_t n,
                                                         uint64_t length, int64_t change);
// Completes (no body: the temporary file becomes it) or discards (a body
// exists) cluster n's temporary file.
[[nodiscard]] error_stack* bp_cluster_body_tree_delete_temporary(bp_cluster_body_tree* tree, bv_log* log,
                                                                 uint32_t n);
// Moves cluster n's body file into the event, leaving a fresh copy behind.
[[nodiscard]] error_stack* bp_cluster_body_tree_preserve(bp_cluster_body_tree* tree, bv_quarantine_event* event,
                                                         bv_log* log, uint32_t n);
bool bp_cluster_body_tree_supports_truncation(bp_cluster_body_tree* tree);
uint64_t bp_cluster_body_tree_get_body_size(bp_cluster_body_tree* tree);
// Makes the pending directory entries durable.
[[nodiscard]] error_stack* bp_cluster_body_tree_sync(bp_cluster_body_tree* tree, bv_log* log);
void bp_cluster_body_tree_settings_changed(bp_cluster_body_tree* tree, bv_log* log);
// The same with a new settings object to read from now on (it must outlive
// the tree).
void bp_cluster_body_tree_use_settings(bp_cluster_body_tree* tree, const bp_settings_t* settings, bv_log* log);
void bp_cluster_body_tree_print(bp_cluster_body_tree* tree, uint32_t n, o_stream* out);
// The body file path of cluster n ("Invalid cluster number." for 0).
std::string bp_cluster_body_tree_get_path(bp_cluster_body_tree* tree, uint32_t n);
const bp::ClusterBodyTreePath* bp_cluster_body_tree_get_path_object(bp_cluster_body_tree* tree);
uint32_t bp_cluster_body_tree_get_highest(bp_cluster_body_tree* tree);
void bp_cluster_body_tree_set_highest(bp_cluster_body_tree* tree, uint32_t n);
// A copy of the pre-allocated set, ascending.
std::vector<uint32_t> bp_cluster_body_tree_get_preallocated(bp_cluster_body_tree* tree);

// Whether cluster n has a body: its body file, else its temporary file.
// Unless placeholders count, an empty file whose allocated size is the body
// size (an unused pre-allocation) does not.
[[nodiscard]] error_stack* bp_cluster_body_tree_exists(bp_cluster_body_tree* tree, bv_log* log, uint32_t n,
                                                       bool count_placeholders, bool* exists);
// Gives back the space allocated beyond the body file's length (a missing
// file is a warning).
[[nodiscard]] error_stack* bp_cluster_body_tree_shrink(bp_cluster_body_tree* tree, bv_log* log, uint32_t n);
// Creates empty body files with size bytes reserved for clusters first ..
// first + count - 1, a leaf directory's batch at a time. A file standing in
// the way is moved into a quarantine event (or deleted when that fails) and
// its allocation retried. On failure every file this call made is released
// again.
[[nodiscard]] error_stack* bp_cluster_body_tree_preallocate(bp_cluster_body_tree* tree, bv_log* log, uint32_t first,
                                                            uint32_t count, uint64_t size);
// Removes cluster n from the pre-allocated set and deletes its file when it
// is still empty (a file with data is kept).
[[nodiscard]] error_stack* bp_cluster_body_tree_release_preallocated(bp_cluster_body_tree* tree, bv_log* log,
                                                                     uint32_t n);
// Creates "cluster_bodies" under directory.
[[nodiscard]] error_stack* bp_cluster_body_tree_create_root(bp_statistics_t* stats, bv_log* log,
                                                            const char* directory);
