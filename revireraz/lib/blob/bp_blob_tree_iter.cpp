/*
 * Walks the catalogue in tag order by merging one cursor per sub-tree, and runs the queued jobs
 * that repair corrupt sub-trees. A create function records a mode, a start tag and the tree's
 * corruption epoch; cursors are made on the first step, and destroy gives back whatever the walk
 * still holds. List walks use no cursors and look each tag up instead. The two halves meet in the
 * tree's mutex, available count and epoch: a corruption report lowers the count, advances the
 * epoch and queues a job, and the job's finish advances the epoch again. Each merging step
 * compares that epoch with its own before it reports success, so a complete walk fails with 17
 * instead of silently missing BLOBs.
 */
#include "revireraz/lib/blob/bp_blob_tree_iter.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/miscsys.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree.h"
#include "revireraz/lib/blob/bp_blob_space.h"
#include "revireraz/lib/blob/bp_blob_tree_i.h"
#include "revireraz/lib/blob/bp_blob_tree_store.h"
#include "revireraz/lib/blob/bp_work_queue.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/index/bp_master_journal.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"

namespace {

// Each dead value is the bitwise complement of its live one, so a destroyed record fails the magic
// checks for as long as its memory keeps that content.
constexpr uint32_t kIteratorMagic1 = 0xF51F5C7Eu;
constexpr uint32_t kIteratorMagic2 = 0xD165A5F2u;
constexpr uint32_t kIteratorDead1 = 0x0AE0A381u;
constexpr uint32_t kIteratorDead2 = 0x2E9A5A0Du;
constexpr uint32_t kRepairMagic1 = 0x75F04ABCu;
constexpr uint32_t kRepairMagic2 = 0x56D8DE61u;
constexpr uint32_t kRepairDead1 = 0x8A0FB543u;
constexpr uint32_t kRepairDead2 = 0xA927219Eu;
// The one code a partial walk may swallow and a sub-tree scan retries; other codes go to the
// caller.
constexpr int32_t kUnavailable = 17;
constexpr uint64_t kWorkQueueThreadCount = 158;
// A sub-tree scan asked while the sub-tree is unavailable.
constexpr int kScanAttempts = 5;
// Five attempts have at most four pauses between them, so a scan waits about 80 ms before its
// caller gets the 17.
constexpr uint64_t kScanPauseMs = 20;
// Pauses between failed repair starts: doubling, capped.
constexpr uint64_t kRetryPauseMs = 50;
constexpr uint64_t kRetryPauseMaxMs = 5000;
// A job waiting for its next start sleeps at most this long per run, so a stop request is noticed
// soon even when the retry pause is seconds long.
constexpr uint64_t kPauseSliceMs = 50;

using bp_blob_tree_internal::Lock;

}  // namespace

// One walk's state, with no lock of its own. The tree is borrowed; the cursors and, while held is
// set, a space reference on the current tag belong to the iterator.
struct bp_blob_iterator {
  uint32_t magic1 = kIteratorMagic1;
  bp_blob_tree* tree = nullptr;
  // Indexed by sub-tree number. An entry is NULL when the slot was empty or, in a partial walk,
  // when its cursor could not be made.
  std::vector<bp_blob_bplus_tree_iterator*> subs;
  // Slots given up for this walk after a read answered 17 (partial only).
  std::vector<uint8_t> skipped;
  // Slots below this number were visited once and are not tried again, even where no cursor came
  // of it.
  uint32_t made = 0;
  uint32_t completeness = BP_BLOB_ITERATOR_COMPLETE_SET;
  // Sampled at creation and not updated, so one corruption or finished repair makes every later
  // step of a complete walk answer 17.
  int64_t epoch = 0;
  // Used by list walks alone, together with list_position.
  std::vector<std::vector<uint8_t>> tags;
  size_t list_position = 0;
  // The tag last chosen, or the start tag before the first step. It is also the key given to
  // cursors of sub-trees that join late.
  std::vector<uint8_t> current;
  // When set, it belongs to the tag in current, and its tag lock is held too if lock asks for one.
  bp_blob_record* held = nullptr;
  bp_blob_lock_type lock = BP_BLOB_UNLOCKED;
  uint32_t mode = BP_BLOB_ITERATE_ALL;
  uint32_t direction = BP_BLOB_ITERATOR_ASCENDING;
  uint64_t returned = 0;
  uint32_t flag = 0;
  bool flag_value = false;
  uint32_t magic2 = kIteratorMagic2;
};

namespace {

void check(const bp_blob_iterator* it) {
  BV_ASSERT(it != nullptr, "BLOB Iterator is NULL.");
  if (it->magic1 != kIteratorMagic1) BV_FAIL("BLOB Iterator MAG1.");
  if (it->magic2 != kIteratorMagic2) BV_FAIL("BLOB Iterator MAG2.");
}

// start must hold tag_width bytes; NULL means the zero tag. No sub-tree is touched here, but the
// epoch is already taken, so a corruption between creation and the first step counts against a
// complete walk.
bp_blob_iterator* make(bp_blob_tree* t, const uint8_t* start, bp_blob_lock_type lock, uint32_t mode,
                       uint32_t direction, uint32_t completeness) {
  bp_blob_tree_check(t);
  if (lock != BP_BLOB_UNLOCKED) bp_blob_lock_type_check(lock);
  if (direction != BP_BLOB_ITERATOR_ASCENDING && direction != BP_BLOB_ITERATOR_DESCENDING) {
    BV_FAIL("Invalid iterator direction.");
    direction = BP_BLOB_ITERATOR_ASCENDING;
  }
  auto* it = new bp_blob_iterator;
  it->tree = t;
  it->lock = lock;
  it->mode = mode;
  it->direction = direction;
  it->completeness = completeness;
  it->current = start != nullptr ? std::vector<uint8_t>(start, start + t->tag_width) : t->zero_tag;
  {
    Lock guard(t);
    it->epoch = t->epoch;
  }
  return it;
}

// Must run before current is overwritten, because both calls name the record by that tag. The lock
// goes first, while the reference still keeps the record.
void release_held(bp_blob_iterator* it) {
  if (it->held == nullptr) return;
  bp_blob_space* space = it->tree->space;
  if (it->lock != BP_BLOB_UNLOCKED) bp_blob_space_unlock_tag(space, it->held, it->current.data(), it->lock);
  bp_blob_space_drop_reference(space, it->held, it->current.data());
  it->held = nullptr;
}

// With made back at 0 a later step would make the cursors anew; skipped keeps its marks, so a slot
// given up stays out.
void destroy_subs(bp_blob_iterator* it) {
  for (bp_blob_bplus_tree_iterator*& s : it->subs) {
    if (s != nullptr) bp_blob_bplus_tree_iterator_destroy(s);
    s = nullptr;
  }
  it->made = 0;
}

// Header and store are released separately even when the header was got from the store;
// bp_blob_iterator_next_header relies on this when it closes the store and still returns the
// header. store is NULL when only headers were asked for.
void release_read(bp_blob_header** header, bp_blob_store** store) {
  if (*header != nullptr) bp_blob_header_destroy(*header);
  if (store != nullptr && *store != nullptr) bp_blob_store_close(*store);
  *header = nullptr;
  if (store != nullptr) *store = nullptr;
}

// Decides by mode whether a record read is returned. Live needs both counts above zero: 2 BLOB
// references with 0 blocklet references is unreferenced. The default branch serves the all, unique
// and one-tag modes and hides unfinished BLOBs, while the flagged mode does not test for them.
bool accepts(const bp_blob_iterator* it, const bp_blob_header* h) {
  const bool live = bp_blob_header_get_blob_references(h) > 0 && bp_blob_header_get_blocklet_references(h) > 0;
  const uint32_t flags = bp_blob_header_get_flags(h);
  const bool unfinished = (flags & (BP_BLOB_FLAG_CANCELLED | BP_BLOB_FLAG_PARTIAL)) != 0;
  switch (it->mode) {
    case BP_BLOB_ITERATE_UNREFERENCED:
      return !live;
    case BP_BLOB_ITERATE_CANCELLED:
      return live && unfinished;
    case BP_BLOB_ITERATE_FLAGGED:
      // With flag 4 and flags 5 the bit is set, so the BLOB matches when flag_value is true; flags
      // 1 match when it is false.
      return live && ((flags & it->flag) != 0) == it->flag_value;
    default:
      return live && !unfinished;
  }
}

// The key is not copied. step copies the chosen key into current before it refreshes or advances
// the cursor.
const uint8_t* key_of(const bp_blob_bplus_tree_iterator* s) {
  return static_cast<const uint8_t*>(block_address(bp_blob_bplus_tree_iterator_get_key(s)));
}

// Step 2 of a step: iterators for the sub-trees not visited yet, at the
// current tag. Sub-trees added since the last step join here.
error_stack* make_sub_iterators(bp_blob_iterator* it, bv_log* log) {
  bp_blob_tree* t = it->tree;
  // These two modes ask for cursors of the from-key kind. The others use the first kind and always
  // ascending cursors, whatever the iterator's direction; current is passed as the key in both
  // cases.
  const bool exact = it->mode == BP_BLOB_ITERATE_ONE_TAG || it->mode == BP_BLOB_ITERATE_CANCELLED;
  const uint32_t kind = exact ? BP_BLOB_BPLUS_TREE_ITERATE_FROM_KEY : BP_BLOB_BPLUS_TREE_ITERATE_FIRST;
  const uint32_t direction = exact && it->direction == BP_BLOB_ITERATOR_DESCENDING ? BP_BLOB_BPLUS_TREE_DESCENDING
                                                                                    : BP_BLOB_BPLUS_TREE_ASCENDING;
  bv_mutex_lock(t->mutex);
  // The count is read again on every pass because the mutex is released inside the loop, so a
  // sub-tree added meanwhile is picked up in the same call.
  while (it->made < t->count) {
    const uint32_t n = it->made;
    bp_blob_bplus_tree* s = t->sub_trees[n];
    // Both vectors grow together, so slot_sound may index either with any n below made.
    if (it->subs.size() <= n) {
      it->subs.resize(n + 1, nullptr);
      it->skipped.resize(n + 1, 0);
    }
    // An empty slot is still counted as made. Its NULL entry is unsound, so a complete walk
    // reports 17 instead of passing over it.
    if (s != nullptr) {
      bv_mutex_unlock(t->mutex);
      bp_blob_bplus_tree_iterator* sub = nullptr;
      error_stack* error = bp_blob_bplus_tree_iterator_create(s, kind, direction, it->current.data(), log, &sub);
      bv_mutex_lock(t->mutex);
      if (error != nullptr) {
        // A partial walk goes on without this sub-tree. In other cases the cursors made so far are
        // destroyed too, after the mutex is released, since no call into a sub-tree may run under
        // it.
        if (errstack_code(error) == kUnavailable && it->completeness == BP_BLOB_ITERATOR_PARTIAL) {
          errstack_destroy(error);
        } else {
          bv_mutex_unlock(t->mutex);
          destroy_subs(it);
          return error;
        }
      }
      it->subs[n] = sub;
    }
    it->made = n + 1;
  }
  bv_mutex_unlock(t->mutex);
  return nullptr;
}

// n must be below made. A cursor at its end is still sound: it has shown all it had, while an
// unsound one may hide BLOBs.
bool slot_sound(const bp_blob_iterator* it, uint32_t n) {
  const bp_blob_bplus_tree_iterator* s = it->subs[n];
  return s != nullptr && it->skipped[n] == 0 && !bp_blob_bplus_tree_iterator_sub_tree_corrupt(s) &&
         !bp_blob_bplus_tree_iterator_is_unavailable(s);
}

// Takes a reference on the current tag (and the lock).
error_stack* protect_current(bp_blob_iterator* it) {
  bp_blob_space* space = it->tree->space;
  error_stack* error = bp_blob_space_take_reference(space, it->current.data(), &it->held);
  if (error != nullptr) return error;
  if (it->lock != BP_BLOB_UNLOCKED) bp_blob_space_lock_tag(space, it->held, it->current.data(), it->lock);
  return nullptr;
}

// Picks the next tag across the cursors, protects it if asked, reads the record, moves that cursor
// on, and repeats until the mode accepts one. With tags 3 and 5 in sub-tree 0 and 3 in sub-tree 1,
// an ascending walk gives 3, 3, 5 and a unique walk 3, 5. A NULL header without an error is the
// end. With protect, held may stay set on any return, and the caller must take it over or release
// it.
error_stack* step(bp_blob_iterator* it, bool protect, bv_log* log, uint32_t* sub_tree, bp_blob_header** header,
                  bp_blob_store** store) {
  check(it);
  BV_ASSERT(header != nullptr, "NULL pp_blob_header.");
  *header = nullptr;
  if (store != nullptr) *store = nullptr;
  if (sub_tree != nullptr) *sub_tree = 0;
  BV_ASSERT(it->mode != BP_BLOB_ITERATE_LISTED, "Iterator mode not supported.");
  if (it->mode == BP_BLOB_ITERATE_CANCELLED)
    BV_ASSERT(it->current == it->tree->zero_tag, "Attempt to create cancelled iterator with non-zero tag.");
  error_stack* error = make_sub_iterators(it, log);
  if (error != nullptr) return error;
  const bool partial = it->completeness == BP_BLOB_ITERATOR_PARTIAL;
  const bool descending = it->direction == BP_BLOB_ITERATOR_DESCENDING;
  const uint64_t width = it->tree->tag_width;
  bool accepted = false;
  bool broken = false;  // complete set: a slot cannot be seen
  int64_t chosen = -1;
  for (;;) {
    // Merge: the lowest key (highest descending); equal keys keep the lower slot.
    chosen = -1;
    const uint8_t* best = nullptr;
    for (uint32_t n = 0; n < it->made; ++n) {
      bp_blob_bplus_tree_iterator* s = it->subs[n];
      // One unseen slot ends a complete step at once: it might hold a lower tag than the best
      // found so far, so no choice could be trusted.
      if (!partial && !slot_sound(it, n)) {
        broken = true;
        break;
      }
      // In a partial walk, missing, skipped and exhausted slots simply take no part in the merge.
      if (s == nullptr || it->skipped[n] != 0 || bp_blob_bplus_tree_iterator_at_end(s)) continue;
      if (partial && (bp_blob_bplus_tree_iterator_is_unavailable(s) ||
                      bp_blob_bplus_tree_iterator_sub_tree_corrupt(s)))
        continue;
      const uint8_t* key = key_of(s);
      // Keys compare as unsigned bytes over the full tag width, so 0x7F sorts before 0x80. The
      // strict test is what leaves an equal key with the lower slot.
      if (best == nullptr || (descending ? std::memcmp(key, best, width) > 0 : std::memcmp(key, best, width) < 0)) {
        best = key;
        chosen = n;
      }
    }
    // Nothing chosen means that no usable cursor has a key left; the availability test below
    // decides whether that is a true end.
    if (broken || chosen < 0) break;
    bp_blob_bplus_tree_iterator* s = it->subs[chosen];
    const bool same = std::memcmp(best, it->current.data(), width) == 0;
    // Before the first result current is the start tag, so an equal key does not prove that it is
    // protected; held must be tested as well. When an entry was rejected and the next one has the
    // same tag, the reference and lock are kept and not taken again.
    if (protect && (!same || it->held == nullptr)) {
      release_held(it);
      if (!same) it->current.assign(best, best + width);
      error = protect_current(it);
      if (error != nullptr) return error;
      // The lock may have waited while the sub-tree changed.
      bool moved = false;
      // The cursor was chosen before the tag was locked, so it has to be looked at again now that
      // the wait is over.
      error = bp_blob_bplus_tree_iterator_refresh(s, log, &moved);
      if (error != nullptr) {
        if (errstack_code(error) != kUnavailable || !partial) return error;
        errstack_destroy(error);
        // The slot is not marked here. If the merge picks the same tag from it again, held is
        // already set, so the step goes straight to the read, and a 17 there marks the slot.
        continue;
      }
      // The choice is stale, so merge again. The reference is kept and reused if the same tag
      // wins, or released when another one does.
      if (moved) continue;
    } else if (!protect && !same) {
      it->current.assign(best, best + width);
    }
    // Read, then advance.
    if (store != nullptr) {
      error = bp_blob_bplus_tree_iterator_open_blob(s, log, store);
      if (error == nullptr) *header = bp_blob_store_get_header(*store);
    } else {
      error = bp_blob_bplus_tree_iterator_get_header(s, log, header);
    }
    if (error != nullptr) {
      if (errstack_code(error) == kUnavailable && partial) {
        errstack_destroy(error);
        // Without this mark the cursor would still stand on the unreadable entry and could be
        // chosen again without end.
        it->skipped[chosen] = 1;
        continue;
      }
      release_read(header, store);
      return error;
    }
    // Advancing before the filter keeps a rejected entry from being met again. current still holds
    // the tag of the entry read.
    error = bp_blob_bplus_tree_iterator_next(s, log);
    if (error != nullptr) {
      if (errstack_code(error) != kUnavailable || !partial) {
        release_read(header, store);
        return error;
      }
      errstack_destroy(error);
      // The entry is already read, so a partial walk still returns it and gives up only what
      // follows in this sub-tree.
      it->skipped[chosen] = 1;
    }
    if (!accepts(it, *header)) {
      release_read(header, store);
      continue;
    }
    // Moves every cursor, the chosen one included, past this tag. It runs after the filter, so an
    // unreferenced copy in slot 0 does not hide a live copy in slot 2.
    if (it->mode == BP_BLOB_ITERATE_UNIQUE) {
      for (uint32_t n = 0; n < it->made; ++n) {
        bp_blob_bplus_tree_iterator* other = it->subs[n];
        while (other != nullptr && it->skipped[n] == 0 && !bp_blob_bplus_tree_iterator_at_end(other) &&
               std::memcmp(key_of(other), it->current.data(), width) == 0) {
          error = bp_blob_bplus_tree_iterator_next(other, log);
          if (error == nullptr) continue;
          if (errstack_code(error) != kUnavailable || !partial) {
            release_read(header, store);
            return error;
          }
          errstack_destroy(error);
          it->skipped[n] = 1;
        }
      }
    }
    accepted = true;
    if (sub_tree != nullptr) *sub_tree = static_cast<uint32_t>(chosen);
    break;
  }
  // Availability: did this walk see every sub-tree it should have?
  int64_t epoch = 0;
  {
    // The epoch is read after the record, so a corruption reported while the step was reading is
    // noticed.
    Lock guard(it->tree);
    epoch = it->tree->epoch;
  }
  BV_ASSERT(it->epoch >= 0, "BLOB iterator's corruption epoch out of bounds.");
  BV_ASSERT(it->epoch <= epoch, "BLOB iterator's corruption epoch overtook BLOB tree's.");
  bool ok = false;
  // With no slots made and the epoch unchanged, the end is genuine. A partial walk needs no look
  // at the other slots once it has a result.
  if (epoch == it->epoch && ((accepted && partial) || it->made == 0)) {
    ok = true;
  } else if (epoch == it->epoch && !broken) {
    ok = true;
    for (uint32_t n = 0; n < it->made; ++n)
      if (!slot_sound(it, n)) ok = false;
  }
  // A partial walk keeps its result even if the epoch moved. It can thus answer 17 only in place
  // of an end: with sub-tree 1 of three corrupt, it returns what 0 and 2 hold and then 17, which
  // tells the caller that something was missed.
  if (!ok && partial && accepted) ok = true;
  if (!ok) {
    // held is left alone here; bp_blob_tree_iterator_next releases it on any error.
    release_read(header, store);
    return errstack_create(kUnavailable, "BLOB tree is temporarily unavailable.");
  }
  if (store != nullptr) BV_ASSERT((*header == nullptr) == (*store == nullptr), "Mismatched BLOB store and BLOB header state.");
  if (*header != nullptr) BV_ASSERT(protect == (it->held != nullptr), "Inconsistent BLOB protection state.");
  return nullptr;
}

}  // namespace

// The tag is where the cursors start; step itself compares no later key with it.
bp_blob_iterator* bp_blob_tree_iterator_create_tag(bp_blob_tree* t, const uint8_t* tag, bp_blob_lock_type lock,
                                                   uint32_t direction) {
  BV_ASSERT(tag != nullptr, "Must give a specfic tag.");
  return make(t, tag, lock, BP_BLOB_ITERATE_ONE_TAG, direction, BP_BLOB_ITERATOR_COMPLETE_SET);
}

bp_blob_iterator* bp_blob_tree_iterator_create_tag_partial(bp_blob_tree* t, const uint8_t* tag,
                                                           bp_blob_lock_type lock, uint32_t direction) {
  BV_ASSERT(tag != nullptr, "Must give a specfic tag.");
  return make(t, tag, lock, BP_BLOB_ITERATE_ONE_TAG, direction, BP_BLOB_ITERATOR_PARTIAL);
}

bp_blob_iterator* bp_blob_tree_iterator_create_cancelled(bp_blob_tree* t, bp_blob_lock_type lock) {
  return make(t, nullptr, lock, BP_BLOB_ITERATE_CANCELLED, BP_BLOB_ITERATOR_ASCENDING, BP_BLOB_ITERATOR_COMPLETE_SET);
}

// A tag stored in two sub-trees comes back twice; the unique walk returns it once.
bp_blob_iterator* bp_blob_tree_iterator_create(bp_blob_tree* t, const uint8_t* start, bp_blob_lock_type lock) {
  return make(t, start, lock, BP_BLOB_ITERATE_ALL, BP_BLOB_ITERATOR_ASCENDING, BP_BLOB_ITERATOR_COMPLETE_SET);
}

// Made partial, so unreferenced records in sound sub-trees are still returned while another
// sub-tree is under repair.
bp_blob_iterator* bp_blob_tree_iterator_create_unreferenced(bp_blob_tree* t, const uint8_t* start,
                                                            bp_blob_lock_type lock) {
  return make(t, start, lock, BP_BLOB_ITERATE_UNREFERENCED, BP_BLOB_ITERATOR_ASCENDING, BP_BLOB_ITERATOR_PARTIAL);
}

bp_blob_iterator* bp_blob_tree_iterator_create_unique(bp_blob_tree* t, const uint8_t* start,
                                                      bp_blob_lock_type lock) {
  return make(t, start, lock, BP_BLOB_ITERATE_UNIQUE, BP_BLOB_ITERATOR_ASCENDING, BP_BLOB_ITERATOR_COMPLETE_SET);
}

// Copies the tags and returns BLOBs in list order, repeats included. The tag width is asserted
// because lookups are given bare pointers without a length. step refuses this mode, so such a walk
// is advanced by the two next functions.
bp_blob_iterator* bp_blob_tree_iterator_create_listed(bp_blob_tree* t, const std::vector<std::vector<uint8_t>>& tags,
                                                      bp_blob_lock_type lock) {
  bp_blob_iterator* it =
      make(t, nullptr, lock, BP_BLOB_ITERATE_LISTED, BP_BLOB_ITERATOR_ASCENDING, BP_BLOB_ITERATOR_COMPLETE_SET);
  for (const auto& tag : tags) BV_ASSERT(tag.size() == t->tag_width, "Invalid BLOB tag width.");
  it->tags = tags;
  return it;
}

// start matters only to the fallback; a walk over the journal's tags begins at the first of them.
bp_blob_iterator* bp_blob_tree_iterator_create_from_journal(bp_blob_tree* t, bp_master_journal* master,
                                                            const uint8_t* start, bp_blob_lock_type lock) {
  if (master == nullptr || bp_master_journal_is_incomplete(master))
    return bp_blob_tree_iterator_create_unique(t, start, lock);
  // Sorted and distinct already; a tag of another width in a journal file
  // names no BLOB of this tree.
  bv_array* tags = bp_master_journal_get_tags(master);
  std::vector<std::vector<uint8_t>> list;
  for (uint64_t i = 0; i < array_get_length(tags); ++i) {
    const auto* tag = static_cast<const bp_blob_tag*>(bv_array_element(tags, i));
    const uint8_t* bytes = bp_blob_tag_get_bytes(tag);
    if (bp_blob_tag_get_length(tag) == t->tag_width) list.emplace_back(bytes, bytes + t->tag_width);
  }
  // The list holds its own copies of the tag bytes, so the array can go before the walk is made.
  bv_array_destroy(tags);
  return bp_blob_tree_iterator_create_listed(t, list, lock);
}

bp_blob_iterator* bp_blob_tree_iterator_create_flagged(bp_blob_tree* t, const uint8_t* start,
                                                       bp_blob_lock_type lock, uint32_t flag, bool value) {
  // Exactly one bit must be set: 4 & 3 is 0 and passes, 6 & 5 is 4 and fails. Zero needs its own
  // test because it would pass the bit trick.
  BV_ASSERT(flag != 0 && (flag & (flag - 1)) == 0 && flag <= BP_BLOB_FLAG_REFERENCES_REQUIRED,
            "Unknown BLOB header flag.");
  bp_blob_iterator* it =
      make(t, start, lock, BP_BLOB_ITERATE_FLAGGED, BP_BLOB_ITERATOR_ASCENDING, BP_BLOB_ITERATOR_COMPLETE_SET);
  it->flag = flag;
  it->flag_value = value;
  return it;
}

// Takes no reference or tag lock, even if the iterator was created with a lock type, and does not
// add to the returned count. The caller owns the header and store.
error_stack* bp_blob_iterator_step(bp_blob_iterator* it, bv_log* log, uint32_t* sub_tree, bp_blob_header** header,
                                   bp_blob_store** store) {
  return step(it, false, log, sub_tree, header, store);
}

// Returns the next BLOB with a reference and the requested lock. *blob stays NULL without an error
// at the end of the walk.
error_stack* bp_blob_tree_iterator_next(bp_blob_iterator* it, bv_log* log, bp_blob** blob) {
  check(it);
  BV_ASSERT(blob != nullptr, "BLOB handle is NULL.");
  *blob = nullptr;
  bp_blob_tree* t = it->tree;
  if (it->mode == BP_BLOB_ITERATE_LISTED) {
    while (it->list_position < it->tags.size()) {
      // The position moves before the lookup, so a call after an error goes on with the next tag.
      it->current = it->tags[it->list_position++];
      bool differs = false;
      error_stack* error = bp_blob_tree_find_blob(t, it->current.data(), it->lock, false,
                                                  BP_BLOB_ITERATOR_COMPLETE_SET, log, &differs, blob);
      if (error != nullptr) return error;
      if (*blob != nullptr) break;
      // A listed tag that is no longer in the tree is not an error; it is logged and the loop
      // tries the next one.
      BP_LOG(log, LOG_INFORMATION, "BLOB tree list iterator skipped missing BLOB: %s.",
             bp_blob_tree_internal::hex(it->current.data(), t->tag_width).c_str());
    }
    if (*blob != nullptr) ++it->returned;
    return nullptr;
  }
  uint32_t n = 0;
  bp_blob_header* header = nullptr;
  bp_blob_store* store = nullptr;
  error_stack* error = step(it, true, log, &n, &header, &store);
  if (error != nullptr) {
    release_held(it);
    return error;
  }
  if (store == nullptr) {
    // At the end a reference may remain from a last candidate that the filter rejected.
    release_held(it);
    return nullptr;
  }
  bp_blob_bplus_tree* sub_tree = bp_blob_tree_internal::slot(t, n);
  BV_ASSERT(sub_tree != nullptr, "Impossible to have NULL sub-tree with valid BLOB store.");
  *blob = bp_blob_create_from_store(t->settings, t->statistics, t->space, it->held, it->lock, sub_tree, header, store);
  // The reference and lock now belong to the BLOB object; clearing held keeps release_held from
  // giving them back a second time.
  it->held = nullptr;
  ++it->returned;
  return nullptr;
}

// Like the BLOB form but without a reference or tag lock. location stays -1 at the end and in list
// walks, where the lookup yields no location.
error_stack* bp_blob_iterator_next_header(bp_blob_iterator* it, bv_log* log, bp_blob_header** header,
                                          int64_t* location) {
  check(it);
  BV_ASSERT(header != nullptr, "BLOB header handle is NULL.");
  *header = nullptr;
  if (location != nullptr) *location = -1;
  bp_blob_tree* t = it->tree;
  if (it->mode == BP_BLOB_ITERATE_LISTED) {
    while (it->list_position < it->tags.size()) {
      it->current = it->tags[it->list_position++];
      bool differs = false;
      uint32_t sub_tree = 0;
      error_stack* error = bp_blob_tree_get_blob_header(t, it->current.data(), false, BP_BLOB_ITERATOR_COMPLETE_SET,
                                                        log, &differs, &sub_tree, header);
      if (error != nullptr) {
        BV_ASSERT(*header == nullptr, "Inconsistent return values.");
        return error;
      }
      if (*header != nullptr) break;
      BP_LOG(log, LOG_INFORMATION, "BLOB tree list iterator skipped missing BLOB: %s.",
             bp_blob_tree_internal::hex(it->current.data(), t->tag_width).c_str());
    }
    if (*header != nullptr) ++it->returned;
    return nullptr;
  }
  bp_blob_store* store = nullptr;
  // The store is opened just to learn the record's location and is closed again below.
  error_stack* error = step(it, false, log, nullptr, header, &store);
  if (error != nullptr) return error;
  if (store != nullptr) {
    if (location != nullptr) *location = bp_blob_store_get_location(store);
    bp_blob_store_close(store);
  }
  if (*header != nullptr) ++it->returned;
  return nullptr;
}

// Meant for sizing, not as an exact promise: a list's length includes tags that the walk will skip
// as missing, and the unique figure is a statistics counter, taken as 0 when negative. The
// remaining modes stop the process.
uint64_t bp_blob_tree_iterator_count(bp_blob_iterator* it) {
  check(it);
  switch (it->mode) {
    case BP_BLOB_ITERATE_ALL:
      return bp_blob_tree_count_blobs(it->tree);
    case BP_BLOB_ITERATE_UNIQUE: {
      const int64_t n = bp_statistics_get(it->tree->statistics, BP_STAT_DATA_BLOBS);
      return n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    case BP_BLOB_ITERATE_LISTED:
      return it->tags.size();
    default:
      BV_FAIL("Unsupported iterator mode.");
      return 0;
  }
}

// NULL is accepted. BLOBs already handed out keep their own references and are not affected.
void bp_blob_tree_iterator_destroy(bp_blob_iterator* it) {
  if (it == nullptr) return;
  check(it);
  release_held(it);
  destroy_subs(it);
  it->magic1 = kIteratorDead1;
  it->magic2 = kIteratorDead2;
  delete it;
}

uint64_t bp_blob_iterator_get_returned_count(bp_blob_iterator* it) {
  check(it);
  return it->returned;
}

bp_blob_tree* bp_blob_iterator_get_tree(bp_blob_iterator* it) {
  check(it);
  return it->tree;
}

// Points into the iterator and holds tag_width bytes; the next step may overwrite or move them, so
// copy what must last.
const uint8_t* bp_blob_iterator_get_tag(bp_blob_iterator* it) {
  check(it);
  return it->current.data();
}

uint64_t bp_blob_iterator_get_tag_length(bp_blob_iterator* it) {
  check(it);
  return it->tree->tag_width;
}

// Opens a counted cursor on one sub-tree for the caller to destroy. Codes are 8 for a number at or
// past the count and 1 for an empty slot; a 17 is retried before it is returned.
error_stack* bp_blob_tree_open_sub_tree_scan(bp_blob_tree* t, bv_log* log, uint32_t n,
                                             bp_blob_bplus_tree_iterator** iterator) {
  bp_blob_tree_check(t);
  BV_ASSERT(iterator != nullptr, "NULL iterator pointer.");
  *iterator = nullptr;
  // Never wait with the mutex held: the repair that clears a 17 needs it.
  for (int attempt = 1;; ++attempt) {
    bp_blob_bplus_tree* s = nullptr;
    {
      Lock guard(t);
      if (n >= t->count) return errstack_create(8, "BLOB sub-tree 0x%08X does not exist.", n);
      s = t->sub_trees[n];
    }
    if (s == nullptr) return errstack_create(1, "BLOB sub-tree 0x%08X is not open.", n);
    error_stack* error = bp_blob_bplus_tree_iterator_create(s, BP_BLOB_BPLUS_TREE_ITERATE_COUNTED,
                                                            BP_BLOB_BPLUS_TREE_ASCENDING, nullptr, log, iterator);
    if (error == nullptr) return nullptr;
    BV_ASSERT(*iterator == nullptr, "NULL iterator returned on error.");
    if (errstack_code(error) != kUnavailable || attempt >= kScanAttempts) return error;
    errstack_destroy(error);
    // An error from the pause itself ends the retries and replaces the 17.
    error = ms_pause(kScanPauseMs);
    if (error != nullptr) return error;
  }
}

// ---- Repair jobs ----

namespace {

// One queued repair of one sub-tree. Once the queue has accepted it, the finish callback frees it.
struct bp_blob_tree_repair {
  uint32_t magic1 = kRepairMagic1;
  bv_mutex* mutex = nullptr;
  bp_blob_tree* tree = nullptr;
  bp_blob_bplus_tree_repair* repair = nullptr;
  uint32_t sub_tree = 0;
  uint32_t attempts = 0;
  // Written under the job's mutex; the queue's compare and merge check it
  // from other threads without that mutex.
  std::atomic<uint32_t> state{0};
  // Threads now inside run_locked for this job, the caller included, so 1 means alone.
  uint32_t calls = 0;
  uint64_t not_before = 0;  // a failed start is tried again from then on
  uint32_t magic2 = kRepairMagic2;
};

// The normal path is 0, 1, 2, 4. A failed finish goes to 3, which is handled like 0 and starts the
// repair over. Cancelling, a final error code and a merge lead directly to 4. check_job relies on
// kFinished being the largest value.
enum : uint32_t { kNotStarted = 0, kRepairing = 1, kBatchesDone = 2, kFinishFailed = 3, kFinished = 4 };

void check_job(const bp_blob_tree_repair* r) {
  BV_ASSERT(r != nullptr, "BLOB tree repair is NULL.");
  if (r->magic1 != kRepairMagic1) BV_FAIL("BLOB tree repair tree MAG1.");
  if (r->magic2 != kRepairMagic2) BV_FAIL("BLOB tree repair tree MAG2.");
  BV_ASSERT(r->tree != nullptr, "NULL BLOB tree object.");
  BV_ASSERT(r->state <= kFinished, "Invalid repair state.");
}

bool stopping(bp_blob_tree* t) { return ms_termination_requested() || !t->repair_enabled; }

// The context is the tree, not the job, so a running batch sees a stop request without the job's
// mutex.
bool cancel_batch(void* context) { return stopping(static_cast<bp_blob_tree*>(context)); }

void destroy_job(bp_blob_tree_repair* r, bv_log* log) {
  check_job(r);
  // The queue may drop a job it can never run: the sub-tree stays unavailable.
  if (r->state != kFinished)
    BP_LOG(log, LOG_WARNING, "BLOB sub-tree 0x%08X repair abandoned before it finished.", r->sub_tree);
  // Saved because the job record is gone before the count is lowered.
  bp_blob_tree* t = r->tree;
  bp_blob_bplus_tree_repair_destroy(r->repair);
  bv_mutex_destroy_free(r->mutex);
  r->magic1 = kRepairDead1;
  r->magic2 = kRepairDead2;
  delete r;
  // Must come last: once the count is 0, a thread in bp_blob_tree_wait_repairs may go on to shut
  // the tree down.
  mutex_variable_decrement(t->outstanding_repairs);
}

// A failed start waits longer each time, up to a cap.
uint64_t retry_pause(uint32_t attempts) {
  uint64_t pause = kRetryPauseMs;
  // Attempt 1 gives 50 ms, attempt 2 gives 100, attempt 7 gives 3200, and attempt 8 reaches 6400
  // and is cut to 5000. The loop stops once past the cap, so a large attempt number cannot
  // overflow the pause.
  for (uint32_t i = 1; i < attempts && pause < kRetryPauseMaxMs; ++i) pause *= 2;
  return pause < kRetryPauseMaxMs ? pause : kRetryPauseMaxMs;
}

// After these codes the job gives up and its sub-tree stays unavailable; any other error leads to
// another attempt.
bool final_code(const error_stack* error) {
  const int32_t code = errstack_code(error);
  return code == 10000 || code == 10017;
}

// Entered and left with the job's mutex held, but released around each pause and call into the
// repair, so the state may have changed after every relock.
bp_work_status run_locked(bp_blob_tree_repair* r, bv_log* log) {
  bp_blob_tree* t = r->tree;
  switch (r->state) {
    case kNotStarted:
    case kFinishFailed: {
      // Starting is work for one thread; others that arrive meanwhile leave at once.
      if (r->calls > 1) return BP_WORK_WOULD_BLOCK;
      if (stopping(t)) {
        BP_LOG(log, LOG_NOTICE, "BLOB sub-tree 0x%08X repair cancelled.", r->sub_tree);
        // Marking the job finished keeps destroy_job from warning about an abandoned repair. The
        // available count is not raised.
        r->state = kFinished;
        return BP_WORK_COMPLETED;
      }
      const uint64_t now = bv_clock_milliseconds();
      if (now < r->not_before) {
        // With 120 ms left, three runs sleep about 50, 50 and 20 ms, and each run tests for a stop
        // request first. The mutex is free meanwhile, so other threads are not held up.
        const uint64_t wait = r->not_before - now < kPauseSliceMs ? r->not_before - now : kPauseSliceMs;
        bv_mutex_unlock(r->mutex);
        errstack_discard(ms_pause(wait));
        bv_mutex_lock(r->mutex);
        return BP_WORK_CONTINUE;
      }
      ++r->attempts;
      BP_LOG(log, LOG_INFORMATION, "Repairing BLOB sub-tree 0x%08X. Attempt %u with %li work queue threads.",
             r->sub_tree, r->attempts, static_cast<long>(bp_settings_get_int(t->settings, kWorkQueueThreadCount)));
      bv_mutex_unlock(r->mutex);
      error_stack* error = bp_blob_bplus_tree_repair_start(r->repair, log);
      bv_mutex_lock(r->mutex);
      if (error == nullptr) {
        r->state = kRepairing;
        return BP_WORK_CONTINUE;
      }
      if (final_code(error)) {
        BP_LOG_ERRSTACK(log, LOG_WARNING, error, "BLOB sub-tree 0x%08X cannot be repaired.", r->sub_tree);
        errstack_destroy(error);
        r->state = kFinished;
        return BP_WORK_COMPLETED;
      }
      BP_LOG_ERRSTACK(log, LOG_WARNING, error, "BLOB sub-tree 0x%08X repair did not start; trying again later.",
                      r->sub_tree);
      errstack_destroy(error);
      // The pause counts from the failure, not from the start of the attempt.
      r->not_before = bv_clock_milliseconds() + retry_pause(r->attempts);
      return BP_WORK_CONTINUE;
    }
    case kRepairing: {
      bv_mutex_unlock(r->mutex);
      bool busy = false;
      // calls is not tested in this state, so several threads can work on batches of the same
      // repair together.
      const bool done = bp_blob_bplus_tree_repair_batch(r->repair, cancel_batch, t, &busy);
      bv_mutex_lock(r->mutex);
      // Another thread may have moved the state on while the mutex was released; a late result
      // must not set it back.
      if (busy || r->state != kRepairing) return BP_WORK_WOULD_BLOCK;
      if (done) r->state = kBatchesDone;
      return BP_WORK_CONTINUE;
    }
    case kBatchesDone: {
      // Threads still inside a batch are counted as well, so finishing waits until the last of
      // them has left.
      if (r->calls > 1) return BP_WORK_WOULD_BLOCK;
      bv_mutex_unlock(r->mutex);
      error_stack* error = bp_blob_bplus_tree_repair_finish(r->repair, log);
      {
        Lock guard(t);
        BV_ASSERT(t->epoch >= 0 && t->epoch != INT64_MAX, "Corruption epoch overflow.");
        // Advanced even when the finish failed. A walk begun during the repair, say at epoch 1,
        // then finds 2, so a complete one answers 17 rather than mixing what it saw before and
        // after.
        ++t->epoch;
        if (error == nullptr) {
          BV_ASSERT(t->available < t->count, "Available sub-tree count too large.");
          // Undoes the decrement made when the corruption was reported, and only on success, so
          // the count stays equal to the usable sub-trees.
          ++t->available;
        }
      }
      bv_mutex_lock(r->mutex);
      BP_LOG(log, LOG_INFORMATION, "Finalised BLOB sub-tree 0x%08X repair on attempt %u.", r->sub_tree, r->attempts);
      if (error == nullptr) {
        r->state = kFinished;
        return BP_WORK_COMPLETED;
      }
      const bool final = final_code(error);
      BP_LOG_ERRSTACK(log, LOG_WARNING, error, "BLOB sub-tree 0x%08X repair did not finish.", r->sub_tree);
      errstack_destroy(error);
      if (final) {
        r->state = kFinished;
        return BP_WORK_COMPLETED;
      }
      // No pause is set here, unlike after a failed start; the next run begins the repair over.
      r->state = kFinishFailed;
      return BP_WORK_CONTINUE;
    }
    default:
      return BP_WORK_COMPLETED;
  }
}

// The queue's execute callback, which several threads may run for one job. The tree's mutex is
// released before the job's is taken, so the two are never nested here.
bp_work_status bp_blob_tree_repair_run(void* context, bv_log* log) {
  auto* r = static_cast<bp_blob_tree_repair*>(context);
  check_job(r);
  bp_blob_tree* t = r->tree;
  {
    // Stores go on in a new sub-tree while every sub-tree is repaired.
    Lock guard(t);
    if (t->grow_allowed && t->available == 0 && t->count < t->maximum)
      errstack_discard(bp_blob_tree_internal::create_new_sub_tree(t, log));
  }
  bv_mutex_lock(r->mutex);
  // Raised and lowered under the mutex but in force across the unlocked stretches of run_locked,
  // which is what makes its tests for a lone thread work.
  ++r->calls;
  const bp_work_status status = run_locked(r, log);
  --r->calls;
  bv_mutex_unlock(r->mutex);
  return status;
}

// Returns 0 for the same sub-tree of the same tree. Both fields are set before the job is queued
// and not changed afterwards, so they are read without the job's mutex.
int bp_blob_tree_repair_compare(void* queued, void* fresh) {
  auto* a = static_cast<bp_blob_tree_repair*>(queued);
  auto* b = static_cast<bp_blob_tree_repair*>(fresh);
  check_job(a);
  check_job(b);
  if (a->tree != b->tree) return a->tree < b->tree ? -1 : 1;
  return a->sub_tree < b->sub_tree ? -1 : a->sub_tree > b->sub_tree ? 1 : 0;
}

// A second report for a sub-tree whose repair is queued adds nothing.
int32_t repair_merge(void*, void* fresh) {
  auto* b = static_cast<bp_blob_tree_repair*>(fresh);
  check_job(b);
  // If run, the fresh job now does no repair work, and destroying it logs no warning.
  b->state = kFinished;
  return 0;
}

// Remaining is 0 once done reaches the total, so the unsigned subtraction cannot wrap: 12 done of
// 10 gives 0, not a huge number.
void bp_blob_tree_repair_progress(void* context, uint64_t* done, uint64_t* remaining) {
  auto* r = static_cast<bp_blob_tree_repair*>(context);
  check_job(r);
  BV_ASSERT(done != nullptr, "p_work_units_done is NULL.");
  BV_ASSERT(remaining != nullptr, "p_work_units_remaining is NULL.");
  uint64_t total = 0;
  bp_blob_bplus_tree_repair_progress(r->repair, done, &total);
  *remaining = total > *done ? total - *done : 0;
}

void bp_blob_tree_repair_destroy(void* context, bv_log* log, int32_t) {
  destroy_job(static_cast<bp_blob_tree_repair*>(context), log);
}

}  // namespace

// Records the loss first and then tries to queue a repair, so walks notice it even when no repair
// is possible. Each call lowers the available count by one, so a sub-tree must report once per
// change from sound to corrupt.
void bp_blob_tree_on_corruption(void* object, uint32_t n, bv_log* log) {
  auto* t = static_cast<bp_blob_tree*>(object);
  bp_blob_tree_check(t);
  bp_blob_bplus_tree* s = nullptr;
  {
    Lock guard(t);
    BV_ASSERT(n < t->count, "Sub-tree out of range.");
    BV_ASSERT(t->available > 0, "Available sub-tree count too small.");
    --t->available;
    BV_ASSERT(t->available < t->count, "No corrupted sub-trees.");
    BV_ASSERT(t->epoch >= 0 && t->epoch != INT64_MAX, "Corruption epoch overflow.");
    ++t->epoch;
    s = t->sub_trees[n];
  }
  if (!t->repair_enabled) {
    BP_LOG(log, LOG_WARNING, "Corruption detected in BLOB sub-tree 0x%08X was not queued for repair.", n);
    return;
  }
  // A queue without workers would hold the job forever and block its own
  // termination.
  if (t->queue == nullptr || bp_work_queue_get_thread_count(t->queue) == 0) {
    BP_LOG(log, LOG_WARNING, "Unable to repair BLOB sub-tree 0x%08X: no work queue.", n);
    return;
  }
  // From here the mutex is no longer held; s remains usable because sub-trees live until shutdown.
  bp_blob_bplus_tree_repair* repair = bp_blob_bplus_tree_repair_create(s);
  if (repair == nullptr) {
    BP_LOG(log, LOG_WARNING, "Failed to register repair job for BLOB sub-tree 0x%08X", n);
    return;
  }
  auto* r = new bp_blob_tree_repair;
  r->mutex = bv_mutex_create_printf(0, "BLOB sub-tree 0x%08X repair mutex", n);
  r->tree = t;
  r->repair = repair;
  r->sub_tree = n;
  // Counted before the job is queued, because a worker may run and destroy it before the add call
  // returns, and the decrement must not come first.
  mutex_variable_increment(t->outstanding_repairs);
  mutex_variable_increment(t->total_repairs);
  char title[64];
  std::snprintf(title, sizeof title, "BLOB sub-tree 0x%08X Repair", n);
  bp_work_callbacks callbacks;
  callbacks.execute = bp_blob_tree_repair_run;
  callbacks.progress = bp_blob_tree_repair_progress;
  callbacks.compare = bp_blob_tree_repair_compare;
  callbacks.merge = repair_merge;
  callbacks.finish = bp_blob_tree_repair_destroy;
  const uint64_t job = bp_work_queue_add_custom_job(t->queue, "BTR", title, BP_WORK_HIGH, r, &callbacks, true, log);
  // The queue did not take the job, so it is freed here, which also lowers the outstanding count
  // again. The finished state avoids the warning about an abandoned repair.
  if (job == 0) {
    BP_LOG(log, LOG_WARNING, "Failed to register repair job for BLOB sub-tree 0x%08X", n);
    r->state = kFinished;
    destroy_job(r, log);
    return;
  }
  // The job may already be freed by now, so the message uses n and not the record.
  BP_LOG(log, LOG_DEBUG, "BLOB tree registered repair job %lu for sub-tree 0x%08X.", static_cast<unsigned long>(job),
         n);
}

// A job counts as outstanding until its record is freed, not just until its repair ends. Call
// bp_blob_tree_stop_repairs first when shutting down, since a repair that keeps failing is retried
// without limit.
bool bp_blob_tree_wait_repairs(bp_blob_tree* t, int64_t timeout_ms) {
  bp_blob_tree_check(t);
  return mutex_variable_timed_wait_equal(t->outstanding_repairs, timeout_ms, 0);
}

// Returns without waiting. Running jobs see the flag at their next start or through cancel_batch,
// and later corruption reports queue no job.
void bp_blob_tree_stop_repairs(bp_blob_tree* t) {
  bp_blob_tree_check(t);
  t->repair_enabled = false;
}

// Counts jobs created, including those merged into a queued one or refused by the queue.
uint64_t bp_blob_tree_get_total_repairs(bp_blob_tree* t) {
  bp_blob_tree_check(t);
  return mutex_variable_get(t->total_repairs);
}
