/*
 * Finds out whether a blocklet's hash, and where asked its data, is already held by some cluster,
 * trying the cluster at hand, cached candidates and the index in an order that depends on the
 * search. One bp_blocklet_match carries the hash, the rules, the budget, the cycle lock and the
 * single cluster held through a search. The index calls back with cluster numbers; the callback
 * checks the cluster out, compares, and keeps it on a match. Stale entries met under a cycle lock
 * are recorded on that lock. A cluster still held at the end passes to the caller, even when
 * nothing matched.
 */
#include "revireraz/lib/index/bp_blocklet_matcher.h"

#include <cstring>
#include <memory>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/index/bp_blocklet_matcher_i.h"
#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"

namespace {

// Set on a stored blocklet once its hash is known to stand for different data;
// bp_blocklet_matcher_match_data then compares data even if the caller did not ask for it.
constexpr uint32_t kCollided = 0x1;
// The header lists the blocklet but its data is missing. Hash matching rejects it unless
// accept_absent is set; data matching first tries to fill it from the parsed blocklet.
constexpr uint32_t kDataAbsent = 0x2;
// Tested against the copy rule in hash matching; data matching refuses a blocklet that carries it.
constexpr uint32_t kCopy = 0x10;
// Leaves a blocklet out of the full hash scan that tells a stale index entry from a lost prefix.
constexpr uint32_t kSkipScan = 0x200;
// Keeps a blocklet's index entry from being reported stale when the header's lookup cannot find
// it.
constexpr uint32_t kNeverStale = 0x1000;

// Operation codes for BlobBudget::check_operation, asked before a disk index lookup: this one by
// the index-first search, the next by bp_blocklet_matcher_find_match.
constexpr uint32_t kBudgetHeaderReads = 0;
constexpr uint32_t kBudgetBucketReads = 2;

}  // namespace

// Both magics must hold their live values. bp_blocklet_match_finish overwrites them, so a match
// used after it was finished stops here.
void bp_blocklet_match_check(const bp_blocklet_match* m) {
  BV_ASSERT(m != nullptr, "Blocklet match is NULL.");
  BV_ASSERT(m->magic1 == kBlockletMatchMagic1, "Mag1.");
  BV_ASSERT(m->magic2 == kBlockletMatchMagic2, "Mag2.");
}

// Sets only these five fields; each search must fill in the hash and its own rules before the
// first cluster is tried.
void bp_blocklet_match_init(bp_blocklet_match* m, const bp_blocklet_matcher_env* env, bp::MatchView* view, bp::BlobBudget* budget,
                            bp_cycle_lock* lock, bp_cluster* cluster) {
  // NULL means no cycle is locked yet; bp_blocklet_matcher_lock_cycle fills the field in when the
  // index is first needed.
  BV_ASSERT(lock == nullptr || bp_cycle_lock_is_locked(lock), "Cycle lock object must be NULL or locked.");
  m->env = env;
  m->view = view;
  m->budget = budget;
  m->lock = lock;
  m->cluster = cluster;
}

void bp_blocklet_match_finish(bp_blocklet_match* m) {
  bp_blocklet_match_check(m);
  // A denial counts only if it decided the outcome. If the budget refuses cluster 7 but cluster 9
  // is then checked out, unavailable is cleared again and nothing is added here.
  if (m->unavailable && m->budget_denied) {
    bp_statistics_add(m->env->stats, nullptr, BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
  }
  m->magic1 = kBlockletMatchDeadMagic1;
  m->magic2 = kBlockletMatchDeadMagic2;
}

namespace {

// One key serves the header's prefix lookup and the stale entries put on the cycle lock, so both
// speak of the same index entry.
uint64_t key_of(const uint8_t* hash) { return bp_index_key(hash); }

const uint8_t* stored_hash(bp_cluster* c, uint32_t n) {
  return bp_cluster_blocklets_get_hash(bp_cluster_get_blocklets(c), n);
}
uint32_t stored_flags(bp_cluster* c, uint32_t n) {
  return bp_cluster_blocklets_get_flags(bp_cluster_get_blocklets(c), n);
}
uint64_t stored_length(bp_cluster* c, uint32_t n) {
  return bp_cluster_blocklets_get_length(bp_cluster_get_blocklets(c), n);
}

// Compares full hashes; equal prefixes over different hashes mean the
// header's prefix table led astray.
bool same_hash(bp_statistics_t* stats, bp_cluster* c, uint32_t n, const uint8_t* hash, uint32_t width) {
  const uint8_t* stored = stored_hash(c, n);
  if (memcmp(stored, hash, width) == 0) return true;
  // A header fault needs the first 8 bytes equal and a later one different. Hashes that already
  // differ in byte 3 return false without being counted.
  if (memcmp(stored, hash, 8) == 0) bp_statistics_add(stats, nullptr, BP_STAT_CLUSTER_HEADER_FAULT_COUNT, 1);
  return false;
}

// The flag stays on the stored blocklet, so later data matches against it take the comparing path.
void mark_collided(bv_log* log, bp_statistics_t* stats, bp_cluster* c, uint32_t n, const char* message) {
  BP_LOG(log, LOG_WARNING, "%s", message);
  bp_cluster_change_blocklet_flags(c, n, kCollided, true);
  bp_statistics_add(stats, log, BP_STAT_BLOCKLET_HASH_COLLISION_COUNT, 1);
}

const uint8_t* parsed_hash(const bp_parsed_blocklet* p) { return bp_blocklet_hash_bytes(&p->hash); }

}  // namespace

// Writes the parsed blocklet's data over stored blocklet *n, compacting the
// cluster first when only that makes room. False when not repaired.
bool bp_blocklet_matcher_repair(bp::MatchView* view, bv_log* log, bp_cluster* c, int32_t* n,
                                const bp_parsed_blocklet* parsed) {
  BV_ASSERT(parsed->data != nullptr, "Parsed blocklet has no data.");
  uint32_t number = bp_cluster_get_number(c);
  // 0 means no room even after compaction, 1 means the data fits as things stand, and any other
  // value means compaction has to come first.
  switch (bp_cluster_check_repair_space(c, static_cast<uint32_t>(*n), static_cast<uint32_t>(parsed->length))) {
    case 0:
      BP_LOG(log, LOG_WARNING,
             "Failed to repair blocklet in cluster %u. Cluster body does not have enough space. Internal reference "
             "#%s.",
             number, "E4944460");
      return false;
    case 1:
      break;
    default: {
      bool compacted = false;
      // Blocklet numbers from before the compaction cannot be relied on, so the blocklet is looked
      // up again by its prefix afterwards.
      error_stack* error = view->compact(log, c, &compacted);
      if (error != nullptr) {
        if (log != nullptr) {
          log_print_with_errstack(log, LOG_INFORMATION, error, __FILE__, __func__, __LINE__,
                                  "Failed to compact cluster %u.", number);
        }
        // A failed compaction is no error for the caller: it is logged if there is a log,
        // destroyed here, and reported as not repaired.
        errstack_destroy(error);
        return false;
      }
      *n = static_cast<int32_t>(bp_cluster_find_blocklet_by_prefix(c, key_of(parsed_hash(parsed))));
      break;
    }
  }
  // The negative number stays in *n, which tells the caller that the blocklet is gone and not
  // merely unrepaired.
  if (*n < 0) {
    BP_LOG(log, LOG_WARNING,
           "Failed to repair blocklet in cluster %u. The corrupt blocklet went missing after compaction. Internal "
           "reference #%s.",
           number, "3CD1084F");
    return false;
  }
  // The repair call gets the number by pointer and may change it, so *n is written back whether or
  // not the repair succeeded.
  auto index = static_cast<uint32_t>(*n);
  // Compressed data is handed over as it is, with both its stored and its plain length; plain data
  // needs only the one length.
  bool repaired = (parsed->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0
                      ? bp_cluster_repair_compressed_blocklet(c, log, &index, parsed->data,
                                                              static_cast<uint32_t>(parsed->compressed_length),
                                                              static_cast<uint32_t>(parsed->length))
                      : bp_cluster_repair_blocklet(c, log, &index, parsed->data, static_cast<uint32_t>(parsed->length));
  *n = static_cast<int32_t>(index);
  return repaired;
}

namespace {

// Lets a unique_ptr destroy the read context on every way out of the data check.
struct ContextDeleter {
  void operator()(bp_cluster_context* c) const { bp_cluster_context_destroy(c); }
};

}  // namespace

// Reads stored blocklet *n and compares it with the parsed data; stored
// data found corrupt is repaired from the parsed data instead.
error_stack* bp_blocklet_matcher_check_data(bp::MatchView* view, bv_log* log, const bp_settings_t* settings,
                                            bp_cluster* c, int32_t* n, const bp_parsed_blocklet* parsed,
                                            bool* matched) {
  *matched = false;
  auto i = static_cast<uint32_t>(*n);
  // Different lengths settle the matter without a read: no match and no error.
  // bp_blocklet_matcher_match_data turns that result into a collision.
  if (stored_length(c, i) != parsed->length) return nullptr;
  std::vector<uint8_t> buffer(parsed->length);
  std::unique_ptr<bp_cluster_context, ContextDeleter> context(bp_cluster_context_create(settings));
  error_stack* error = bp_cluster_read_blocklet(c, log, context.get(), i, buffer.data(), buffer.size());
  if (error != nullptr) {
    // Only corruption can be mended from the parsed data; any other read error goes to the caller,
    // who then owns it.
    if (errstack_code(error) != BP_ERR_CORRUPT) return error;
    // The hash already agreed, so the corrupt copy is overwritten with the parsed data. A
    // successful repair counts as a match without a second read, and *n may have changed.
    errstack_destroy(error);
    *matched = bp_blocklet_matcher_repair(view, log, c, n, parsed);
    return nullptr;
  }
  bool equal = false;
  // The stored data was read in plain form; the parsed blocklet does the comparison because its
  // own data may be compressed.
  error = bp_parsed_blocklet_compare_data(parsed, buffer.data(), &equal);
  *matched = error == nullptr && equal;
  return error;
}

namespace {

// Makes the cluster complete and finds the blocklet again by full hash.
error_stack* complete_and_find(bp::MatchView* view, bv_log* log, bp_cluster* c, const uint8_t* hash, int32_t* n) {
  // The lookup after this runs even for a cluster that was complete already. *n can come back
  // negative with a null error, so callers must test both; on an error *n keeps its old value.
  if (!bp_cluster_is_complete(c)) {
    error_stack* error = view->make_complete(log, c);
    if (error != nullptr) return error;
  }
  *n = static_cast<int32_t>(bp_cluster_find_blocklet(c, hash));
  return nullptr;
}

}  // namespace

// ---- Cycle locks ----

error_stack* bp_blocklet_matcher_lock_cycle(bp_blocklet_match* m, bv_log* log, bp_cycle_lock* lock) {
  // A match works with one cycle lock for its whole life; a second, different one is a caller's
  // mistake.
  BV_ASSERT(m->lock == nullptr || m->lock == lock, "Conflicting cycle locks.");
  error_stack* error = nullptr;
  // A lock the caller already holds is only recorded. Unlocking stays with the owner of the lock
  // object.
  if (!bp_cycle_lock_is_locked(lock)) {
    bp_index* index = m->env->index;
    // With no cluster held, waiting for the cycle cannot block a thread that needs a cluster from
    // this match.
    if (m->cluster == nullptr) {
      error = bp_index_lock_cycle(index, log, m->hash, lock);
    } else if (!bp_index_try_lock_cycle(index, m->hash, lock)) {
      // Never wait for a cycle holding a cluster: another thread may hold
      // the cycle and wait for this cluster.
      error = m->view->check_in(m->cluster);
      m->cluster = nullptr;
      // The lock is taken even if the check-in failed, and both errors are chained. The cluster at
      // hand is gone after this path, so the search may hand back a null cluster.
      error = errstack_chain(error, bp_index_lock_cycle(index, log, m->hash, lock));
    }
  }
  // Recorded only when really locked, so a non-null m->lock can be taken as a locked cycle by the
  // stale entry code.
  if (bp_cycle_lock_is_locked(lock)) m->lock = lock;
  return error;
}

// ---- Match functions ----

error_stack* bp_blocklet_matcher_match_in_cluster(void* state, bv_log* log, const void* blocklet, uint32_t n,
                                                  bool* matched) {
  // The index runs this for each cluster number it finds under the hash; the cached candidates and
  // the cluster at hand come through it too. A missing or refused cluster is no error: it returns
  // null with *matched false and m->unavailable set.
  auto* m = static_cast<bp_blocklet_match*>(state);
  bp_blocklet_match_check(m);
  *matched = false;
  // The index must hand back the very hash this match searches for; only hash_width bytes count.
  BV_ASSERT(memcmp(blocklet, m->hash, m->env->hash_width) == 0, "Different hash!");
  bp_cluster* c = nullptr;
  // The cluster already held is used directly, with no check-out and no question to the budget.
  if (m->cluster != nullptr && bp_cluster_get_number(m->cluster) == n) {
    c = m->cluster;
  } else if (m->budget != nullptr && !m->budget->check_cluster(n)) {
    // During a disk lookup a refused cluster is still asked for once, without waiting and outside
    // the budget, and given straight back. Its errors are dropped and the outcome stays
    // unavailable. Clearing disk_lookup limits this to one cluster per lookup.
    if (m->disk_lookup) {
      bp_cluster* peek = nullptr;
      error_stack* ignored = m->view->check_out(log, nullptr, n, true, &peek);
      if (ignored != nullptr) errstack_destroy(ignored);
      if (peek != nullptr) {
        ignored = m->view->check_in(peek);
        if (ignored != nullptr) errstack_destroy(ignored);
      }
      m->disk_lookup = false;
    }
    // Remembered for bp_blocklet_match_finish, which counts it if the match ends unavailable.
    m->budget_denied = true;
  } else {
    // A match holds one cluster at a time, so the old one goes back before the next is checked
    // out.
    if (m->cluster != nullptr) {
      error_stack* error = m->view->check_in(m->cluster);
      m->cluster = nullptr;
      if (error != nullptr) {
        // A real error must not also look like a cluster that is merely out of reach, so the mark
        // from an earlier candidate is cleared.
        m->unavailable = false;
        return error;
      }
    }
    // Valid numbers run from 1 to the highest. With a highest number of 12, an entry naming 13 is
    // logged and ends as unavailable, not as an error.
    if (n == 0 || n > m->view->highest_cluster_number()) {
      BP_LOG(log, LOG_WARNING, "Request for non-existent cluster %u. Ignored.", n);
    } else {
      error_stack* error = m->view->check_out(log, m->budget, n, false, &c);
      if (error != nullptr) {
        m->unavailable = false;
        return error;
      }
    }
  }
  if (c == nullptr) {
    m->unavailable = true;
    return nullptr;
  }
  // This cluster could be examined, which overrides an earlier candidate that could not.
  m->unavailable = false;

  bp_statistics_t* stats = m->env->stats;
  // The prefix lookup may land on a blocklet with another full hash; both match functions below
  // therefore compare the whole hash first.
  int32_t i = static_cast<int32_t>(bp_cluster_find_blocklet_by_prefix(c, key_of(m->hash)));
  bool found = i >= 0;
  error_stack* error = nullptr;
  if (found) {
    bool hit = false;
    bool collision = false;
    // With a parsed blocklet at hand, data can be compared and repaired; without one, only the
    // header's hash, length and flags decide.
    if (m->parsed != nullptr) {
      error = bp_blocklet_matcher_match_data(m->view, log, stats, m->env->settings, c, &i, m->parsed, m->compare_data,
                                             &hit, &collision);
      // Completing, compacting or repairing the cluster can renumber or lose the blocklet. A
      // negative number now sends the entry through the stale handling below.
      found = i >= 0;
    } else {
      hit = bp_blocklet_matcher_match_hash(log, stats, c, static_cast<uint32_t>(i), m->hash, m->length,
                                           m->env->hash_width, m->copy_rule, m->accept_absent, &collision);
    }
    // Stays set across clusters, so a collision in one candidate is still reported when a later
    // one matches.
    m->collision = m->collision || collision;
    if (hit && error == nullptr) {
      m->matched = true;
      m->blocklet = i;
      *matched = true;
    }
  }
  // Stale entries are recorded on the cycle lock, so without one nothing is noted. A blocklet that
  // was found but did not match leaves its entry alone.
  if (!found && error == nullptr && m->lock != nullptr) {
    // The index entry that led here is stale.
    bp_statistics_add(stats, log, BP_STAT_STALE_ENTRIES_FOLLOWED, 1);
    uint32_t count = bp_cluster_get_blocklet_count(c);
    bool held = false;
    // Scans every hash in the cluster, since a failed prefix lookup alone does not prove that the
    // blocklet is missing.
    for (uint32_t b = 0; b < count && !held; ++b) {
      held = (stored_flags(c, b) & kSkipScan) == 0 && memcmp(stored_hash(c, b), m->hash, m->env->hash_width) == 0;
    }
    if (held) {
      // The blocklet is here but its prefix cannot be found: every entry
      // the header's table has lost is stale.
      for (uint32_t b = 0; b < count; ++b) {
        // Goes through the whole cluster, not just the hash searched for. If lookups fail for
        // blocklets 1 and 3 of 5 and neither is exempt, two entries are added and the counter
        // rises by 2.
        if ((stored_flags(c, b) & kNeverStale) != 0 || bp_cluster_find_blocklet(c, stored_hash(c, b)) >= 0) continue;
        bp_cycle_lock_add_stale_entry(m->lock, key_of(stored_hash(c, b)), n);
        bp_statistics_add(stats, log, BP_STAT_STALE_ENTRIES_REMOVED, 1);
      }
    } else {
      // The hash is nowhere in the cluster, so only the entry that led here is wrong.
      bp_cycle_lock_add_stale_entry(m->lock, key_of(m->hash), n);
      bp_statistics_add(stats, log, BP_STAT_STALE_ENTRIES_REMOVED, 1);
    }
  }
  BV_ASSERT(c != nullptr, "NULL.");
  // On a match the cluster stays checked out and belongs to the match. Otherwise it goes back,
  // unless the match held it before this call; then it stays held for the next candidate.
  if (*matched) {
    m->cluster = c;
  } else if (c != m->cluster) {
    error = errstack_chain(error, m->view->check_in(c));
  }
  return error;
}

// For the "other copy" searches: an entry naming the excluded cluster is no
// match.
error_stack* bp_blocklet_matcher_match_in_other_cluster(void* state, bv_log* log, const void* blocklet, uint32_t n,
                                                        bool* matched) {
  auto* m = static_cast<bp_blocklet_match*>(state);
  *matched = false;
  // Returns before any check-out, so the excluded cluster costs no budget and cannot make the
  // match unavailable.
  if (n == m->target) return nullptr;
  return bp_blocklet_matcher_match_in_cluster(state, log, blocklet, n, matched);
}

// Index callback that looks at the number alone and checks out no cluster. *matched speaks for
// this entry, while m->matched stays set once any entry agreed.
error_stack* match_cluster_number(void* state, bv_log*, const void*, uint32_t n, bool* matched) {
  auto* m = static_cast<bp_blocklet_match*>(state);
  *matched = n == m->target;
  m->matched = m->matched || *matched;
  return nullptr;
}

// Source 4: the cached clusters that may hold the hash, skipping `skip`.
error_stack* bp_blocklet_matcher_match_in_clusters(bp_blocklet_match* m, bv_log* log, bv_array* candidates, uint32_t skip) {
  // The array is the caller's scratch space; whatever it held before is dropped.
  bv_array_clear(candidates);
  m->view->candidates(log, m->hash, candidates);
  // Stops at the first match, because the cluster of that match must stay held.
  for (uint64_t i = 0; i < array_get_length(candidates) && !m->matched; ++i) {
    uint32_t n = 0;
    memcpy(&n, bv_array_element(candidates, i), 4);
    // Callers with nothing to exclude pass 0, which is no valid cluster number.
    if (n == skip) continue;
    bool matched = false;
    error_stack* error = bp_blocklet_matcher_match_in_cluster(m, log, m->hash, n, &matched);
    if (error != nullptr) return error;
  }
  return nullptr;
}

namespace {

error_stack* match_at_hand(bp_blocklet_match* m, bv_log* log) {
  // The full hash lookup comes first because a miss inside the match function, with a cycle
  // locked, would record a stale entry although no index entry led to this cluster.
  if (m->cluster == nullptr || bp_cluster_find_blocklet(m->cluster, m->hash) < 0) return nullptr;
  bool matched = false;
  return bp_blocklet_matcher_match_in_cluster(m, log, m->hash, bp_cluster_get_number(m->cluster), &matched);
}

// Whatever cluster is still held goes to the caller, who must check it in; blocklet is -1 unless
// there was a match, so a non-null cluster alone does not mean success.
void hand_back(bp_blocklet_match* m, bp_cluster** cluster, int32_t* blocklet) {
  BV_ASSERT(!m->matched || m->cluster != nullptr, "Must return a cluster if a matching blocklet is found.");
  *cluster = m->cluster;
  *blocklet = m->matched ? m->blocklet : -1;
}

}  // namespace

// Decides from the header alone, without reading data. *collision is separate from the result: a
// blocklet flagged as collided can still return true, so callers need to look at both.
bool bp_blocklet_matcher_match_hash(bv_log* log, bp_statistics_t* stats, bp_cluster* c, uint32_t n, const uint8_t* hash,
                                    uint64_t expected_length, uint32_t hash_width, uint32_t copy_rule,
                                    bool accept_absent, bool* collision) {
  *collision = false;
  if (!same_hash(stats, c, n, hash, hash_width)) return false;
  // An expected length of 0 means unknown and skips the check. Expecting 4096 where 4000 is stored
  // gives false with *collision set, but unlike data matching it leaves the blocklet's flags as
  // they are.
  if (expected_length != 0 && expected_length != stored_length(c, n)) {
    BP_LOG(log, LOG_WARNING, "Blocklet hash collision detected by blocklet length check.");
    bp_statistics_add(stats, log, BP_STAT_BLOCKLET_HASH_COLLISION_COUNT, 1);
    *collision = true;
    return false;
  }
  uint32_t flags = stored_flags(c, n);
  *collision = (flags & kCollided) != 0;
  if (!accept_absent && (flags & kDataAbsent) != 0) return false;
  // For a stored blocklet with kCopy set, NEVER gives false while ANY and ONLY give true; without
  // the flag, NEVER and ANY give true and ONLY gives false.
  switch (copy_rule) {
    case BP_MATCH_COPIES_NEVER:
      return (flags & kCopy) == 0;
    case BP_MATCH_COPIES_ANY:
      return true;
    case BP_MATCH_COPIES_ONLY:
      return (flags & kCopy) != 0;
    default:
      BV_FAIL("Unknown match blocklet copy flag.");
      return false;
  }
}

// May complete, compact or repair the cluster on the way, so *n is both input and output: callers
// must use the new number, and a negative one means the blocklet is gone.
error_stack* bp_blocklet_matcher_match_data(bp::MatchView* view, bv_log* log, bp_statistics_t* stats,
                                            const bp_settings_t* settings, bp_cluster* c, int32_t* n,
                                            const bp_parsed_blocklet* parsed, bool compare_data, bool* matched,
                                            bool* collision) {
  // A compressed blocklet (as a client sends one) is compared by its plain
  // data, as a collided one always is: a store adding one that the chosen
  // cluster already holds (its index entry lost with an unclean end) asks
  // for the comparison, and must not stop the server.
  BV_ASSERT(parsed->data != nullptr, "Parsed blocklet contains no blocklet data.");
  *matched = false;
  *collision = false;
  const uint8_t* hash = parsed_hash(parsed);
  auto width = static_cast<uint32_t>(bp_blocklet_hash_width(&parsed->hash));
  // A different full hash is a plain miss, not a collision, and leaves *n unchanged.
  if (!same_hash(stats, c, static_cast<uint32_t>(*n), hash, width)) return nullptr;

  uint32_t flags = stored_flags(c, static_cast<uint32_t>(*n));
  if ((flags & kDataAbsent) != 0) {
    error_stack* error = complete_and_find(view, log, c, hash, n);
    if (error != nullptr) return error;
    // The missing data is filled in only if the lengths agree. The repair's result is not used;
    // the flags read again below show whether the data is there now.
    if (*n >= 0 && stored_length(c, static_cast<uint32_t>(*n)) == parsed->length) {
      bp_blocklet_matcher_repair(view, log, c, n, parsed);
      // Repair can shift numbers, so the blocklet is found once more by its full hash before its
      // flags are read.
      if (*n >= 0) *n = static_cast<int32_t>(bp_cluster_find_blocklet(c, hash));
    }
    if (*n < 0) return nullptr;
    flags = stored_flags(c, static_cast<uint32_t>(*n));
  }
  // Data that is still absent cannot back a match, and a blocklet marked kCopy is not accepted
  // here either.
  if ((flags & (kDataAbsent | kCopy)) != 0) return nullptr;

  // Runs whatever compare_data says, since hash and length no longer prove equality. *collision is
  // set even if the data turns out equal.
  if ((flags & kCollided) != 0) {
    error_stack* error = complete_and_find(view, log, c, hash, n);
    if (error != nullptr || *n < 0) return error;
    *collision = true;
    return bp_blocklet_matcher_check_data(view, log, settings, c, n, parsed, matched);
  }
  if (!compare_data) {
    // Without a data comparison, an equal hash and length are taken as a match. A differing length
    // marks the stored blocklet, so the next attempt takes the collided path above.
    if (stored_length(c, static_cast<uint32_t>(*n)) == parsed->length) {
      *matched = true;
    } else {
      mark_collided(log, stats, c, static_cast<uint32_t>(*n),
                    "Blocklet hash collision detected by blocklet length check.");
      *collision = true;
    }
    return nullptr;
  }
  // Data can only be read from a complete cluster, and completing it may change the blocklet's
  // number.
  error_stack* error = complete_and_find(view, log, c, hash, n);
  if (error != nullptr || *n < 0) return error;
  error = bp_blocklet_matcher_check_data(view, log, settings, c, n, parsed, matched);
  // The number is tested again because a repair inside the data check can lose the blocklet,
  // leaving nothing to mark.
  if (error == nullptr && !*matched && *n >= 0) {
    mark_collided(log, stats, c, static_cast<uint32_t>(*n),
                  "Blocklet hash collision detected by blocklet length check or data comparison.");
    *collision = true;
  }
  return error;
}

// Searches by hash and length only, in the order cluster at hand, cached candidates, index in
// memory, index on disk. It takes its own cycle lock if it reaches the index and releases it
// before returning.
error_stack* bp_blocklet_matcher_find_match(const bp_blocklet_matcher_env* env, bp::MatchView* view, bv_log* log,
                                            bp::BlobBudget* budget, bv_array* candidates, const uint8_t* hash,
                                            uint64_t length, uint32_t sources, bool accept_absent, bp_cluster** cluster,
                                            int32_t* blocklet, bool* matched, bool* collision, bool* unavailable) {
  BV_ASSERT(candidates != nullptr || (sources & BP_MATCH_CLUSTER_CACHE) == 0,
            "p_array can not be NULL if cluster cache is enabled.");
  bp_blocklet_match m;
  bp_blocklet_match_init(&m, env, view, budget, nullptr, *cluster);
  m.hash = hash;
  m.length = length;
  m.accept_absent = accept_absent;
  bp_cycle_lock own{};
  // A collision or an unavailable cluster ends the search only if the caller passed a pointer to
  // hear of it; with NULL the search goes on to the next source.
  auto done = [&] {
    return m.matched || (collision != nullptr && m.collision) || (unavailable != nullptr && m.unavailable);
  };
  error_stack* error = nullptr;
  if ((sources & BP_MATCH_CURRENT_CLUSTER) != 0) error = match_at_hand(&m, log);
  if (error == nullptr && !done() && (sources & BP_MATCH_CLUSTER_CACHE) != 0) {
    error = bp_blocklet_matcher_match_in_clusters(&m, log, candidates, 0);
  }
  // Starts as unknown so that a caller who leaves out the memory index still gets the disk lookup.
  uint32_t status = BP_PROBE_UNKNOWN;
  if (error == nullptr && !done() && (sources & BP_MATCH_INDEX_MEMORY) != 0) {
    // If the cycle is busy this gives up the cluster at hand, so *cluster may come back null
    // although one was passed in.
    error = bp_blocklet_matcher_lock_cycle(&m, log, &own);
    uint32_t found = 0;
    if (error == nullptr) {
      error = bp_index_find_in_memory(env->index, log, &own, hash, bp_blocklet_matcher_match_in_cluster, &m, &status,
                                      &found);
    }
  }
  // The disk is read only if memory gave no definite answer; the lock taken for the memory lookup
  // is then simply used again.
  if (error == nullptr && !done() && (sources & BP_MATCH_INDEX_DISK) != 0 && status == BP_PROBE_UNKNOWN) {
    if (budget == nullptr || budget->check_operation(kBudgetBucketReads)) {
      error = bp_blocklet_matcher_lock_cycle(&m, log, &own);
      if (error == nullptr) {
        m.disk_lookup = true;
        bool hit = false;
        uint32_t found = 0;
        error = bp_index_find_on_disk(env->index, log, budget, &own, hash, bp_blocklet_matcher_match_in_cluster, &m,
                                      &hit, &found);
      }
    } else {
      // An index that may not be read leaves the answer open, which is reported as unavailable
      // rather than as no match.
      m.unavailable = true;
    }
  }
  hand_back(&m, cluster, blocklet);
  *matched = m.matched;
  if (collision != nullptr) *collision = m.collision;
  if (unavailable != nullptr) *unavailable = m.unavailable;
  // Reached after errors too, so the cycle does not stay locked; a matched cluster remains checked
  // out beyond this point.
  if (bp_cycle_lock_is_locked(&own)) bp_index_unlock_cycle(env->index, log, &own);
  bp_blocklet_match_finish(&m);
  return error;
}

// Asks the index in memory before the cached candidates and works with the caller's lock, which it
// may lock and does not unlock; the caller must do so, after an error as well.
error_stack* bp_blocklet_matcher_find_match_index_first(const bp_blocklet_matcher_env* env, bp::MatchView* view,
                                                        bv_log* log, bp::BlobBudget* budget, bv_array* candidates,
                                                        const bp_parsed_blocklet* parsed, bool compare_data,
                                                        uint32_t sources, bp_cycle_lock* lock, bool* matched,
                                                        bp_cluster** cluster, int32_t* blocklet, bool* collision,
                                                        bool* unavailable) {
  bp_blocklet_match m;
  // An unlocked lock object is withheld here because the match accepts only a locked one; it is
  // passed again when the index is needed.
  bp_blocklet_match_init(&m, env, view, budget, bp_cycle_lock_is_locked(lock) ? lock : nullptr, *cluster);
  m.parsed = parsed;
  m.hash = parsed_hash(parsed);
  m.length = parsed->length;
  m.compare_data = compare_data;
  // Unlike bp_blocklet_matcher_find_match, a collision does not stop this search; another cluster
  // may hold the right data.
  auto done = [&] { return m.matched || m.unavailable; };
  error_stack* error = nullptr;
  if ((sources & BP_MATCH_CURRENT_CLUSTER) != 0) error = match_at_hand(&m, log);
  uint32_t status = BP_PROBE_UNKNOWN;
  if (error == nullptr && !done() && (sources & BP_MATCH_INDEX_MEMORY) != 0) {
    error = bp_blocklet_matcher_lock_cycle(&m, log, lock);
    uint32_t found = 0;
    if (error == nullptr) {
      error = bp_index_find_in_memory(env->index, log, lock, m.hash, bp_blocklet_matcher_match_in_cluster, &m, &status,
                                      &found);
    }
  }
  bool stop = false;
  if (error == nullptr && !done() && (sources & BP_MATCH_CLUSTER_CACHE) != 0) {
    BV_ASSERT(parsed != nullptr, "trace data must have blocklet object.");
    BV_ASSERT(candidates != nullptr, "p_array can not be NULL if cluster cache is enabled.");
    error = bp_blocklet_matcher_match_in_clusters(&m, log, candidates, 0);
    stop = !m.matched && status == BP_PROBE_ABSENT;
  }
  if (error == nullptr && !done() && !stop && (sources & BP_MATCH_INDEX_DISK) != 0 && status == BP_PROBE_UNKNOWN) {
    // The budget is asked before the cycle is locked, so a refusal neither waits for the cycle nor
    // gives up the cluster at hand.
    if (budget != nullptr && !budget->check_operation(kBudgetHeaderReads)) {
      bp_statistics_add(env->stats, log, BP_STAT_BUDGET_DENIED_INDEX_LOOKUP, 1);
      m.unavailable = true;
    } else {
      error = bp_blocklet_matcher_lock_cycle(&m, log, lock);
      if (error == nullptr) {
        // Lets the callback ask once for a cluster the budget refuses.
        m.disk_lookup = true;
        bool hit = false;
        uint32_t found = 0;
        error = bp_index_find_on_disk(env->index, log, budget, lock, m.hash, bp_blocklet_matcher_match_in_cluster, &m,
                                      &hit, &found);
      }
    }
  }
  hand_back(&m, cluster, blocklet);
  *matched = m.matched;
  *collision = m.collision;
  *unavailable = m.unavailable;
  bp_blocklet_match_finish(&m);
  return error;
}

// Tells whether the index has an entry that leads from the hash to this cluster, without opening
// the cluster. The caller must hold the cycle lock and keeps it.
error_stack* bp_blocklet_matcher_find_index_entry(const bp_blocklet_matcher_env* env, bp::MatchView* view, bv_log* log,
                                                  uint32_t cluster, const uint8_t* hash, bp_cycle_lock* lock,
                                                  bool* found) {
  BV_ASSERT(bp_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
  bp_blocklet_match m;
  bp_blocklet_match_init(&m, env, view, nullptr, lock, nullptr);
  m.target = cluster;
  m.hash = hash;
  m.copy_rule = BP_MATCH_COPIES_ANY;
  m.accept_absent = true;
  bool matched = false;
  uint32_t entry = 0;
  error_stack* error = bp_index_find(env->index, log, nullptr, lock, hash, match_cluster_number, &m, &matched, &entry);
  *found = matched;
  m.matched = false;  // no cluster is held for this match
  bp_blocklet_match_finish(&m);
  return error;
}

namespace {

// Shared body of the two searches below. The excluded cluster is left out of both the candidates
// and the index entries, and the caller's lock stays locked.
error_stack* find_other(const bp_blocklet_matcher_env* env, bp::MatchView* view, bv_log* log, bp::BlobBudget* budget,
                        uint32_t other, const uint8_t* hash, bp_cycle_lock* lock, bp_cluster** cluster,
                        int32_t* blocklet, bool* collision, uint32_t copy_rule, bool accept_absent,
                        bool use_candidates) {
  BV_ASSERT(bp_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
  bp_blocklet_match m;
  bp_blocklet_match_init(&m, env, view, budget, lock, *cluster);
  // Read by bp_blocklet_matcher_match_in_other_cluster, which turns down entries that name this
  // cluster.
  m.target = other;
  m.hash = hash;
  m.copy_rule = copy_rule;
  m.accept_absent = accept_absent;
  error_stack* error = nullptr;
  if (use_candidates) {
    std::unique_ptr<bv_array, void (*)(bv_array*)> candidates(bv_array_create(4), bv_array_destroy);
    error = bp_blocklet_matcher_match_in_clusters(&m, log, candidates.get(), other);
  }
  // The index is asked only when no cached candidate matched, as a match already holds its
  // cluster.
  if (error == nullptr && !m.matched) {
    bool hit = false;
    uint32_t found = 0;
    error = bp_index_find(env->index, log, budget, lock, hash, bp_blocklet_matcher_match_in_other_cluster, &m, &hit,
                          &found);
  }
  hand_back(&m, cluster, blocklet);
  *collision = m.collision;
  bp_blocklet_match_finish(&m);
  return error;
}

}  // namespace

error_stack* bp_blocklet_matcher_find_other_copy(const bp_blocklet_matcher_env* env, bp::MatchView* view, bv_log* log,
                                                 bp::BlobBudget* budget, uint32_t other, const uint8_t* hash,
                                                 bp_cycle_lock* lock, bp_cluster** cluster, int32_t* blocklet,
                                                 bool* collision) {
  // Any copy will do but its data must be present; cached candidates are tried first.
  return find_other(env, view, log, budget, other, hash, lock, cluster, blocklet, collision, BP_MATCH_COPIES_ANY, false,
                    true);
}

error_stack* bp_blocklet_matcher_find_duplicate(const bp_blocklet_matcher_env* env, bp::MatchView* view, bv_log* log,
                                                bp::BlobBudget* budget, uint32_t other, const uint8_t* hash,
                                                bp_cycle_lock* lock, bp_cluster** cluster, int32_t* blocklet,
                                                bool* collision) {
  // Accepts only blocklets marked kCopy, even with their data absent, and goes straight to the
  // index.
  return find_other(env, view, log, budget, other, hash, lock, cluster, blocklet, collision, BP_MATCH_COPIES_ONLY, true,
                    false);
}

namespace bp {

error_stack* ClusterViewMatchView::check_out(bv_log* log, BlobBudget* budget, uint32_t number, bool no_wait,
                                             bp_cluster** out) {
  uint32_t flags = no_wait ? BP_CHECK_OUT_NO_WAIT : 0;
  // A null budget selects the check-out without limits; the flags are the same either way.
  return budget != nullptr ? bp_cluster_view_check_out_budgeted(view_, log, budget, number, flags, out)
                           : bp_cluster_view_check_out(view_, log, number, flags, out);
}

error_stack* ClusterViewMatchView::check_in(bp_cluster* cluster) {
  return bp_cluster_view_check_in(view_, cluster, false);
}

error_stack* ClusterViewMatchView::make_complete(bv_log* log, bp_cluster* cluster) {
  return bp_cluster_view_check_out_new(view_, log, cluster);
}

error_stack* ClusterViewMatchView::compact(bv_log* log, bp_cluster* cluster, bool* compacted) {
  // The view insists on reporting the released amount; matching has no use for it and drops it.
  uint64_t released = 0;
  return bp_cluster_view_compact_cluster(view_, log, cluster, &released, compacted);
}

void ClusterViewMatchView::candidates(bv_log* log, const uint8_t* hash, bv_array* clusters) {
  // Adds one cluster at most; 0 from the lookup means that no cached cluster is known for the
  // hash.
  uint32_t n = bp_cluster_view_index_lookup(view_, hash, log);
  if (n != 0) bv_array_append(clusters, &n);
}

uint32_t ClusterViewMatchView::highest_cluster_number() { return bp_cluster_view_get_highest_cluster_number(view_); }

}  // namespace bp
