// The blocklet matcher's record of one call and the steps its entry points
// share (private to the matcher and its tests).
#pragma once

#include <cstdint>

#include "revireraz/lib/index/bp_blocklet_matcher.h"

inline constexpr uint32_t kBlockletMatchMagic1 = 0x8606E513;
inline constexpr uint32_t kBlockletMatchMagic2 = 0xD626DCFF;
// What a finished match's magics read as.
inline constexpr uint32_t kBlockletMatchDeadMagic1 = 0x79F91AEC;
inline constexpr uint32_t kBlockletMatchDeadMagic2 = 0x29D92300;

// One call's match. The held cluster is checked out; it belongs to the
// caller at the end.
struct bp_blocklet_match {
  uint32_t magic1 = kBlockletMatchMagic1;
  const bp_blocklet_matcher_env* env = nullptr;
  bp::MatchView* view = nullptr;
  bp::BlobBudget* budget = nullptr;
  bp_cycle_lock* lock = nullptr;
  // The entry test: the cluster an entry must name; the "other" searches:
  // the cluster to skip.
  uint32_t target = 0;
  const bp_parsed_blocklet* parsed = nullptr;  // NULL: a match by hash alone
  const uint8_t* hash = nullptr;
  uint64_t length = 0;  // 0: unknown
  bool compare_data = false;
  uint32_t copy_rule = BP_MATCH_COPIES_NEVER;
  bool accept_absent = false;
  bool disk_lookup = false;  // set while the index is searched on disk
  bool matched = false;
  bp_cluster* cluster = nullptr;
  int32_t blocklet = -1;
  bool collision = false;
  bool unavailable = false;
  bool budget_denied = false;
  uint32_t magic2 = kBlockletMatchMagic2;
};

void bp_blocklet_match_check(const bp_blocklet_match* m);
// Starts a match holding the caller's cluster (may be NULL) under lock,
// which must be NULL or locked.
void bp_blocklet_match_init(bp_blocklet_match* m, const bp_blocklet_matcher_env* env, bp::MatchView* view,
                            bp::BlobBudget* budget, bp_cycle_lock* lock, bp_cluster* cluster);
// Counts a header write the budget refused (unavailable and budget denied
// both set) and poisons the magics. The held cluster stays the caller's.
void bp_blocklet_match_finish(bp_blocklet_match* m);

// Locks the hash's cycle with lock (the match's own lock, if it has one).
// Holding a cluster it only tries; when the cycle is busy it checks the
// cluster in first (even when that fails) and then waits.
[[nodiscard]] error_stack* bp_blocklet_matcher_lock_cycle(bp_blocklet_match* m, bv_log* log, bp_cycle_lock* lock);

// The match functions the index calls for each entry (state: the match).
// Checks cluster n out (or uses the held one) and applies the hash or data
// rules; a cluster that no longer holds the key adds stale entries to the
// match's lock.
[[nodiscard]] error_stack* bp_blocklet_matcher_match_in_cluster(void* state, bv_log* log, const void* blocklet,
                                                                uint32_t n, bool* matched);
// As bp_blocklet_matcher_match_in_cluster, but an entry naming the match's
// target cluster is no match.
[[nodiscard]] error_stack* bp_blocklet_matcher_match_in_other_cluster(void* state, bv_log* log, const void* blocklet,
                                                                      uint32_t n, bool* matched);
// Matches exactly when n is the match's target cluster; touches no cluster.
[[nodiscard]] error_stack* match_cluster_number(void* state, bv_log* log, const void* blocklet, uint32_t n,
                                                bool* matched);
// The cached clusters that may hold the hash, but skip, until one matches.
[[nodiscard]] error_stack* bp_blocklet_matcher_match_in_clusters(bp_blocklet_match* m, bv_log* log,
                                                                 bv_array* candidates, uint32_t skip);

// Reads stored blocklet *n and compares it with the parsed data; stored
// data found corrupt is repaired from the parsed data instead, and the
// repair decides the match.
[[nodiscard]] error_stack* bp_blocklet_matcher_check_data(bp::MatchView* view, bv_log* log,
                                                          const bp_settings_t* settings, bp_cluster* cluster,
                                                          int32_t* n, const bp_parsed_blocklet* parsed,
                                                          bool* matched);
// Writes the parsed blocklet's data over stored blocklet *n, compacting the
// cluster first when only that makes room (*n may then change or become
// -1). False when not repaired.
bool bp_blocklet_matcher_repair(bp::MatchView* view, bv_log* log, bp_cluster* cluster, int32_t* n,
                                const bp_parsed_blocklet* parsed);
