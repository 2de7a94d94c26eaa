// The blocklet matcher: whether a blocklet about to be stored is already
// held by a cluster, and which cluster and blocklet. Sources, cheapest
// first (source flags): 1 the cluster at hand, 4 the clusters of the
// cluster cache that may hold the hash, 2 the index looked up in memory,
// 8 the index on disk (only when memory cannot tell and the BLOB budget
// allows it). Every candidate cluster is checked out and searched by hash
// prefix; a candidate is accepted only after the match rules:
//   hash rules  full hash equal, expected length equal (else a collision),
//               data-absent blocklets refused unless accepted, copy rule;
//   data rules  as the hash rules for a parsed blocklet with data; a
//               length that differs (or data that differs, when comparing)
//               marks the stored blocklet collided; absent or corrupt
//               stored data is repaired from the new blocklet.
// An index entry whose cluster no longer holds its key is collected as a
// stale entry in the cycle lock and deleted when that lock is released.
//
// Lock order: the matcher never waits for a cycle lock while it holds a
// checked-out cluster: it tries, and when the cycle is busy it checks the
// cluster in first. With a cycle locked it may check out any number of
// clusters, one after another.
//
// Clusters are handed over: the in/out cluster is the caller's cluster at
// hand, which the matcher may check in; it returns the cluster it holds at
// the end (the matched one, the caller's, or none), checked out.
//
// The calls run on the caller's thread; the view, the index and the
// clusters lock themselves.
#pragma once

#include <cstdint>

struct bp_cluster;
struct bp_cluster_view;
struct bp_cycle_lock;
struct bp_index;
struct bp_parsed_blocklet;
struct bp_settings_t;
struct bp_statistics_t;
struct bv_array;
struct bv_log;
struct error_stack;

namespace bp {

class BlobBudget;

// What the matcher needs of the operation's cluster view.
class MatchView {
 public:
  virtual ~MatchView() = default;
  // Checks the cluster out (header at least), charging the budget (may be
  // NULL). *out is NULL without error when the budget refused the header
  // read, or with no_wait when the cluster is busy.
  [[nodiscard]] virtual error_stack* check_out(bv_log* log, BlobBudget* budget, uint32_t number, bool no_wait,
                                               bp_cluster** out) = 0;
  [[nodiscard]] virtual error_stack* check_in(bp_cluster* cluster) = 0;
  // Reads the body of a checked-out cluster that is not complete.
  [[nodiscard]] virtual error_stack* make_complete(bv_log* log, bp_cluster* cluster) = 0;
  // Compacts a checked-out cluster; *compacted tells whether it changed.
  [[nodiscard]] virtual error_stack* compact(bv_log* log, bp_cluster* cluster, bool* compacted) = 0;
  // Appends to clusters (4-byte elements) the cached clusters that may hold
  // a blocklet with this hash.
  virtual void candidates(bv_log* log, const uint8_t* hash, bv_array* clusters) = 0;
  // The highest cluster number allocated so far.
  virtual uint32_t highest_cluster_number() = 0;
};

// The matcher's road through an operation's cluster view (borrowed; it
// must outlive this object). Candidates are what the cluster cache index
// gives for the hash.
class ClusterViewMatchView final : public MatchView {
 public:
  explicit ClusterViewMatchView(bp_cluster_view* view) : view_(view) {}
  [[nodiscard]] error_stack* check_out(bv_log* log, BlobBudget* budget, uint32_t number, bool no_wait,
                                       bp_cluster** out) override;
  [[nodiscard]] error_stack* check_in(bp_cluster* cluster) override;
  [[nodiscard]] error_stack* make_complete(bv_log* log, bp_cluster* cluster) override;
  [[nodiscard]] error_stack* compact(bv_log* log, bp_cluster* cluster, bool* compacted) override;
  void candidates(bv_log* log, const uint8_t* hash, bv_array* clusters) override;
  uint32_t highest_cluster_number() override;

 private:
  bp_cluster_view* view_;
};

}  // namespace bp

// The revireraz as the matcher sees it (all borrowed).
struct bp_blocklet_matcher_env {
  bp_index* index;
  bp_statistics_t* stats;
  const bp_settings_t* settings;
  uint32_t hash_width;
};

// Sources.
inline constexpr uint32_t BP_MATCH_CURRENT_CLUSTER = 0x1;
inline constexpr uint32_t BP_MATCH_INDEX_MEMORY = 0x2;
inline constexpr uint32_t BP_MATCH_CLUSTER_CACHE = 0x4;
inline constexpr uint32_t BP_MATCH_INDEX_DISK = 0x8;

// Copy rules: which stored blocklets with the copy flag (0x10) may match.
inline constexpr uint32_t BP_MATCH_COPIES_NEVER = 0;
inline constexpr uint32_t BP_MATCH_COPIES_ANY = 1;
inline constexpr uint32_t BP_MATCH_COPIES_ONLY = 2;

// A store's match by hash and length (0: unknown), with its own cycle lock.
// candidates (4-byte elements, emptied here) is required with source 4.
// collision and unavailable (optional): when given, a collision or an
// unavailable cluster also ends the search, and is reported.
[[nodiscard]] error_stack* bp_blocklet_matcher_find_match(const bp_blocklet_matcher_env* env, bp::MatchView* view,
                                                          bv_log* log, bp::BlobBudget* budget, bv_array* candidates,
                                                          const uint8_t* hash, uint64_t length, uint32_t sources,
                                                          bool accept_absent, bp_cluster** cluster,
                                                          int32_t* blocklet, bool* matched, bool* collision,
                                                          bool* unavailable);
// The match of a parsed blocklet with data, under the caller's lock (any
// content; required for sources 2 and 8), which stays locked with the
// stale entries it collected.
[[nodiscard]] error_stack* bp_blocklet_matcher_find_match_index_first(
    const bp_blocklet_matcher_env* env, bp::MatchView* view, bv_log* log, bp::BlobBudget* budget,
    bv_array* candidates, const bp_parsed_blocklet* parsed, bool compare_data, uint32_t sources,
    bp_cycle_lock* lock, bool* matched, bp_cluster** cluster, int32_t* blocklet, bool* collision,
    bool* unavailable);
// Whether the index holds an entry for the hash naming cluster; touches no
// cluster. The lock must hold the hash's cycle.
[[nodiscard]] error_stack* bp_blocklet_matcher_find_index_entry(const bp_blocklet_matcher_env* env,
                                                                bp::MatchView* view, bv_log* log, uint32_t cluster,
                                                                const uint8_t* hash, bp_cycle_lock* lock,
                                                                bool* found);
// A copy of the blocklet in any cluster but `other`, absent data refused
// (cached clusters first, then the index). The lock must hold the hash's
// cycle.
[[nodiscard]] error_stack* bp_blocklet_matcher_find_other_copy(const bp_blocklet_matcher_env* env,
                                                               bp::MatchView* view, bv_log* log,
                                                               bp::BlobBudget* budget, uint32_t other,
                                                               const uint8_t* hash, bp_cycle_lock* lock,
                                                               bp_cluster** cluster, int32_t* blocklet,
                                                               bool* collision);
// Through the index only: a blocklet flagged as a copy in any cluster but
// `other`. The lock must hold the hash's cycle.
[[nodiscard]] error_stack* bp_blocklet_matcher_find_duplicate(const bp_blocklet_matcher_env* env,
                                                              bp::MatchView* view, bv_log* log,
                                                              bp::BlobBudget* budget, uint32_t other,
                                                              const uint8_t* hash, bp_cycle_lock* lock,
                                                              bp_cluster** cluster, int32_t* blocklet,
                                                              bool* collision);
// The hash rules against blocklet n of a cluster the caller holds.
bool bp_blocklet_matcher_match_hash(bv_log* log, bp_statistics_t* stats, bp_cluster* cluster, uint32_t n,
                                    const uint8_t* hash, uint64_t expected_length, uint32_t hash_width,
                                    uint32_t copy_rule, bool accept_absent, bool* collision);
// The data rules against blocklet *n; *n may change (or become -1) when the
// cluster was compacted for a repair.
[[nodiscard]] error_stack* bp_blocklet_matcher_match_data(bp::MatchView* view, bv_log* log, bp_statistics_t* stats,
                                                          const bp_settings_t* settings, bp_cluster* cluster,
                                                          int32_t* n, const bp_parsed_blocklet* parsed,
                                                          bool compare_data, bool* matched, bool* collision);
