// The strand order iterator: entries fixed at creation, sorted by data
// address; claiming is one atomic add on the next index.
#include <algorithm>
#include <atomic>
#include <vector>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bplustree.h"
#include "lib_brisvane_c/bv_strand.h"
#include "lib_brisvane_c/bv_strand_i.h"
#include "lib_brisvane_c/bv_strand_order_iterator.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"

namespace {

// Takes a snapshot of the strands in a system and hands them out in order of data address, so that
// strands can be processed in the order they lie in the heap. Creation walks the index once,
// copies each key with its address, and sorts the list, whose length and order then stay fixed.
// Callers claim entries through an atomic counter, so concurrent claimers get different entries.
// An entry holds no open strand: the strand is looked up again by key and address when needed, and
// one deleted meanwhile is skipped. Each entry also carries a number that callers can set and read
// back.
constexpr uint32_t kMagic1 = 0xda07c9cdu;
constexpr uint32_t kMagic2 = 0xd76480d8u;

// The key is a copy owned by the entry and released in free_entries. The value is -1 until a
// caller sets it.
struct Entry {
  block_t* key;
  uint64_t address;
  int64_t value;
};

// Compares instead of subtracting, because the difference of two 64-bit addresses need not fit an
// int.
int bv_strand_order_compare(const Entry& a, const Entry& b) {
  return a.address < b.address ? -1 : a.address > b.address ? 1 : 0;
}

}  // namespace

// The two counters differ in kind: next is raised for a moment by a claim past the end and then
// lowered again, while claimed grows only for claims that got an entry.
struct bv_strand_order_iterator {
  uint32_t magic1;
  bv_strand_system* system;
  std::vector<Entry>* entries;
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> claimed{0};
  uint32_t magic2;
};

namespace {

void check(const bv_strand_order_iterator* it) {
  BV_ASSERT(it != nullptr, "Null check.");
  BV_ASSERT(it->magic1 == kMagic1, "Mag1 check.");
  BV_ASSERT(it->magic2 == kMagic2, "Mag2 check.");
  BV_ASSERT(it->entries != nullptr, "Array null check.");
}

void free_entries(std::vector<Entry>* entries) {
  for (Entry& e : *entries) block_destroy(e.key);
  delete entries;
}

bool same_key(const block_t* a, const block_t* b) {
  // The lengths are compared first, so the byte comparison never runs past the shorter key.
  return a->length == b->length && block_bytes_equal(a->address, b->address, a->length);
}

}  // namespace

error_stack* bv_strand_order_iterator_create(bv_strand_system* s, bv_log* log, bv_strand_order_iterator** out) {
  // The caller must pass in a null pointer; it is written only on success.
  BV_ASSERT(out != nullptr && *out == nullptr, "Expected NULL output container.");
  auto* entries = new std::vector<Entry>;
  // Just a capacity: the list still grows if the walk finds more strands than were counted.
  entries->reserve(bv_strand_system_count_strands(s));
  bv_strand_iterator* walk = nullptr;
  error_stack* e =
      bv_strand_iterator_create(s, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr, log, &walk);
  while (e == nullptr && walk != nullptr && !bv_strand_iterator_at_end(walk)) {
    const block_t* key = bv_strand_iterator_get_key(walk);
    // The key is copied because the list has to outlive the walk it came from.
    entries->push_back({block_create_copy(key->address, key->length), bv_strand_iterator_get_location(walk), -1});
    e = bv_strand_iterator_next(walk, log);
  }
  // Creation can fail and still deliver an iterator, so the walk is destroyed whether or not there
  // is an error.
  if (walk != nullptr) {
    // A stale walk reports its end, which would pass for a complete list. The test turns such a
    // cut walk into an error.
    if (e == nullptr && bv_strand_iterator_is_stale(walk)) {
      e = errstack_create(BV_STRAND_STALE, "Strand iterator is stale. %s", "Internal reference #D2A8EAC6.");
    }
    bv_strand_iterator_destroy(walk);
  }
  if (e != nullptr) {
    free_entries(entries);
    return e;
  }
  // During a repair the walk covers two indexes, so an address can occur twice. The stable sort
  // keeps such entries in walk order, the repair index first.
  std::stable_sort(entries->begin(), entries->end(),
                   [](const Entry& a, const Entry& b) { return bv_strand_order_compare(a, b) < 0; });
  auto* it = new bv_strand_order_iterator;
  it->magic1 = kMagic1;
  it->system = s;
  it->entries = entries;
  it->magic2 = kMagic2;
  *out = it;
  return nullptr;
}

uint64_t bv_strand_order_iterator_count(const bv_strand_order_iterator* it) {
  check(it);
  return it->entries->size();
}

uint64_t bv_strand_order_iterator_claimed(const bv_strand_order_iterator* it) {
  check(it);
  return it->claimed.load();
}

// Success with a null *out means the strand no longer exists. A strand that is returned belongs to
// the caller, who must close it.
error_stack* bv_strand_order_iterator_open_strand(bv_strand_order_iterator* it, uint64_t index, bv_log* log,
                                                  bv_strand** out) {
  check(it);
  BV_ASSERT(out != nullptr, "NULL pp_strand object.");
  BV_ASSERT(index < it->entries->size(), "Offset is out of bound.");
  *out = nullptr;
  const Entry& entry = (*it->entries)[index];
  bv_strand_iterator* walk = nullptr;
  error_stack* e =
      bv_strand_iterator_create(it->system, BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_FORWARD, entry.key, log, &walk);
  bv_strand* found = nullptr;
  while (e == nullptr && walk != nullptr && !bv_strand_iterator_at_end(walk)) {
    bv_strand* st = nullptr;
    e = bv_strand_iterator_open_strand(walk, &st);
    if (e != nullptr) break;
    // Several strands can share a key, so the address decides which of them this entry means.
    if (bv_strand_get_first_location(st) == static_cast<int64_t>(entry.address)) {
      found = st;
      break;
    }
    // A strand that does not match is closed before the step, or its open count would stay raised.
    bv_strand_close(st);
    e = bv_strand_iterator_next(walk, log);
  }
  if (walk != nullptr) bv_strand_iterator_destroy(walk);
  BV_ASSERT(e == nullptr || found == nullptr, "Shall not have a strand on error.");
  if (e != nullptr) return e;
  if (found == nullptr) {
    if (log != nullptr) BV_LOG(log, LOG_INFORMATION, "Strand at %lu has been deleted.", static_cast<unsigned long>(index));
    return nullptr;
  }
  *out = found;
  return nullptr;
}

error_stack* bv_strand_order_iterator_next_strand(bv_strand_order_iterator* it, bv_log* log, bv_strand** out,
                                                  uint64_t* index) {
  check(it);
  BV_ASSERT(out != nullptr && index != nullptr, "NULL output pointer.");
  *out = nullptr;
  uint64_t count = it->entries->size();
  for (;;) {
    // p is the one-based number of the claimed entry. With 5 entries and next at 4, p is 5 and
    // entry 4 is claimed; the following call gets 6, which is past the end.
    uint64_t p = it->next.fetch_add(1) + 1;
    if (p > count) {
      // Each claimer past the end takes back just its own increment, so next never drops below the
      // count again and no entry is handed out twice.
      it->next.fetch_sub(1);
      *index = count;
      return nullptr;
    }
    it->claimed.fetch_add(1);
    *index = p - 1;
    error_stack* e = bv_strand_order_iterator_open_strand(it, p - 1, log, out);
    // An error ends the call with the entry already claimed: *index names it, and the next call
    // goes on to the one after. A deleted strand gives neither error nor strand, so the loop
    // claims again.
    if (e != nullptr || *out != nullptr) return e;
  }
}

// Claims from the same counter as next_strand but does not look whether the strand still exists.
// The key stays owned by the iterator and is valid until destroy.
const block_t* bv_strand_order_iterator_next_key(bv_strand_order_iterator* it, uint64_t* index) {
  check(it);
  BV_ASSERT(index != nullptr, "NULL index pointer.");
  uint64_t count = it->entries->size();
  uint64_t p = it->next.fetch_add(1) + 1;
  if (p > count) {
    it->next.fetch_sub(1);
    *index = count;
    return nullptr;
  }
  it->claimed.fetch_add(1);
  *index = p - 1;
  return (*it->entries)[p - 1].key;
}

// Claims nothing, so another caller may take this entry before the next claim. The result is -1
// when no entry is left.
int64_t bv_strand_order_iterator_peek_location(const bv_strand_order_iterator* it) {
  check(it);
  uint64_t next = it->next.load();
  return next < it->entries->size() ? static_cast<int64_t>((*it->entries)[next].address) : -1;
}

bool bv_strand_order_iterator_find(const bv_strand_order_iterator* it, const block_t* key, uint64_t address,
                                   int64_t* index) {
  check(it);
  *index = -1;
  // Sorted by address: the first entry of that address is the one a scan
  // from the start would meet.
  auto at = std::lower_bound(it->entries->begin(), it->entries->end(), address,
                             [](const Entry& e, uint64_t a) { return e.address < a; });
  // lower_bound gives the first entry not below the address, which may lie beyond it, so the
  // address is tested before the key.
  if (at == it->entries->end() || at->address != address || !same_key(at->key, key)) return false;
  *index = at - it->entries->begin();
  return true;
}

// A result of -1 can mean no such entry or a value never set; *index tells them apart, being -1
// only in the first case.
int64_t bv_strand_order_iterator_get_value(const bv_strand_order_iterator* it, const block_t* key, uint64_t address,
                                           int64_t* index) {
  if (!bv_strand_order_iterator_find(it, key, address, index)) return -1;
  return (*it->entries)[*index].value;
}

// Takes the index that next_strand or next_key handed out, which saves the search by key and
// address.
void bv_strand_order_iterator_set_value(bv_strand_order_iterator* it, uint64_t index, int64_t value) {
  check(it);
  BV_ASSERT(index < it->entries->size(), "Offset is out of bound.");
  (*it->entries)[index].value = value;
}

bool bv_strand_order_iterator_set_value_by_key(bv_strand_order_iterator* it, const block_t* key, uint64_t address,
                                               int64_t value) {
  int64_t index = -1;
  if (!bv_strand_order_iterator_find(it, key, address, &index)) return false;
  (*it->entries)[index].value = value;
  return true;
}

void bv_strand_order_iterator_destroy(bv_strand_order_iterator* it) {
  check(it);
  // Frees the key copies along with the list, so keys obtained from next_key end here.
  free_entries(it->entries);
  it->entries = nullptr;
  it->magic1 = 0;
  it->magic2 = 0;
  delete it;
}
