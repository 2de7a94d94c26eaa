/*
 * Finds, queries, stores and deletes BLOBs by tag across the sub-trees of one BLOB tree. Lookups
 * walk the instances of a tag with the merging iterator and pick one or combine them. Storing
 * first matches the new BLOB against the stored instances, then adds a reference to an existing
 * one, writes a further instance or refuses a collision. The calls that hand out or query a BLOB
 * take the tag's reference first, then its lock, and walk without further locks. The tree's mutex
 * is held only to read the slot table and counts, not during work on a sub-tree.
 */
#include "revireraz/lib/blob/bp_blob_tree_store.h"

#include <cstring>

#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_address.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree.h"
#include "revireraz/lib/blob/bp_blob_space.h"
#include "revireraz/lib/blob/bp_blob_tree_i.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"

namespace {

// The error code for a sub-tree or tree that cannot be used at the moment. Several paths below
// treat it apart from other errors: a partial walk may end with it and still leave a usable
// result.
constexpr int32_t kUnavailable = 17;
// This and the next constant are setting numbers handed to bp_settings_get_int, not the limits
// themselves.
constexpr uint64_t kTenureThreshold = 59;
constexpr uint64_t kMaximumToExamine = 140;

using bp_blob_tree_internal::Lock;

// An empty slot counts as corrupt, so an instance whose sub-tree has gone from the table loses to
// one in a sound sub-tree.
bool sub_tree_corrupt(bp_blob_tree* t, uint32_t n) {
  bp_blob_bplus_tree* s = bp_blob_tree_internal::slot(t, n);
  return s == nullptr || bp_blob_bplus_tree_is_corrupt(s);
}

bool flag_of(const bp_blob_header* h) { return bp_blob_header_test_flag(h, BP_BLOB_FLAG_POSSIBLY_CORRUPT); }

// Lets go of a header and, when s is given, its store, then clears both so that a second call does
// nothing. Searches that want only a header pass a null s.
void release(bp_blob_header** h, bp_blob_store** s) {
  if (*h != nullptr) bp_blob_header_destroy(*h);
  if (s != nullptr && *s != nullptr) bp_blob_store_close(*s);
  *h = nullptr;
  if (s != nullptr) *s = nullptr;
}

// The instances of tag, keeping the best one: the wanted "Possibly
// Corrupt" flag in a sound sub-tree first.
error_stack* search(bp_blob_tree* t, const uint8_t* tag, bool wanted, uint32_t completeness, bv_log* log,
                    bool want_store, bool* differs, uint32_t* sub_tree, bp_blob_header** header,
                    bp_blob_store** store) {
  *header = nullptr;
  if (store != nullptr) *store = nullptr;
  *differs = false;
  *sub_tree = 0;
  bp_blob_iterator* it = completeness == BP_BLOB_ITERATOR_PARTIAL
                             ? bp_blob_tree_iterator_create_tag_partial(t, tag, BP_BLOB_UNLOCKED,
                                                                        BP_BLOB_ITERATOR_ASCENDING)
                             : bp_blob_tree_iterator_create_tag(t, tag, BP_BLOB_UNLOCKED, BP_BLOB_ITERATOR_ASCENDING);
  // Null for header-only searches, so that the step opens no store and release skips it.
  bp_blob_store** store_out = want_store ? store : nullptr;
  uint32_t n = 0;
  error_stack* error = bp_blob_iterator_step(it, log, &n, header, store_out);
  while (error == nullptr && *header != nullptr) {
    // Nothing later can beat an instance with the wanted flag in a sound sub-tree, so the walk
    // ends early. It then never reaches the end, where a partial walk would report 17.
    if (flag_of(*header) == wanted && !sub_tree_corrupt(t, n)) break;
    bp_blob_header* h2 = nullptr;
    bp_blob_store* s2 = nullptr;
    uint32_t n2 = 0;
    error = bp_blob_iterator_step(it, log, &n2, &h2, want_store ? &s2 : nullptr);
    if (error != nullptr || h2 == nullptr) break;
    // The held instance stays unless the next one is better in flag or in soundness; being better
    // in one is enough, even if it is worse in the other. Held with the wanted flag in a corrupt
    // sub-tree, next without it in a sound one: the second term is false, so the next one replaces
    // it.
    const bool keep = (flag_of(*header) == wanted || flag_of(h2) != wanted) &&
                      (!sub_tree_corrupt(t, n) || sub_tree_corrupt(t, n2));
    if (keep) {
      release(&h2, &s2);
    } else {
      release(header, store_out);
      *header = h2;
      if (store_out != nullptr) *store_out = s2;
      n = n2;
    }
  }
  *sub_tree = n;
  bp_blob_tree_iterator_destroy(it);
  // With nothing held the error goes out as it is. With an instance held, a partial search drops a
  // 17, since what it found is still valid; any other error, or a 17 in a complete search, gives
  // up the instance too, so a caller never gets both an error and a header.
  if (error != nullptr) {
    if (*header == nullptr) return error;
    if (completeness == BP_BLOB_ITERATOR_PARTIAL && errstack_code(error) == kUnavailable) {
      errstack_destroy(error);
      *differs = flag_of(*header) != wanted;
      return nullptr;
    }
    release(header, store_out);
    return error;
  }
  if (*header != nullptr) *differs = flag_of(*header) != wanted;
  return nullptr;
}

// Takes the reference first because the lock is taken on the record it yields. With
// BP_BLOB_UNLOCKED only the reference is held. If the reference fails nothing is held, so the
// caller has nothing to undo. Pair it with unlock_and_drop using the same lock type.
error_stack* reference_and_lock(bp_blob_tree* t, const uint8_t* tag, bp_blob_lock_type lock,
                                bp_blob_record** record) {
  error_stack* error = bp_blob_space_take_reference(t->space, tag, record);
  if (error != nullptr) return error;
  if (lock != BP_BLOB_UNLOCKED) bp_blob_space_lock_tag(t->space, *record, tag, lock);
  return nullptr;
}

void unlock_and_drop(bp_blob_tree* t, const uint8_t* tag, bp_blob_lock_type lock, bp_blob_record* record) {
  // The unlock needs the record, so it comes before the reference that keeps hold of it is
  // dropped.
  if (lock != BP_BLOB_UNLOCKED) bp_blob_space_unlock_tag(t->space, record, tag, lock);
  bp_blob_space_drop_reference(t->space, record, tag);
}

// Position by position: the first pair whose data differs decides.
error_stack* same_data(bp_blob_tree* t, const bp_blob_data_source* source, bp_blob* a, bp_blob* b, bv_log* log,
                       bool* equal) {
  *equal = true;
  // The count comes from a alone, so both BLOBs must have the same number of blocklets; match
  // calls this only after checking that. With no blocklets the result is equal.
  const uint64_t count = bp_blob_get_blocklet_count(a);
  bp_blob_blocklet* x = bp_blob_create_blocklet(a);
  bp_blob_blocklet* y = bp_blob_create_blocklet(b);
  error_stack* error = nullptr;
  for (uint64_t p = 0; p < count && *equal && error == nullptr; ++p) {
    error = bp_blob_get_blocklet(a, p, log, x);
    if (error == nullptr) error = bp_blob_get_blocklet(b, p, log, y);
    // Two blocklets at the same location hold the same data, so nothing is read for them. On an
    // error the continue goes back to the loop condition, which then ends the loop.
    if (error != nullptr || bp_blob_blocklet_same_location(x, y)) continue;
    bool same = false;
    if (source == nullptr || source->compare == nullptr) {
      // Nothing to read the data from: the pair cannot be shown equal.
      same = false;
    } else {
      error = source->compare(source->context, t->compare_parameter, x, y, log, &same);
      // Code 6 from the comparison is logged and counts as a difference, so the pair decides
      // against equality. The same code from fetching a blocklet above is returned instead, and
      // match handles it there.
      if (error != nullptr && errstack_code(error) == 6) {
        BP_LOG(log, LOG_WARNING, "%s", errstack_to_text(error, kErrstackSingleLine));
        errstack_destroy(error);
        error = nullptr;
        same = false;
      }
    }
    if (!same) *equal = false;
  }
  bp_blob_blocklet_destroy(x);
  bp_blob_blocklet_destroy(y);
  if (error != nullptr) *equal = false;
  return error;
}

// The outcome of match. The kind starts as new, so a tag without instances needs no further step.
// A non-null instance belongs to whoever receives the Match and must be destroyed, on error as
// well.
struct Match {
  uint32_t kind = BP_BLOB_MATCH_NEW;
  bp_blob* instance = nullptr;
};

// Matches N against the stored instances of its tag, newest first.
error_stack* match(bp_blob_tree* t, const bp_blob_data_source* source, bp_blob* n, bp_blob_lock_type lock,
                   bool compare_data, bv_log* log, Match* m) {
  // A negative setting means no limit. With 0 the loop never runs: the first instance is fetched,
  // then destroyed below, and the BLOB counts as new.
  const int64_t limit = bp_settings_get_int(t->settings, kMaximumToExamine);
  std::vector<uint8_t> tag(t->tag_width);
  bp_blob_get_tag(n, tag.data());
  bp_blob_iterator* it = bp_blob_tree_iterator_create_tag_partial(t, tag.data(), lock, BP_BLOB_ITERATOR_DESCENDING);
  bp_blob* e = nullptr;
  error_stack* error = bp_blob_tree_iterator_next(it, log, &e);
  if (error != nullptr) {
    const bool unavailable = errstack_code(error) == kUnavailable;
    bp_blob_tree_iterator_destroy(it);
    // Nothing could be looked at because of an unavailable sub-tree. The kind stays new, so
    // storing goes ahead instead of failing.
    if (unavailable) {
      errstack_destroy(error);
      return nullptr;
    }
    m->kind = BP_BLOB_MATCH_NONE;
    return error;
  }
  int64_t examined = 0;
  bool stopped = false;
  // Each turn either settles the kind and stops, or notes a provisional kind and sets next to try
  // an older instance. A later instance overrides an earlier verdict: an instance match followed
  // by an identical blocklet list ends as a duplicate.
  while (e != nullptr && (limit < 0 || examined < limit)) {
    ++examined;
    bool next = false;
    // An instance in a corrupt sub-tree is not compared. If a sound one has already given a match,
    // the walk passes over it; otherwise the walk stops here with the kind unchanged.
    if (bp_blob_sub_tree_corrupt(e)) {
      if (m->kind == BP_BLOB_MATCH_DUPLICATE || m->kind == BP_BLOB_MATCH_INSTANCE) {
        next = true;
      } else {
        stopped = true;
        break;
      }
    } else {
      const bool filtered = bp_blob_test_flag(n, BP_BLOB_FLAG_FILTERED) || bp_blob_test_flag(e, BP_BLOB_FLAG_FILTERED);
      std::vector<uint8_t> other(t->tag_width);
      bp_blob_get_tag(e, other.data());
      BV_ASSERT(other == tag, "The two BLOBs have different tags.");
      const bool sizes = bp_blob_get_length(n) == bp_blob_get_length(e) &&
                         bp_blob_get_blocklet_count(n) == bp_blob_get_blocklet_count(e);
      bool same = false;
      error = bp_blob_same_blocklets(n, e, log, &same);
      if (error == nullptr) {
        // For a filtered BLOB on either side only the length must agree; blocklet counts may
        // differ and data is not compared. Length 100 in 2 blocklets against length 100 in 3 is a
        // collision between unfiltered BLOBs, but here it is just another instance, and the walk
        // goes on looking for a duplicate.
        if (filtered) {
          if (bp_blob_get_length(n) != bp_blob_get_length(e)) {
            m->kind = BP_BLOB_MATCH_COLLISION;
          } else if (same) {
            m->kind = BP_BLOB_MATCH_DUPLICATE;
          } else {
            m->kind = BP_BLOB_MATCH_INSTANCE;
            next = true;
          }
        } else if (same && sizes) {
          m->kind = BP_BLOB_MATCH_DUPLICATE;
        } else if (!sizes) {
          m->kind = BP_BLOB_MATCH_COLLISION;
        } else if (!compare_data) {
          // Without a data comparison, equal sizes are enough to accept the BLOB as another
          // instance of the tag. The walk goes on because an older instance may still have the
          // identical blocklet list.
          m->kind = BP_BLOB_MATCH_INSTANCE;
          next = true;
        } else {
          bool equal = false;
          // Different blocklet lists may still describe the same data, for instance when blocklets
          // were stored twice. Equal data makes a further instance, different data a collision,
          // which ends the walk at once.
          error = same_data(t, source, n, e, log, &equal);
          if (error == nullptr) {
            m->kind = equal ? BP_BLOB_MATCH_INSTANCE : BP_BLOB_MATCH_COLLISION;
            next = equal;
          }
        }
      }
      if (error != nullptr) {
        // A stored instance that turns out damaged (code 6) must not block the new BLOB: it is
        // logged, counted as an instance and passed over, so the new BLOB can be stored beside it.
        if (errstack_code(error) == 6) {
          BP_LOG_ERRSTACK(log, LOG_WARNING, error, "An instance of BLOB %s is corrupt.",
                          bp_blob_tree_internal::hex(tag.data(), t->tag_width).c_str());
          errstack_destroy(error);
          error = nullptr;
          m->kind = BP_BLOB_MATCH_INSTANCE;
          next = true;
        } else if (errstack_code(error) == kUnavailable) {
          errstack_destroy(error);
          error = nullptr;
          m->kind = BP_BLOB_MATCH_NONE;
          next = true;
        } else {
          bp_blob_destroy(e);
          bp_blob_tree_iterator_destroy(it);
          m->kind = BP_BLOB_MATCH_NONE;
          return error;
        }
      }
      if (!next) {
        stopped = true;
        break;
      }
    }
    // The instance's lock goes before the iterator takes the next one.
    bp_blob_destroy(e);
    e = nullptr;
    error = bp_blob_tree_iterator_next(it, log, &e);
    if (error != nullptr) {
      // A 17 ends the walk but not the store: the error is dropped and the kind goes back to new.
      // Other errors set the kind to none, which bp_blob_tree_store_blob asserts whenever it gets
      // an error.
      if (errstack_code(error) == kUnavailable) {
        errstack_destroy(error);
        error = nullptr;
        m->kind = BP_BLOB_MATCH_NEW;
      } else {
        m->kind = BP_BLOB_MATCH_NONE;
      }
      break;
    }
  }
  // When the walk stopped at e, e passes to the caller still locked, so it is not destroyed here.
  // Otherwise e is left over only when the limit was reached, and it goes now, before the
  // iterator.
  if (stopped) {
    m->instance = e;
  } else if (e != nullptr) {
    bp_blob_destroy(e);
  }
  bp_blob_tree_iterator_destroy(it);
  return error;
}

}  // namespace

error_stack* bp_blob_tree_create_blob(bp_blob_tree* t, bv_log* log, uint64_t hash_width, bool support_non_linear,
                                      bp_blob** blob) {
  bp_blob_tree_check(t);
  BV_ASSERT(blob != nullptr, "NULL pp_blob.");
  *blob = nullptr;
  bp_blob_bplus_tree* chosen = nullptr;
  {
    Lock guard(t);
    // Pass 0 avoids sub-trees that have order iterators; pass 1 accepts them, and is the only pass
    // when there are fewer than two sub-trees. With two sub-trees and such an iterator on number
    // 0, pass 0 picks number 1; with iterators on both, pass 1 picks number 0. Busy or unusable
    // sub-trees are skipped in both passes.
    for (int pass = t->count >= 2 ? 0 : 1; pass < 2 && chosen == nullptr; ++pass) {
      for (uint32_t n = 0; n < t->count && chosen == nullptr; ++n) {
        bp_blob_bplus_tree* s = t->sub_trees[n];
        if (s == nullptr || t->busy[n] != 0 || !bp_blob_bplus_tree_is_usable(s)) continue;
        if (pass == 0 && bp_blob_bplus_tree_has_order_iterators(s)) continue;
        chosen = s;
      }
    }
  }
  if (chosen == nullptr) return errstack_create(kUnavailable, "BLOB tree out of service.");
  *blob = bp_blob_create_new(t->settings, t->statistics, log, t->space, chosen, hash_width, support_non_linear);
  return nullptr;
}

// Looks up the header without taking a reference or a lock, so the stored BLOB can change as soon
// as this returns. A missing tag gives a null header and no error. Both differs and sub_tree may
// be null.
error_stack* bp_blob_tree_get_blob_header(bp_blob_tree* t, const uint8_t* tag, bool possibly_corrupt,
                                          uint32_t completeness, bv_log* log, bool* differs, uint32_t* sub_tree,
                                          bp_blob_header** header) {
  bp_blob_tree_check(t);
  BV_ASSERT(tag != nullptr, "NULL BLOB tag.");
  BV_ASSERT(header != nullptr, "NULL BLOB header handle.");
  bool d = false;
  uint32_t n = 0;
  error_stack* error = search(t, tag, possibly_corrupt, completeness, log, false, &d, &n, header, nullptr);
  if (differs != nullptr) *differs = d;
  if (sub_tree != nullptr) *sub_tree = n;
  return error;
}

error_stack* bp_blob_tree_find_blob(bp_blob_tree* t, const uint8_t* tag, bp_blob_lock_type lock,
                                    bool possibly_corrupt, uint32_t completeness, bv_log* log, bool* differs,
                                    bp_blob** blob) {
  bv::MetricTimer timer("blob tree find blob");
  bp_blob_tree_check(t);
  BV_ASSERT(tag != nullptr, "NULL BLOB tag.");
  BV_ASSERT(blob != nullptr, "BLOB pointer is null.");
  *blob = nullptr;
  bp_blob_record* record = nullptr;
  // The lock is taken before the search, so that the chosen instance is protected from the moment
  // it is found. The search itself walks unlocked, since a second Write or Delete lock on this tag
  // would wait for the first.
  error_stack* error = reference_and_lock(t, tag, lock, &record);
  if (error != nullptr) return error;
  bp_blob_header* header = nullptr;
  bp_blob_store* store = nullptr;
  bool d = false;
  uint32_t n = 0;
  error = search(t, tag, possibly_corrupt, completeness, log, true, &d, &n, &header, &store);
  if (differs != nullptr) *differs = d;
  // On a hit the reference, the lock, the header and the store all pass to the new BLOB object, so
  // nothing is undone here. Otherwise the reference and lock are given back. A tag that is not
  // found leaves *blob null without an error, unlike bp_blob_tree_find_blob_at_location.
  if (store != nullptr) {
    bp_blob_bplus_tree* s = bp_blob_tree_internal::slot(t, n);
    *blob = bp_blob_create_from_store(t->settings, t->statistics, t->space, record, lock, s, header, store);
  } else {
    unlock_and_drop(t, tag, lock, record);
  }
  return error;
}

error_stack* bp_blob_tree_find_blob_at_location(bp_blob_tree* t, const uint8_t* tag, int64_t location, uint32_t n,
                                                bp_blob_lock_type lock, bv_log* log, bp_blob** blob) {
  bp_blob_tree_check(t);
  BV_ASSERT(blob != nullptr, "Null BLOB object.");
  BV_ASSERT(tag != nullptr, "Null BLOB tag object.");
  *blob = nullptr;
  bp_blob_bplus_tree* s = bp_blob_tree_internal::slot(t, n);
  if (s == nullptr) return errstack_create(1, "Missing BLOB sub-tree. Internal reference #47796058");
  bp_blob_record* record = nullptr;
  error_stack* error = reference_and_lock(t, tag, lock, &record);
  if (error != nullptr) return error;
  bp_blob_bplus_tree_iterator* it = nullptr;
  error = bp_blob_bplus_tree_iterator_create(s, BP_BLOB_BPLUS_TREE_ITERATE_FROM_KEY, BP_BLOB_BPLUS_TREE_ASCENDING,
                                             tag, log, &it);
  // Starts at the tag and compares locations only, until one matches or the iterator ends. Each
  // store that does not match is closed before moving on; the matching one passes to the BLOB
  // object together with the reference and lock.
  while (error == nullptr && !bp_blob_bplus_tree_iterator_at_end(it)) {
    bp_blob_store* store = nullptr;
    error = bp_blob_bplus_tree_iterator_open_blob(it, log, &store);
    if (error != nullptr) break;
    if (bp_blob_store_get_location(store) == location) {
      bp_blob_header* header = bp_blob_store_get_header(store);
      *blob = bp_blob_create_from_store(t->settings, t->statistics, t->space, record, lock, s, header, store);
      break;
    }
    bp_blob_store_close(store);
    error = bp_blob_bplus_tree_iterator_next(it, log);
  }
  if (it != nullptr) bp_blob_bplus_tree_iterator_destroy(it);
  // A hit leaves the loop with no error pending, and the BLOB now holds the lock. Every other way
  // out must give the lock back first, then reports the error or code 5 for not found.
  if (*blob != nullptr) return nullptr;
  unlock_and_drop(t, tag, lock, record);
  if (error != nullptr) return error;
  return errstack_create(5, "BLOB %s is not in the revireraz.", bp_blob_tree_internal::hex(tag, t->tag_width).c_str());
}

error_stack* bp_blob_tree_query_blob(bp_blob_tree* t, const uint8_t* tag, bp_blob_lock_type lock, bool* found,
                                     uint64_t* references, uint64_t* length, uint32_t* flags, uint32_t* unique,
                                     uint32_t* lowest, uint32_t* highest, int64_t* location) {
  bp_blob_tree_check(t);
  BV_ASSERT(tag != nullptr, "NULL BLOB tag.");
  BV_ASSERT(found != nullptr, "NULL found flag.");
  *found = false;
  for (uint64_t* p : {references, length})
    if (p != nullptr) *p = 0;
  for (uint32_t* p : {flags, unique, lowest, highest})
    if (p != nullptr) *p = 0;
  if (location != nullptr) *location = 0;
  bp_statistics_add(t->statistics, t->log, BP_STAT_OP_QUERY_BLOB_COUNT, 1);
  bp_blob_record* record = nullptr;
  error_stack* error = reference_and_lock(t, tag, lock, &record);
  if (error != nullptr) return error;
  // Caps what a single instance adds to the sum. With a threshold of 100, instances with 3 and 500
  // references give 3 + 100 = 103. A negative setting becomes a huge unsigned value, so nothing is
  // capped.
  const uint64_t tenure = static_cast<uint64_t>(bp_settings_get_int(t->settings, kTenureThreshold));
  bp_blob_iterator* it = bp_blob_tree_iterator_create_tag(t, tag, BP_BLOB_UNLOCKED, BP_BLOB_ITERATOR_ASCENDING);
  uint64_t sum = 0, len = 0;
  uint32_t fl = 0, uq = 0, lo = 0xFFFFFFFFu, hi = 1;
  bool clusters = true, have_flags = false, first = true;
  int64_t first_location = -1;
  for (;;) {
    bp_blob_header* h = nullptr;
    bp_blob_store* store = nullptr;
    // Only the first step opens a store, because only the first instance's location is reported.
    error = bp_blob_iterator_step(it, t->log, nullptr, &h, first ? &store : nullptr);
    if (error != nullptr || h == nullptr) break;
    if (store != nullptr) {
      first_location = bp_blob_store_get_location(store);
      bp_blob_store_close(store);
    }
    *found = true;
    const uint64_t refs = bp_blob_header_get_blob_references(h);
    sum += refs < tenure ? refs : tenure;
    const uint32_t u = bp_blob_header_get_unique_cluster_count(h);
    const uint32_t l = bp_blob_header_get_lowest_cluster(h);
    const uint32_t g = bp_blob_header_get_highest_cluster(h);
    // The cluster values are merged over the instances: (2, 4, 9) and (3, 6, 12) as unique count,
    // lowest and highest give 3, 4 and 12. One instance with a 0 among them turns clusters off for
    // the rest of the walk, and all three are then reported as 0.
    if (clusters && u != 0 && l != 0 && g != 0) {
      uq = u > uq ? u : uq;
      lo = l < lo ? l : lo;
      hi = g > hi ? g : hi;
      len = bp_blob_header_get_length(h);
    } else {
      clusters = false;
    }
    // Flags come from the first instance unless a later one is free of the "Possibly Corrupt"
    // flag; the first such instance replaces them, so a damaged copy does not hide a good one.
    if (first) {
      fl = bp_blob_header_get_flags(h);
      if (!clusters) len = bp_blob_header_get_length(h);
    }
    if (!have_flags && !flag_of(h)) {
      fl = bp_blob_header_get_flags(h);
      have_flags = true;
    }
    first = false;
    bp_blob_header_destroy(h);
  }
  bp_blob_tree_iterator_destroy(it);
  unlock_and_drop(t, tag, lock, record);
  // An instance found must bring at least one reference, and none found must leave the sum at 0.
  // Checked only after a walk without error, since a broken-off walk may have seen only part of
  // the instances.
  if (error == nullptr)
    BV_ASSERT((*found && sum > 0) || (!*found && sum == 0), "Inconsistent reference count sum/flags combination.");
  if (error != nullptr) {
    errstack_add(error, "Error querying BLOB %s.", bp_blob_tree_internal::hex(tag, t->tag_width).c_str());
    *found = false;
    return error;
  }
  // The results are written only now, so on an error or a miss the caller sees the zeros set at
  // the start.
  if (sum > 0) {
    if (references != nullptr) *references = sum;
    if (length != nullptr) *length = len;
    if (flags != nullptr) *flags = fl;
    if (unique != nullptr) *unique = clusters ? uq : 0;
    if (lowest != nullptr) *lowest = clusters ? lo : 0;
    if (highest != nullptr) *highest = clusters ? hi : 0;
    if (location != nullptr) *location = first_location;
  }
  return nullptr;
}

error_stack* bp_blob_tree_store_blob(bp_blob_tree* t, const bp_blob_data_source* source, bool compare_data,
                                     bp_blob* n, bp_blob_lock_type lock, bv_log* log) {
  bp_blob_tree_check(t);
  BV_ASSERT(lock == BP_BLOB_LOCK_WRITE, "Incorrect BLOB lock.");
  Match m;
  error_stack* error = match(t, source, n, lock, compare_data, log, &m);
  if (error != nullptr) {
    BV_ASSERT(m.kind == BP_BLOB_MATCH_NONE, "Inconsistent error status returned.");
    if (m.instance != nullptr) bp_blob_destroy(m.instance);
    return error;
  }
  // With sequence tags each tag may be stored only once, so any match is an error and the new BLOB
  // is deleted. A failure of that delete is discarded, so that the caller sees the tag collision.
  // No sequence number is assigned on this path.
  if (t->sequence_tags) {
    if (m.kind == BP_BLOB_MATCH_NEW) {
      error = bp_blob_flush(n, log);
    } else if (m.kind != BP_BLOB_MATCH_NONE) {
      error = errstack_create(10000, "BLOB tag collision.");
      errstack_discard(bp_blob_delete(n, log));
    }
  } else {
    switch (m.kind) {
      case BP_BLOB_MATCH_DUPLICATE:
        // The existing instance takes over the new BLOB's single reference and is flushed before
        // the new one is deleted, so the reference is on record at every moment. An instance with
        // 4 references is flushed with 5; if the delete then fails, it goes back to 4 and the new
        // record keeps its own 1. If the first flush fails, the new BLOB is not deleted.
        if (m.instance != nullptr && !bp_blob_test_flag(m.instance, BP_BLOB_FLAG_REFERENCES_REQUIRED)) {
          const uint32_t count = bp_blob_get_blob_reference_count(n);
          BV_ASSERT(count == 1, "Unexpected BLOB reference count: %u.", count);
          BV_ASSERT(count == bp_blob_get_blocklet_reference_count(n),
                    "BLOB reference count is not same as blocklet reference count. BLOB reference count is %u, "
                    "blocklet reference count is %u.",
                    count, bp_blob_get_blocklet_reference_count(n));
          bp_blob_add_reference_counts(m.instance, log, count, count);
          bp_blob_set_flag(m.instance, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT,
                           bp_blob_test_flag(n, BP_BLOB_FLAG_POSSIBLY_CORRUPT));
          error = bp_blob_flush(m.instance, log);
          if (error == nullptr) {
            error = bp_blob_delete(n, log);
            if (error != nullptr) {
              // The new record stays and keeps its own references: the
              // instance must not count them a second time.
              bp_blob_subtract_reference_counts(m.instance, count, count);
              error = errstack_chain(error, bp_blob_flush(m.instance, log));
            }
          }
          break;
        }
        BV_ASSERT(m.instance != nullptr, "BLOB not returned.");
        // The duplicate requires its own references, so it cannot take over the new BLOB's; the
        // new BLOB is stored as a record of its own.
        [[fallthrough]];
      case BP_BLOB_MATCH_NEW:
      case BP_BLOB_MATCH_INSTANCE:
        if (m.kind != BP_BLOB_MATCH_NEW) {
          std::vector<uint8_t> tag(t->tag_width);
          bp_blob_get_tag(n, tag.data());
          BP_LOG(log, LOG_DEBUG,
                 "Storing BLOB %s: Tag exists in the BLOB tree, but no BLOB with a matching blocklet list was found.",
                 bp_blob_tree_internal::hex(tag.data(), t->tag_width).c_str());
        }
        // The number must be set before the flush, so that it is part of what is flushed.
        bp_blob_assign_sequence_number(n, t->states);
        error = bp_blob_flush(n, log);
        break;
      case BP_BLOB_MATCH_COLLISION: {
        // The error is made before the clean-up, so that failures of the hook or the delete are
        // chained to it and do not replace the collision.
        error = errstack_create(12, "BLOB hash collision.");
        bp_statistics_add(t->statistics, log, BP_STAT_BLOB_HASH_COLLISION_COUNT, 1);
        // The caller lets go of what the new BLOB references before it goes.
        if (t->collision_hook != nullptr) error = errstack_chain(error, t->collision_hook(t->collision_context, n, log));
        error = errstack_chain(error, bp_blob_delete(n, log));
        break;
      }
      default:
        break;
    }
  }
  if (m.instance != nullptr) bp_blob_destroy(m.instance);
  return error;
}

error_stack* bp_blob_tree_delete_blob(bp_blob_tree* t, bp_blob* blob, bv_log* log) {
  bv::MetricTimer timer("blob tree delete blob");
  bp_blob_tree_check(t);
  {
    Lock guard(t);
    // While an open tree has even one sub-tree unavailable, no BLOB may be deleted, whichever
    // sub-tree it is in. The mutex covers only this check and is released before the delete.
    if (t->open && t->available < t->count) return errstack_create(kUnavailable, "BLOB tree out of service.");
  }
  return bp_blob_delete(blob, log);
}

uint64_t bp_blob_tree_count_blobs(bp_blob_tree* t) {
  bp_blob_tree_check(t);
  uint64_t total = 0;
  // The mutex is taken anew for each slot and released while the sub-tree is asked, so sub-trees
  // added meanwhile are counted too. The total is therefore not a snapshot of one moment.
  for (uint32_t n = 0;; ++n) {
    bp_blob_bplus_tree* s = nullptr;
    {
      Lock guard(t);
      if (n >= t->count) break;
      s = t->sub_trees[n];
    }
    if (s != nullptr) total += bp_blob_bplus_tree_get_blob_count(s);
  }
  return total;
}

error_stack* bp_blob_tree_take_tag_reference(bp_blob_tree* t, const uint8_t* tag, bp_blob_record** record) {
  bp_blob_tree_check(t);
  BV_ASSERT(tag != nullptr, "NULL BLOB tag.");
  return bp_blob_space_take_reference(t->space, tag, record);
}

void bp_blob_tree_drop_tag_reference(bp_blob_tree* t, bp_blob_record* record, const uint8_t* tag) {
  bp_blob_tree_check(t);
  BV_ASSERT(tag != nullptr, "NULL BLOB tag.");
  bp_blob_space_drop_reference(t->space, record, tag);
}

// The record is not handed back: the reference taken here stays, and bp_blob_tree_unlock_tag finds
// the record again by its tag. Each successful call needs one unlock with the same lock type.
error_stack* bp_blob_tree_lock_tag(bp_blob_tree* t, const uint8_t* tag, bp_blob_lock_type lock) {
  bp_blob_tree_check(t);
  BV_ASSERT(tag != nullptr, "NULL BLOB tag.");
  bp_blob_record* record = nullptr;
  return reference_and_lock(t, tag, lock, &record);
}

error_stack* bp_blob_tree_try_lock_tag(bp_blob_tree* t, const uint8_t* tag, bp_blob_lock_type lock, bool* locked) {
  bp_blob_tree_check(t);
  BV_ASSERT(tag != nullptr, "NULL BLOB tag.");
  *locked = false;
  bp_blob_record* record = nullptr;
  error_stack* error = bp_blob_space_take_reference(t->space, tag, &record);
  if (error != nullptr) return error;
  *locked = bp_blob_space_try_lock_tag(t->space, record, tag, lock);
  // A refused lock is not an error: the reference is given back and null returned, so the caller
  // must look at *locked. On success the reference stays until bp_blob_tree_unlock_tag.
  if (!*locked) bp_blob_space_drop_reference(t->space, record, tag);
  return nullptr;
}

void bp_blob_tree_unlock_tag(bp_blob_tree* t, const uint8_t* tag, bp_blob_lock_type lock) {
  bp_blob_tree_check(t);
  BV_ASSERT(tag != nullptr, "NULL BLOB tag.");
  // Relies on the reference left by the lock call. Finding no record means the tag was not locked
  // that way, which the assertion treats as a caller's mistake.
  bp_blob_record* record = bp_blob_space_find_record(t->space, tag);
  BV_ASSERT(record != nullptr, "Locked BLOB tag is not referenced.");
  unlock_and_drop(t, tag, lock, record);
}
