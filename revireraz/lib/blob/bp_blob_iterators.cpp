/*
 * Provides three ways to go through the BLOBs of a tree. The query iterator walks the tree live
 * and fills an attributes object with the figures of one BLOB per call. The order iterator first
 * gathers all entries, sorts them by sub-tree and location, and then opens BLOBs by index, for
 * several threads if wanted. A range iterator hands out a slice of such an order, which must
 * outlive it, and can attach a read-ahead buffer to the sub-tree where the coming entries lie
 * close together. Each object carries two magic words that its functions check on entry.
 */
#include "revireraz/lib/blob/bp_blob_iterators.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_i.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/blob/bp_blob_tree_store.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"

namespace {

constexpr uint32_t kAttrMagic1 = 0xd9520f87u;
constexpr uint32_t kAttrMagic2 = 0xe628641eu;
constexpr uint32_t kQueryMagic1 = 0xacd0c294u;
constexpr uint32_t kQueryMagic2 = 0xe841ffa1u;
constexpr uint32_t kOrderMagic1 = 0xde5c74abu;
constexpr uint32_t kOrderMagic2 = 0xf637a4eau;
constexpr uint32_t kRangeMagic1 = 0xee5b2726u;
constexpr uint32_t kRangeMagic2 = 0x6aedd68bu;
// Size of the tag array inside an order entry; entry_of copies no more bytes than this.
constexpr uint64_t kMaximumTag = 32;

}  // namespace

// ---- Attributes ----

struct bp_blob_attributes {
  // The magic words are the first and last fields, so an overrun from either side or a wrong
  // pointer is likely to be noticed by check().
  uint32_t magic1 = kAttrMagic1;
  std::vector<uint8_t> tag;
  uint64_t length = 0;
  uint32_t references = 0;
  uint32_t flags = 0;
  uint32_t unique = 0;
  uint32_t lowest = 0;
  uint32_t highest = 0;
  // -1 means no location, as in the query iterator's own starting value.
  int64_t location = -1;
  uint32_t magic2 = kAttrMagic2;
};

namespace {

void check(const bp_blob_attributes* a) {
  BV_ASSERT(a != nullptr, "Blob attributes object is NULL.");
  if (a->magic1 != kAttrMagic1) BV_FAIL("Magic1.");
  if (a->magic2 != kAttrMagic2) BV_FAIL("Magic2.");
}

}  // namespace

bp_blob_attributes* bp_blob_attr_create(uint64_t tag_width) {
  auto* a = new bp_blob_attributes;
  // Fixes the width for the object's lifetime; bp_blob_attr_set_tag accepts no other.
  a->tag.assign(tag_width, 0);
  return a;
}

void bp_blob_attr_destroy(bp_blob_attributes* a) {
  if (a == nullptr) return;
  check(a);
  // Values that check() rejects, so the object no longer passes as a live one.
  a->magic1 = 0x26adf078u;
  a->magic2 = 0x19d79be1u;
  delete a;
}

bp_blob_attributes* bp_blob_attr_copy(const bp_blob_attributes* a) {
  check(a);
  // Copies every field, magic words and tag bytes included, so the copy is independent and has to
  // be destroyed separately.
  return new bp_blob_attributes(*a);
}

void bp_blob_attr_set_tag(bp_blob_attributes* a, const uint8_t* tag, uint64_t width) {
  check(a);
  // The copy below writes width bytes into a vector that is never resized, so a different width
  // would overrun it or leave old bytes behind.
  BV_ASSERT(width == a->tag.size(), "Invalid BLOB tag width.");
  std::memcpy(a->tag.data(), tag, width);
}
void bp_blob_attr_set_length(bp_blob_attributes* a, uint64_t length) {
  check(a);
  a->length = length;
}
void bp_blob_attr_set_references(bp_blob_attributes* a, uint32_t references) {
  check(a);
  a->references = references;
}
void bp_blob_attr_set_flags(bp_blob_attributes* a, uint32_t flags) {
  check(a);
  a->flags = flags;
}
void bp_blob_attr_set_clusters(bp_blob_attributes* a, uint32_t unique, uint32_t lowest, uint32_t highest) {
  check(a);
  a->unique = unique;
  a->lowest = lowest;
  a->highest = highest;
}
void bp_blob_attr_set_location(bp_blob_attributes* a, int64_t location) {
  check(a);
  a->location = location;
}
const std::vector<uint8_t>& bp_blob_attr_get_tag(const bp_blob_attributes* a) {
  check(a);
  // A reference into the object: it ends with the object, and a later bp_blob_attr_set_tag changes
  // what it shows.
  return a->tag;
}
uint64_t bp_blob_attr_get_length(const bp_blob_attributes* a) {
  check(a);
  return a->length;
}
uint32_t bp_blob_attr_get_references(const bp_blob_attributes* a) {
  check(a);
  return a->references;
}
uint32_t bp_blob_attr_get_flags(const bp_blob_attributes* a) {
  check(a);
  return a->flags;
}
uint32_t bp_blob_attr_get_unique_clusters(const bp_blob_attributes* a) {
  check(a);
  return a->unique;
}
uint32_t bp_blob_attr_get_lowest_cluster(const bp_blob_attributes* a) {
  check(a);
  return a->lowest;
}
uint32_t bp_blob_attr_get_highest_cluster(const bp_blob_attributes* a) {
  check(a);
  return a->highest;
}
int64_t bp_blob_attr_get_location(const bp_blob_attributes* a) {
  check(a);
  return a->location;
}

// ---- Query iterator ----

struct bp_query_iterator {
  uint32_t magic1 = kQueryMagic1;
  // Borrowed; the walk below is owned and destroyed with the iterator.
  bp_blob_tree* tree = nullptr;
  bp_blob_iterator* walk = nullptr;
  uint32_t magic2 = kQueryMagic2;
};

namespace {

void check(const bp_query_iterator* q) {
  BV_ASSERT(q != nullptr, "Query iterator is NULL.");
  if (q->magic1 != kQueryMagic1) BV_FAIL("Query iterator MAG1.");
  if (q->magic2 != kQueryMagic2) BV_FAIL("Query iterator MAG2.");
}

}  // namespace

bp_query_iterator* bp_query_iterator_create_from(bp_blob_tree* tree, bv_log*, const uint8_t* start) {
  auto* q = new bp_query_iterator;
  q->tree = tree;
  // The walk holds no lock on the BLOBs it yields, which is why bp_query_iterator_next must allow
  // for one that vanishes. A null start is what bp_query_iterator_create_all passes to cover the
  // whole tree.
  q->walk = bp_blob_tree_iterator_create_unique(tree, start, BP_BLOB_UNLOCKED);
  return q;
}

bp_query_iterator* bp_query_iterator_create_all(bp_blob_tree* tree, bv_log* log) {
  // Comes first because the next line reads a field of the tree. Only this entry point counts the
  // operation; bp_query_iterator_create_from does not.
  bp_blob_tree_check(tree);
  bp_statistics_add(tree->statistics, log, BP_STAT_OP_QUERY_ALL_BLOB_COUNT, 1);
  return bp_query_iterator_create_from(tree, log, nullptr);
}

// Three outcomes: an error, a filled attributes object with found true, or no error with found
// false at the end of the walk. The attributes are written only in the second case, and their tag
// width must be that of the tree.
error_stack* bp_query_iterator_next(bp_query_iterator* q, bv_log* log, bp_blob_attributes* attributes, bool* found) {
  check(q);
  check(attributes);
  *found = false;
  for (;;) {
    bp_blob* b = nullptr;
    error_stack* error = bp_blob_tree_iterator_next(q->walk, log, &b);
    // Ends the loop both on failure and at the end, where error is null and found is still false.
    if (error != nullptr || b == nullptr) return error;
    std::vector<uint8_t> tag(bp_blob_get_tag_length(b));
    bp_blob_get_tag(b, tag.data());
    bool present = false;
    uint64_t references = 0, length = 0;
    uint32_t flags = 0, unique = 0, lowest = 0, highest = 0;
    int64_t location = -1;
    error = bp_blob_tree_query_blob(q->tree, tag.data(), BP_BLOB_UNLOCKED, &present, &references, &length, &flags,
                                    &unique, &lowest, &highest, &location);
    // The tag was copied out above, so the BLOB can go before the error is looked at and is
    // released on every path.
    bp_blob_destroy(b);
    if (error != nullptr) return error;
    // Gone between the walk and the query: not a BLOB with zero figures.
    if (!present) continue;
    bp_blob_attr_set_tag(attributes, tag.data(), tag.size());
    // The attribute has 32 bits and the query gives 64, so a larger count stops at the maximum
    // instead of wrapping: 5000000000 becomes 4294967295, where a plain cast would give 705032704.
    bp_blob_attr_set_references(attributes, static_cast<uint32_t>(std::min<uint64_t>(references, UINT32_MAX)));
    bp_blob_attr_set_length(attributes, length);
    bp_blob_attr_set_flags(attributes, flags);
    bp_blob_attr_set_clusters(attributes, unique, lowest, highest);
    bp_blob_attr_set_location(attributes, location);
    *found = true;
    return nullptr;
  }
}

void bp_query_iterator_destroy(bp_query_iterator* q) {
  if (q == nullptr) return;
  check(q);
  // Destroyed while the tree still exists; the caller must keep the tree until then.
  bp_blob_tree_iterator_destroy(q->walk);
  q->magic1 = 0x532f3d6bu;
  q->magic2 = 0x17be005eu;
  delete q;
}

// ---- Order iterator ----

namespace {

// A plain value with the tag stored inside it, so sorting a large list moves no separate
// allocations.
struct OrderEntry {
  uint8_t tag[kMaximumTag];
  int64_t location;
  uint32_t sub_tree;
};

// Sub-tree number, then location: -1, 0 or 1.
int bp_blob_order_compare(const OrderEntry& a, const OrderEntry& b) {
  // Entries of one sub-tree end up next to each other, in ascending location: sub-tree 1 at 900
  // comes before sub-tree 2 at 100. A location of -1 sorts to the front of its sub-tree. The range
  // iterator's look-ahead depends on this order.
  if (a.sub_tree != b.sub_tree) return a.sub_tree < b.sub_tree ? -1 : 1;
  if (a.location != b.location) return a.location < b.location ? -1 : 1;
  return 0;
}

// Strictly less, as std::sort requires. Entries that compare equal may come out in either order.
bool order_less(const OrderEntry& a, const OrderEntry& b) { return bp_blob_order_compare(a, b) < 0; }

}  // namespace

struct bp_blob_order_iterator {
  uint32_t magic1 = kOrderMagic1;
  bp_blob_tree* tree = nullptr;
  std::vector<OrderEntry> entries;
  // Claimed counts the indices taken by bp_blob_order_iterator_next, and processed those it went
  // on to open. They are atomic because threads share the iterator without a lock.
  std::atomic<uint64_t> claimed{0};
  std::atomic<uint64_t> processed{0};
  // Highest sequence number met while gathering; bp_blob_order_iterator_get_blob refuses BLOBs
  // above it.
  uint64_t highest_sequence = 0;
  // Set only by bp_blob_order_iterator_create_sub_tree, and kept open until the iterator is
  // destroyed.
  bp_blob_bplus_tree_iterator* scan = nullptr;
  uint32_t magic2 = kOrderMagic2;
};

namespace {

void check(const bp_blob_order_iterator* o) {
  BV_ASSERT(o != nullptr, "Null check.");
  if (o->magic1 != kOrderMagic1) BV_FAIL("Mag1 check.");
  if (o->magic2 != kOrderMagic2) BV_FAIL("Mag2 check.");
}

OrderEntry entry_of(const uint8_t* tag, uint64_t width, int64_t location, uint32_t sub_tree) {
  // Zeroed first, so the unused end of a tag shorter than 32 bytes has a defined content.
  OrderEntry e{};
  std::memcpy(e.tag, tag, std::min<uint64_t>(width, kMaximumTag));
  e.location = location;
  e.sub_tree = sub_tree;
  return e;
}

}  // namespace

// Opens every BLOB once to note its tag, location and sub-tree, then closes it; later calls open
// it again from the entry. The caller owns the result, and out is written only on success.
error_stack* bp_blob_order_iterator_create(bp_blob_tree* tree, bv_log* log, bp_blob_order_iterator** out) {
  BV_ASSERT(out != nullptr && *out == nullptr, "Expected NULL output container.");
  auto* o = new bp_blob_order_iterator;
  o->tree = tree;
  bp_blob_iterator* walk = bp_blob_tree_iterator_create(tree, nullptr, BP_BLOB_LOCK_READ);
  o->entries.reserve(bp_blob_tree_iterator_count(walk));
  const uint64_t width = bp_blob_tree_get_tag_width(tree);
  std::vector<uint8_t> tag(width);
  for (;;) {
    bp_blob* b = nullptr;
    error_stack* error = bp_blob_tree_iterator_next(walk, log, &b);
    // Nothing of a partly gathered list is handed out: both the walk and the new object are
    // released here.
    if (error != nullptr) {
      bp_blob_tree_iterator_destroy(walk);
      delete o;
      return error;
    }
    if (b == nullptr) break;
    bp_blob_get_tag(b, tag.data());
    o->entries.push_back(entry_of(tag.data(), width, bp_blob_get_location(b), bp_blob_get_sub_tree_number(b)));
    // The highest number over all BLOBs becomes the limit of this snapshot.
    o->highest_sequence = std::max(o->highest_sequence, bp_blob_get_sequence_number(b));
    bp_blob_destroy(b);
  }
  bp_blob_tree_iterator_destroy(walk);
  std::sort(o->entries.begin(), o->entries.end(), order_less);
  *out = o;
  return nullptr;
}

// Does the same for sub-tree n alone, but reads the stores through an index scan instead of
// opening BLOB objects.
error_stack* bp_blob_order_iterator_create_sub_tree(bp_blob_tree* tree, bv_log* log, uint32_t n,
                                                    bp_blob_order_iterator** out) {
  BV_ASSERT(out != nullptr && *out == nullptr, "Expected NULL output container.");
  auto* o = new bp_blob_order_iterator;
  o->tree = tree;
  // The count covers the whole tree, so it is generous for one sub-tree; it only spares the vector
  // from growing.
  o->entries.reserve(bp_blob_tree_count_blobs(tree));
  error_stack* error = bp_blob_tree_open_sub_tree_scan(tree, log, n, &o->scan);
  const uint64_t width = bp_blob_tree_get_tag_width(tree);
  // Covers a failed open of the scan as well: the loop is then skipped and the clean-up below
  // runs.
  while (error == nullptr && !bp_blob_bplus_tree_iterator_at_end(o->scan)) {
    bp_blob_store* store = nullptr;
    error = bp_blob_bplus_tree_iterator_open_blob(o->scan, log, &store);
    if (error != nullptr) break;
    const block_t* key = bp_blob_store_get_key(store);
    // entry_of reads width bytes from the key, so the key must really have that length.
    BV_ASSERT(block_length(key) == width, "Tag width check.");
    bp_blob_header* header = bp_blob_store_get_header(store);
    o->entries.push_back(entry_of(static_cast<const uint8_t*>(block_address(key)), width,
                                  bp_blob_store_get_location(store), n));
    o->highest_sequence = std::max(o->highest_sequence, bp_blob_header_get_sequence(header));
    // The entry is a copy, so header and store can both be released before the scan moves on.
    bp_blob_header_destroy(header);
    bp_blob_store_close(store);
    error = bp_blob_bplus_tree_iterator_next(o->scan, log);
  }
  if (error != nullptr) {
    // The scan may still be null when opening it was what failed.
    if (o->scan != nullptr) bp_blob_bplus_tree_iterator_destroy(o->scan);
    delete o;
    return error;
  }
  std::sort(o->entries.begin(), o->entries.end(), order_less);
  *out = o;
  return nullptr;
}

uint64_t bp_blob_order_iterator_count(const bp_blob_order_iterator* o) {
  check(o);
  return o->entries.size();
}

uint64_t bp_blob_order_iterator_processed(const bp_blob_order_iterator* o) {
  check(o);
  return o->processed.load();
}

// Reads only the entry and opens nothing, so the range iterator can use it to look ahead cheaply.
void bp_blob_order_iterator_get_entry(const bp_blob_order_iterator* o, uint64_t index, int64_t* location,
                                      uint32_t* sub_tree) {
  check(o);
  BV_ASSERT(index < o->entries.size(), "Order entry index out of range.");
  *location = o->entries[index].location;
  *sub_tree = o->entries[index].sub_tree;
}

// Opens the BLOB of one entry under a read lock without touching the claim counters, so range
// iterators can share one order. On error the output is null; on success the caller destroys the
// BLOB.
error_stack* bp_blob_order_iterator_get_blob(bp_blob_order_iterator* o, uint64_t index, bv_log* log, bp_blob** blob) {
  check(o);
  BV_ASSERT(blob != nullptr && *blob == nullptr, "NULL pointer required.");
  BV_ASSERT(index < o->entries.size(), "Order entry index out of range.");
  const OrderEntry& e = o->entries[index];
  error_stack* error =
      bp_blob_tree_find_blob_at_location(o->tree, e.tag, e.location, e.sub_tree, BP_BLOB_LOCK_READ, log, blob);
  if (error != nullptr) return error;
  // A number above the snapshot's limit belongs to a BLOB written after the entries were gathered.
  // With a limit of 500, a BLOB now carrying 501 under the same tag is closed again and reported
  // as absent.
  if (bp_blob_get_sequence_number(*blob) > o->highest_sequence) {
    bp_blob_destroy(*blob);
    *blob = nullptr;
    error = errstack_create(5, "BLOB %s is not in the revireraz.",
                            bp_blob_tree_internal::hex(e.tag, bp_blob_tree_get_tag_width(o->tree)).c_str());
    errstack_add(error, "Internal reference #8C3B2856.");
    return error;
  }
  return nullptr;
}

error_stack* bp_blob_order_iterator_next(bp_blob_order_iterator* o, bv_log* log, bp_blob** blob) {
  check(o);
  BV_ASSERT(blob != nullptr && *blob == nullptr, "NULL pointer required.");
  // Each caller gets a different number from the atomic addition, so no two threads receive the
  // same entry. The value is one-based; the index is claimed - 1.
  const uint64_t claimed = o->claimed.fetch_add(1) + 1;
  if (claimed > o->entries.size()) {
    // Takes back this call's own excess. With 3 entries a fourth call sees 4 and returns the
    // counter to 3. It never falls below the number of entries, so no index is given out again.
    o->claimed.fetch_sub(1);
    return nullptr;
  }
  // Counted before the BLOB is opened, so an entry that fails to open is included.
  o->processed.fetch_add(1);
  return bp_blob_order_iterator_get_blob(o, claimed - 1, log, blob);
}

// With 8-byte alignment, 32 + 8 + 4 bytes are padded to 48.
uint64_t bp_blob_order_iterator_entry_size() { return sizeof(OrderEntry); }

void bp_blob_order_iterator_destroy(bp_blob_order_iterator* o) {
  if (o == nullptr) return;
  check(o);
  // Null for an order gathered from the whole tree.
  if (o->scan != nullptr) bp_blob_bplus_tree_iterator_destroy(o->scan);
  o->magic1 = 0;
  o->magic2 = 0;
  delete o;
}

// ---- Range iterator ----

struct bp_blob_range_iterator {
  uint32_t magic1 = kRangeMagic1;
  bp_blob_tree* tree = nullptr;
  bp_blob_order_iterator* order = nullptr;
  // start and end bound the slice, end excluded; next is the index to hand out next.
  uint64_t start = 0, end = 0, next = 0, handed_out = 0;
  bv_mutex* mutex = nullptr;  // "BLOB Order Iterator": the indices and the buffer record
  // Number of close followers an entry needs before the buffer is attached; 0 means never.
  uint64_t threshold = 0;
  uint64_t prefetched = 0;
  // Read-ahead buffer (none when buffer_size is 0).
  std::vector<uint8_t> buffer;
  // Location of the buffer's first byte in the attached sub-tree; meaningful only while
  // attached_sub_tree is not negative.
  int64_t region_start = 0;
  // Wider than a sub-tree number, so -1 can mean "not attached" without colliding with a real one.
  int64_t attached_sub_tree = -1;
  // Totals over all attachments, added up by detach().
  uint64_t reads = 0, bytes = 0;
  mutex_shared* buffer_lock = nullptr;  // "BLOB Order Buffer"
  uint32_t magic2 = kRangeMagic2;
};

namespace {

void check(const bp_blob_range_iterator* r) {
  BV_ASSERT(r != nullptr, "Null check.");
  if (r->magic1 != kRangeMagic1) BV_FAIL("Mag1 check.");
  if (r->magic2 != kRangeMagic2) BV_FAIL("Mag2 check.");
  BV_ASSERT(r->tree != nullptr, "BLOB tree reference check.");
  BV_ASSERT(r->order != nullptr, "BLOB order iterator reference check.");
}

// Buffer lock held exclusively.
void detach(bp_blob_range_iterator* r, bv_log* log) {
  // Makes the call harmless when nothing is attached, as on the first attachment or when the
  // iterator is destroyed.
  if (r->attached_sub_tree < 0) return;
  uint64_t reads = 0, bytes = 0;
  error_stack* error = bp_blob_tree_detach_buffer(r->tree, static_cast<uint32_t>(r->attached_sub_tree),
                                                  r->buffer.data(), &reads, &bytes);
  // A failure is only logged. The buffer counts as detached afterwards in any case.
  if (error != nullptr) {
    BP_LOG_ERRSTACK(log, LOG_WARNING, error, "BLOB read-ahead buffer could not be detached.");
    errstack_destroy(error);
  }
  r->reads += reads;
  r->bytes += bytes;
  r->attached_sub_tree = -1;
}

}  // namespace

bp_blob_range_iterator* bp_blob_range_iterator_create(bp_blob_tree* tree, bp_blob_order_iterator* order,
                                                      uint64_t start, uint64_t end, uint64_t buffer_size) {
  bp_blob_tree_check(tree);
  check(order);
  BV_ASSERT(start < end, "Incorrect range.");
  auto* r = new bp_blob_range_iterator;
  r->tree = tree;
  r->order = order;
  r->start = r->next = start;
  // Only the end is clamped: [5, 20) over 10 entries becomes [5, 10). A start at or beyond the
  // count makes an empty range, and the first call reports the end.
  r->end = std::min<uint64_t>(end, bp_blob_order_iterator_count(order));
  r->mutex = bv_mutex_create("BLOB Order Iterator", false, 0);
  const int64_t blocklet_buffer = bp_blob_tree_get_blocklet_buffer_size(tree);
  if (buffer_size > 0) {
    r->buffer.resize(buffer_size);
    r->buffer_lock = mutex_shared_create("BLOB Order Buffer", 0);
    // Half the number of blocklet buffers that fit: 8 MiB over 64 KiB gives 128, so the threshold
    // is 64. A buffer smaller than two blocklet buffers, or a blocklet buffer size of 0, gives 0,
    // and the read-ahead buffer is then never attached.
    r->threshold = blocklet_buffer > 0 ? buffer_size / static_cast<uint64_t>(blocklet_buffer) / 2 : 0;
  }
  return r;
}

uint64_t bp_blob_range_iterator_prefetch_threshold(const bp_blob_range_iterator* r) {
  check(r);
  return r->threshold;
}

error_stack* bp_blob_range_iterator_next(bp_blob_range_iterator* r, bv_log* log, bp_blob** blob) {
  check(r);
  BV_ASSERT(blob != nullptr && *blob == nullptr, "NULL pointer required.");
  // Guards the choice of the index and the decision about the buffer. It is released before the
  // BLOB is opened, so threads can open BLOBs at the same time.
  bv_mutex_lock(r->mutex);
  // At the end both the error and the BLOB are null.
  if (r->next >= r->end) {
    bv_mutex_unlock(r->mutex);
    return nullptr;
  }
  ++r->handed_out;
  bool shared = false;
  if (!r->buffer.empty()) {
    int64_t location = 0;
    uint32_t sub_tree = 0;
    bp_blob_order_iterator_get_entry(r->order, r->next, &location, &sub_tree);
    const int64_t size = static_cast<int64_t>(r->buffer.size());
    // True when the buffer does not cover this entry: another sub-tree, or a location before or
    // behind the region. With nothing attached, -1 matches no sub-tree.
    const bool outside = r->attached_sub_tree != static_cast<int64_t>(sub_tree) || location < r->region_start ||
                         location >= r->region_start + size;
    if (location >= 0 && outside) {
      uint64_t dense = 0;
      for (uint64_t i = r->next + 1; i < r->end; ++i) {
        int64_t l = 0;
        uint32_t s = 0;
        bp_blob_order_iterator_get_entry(r->order, i, &l, &s);
        // The entries are sorted, so the first one in another sub-tree or too far on ends the
        // count; nothing behind it can be near.
        if (s != sub_tree || l < 0 || l > location + size) break;
        ++dense;
      }
      // Filling the buffer pays only if enough of the following entries lie within its reach.
      // Otherwise this entry is read without moving the buffer.
      if (r->threshold > 0 && dense >= r->threshold) {
        // Waits until every thread still opening a BLOB under the shared lock is done, so the
        // buffer's memory is not refilled under a reader. Those threads have already released the
        // iterator mutex, so waiting here while holding it cannot deadlock.
        mutex_shared_lock(r->buffer_lock, kMutexLockExclusive);
        // The old attachment refers to the same memory, so it has to end before the new one
        // begins.
        detach(r, log);
        error_stack* error = bp_blob_tree_attach_buffer(r->tree, sub_tree, log, static_cast<uint64_t>(location),
                                                        r->buffer.data(), r->buffer.size());
        // Not an error for the caller: the BLOB is still opened below, just without the buffer.
        // Nothing is recorded as attached, so a later call can try again.
        if (error != nullptr) {
          BP_LOG_ERRSTACK(log, LOG_WARNING, error, "BLOB read-ahead buffer could not be attached.");
          errstack_destroy(error);
        } else {
          r->attached_sub_tree = sub_tree;
          r->region_start = location;
        }
        r->prefetched += r->buffer.size();
        mutex_shared_unlock(r->buffer_lock, kMutexLockExclusive);
      }
    }
    // Taken while the iterator mutex is still held, so no other thread can move the buffer between
    // the decision above and the read below.
    mutex_shared_lock(r->buffer_lock, kMutexLockShared);
    shared = true;
  }
  const uint64_t index = r->next++;
  bv_mutex_unlock(r->mutex);
  error_stack* error = bp_blob_order_iterator_get_blob(r->order, index, log, blob);
  // Reached on success and on failure alike, so the lock is released either way.
  if (shared) mutex_shared_unlock(r->buffer_lock, kMutexLockShared);
  return error;
}

// Must not run while another thread is still in bp_blob_range_iterator_next. Each of the three
// outputs may be null; the order and the tree are left to their owners.
void bp_blob_range_iterator_destroy(bp_blob_range_iterator* r, uint64_t* reads, uint64_t* bytes,
                                    uint64_t* prefetched) {
  if (r == nullptr) return;
  check(r);
  if (r->buffer_lock != nullptr) {
    mutex_shared_lock(r->buffer_lock, kMutexLockExclusive);
    // The tree was given the address of the buffer, so it must let go before the vector is freed.
    // This also adds the last attachment's figures to the totals reported below.
    detach(r, nullptr);
    mutex_shared_unlock(r->buffer_lock, kMutexLockExclusive);
    // detach() resets the mark even when the tree reports an error, so this holds on both paths.
    BV_ASSERT(r->attached_sub_tree < 0, "Cannot destroy attached buffer.");
    mutex_shared_destroy_free(r->buffer_lock);
  }
  if (reads != nullptr) *reads = r->reads;
  if (bytes != nullptr) *bytes = r->bytes;
  if (prefetched != nullptr) *prefetched = r->prefetched;
  bv_mutex_destroy_free(r->mutex);
  r->magic1 = 0;
  r->magic2 = 0;
  delete r;
}
