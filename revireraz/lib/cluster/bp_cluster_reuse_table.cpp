/*
 * Hands out cluster numbers for new clusters, either recycled ones, whose flag in the cluster
 * table is clear, or fresh ones counted up from next_unused to the limit. Recycled numbers are
 * taken from one pinned run at a time: a candidate walks through it, and when it finds nothing
 * more a new run is chosen by how many reusable clusters it holds. Marking a cluster reusable can
 * move the candidate back, and marking or correcting a number at or above next_unused moves that
 * mark up. With reuse off there is no table and only the counting remains. The public calls that
 * use this state take the table's mutex; the helpers expect it to be held.
 */
#include "revireraz/lib/cluster/bp_cluster_reuse_table.h"

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_range_list.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_wrapper.h"

namespace {

constexpr uint32_t kMagic1 = 0xb96c34f8;
constexpr uint32_t kMagic2 = 0xc982aacb;
// The bitwise complements of the two live marks, written just before the table is deleted.
constexpr uint32_t kDead1 = 0x4693cb07;
constexpr uint32_t kDead2 = 0x367d5534;
// A set bit means the cluster is in use and a clear bit that it may be reused, so answers read
// from the table are inverted here.
constexpr uint32_t kReuseFlag = 0x01;
constexpr uint32_t kUpdateMode = 0x7c21923d;

}  // namespace

struct bp_cluster_reuse_table {
  uint32_t magic1 = kMagic1;
  bp::ClusterTable* table = nullptr;  // NULL: reuse off
  bv_mutex* mutex = nullptr;
  uint32_t limit = 0;
  // Lowest fresh number: it and all above it up to the limit count as reusable without asking the
  // table. 0 when no fresh number is left.
  uint32_t next_unused = 0;
  uint32_t current = 0;    // first cluster of the pinned run, 0 for none
  uint32_t candidate = 0;  // next cluster of it to examine, 0 for none
  // How many reusable clusters the best run must hold to be preferred to fresh numbers.
  uint32_t threshold = 0;
  bp_statistics_t* stats = nullptr;
  bv_log* log = nullptr;
  uint32_t magic2 = kMagic2;
};

namespace {

error_stack* Full(const char* reference) {
  error_stack* e = errstack_create(BP_ERR_POOL_FULL, "Internal reference: #%s.", reference);
  errstack_add(e, "Cluster reuse table reached cluster limit.");
  errstack_add(e, "Revireraz is full.");
  return e;
}

// Takes 64 bits because a walk may step past 0xFFFFFFFF; such a number counts as not excluded and
// is stopped by the limit instead.
bool Excluded(const bv_range_list* x, uint64_t n) {
  return x != nullptr && n <= 0xFFFFFFFFu && bv_range_list_contains(x, static_cast<uint32_t>(n), static_cast<uint32_t>(n));
}

// The first number at or after n outside the exclusions (0x100000000 when
// none): excluded stretches are jumped, not walked.
uint64_t SkipExcluded(const bv_range_list* x, uint64_t n) {
  if (x == nullptr || n > 0xFFFFFFFFu) return n;
  bv_range_list_iterator it;
  bv_range_list_iterator_start(x, static_cast<uint32_t>(n), &it);
  uint32_t start = 0;
  uint32_t end = 0;
  // With 5 to 9 excluded, 7 gives 10, while 3 is returned as it is because the range found starts
  // after it.
  if (bv_range_list_iterator_next(x, &it, &start, &end) && start <= n) return uint64_t{end} + 1;
  return n;
}

// With next_unused 10, taking 12 moves it to 13; 10 and 11 are then no longer fresh and the
// table's flags decide on them. Taking the limit itself sets it to 0, and a number below the mark
// changes nothing.
void MovePastNextUnused(bp_cluster_reuse_table* t, uint32_t n) {
  if (t->next_unused != 0 && n >= t->next_unused) t->next_unused = n < t->limit ? n + 1 : 0;
}

// 0 no, 1 yes, 2 unknown (cheap only: the run is not cached).
int CheapAnswer(bp_cluster_reuse_table* t, uint64_t n) {
  if (n == 0 || n > t->limit) return 0;
  if (t->next_unused != 0 && n >= t->next_unused) return 1;
  if (t->table == nullptr) return 0;
  int cached = t->table->test_cached(static_cast<uint32_t>(n), kReuseFlag, true);
  if (cached == 2) return 2;
  if (cached != 0 && cached != 1) BV_FAIL("Unexpected error from get_is_reusable(cheap).");
  return cached == 1 ? 0 : 1;
}

// Like CheapAnswer, but it asks the table even when the run is not cached, so it can fail and
// never answers unknown.
error_stack* FullAnswer(bp_cluster_reuse_table* t, uint32_t n, int* answer) {
  *answer = 0;
  if (n == 0 || n > t->limit) return nullptr;
  if (t->next_unused != 0 && n >= t->next_unused) {
    *answer = 1;
    return nullptr;
  }
  if (t->table == nullptr) return nullptr;
  bool set = false;
  if (error_stack* e = t->table->test_flag(t->log, n, kReuseFlag, true, &set)) return e;
  *answer = set ? 0 : 1;
  return nullptr;
}

// The first number from a up that is not excluded and may be reusable (an
// unknown answer counts); 0 when none up to the limit.
uint32_t Scan(bp_cluster_reuse_table* t, const bv_range_list* x, uint64_t a) {
  if (a == 0) return 0;
  // The counter has 64 bits so that a limit of 0xFFFFFFFF still ends the loop: the next number is
  // 0x100000000 and does not wrap to 0.
  for (uint64_t n = SkipExcluded(x, a); n <= t->limit; n = SkipExcluded(x, n + 1)) {
    int answer = CheapAnswer(t, n);
    if (answer != 0) return static_cast<uint32_t>(n);
  }
  return 0;
}

// Keeps exactly one run pinned, the current one: the old run is released, then the new one pinned,
// and current changes only when both have worked. The candidate is then looked for from the start
// of the run, using cached flags only.
error_stack* MakeCurrent(bp_cluster_reuse_table* t, const bv_range_list* x, uint32_t f) {
  if (f != t->current) {
    if (t->current != 0) {
      if (error_stack* e = t->table->pin_runs(t->log, t->current, t->current, kReuseFlag, false)) return e;
    }
    if (f != 0) {
      if (error_stack* e = t->table->pin_runs(t->log, f, f, kReuseFlag, true)) {
        // The previous run stays current, and pinned.
        if (t->current != 0) {
          if (error_stack* again = t->table->pin_runs(t->log, t->current, t->current, kReuseFlag, true))
            errstack_destroy(again);
        }
        return e;
      }
    }
    t->current = f;
  }
  t->candidate = Scan(t, x, f);
  return nullptr;
}

error_stack* ChooseRun(bp_cluster_reuse_table* t, const bv_range_list* x) {
  // A copy, because the fresh numbers are added below and the caller's exclusions must stay as
  // they are.
  bv_range_list* counted = x != nullptr ? bv_range_list_copy(x) : bv_range_list_create();
  // Fresh numbers are not reusable clusters.
  if (t->next_unused != 0) bv_range_list_add(counted, t->next_unused, 0xFFFFFFFFu);
  uint32_t best = 0;
  uint32_t count = 0;
  error_stack* e = t->table->best_run(t->log, counted, kReuseFlag, false, &best, &count);
  bv_range_list_destroy(counted);
  if (e != nullptr) return e;
  uint32_t f = 0;
  // With a threshold of 100, a best run of 150 is taken. One of 40 loses to the run holding
  // next_unused, but is taken when there are no fresh numbers. A count of 0 with none left means
  // full.
  if (count >= t->threshold) {
    f = best;
  } else if (t->next_unused != 0) {
    uint32_t bit = 0;
    t->table->locate(t->next_unused, &f, &bit);
  } else if (count != 0) {
    f = best;
  } else {
    return Full("EE0315DF");
  }
  if (f == 0) BV_FAIL("No place found, but no error returned.");
  if (f != t->current) return MakeCurrent(t, x, f);
  // The walk of this run may have passed its end: look from its start.
  t->candidate = Scan(t, x, t->candidate != 0 ? t->candidate : f);
  return nullptr;
}

// Does not mark the number as used: the candidate stays put, so a recycled number can come up
// again until its flag is set or the caller excludes it. Example: candidate 20 is excluded, 21 and
// 22 are in use and 23 is free; the search from 21 finds 23, which is returned, and the candidate
// remains 20.
error_stack* NextReusing(bp_cluster_reuse_table* t, const bv_range_list* x, uint32_t* out) {
  if (t->current == 0) {
    if (error_stack* e = ChooseRun(t, x)) return e;
  }
  uint32_t taken = 0;
  bool need_run = t->candidate == 0;
  uint64_t c = t->candidate;
  // True when c came from the table's own search, so its flag need not be tested again; exclusions
  // still are, because the search does not know them.
  bool searched = false;
  while (!need_run && taken == 0) {
    bool advance = false;
    if (Excluded(x, c)) {
      advance = true;
    } else if (searched) {
      taken = static_cast<uint32_t>(c);
    } else {
      int answer = CheapAnswer(t, c);
      if (answer == 1) {
        taken = static_cast<uint32_t>(c);
      } else if (answer == 2) {
        need_run = true;
      } else {
        // The candidate moves only over clusters in use. Excluded ones hold it back, since the
        // next call may come with other exclusions.
        if (c == t->candidate) t->candidate = c < t->limit ? static_cast<uint32_t>(c + 1) : 0;
        advance = true;
      }
    }
    if (!advance) break;
    searched = false;
    if (c >= t->limit) {
      need_run = true;
      break;
    }
    ++c;
    if (t->next_unused == 0) continue;
    uint32_t found = 0;
    if (error_stack* e = t->table->find(t->log, static_cast<uint32_t>(c), t->next_unused, kReuseFlag, false, &found))
      return e;
    // Nothing recyclable before the fresh numbers. Whether to go on with those or with another run
    // is for ChooseRun to decide.
    if (found == 0 || found >= t->next_unused) {
      need_run = true;
      break;
    }
    c = found;
    searched = true;
  }
  if (need_run) {
    if (error_stack* e = ChooseRun(t, x)) return e;
    // May still be 0 when everything from the candidate up is in use or excluded; the caller then
    // reports the pool as full.
    taken = Scan(t, x, t->candidate);
  }
  if (taken != 0) MovePastNextUnused(t, taken);
  *out = taken;
  return nullptr;
}

// The flag is written first, so a failure leaves the candidate and next_unused unchanged. A freed
// cluster behind the candidate pulls it back: with the run at 1000 and the candidate at 1500,
// freeing 1200 makes it 1200, while freeing 900 has no effect because it lies before the run.
error_stack* SetReusableLocked(bp_cluster_reuse_table* t, uint32_t n, bool reusable, uint32_t mode) {
  if (t->table != nullptr) {
    if (error_stack* e = t->table->set_flags(t->log, n, reusable ? 0 : kReuseFlag, kReuseFlag, mode)) return e;
    // A candidate of 0 has passed the end: everything lies behind it.
    if (reusable && t->current != 0 && n >= t->current && (t->candidate == 0 || n < t->candidate)) t->candidate = n;
  }
  MovePastNextUnused(t, n);
  return nullptr;
}

}  // namespace

void bp_cluster_reuse_table_check(const bp_cluster_reuse_table* t) {
  if (t == nullptr) BV_FAIL("Cluster reuse table is NULL.");
  if (t->magic1 != kMagic1) BV_FAIL("MAG1.");
  if (t->magic2 != kMagic2) BV_FAIL("MAG2.");
}

error_stack* bp_cluster_reuse_table_create(bp_cluster_reuse_table** out, bp::ClusterTable* table,
                                           bp_statistics_t* stats, bv_log* log, const bp_settings_t* settings) {
  if (out == nullptr) BV_FAIL("pp_table should not be NULL!");
  *out = nullptr;
  bv_mutex* mutex = nullptr;
  // Created before the table object, so a failure here leaves nothing to free.
  if (error_stack* e = bp_wrapper_create_mutex(&mutex, "cluster reuse table mutex")) return e;
  auto* t = new bp_cluster_reuse_table();
  t->mutex = mutex;
  t->table = bp_settings_get_int(settings, 57) != 0 ? table : nullptr;
  t->limit = static_cast<uint32_t>(bp_settings_get_int(settings, 60));
  t->threshold = static_cast<uint32_t>(bp_settings_get_int(settings, 97));
  t->stats = stats;
  t->log = log;
  // Asks the table passed in, not the member, so that fresh numbers start above the existing
  // clusters even with reuse off. With a limit of 100, a highest of 41 gives 42 and a highest of
  // 100 gives 0.
  uint32_t highest = table != nullptr ? table->highest_cluster() : 0;
  t->next_unused = highest < t->limit ? highest + 1 : 0;
  *out = t;
  return nullptr;
}

// The table is freed even when releasing the pinned run fails, so the pointer must not be used
// again after an error either.
error_stack* bp_cluster_reuse_table_destroy(bp_cluster_reuse_table* t) {
  bp_cluster_reuse_table_check(t);
  error_stack* e = nullptr;
  if (t->table != nullptr && t->current != 0) e = t->table->pin_runs(t->log, t->current, t->current, kReuseFlag, false);
  bv_mutex_destroy_free(t->mutex);
  t->magic1 = kDead1;
  t->magic2 = kDead2;
  delete t;
  return e;
}

// On an error *out is 0, and running out of numbers is an error too, so a successful call gives a
// number of at least 1.
error_stack* bp_cluster_reuse_table_next(bp_cluster_reuse_table* t, const bv_range_list* x, uint32_t* out) {
  bp_cluster_reuse_table_check(t);
  *out = 0;
  bv::MutexLock hold(t->mutex);
  uint32_t taken = 0;
  if (t->table != nullptr) {
    if (error_stack* e = NextReusing(t, x, &taken)) {
      if (taken != 0) BV_FAIL("Invalid return.");
      return e;
    }
  } else {
    taken = t->next_unused;
    if (taken != 0) {
      // Without the table there is no walk that could step over an excluded number, so the caller
      // may not exclude the next fresh one.
      if (Excluded(x, taken)) BV_FAIL("Next unused cluster is excluded.");
      t->next_unused = taken < t->limit ? taken + 1 : 0;
    }
  }
  if (taken == 0) return Full("E857EFF4");
  *out = taken;
  return nullptr;
}

error_stack* bp_cluster_reuse_table_set_reusable(bp_cluster_reuse_table* t, uint32_t n, bool reusable,
                                                 uint32_t mode) {
  bp_cluster_reuse_table_check(t);
  bv::MutexLock hold(t->mutex);
  return SetReusableLocked(t, n, reusable, mode);
}

// Compares the recorded state with the one the caller knows to be right and writes only when they
// differ, logging the change.
error_stack* bp_cluster_reuse_table_correct(bp_cluster_reuse_table* t, uint32_t n, bool reusable) {
  bp_cluster_reuse_table_check(t);
  bv::MutexLock hold(t->mutex);
  if (t->table != nullptr) {
    int answer = 0;
    if (error_stack* e = FullAnswer(t, n, &answer)) return e;
    if (answer != 0 && answer != 1) BV_FAIL("Invalid result.");
    if ((answer == 1) != reusable) {
      BP_LOG(t->log, LOG_DEBUG,
             answer == 1 ? "Cluster reuse table cluster %lu, incorrectly recorded as reusable, correcting..."
                         : "Cluster reuse table cluster %lu, incorrectly recorded as not reusable, correcting...",
             static_cast<unsigned long>(n));
      if (error_stack* e = SetReusableLocked(t, n, reusable, kUpdateMode)) return e;
    }
  }
  // Needed also when nothing was corrected or reuse is off, so that a known cluster's number is
  // not handed out later as fresh.
  MovePastNextUnused(t, n);
  return nullptr;
}

uint32_t bp_cluster_reuse_table_next_unused(bp_cluster_reuse_table* t) {
  bp_cluster_reuse_table_check(t);
  bv::MutexLock hold(t->mutex);
  return t->next_unused;
}

// 0 until the first run has been chosen, and so for as long as reuse is off.
uint32_t bp_cluster_reuse_table_current_run(bp_cluster_reuse_table* t) {
  bp_cluster_reuse_table_check(t);
  bv::MutexLock hold(t->mutex);
  return t->current;
}
