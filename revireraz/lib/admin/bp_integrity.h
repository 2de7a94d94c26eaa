// Integrity state of an open pool: which clusters must be checked because
// the previous run may have left them damaged.
//
// Every cluster header carries an integrity tag; the pool's current tag is
// state BP_STATES_INTEGRITY_TAG. When an open finds that clusters must be
// checked it raises the current tag by one, so that every stored tag
// differs, and the cluster cache checks such a cluster when it next loads
// it (bp_integrity_cluster_needs_check) and gives it the current tag
// (bp_integrity_mark_cluster). Which clusters count:
//   - all of them (check-all) when the journals of the previous run are
//     incomplete (a journal was corrupt or missing), or when the pool
//     keeps no journals and its previous run did not end cleanly;
//   - those the recovered journals name, when there are recovered
//     journals or the pool is suspect (its previous run, or an earlier
//     one whose verification has not completed, ended uncleanly);
//   - none otherwise.
// A pool that ended uncleanly stays suspect (BP_STATES_UNCLEAN_SHUTDOWN 1)
// across opens until a verification completes (bp_integrity_complete).
//
// States: created at the open -> checking (all, or listed) or idle ->
// complete -> idle -> destroyed at the close. Invariants: check-all implies
// checking, and check-all has no list.
//
// Thread rule: the cluster list is read under "integrity mutex" held shared
// and dropped under it held exclusively; the marks and the tag are set at
// creation and completion only.
#pragma once

#include <cstdint>
#include <vector>

struct bp_cluster;
struct bp_integrity_t;
struct bp_states;
struct bp_statistics_t;
struct bv_log;
struct error_stack;

namespace bp {

class IntegrityState;

// What the integrity state needs of the master journal that hands journals
// to sessions and finds them again after an interruption.
class JournalRecovery {
 public:
  virtual ~JournalRecovery() = default;
  // Some journal content may be missing (a journal was corrupt or gone).
  virtual bool is_incomplete() = 0;
  // Journals with content were found from the previous run.
  virtual bool has_recovered() = 0;
  // The clusters the recovered journals name, sorted, without duplicates.
  virtual std::vector<uint32_t> cluster_numbers() = 0;
  // After the recovery that used them: recreates unreadable journals,
  // empties recovered ones and clears the incomplete mark.
  [[nodiscard]] virtual error_stack* reset(bv_log* log) = 0;
};

}  // namespace bp

// journal (may be NULL: the pool keeps no journals) must outlive the
// state; so must states. unclean: the previous run ended without a clean
// close, which adds 1 to BP_STAT_UNCLEAN_SHUTDOWN_COUNT (stats may be
// NULL), sets BP_STATES_UNCLEAN_SHUTDOWN and logs (Warning) "The Revireraz
// was uncleanly shut down."; an earlier unclean end not yet verified logs
// that it has been shut down uncleanly in the past. *out is set only on
// success (failure to make the mutex: code 10009).
[[nodiscard]] error_stack* bp_integrity_create(bp::JournalRecovery* journal, bv_log* log, bp_statistics_t* stats,
                                               bp_states* states, bool unclean, bp_integrity_t** out);
void bp_integrity_destroy(bp_integrity_t* integrity);
void bp_integrity_check(const bp_integrity_t* integrity);

bool bp_integrity_is_checking(const bp_integrity_t* integrity);
bool bp_integrity_is_checking_all(const bp_integrity_t* integrity);
uint32_t bp_integrity_get_tag(const bp_integrity_t* integrity);
// The clusters listed for a check (empty for none or check-all).
std::vector<uint32_t> bp_integrity_get_cluster_list(bp_integrity_t* integrity);

// Whether the cluster must be checked before it is used.
bool bp_integrity_cluster_needs_check(bp_integrity_t* integrity, bp_cluster* cluster);
// Gives the cluster's header the current tag.
void bp_integrity_mark_cluster(bp_integrity_t* integrity, bp_cluster* cluster);
void bp_integrity_drop_cluster_list(bp_integrity_t* integrity);
// After a verification checked what was needed: resets the journals (their
// error is returned and nothing else changes), clears
// BP_STATES_UNCLEAN_SHUTDOWN and stops checking.
[[nodiscard]] error_stack* bp_integrity_complete(bp_integrity_t* integrity, bv_log* log);

// The state as the cluster cache sees it (owned by the integrity state).
bp::IntegrityState* bp_integrity_port(bp_integrity_t* integrity);
