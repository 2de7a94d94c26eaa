// Where cluster bodies live on disk. Every cluster keeps its body in a file
// of its own, spread over a tree of fixed depth D under "cluster_bodies" so
// that no directory holds more than F (furcation) entries:
//
//   <root>/cluster_bodies/<D-1 directory levels>/<file>
//
// For cluster n let m = n - 1; the digit of m at level L is
// (m / F^L) mod F. Level 0 names the file ("%04lu" of the digit, then
// ".dat", or ".tmp" for the temporary copy of a safe write), levels D - 1
// down to 1 name the directories ("%02u_%04lu" of level and digit). File
// names are cut to 8 characters, so with F above 10000 a five-digit name
// keeps ".da" / ".tm". With D = 1 the files lie in "cluster_bodies" itself.
// Example (F 256, D 4): cluster 257 is 03_0000/02_0000/01_0001/0000.dat.
//
// Cluster 0 does not exist (every call stops the process on it). The
// settings checks keep F^D at least MaxClusterCount, so numbers never share
// a path.
//
// Directories come into being one leaf at a time as the pool grows
// (create_cluster_directories for each new number); the parent of each new
// directory is synced so the entry survives a crash. A directory found
// missing later (a body write, a bulk allocation) is re-created with the
// whole chain above it (recreate_cluster_directories). At open,
// find_highest_cluster_number finds the highest cluster that has a body or
// temporary file; anything in the tree that is not one of its names is a
// foreign file: logged at Warning each time a search meets it, never
// removed.
//
// File operations go through the counting wrappers with the statistics
// object (may be NULL). The object is immutable after construction and
// safe for concurrent use; the directory operations are serialised by the
// body tree's mutex.
#pragma once

#include <cstdint>
#include <string>

#include "revireraz/lib/bp_settings.h"

struct bp_statistics_t;
struct bv_file_path;
struct bv_log;
struct error_stack;

namespace bp {

class ClusterBodyTreePath {
 public:
  // root: the pool's cluster directory. F and D come from the settings
  // ClusterTreeFurcation and ClusterTreeDepth.
  ClusterBodyTreePath(const char* root, bp_statistics_t* stats, const bp_settings_t* settings);
  ~ClusterBodyTreePath();
  ClusterBodyTreePath(const ClusterBodyTreePath&) = delete;
  ClusterBodyTreePath& operator=(const ClusterBodyTreePath&) = delete;

  // Stops the process on a damaged object.
  void check() const;

  uint32_t furcation() const { return furcation_; }
  uint32_t depth() const { return depth_; }
  // "<root>/cluster_bodies/".
  const std::string& body_root() const { return body_root_; }
  const std::string& root() const { return root_; }

  // Appends to path (which should be empty) the body root and the
  // directory components of cluster n, ending in '/'.
  void directory(uint32_t n, bv_file_path* path) const;
  // Appends the body (or temporary) file name of cluster n.
  void file_name(uint32_t n, bool temporary, bv_file_path* path) const;
  // directory, then file name.
  void file_path(uint32_t n, bool temporary, bv_file_path* path) const;
  std::string file_path(uint32_t n, bool temporary) const;
  std::string directory(uint32_t n) const;

  // Creates the root directory and the body root when missing (Warning
  // "Cluster directory ... is missing ... Recreating...").
  [[nodiscard]] error_stack* check_root_directories(bv_log* log) const;
  // The directories a new cluster n needs (nothing when n shares the leaf
  // of n - 1); each new directory's parent is synced. A directory missing
  // above turns into a full re-creation.
  [[nodiscard]] error_stack* create_cluster_directories(bv_log* log, uint32_t n) const;
  // Makes sure every directory on the way to cluster n exists, syncing each
  // parent.
  [[nodiscard]] error_stack* recreate_cluster_directories(bv_log* log, uint32_t n) const;
  // The highest cluster that has a body or temporary file, 0 for none.
  [[nodiscard]] error_stack* find_highest_cluster_number(bv_log* log, uint32_t* out) const;
  // Forces a directory's entries to disk.
  [[nodiscard]] error_stack* sync_directory(bv_log* log, const char* path) const;
  void report_foreign_file(bv_log* log, const char* directory, const char* name) const;

  // (m / base^level) mod base; level at most 100, base 1..65536.
  static uint64_t cluster_tree_digit(uint64_t m, uint32_t level, uint32_t base);
  // Name parsers (input from disk: never stop the process). A directory
  // name of level `level`: 7 or 8 characters, "LL_" then decimal digits,
  // LL equal to level and the digit below furcation. A file name: exactly 8
  // characters, 4 decimal digits then ".dat" or ".tmp", or (furcation above
  // 9999 only) 5 digits then ".da"; the digit below furcation. A five-digit
  // ".tm" name is not a name of the tree.
  static bool parse_directory_name(const char* name, uint32_t level, uint32_t furcation, uint64_t* digit);
  static bool parse_file_name(const char* name, uint32_t furcation, uint64_t* digit, bool* temporary);

 private:
  [[nodiscard]] error_stack* search_directory(bv_log* log, const std::string& path, uint32_t levels_left,
                                              uint64_t base, uint64_t* found) const;
  [[nodiscard]] error_stack* search_files(bv_log* log, const std::string& path, uint64_t base,
                                          uint64_t* found) const;
  [[nodiscard]] error_stack* ensure_directory(bv_log* log, const std::string& path) const;
  std::string component(uint64_t m, uint32_t level) const;

  uint32_t magic1_;
  std::string root_;
  std::string body_root_;
  bp_statistics_t* stats_;
  uint32_t furcation_;
  uint32_t depth_;
  uint32_t magic2_;
};

}  // namespace bp
