// Strand iterators: a walk of the index in key order. While a repair runs
// the system has two indexes; the walk covers the repair index (primary),
// then the old index (secondary). Errors of the first walk are held until
// the whole walk ends (the switch rule below).
#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bplustree.h"
#include "lib_brisvane_c/bv_strand_i.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"

// Walks the strands of a system in key order through one or two B+ tree iterators, hiding from the
// caller which index an element came from. Creation opens a walk on the current index and, if
// there is one, on the old index; current points at the one in use. Steps and refreshes hold the
// system lock shared and pass their result through switch_rule, which moves on to the second walk
// and decides when an error is handed out. The generation copied at creation ties the iterator to
// one state of the system: once it differs, the iterator counts as ended and refuses to step or
// open strands.
struct bv_strand_iterator {
  uint32_t magic1;
  bv_strand_system* system;
  error_stack* held;
  bv_bplus_iterator* primary;
  bv_bplus_iterator* secondary;
  bv_bplus_iterator* current;
  uint32_t generation;
  uint32_t magic2;
};

namespace {

constexpr uint32_t kMagic1 = 0xcb010253u;
constexpr uint32_t kMagic2 = 0xc9facc14u;
constexpr uint32_t kDeadMagic1 = 0x34fefdacu;
constexpr uint32_t kDeadMagic2 = 0x360533ebu;

// The system's generation is atomic, so this can be read without the lock, as at_end and is_stale
// do.
bool stale(const bv_strand_iterator* it) { return it->generation != it->system->generation.load(); }

// Applied after every step with the step's error e: switches to the
// secondary walk when the current one has ended (or failed), and hands out
// the held error when the whole walk is over.
error_stack* switch_rule(bv_strand_iterator* it, error_stack* e, bv_log* log, bool* switched) {
  // A stale error returns before the tree iterators are touched, and held stays in place for
  // destroy to release.
  if (e != nullptr && errstack_code(e) == BV_STRAND_STALE) return e;
  if (e == nullptr && !bv_bplustree_iterator_at_end(it->current)) return nullptr;
  // Once current is the secondary, next equals current, so the switch happens at most once.
  bv_bplus_iterator* next = it->secondary;
  if (next != nullptr && next != it->current && !bv_bplustree_iterator_at_end(next)) {
    bool moved = false;
    // The secondary has stood still since creation, so it is refreshed before use. That can leave
    // it at its end, hence the second test below.
    error_stack* r = bv_bplustree_iterator_refresh(next, log, &moved);
    if (r != nullptr) return errstack_chain(e, r);
    if (!bv_bplustree_iterator_at_end(next)) {
      // The first walk's failure is not lost: it is parked here and comes out when the second walk
      // ends, while this step reports success.
      it->held = errstack_chain(it->held, e);
      it->current = next;
      if (switched != nullptr) *switched = true;
      return nullptr;
    }
  }
  // A fresh error takes the place of the held one, which is then released. Clearing held keeps
  // destroy from releasing it a second time, and lets later calls at the end return null.
  error_stack* out = e != nullptr ? e : it->held;
  if (e != nullptr) errstack_discard(it->held);
  it->held = nullptr;
  return out;
}

}  // namespace

void bv_strand_iterator_check(const bv_strand_iterator* it) {
  BV_ASSERT(it != nullptr, "Iterator is NULL.");
  BV_ASSERT(it->magic1 == kMagic1, "Iterator MAG1.");
  BV_ASSERT(it->magic2 == kMagic2, "Iterator MAG2.");
}

// The result and the error are independent: if one index fails to open and the other is empty, the
// held error is returned together with a live iterator. A caller must therefore destroy a non-null
// *out even on error.
error_stack* bv_strand_iterator_create(bv_strand_system* s, uint32_t style, uint32_t direction,
                                       const block_t* start_key, bv_log* log, bv_strand_iterator** out) {
  BV_ASSERT(out != nullptr, "Passed null handle.");
  *out = nullptr;
  bvs::check_system(s);
  bvs::Locked hold(s, kMutexLockShared);
  error_stack* e = bvs::bv_strand_system_check_open(s, true, "Internal reference #416CCF3A.");
  if (e != nullptr) return e;
  auto* it = new bv_strand_iterator{};
  it->magic1 = kMagic1;
  it->system = s;
  it->generation = s->generation.load();
  e = bv_bplustree_iterator_create(s->index, style, direction, start_key, log, &it->primary);
  if (s->old_index != nullptr) {
    e = errstack_chain(e, bv_bplustree_iterator_create(s->old_index, style, direction, start_key, log,
                                                        &it->secondary));
  }
  // With no walk at all there is nothing to hold the error for, so it goes straight to the caller
  // and *out stays null.
  if (it->primary == nullptr && it->secondary == nullptr) {
    delete it;
    return e;
  }
  // If just one index failed, the other is still walked and the error waits in held until that
  // walk is over.
  it->held = e;
  it->current = it->primary != nullptr ? it->primary : it->secondary;
  it->magic2 = kMagic2;
  *out = it;
  // The first walk may be empty from the start, so the rule runs once here to land on the
  // secondary's first element.
  return switch_rule(it, nullptr, log, nullptr);
}

error_stack* bv_strand_iterator_next(bv_strand_iterator* it, bv_log* log) {
  bv_strand_iterator_check(it);
  bvs::Locked hold(it->system, kMutexLockShared);
  error_stack* e = nullptr;
  if (stale(it)) {
    e = errstack_create(BV_STRAND_STALE, "Strand iterator is stale. %s", "Internal reference #D2A8EAC6.");
  } else {
    e = bv_bplustree_iterator_next(it->current, log);
  }
  return switch_rule(it, e, log, nullptr);
}

// A stale iterator reports the end too, so a loop that must tell a complete walk from a cut one
// also has to ask is_stale.
bool bv_strand_iterator_at_end(const bv_strand_iterator* it) {
  bv_strand_iterator_check(it);
  return stale(it) || bv_bplustree_iterator_at_end(it->current);
}

bool bv_strand_iterator_is_stale(const bv_strand_iterator* it) {
  bv_strand_iterator_check(it);
  return stale(it);
}

error_stack* bv_strand_iterator_refresh(bv_strand_iterator* it, bv_log* log, bool* moved) {
  bv_strand_iterator_check(it);
  BV_ASSERT(moved != nullptr, "NULL moved flag.");
  *moved = false;
  bvs::Locked hold(it->system, kMutexLockShared);
  error_stack* e = nullptr;
  if (stale(it)) {
    e = errstack_create(BV_STRAND_STALE, "Strand iterator is stale. %s", "Internal reference #15B6DF02.");
  } else {
    e = bv_bplustree_iterator_refresh(it->current, log, moved);
  }
  // Passing moved on lets a switch to the secondary count as a move, since the element under the
  // iterator is then another one.
  return switch_rule(it, e, log, moved);
}

const block_t* bv_strand_iterator_get_key(const bv_strand_iterator* it) {
  bv_strand_iterator_check(it);
  return bv_bplustree_iterator_get_key(it->current);
}

uint64_t bv_strand_iterator_get_location(const bv_strand_iterator* it) {
  bv_strand_iterator_check(it);
  return bv_bplustree_iterator_get_value(it->current);
}

uint32_t bv_strand_iterator_get_serial(const bv_strand_iterator* it) {
  bv_strand_iterator_check(it);
  return bv_bplustree_iterator_get_serial(it->current);
}

const block_t* bv_strand_iterator_get_user_data(const bv_strand_iterator* it) {
  bv_strand_iterator_check(it);
  return bv_bplustree_iterator_get_user_data(it->current);
}

// The strand is built from the element under current and tied to the tree it came from, which may
// be the old index. It is a separate object that the caller closes, and it can outlive the
// iterator.
error_stack* bv_strand_iterator_open_strand(bv_strand_iterator* it, bv_strand** out) {
  bv_strand_iterator_check(it);
  BV_ASSERT(out != nullptr, "NULL pp_strand object.");
  *out = nullptr;
  bvs::Locked hold(it->system, kMutexLockShared);
  if (stale(it)) {
    return errstack_create(BV_STRAND_STALE, "Strand iterator is stale. %s", "Internal reference #D2A8EAC6.");
  }
  *out = bvs::make_strand(it->system, bv_bplustree_iterator_get_tree(it->current), it->generation,
                          bv_bplustree_iterator_get_value(it->current), bv_bplustree_iterator_get_key(it->current),
                          bv_bplustree_iterator_get_serial(it->current),
                          bv_bplustree_iterator_get_user_data(it->current));
  return nullptr;
}

void bv_strand_iterator_destroy(bv_strand_iterator* it) {
  bv_strand_iterator_check(it);
  errstack_discard(it->held);
  if (it->primary != nullptr) bv_bplustree_iterator_destroy(it->primary);
  if (it->secondary != nullptr) bv_bplustree_iterator_destroy(it->secondary);
  it->magic1 = kDeadMagic1;
  it->magic2 = kDeadMagic2;
  delete it;
}
