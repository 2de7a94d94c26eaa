/*
 * Keeps blocklet entries in one in-memory layout, a 24-byte header with the hash behind it, and
 * translates that layout to and from the packed file form. A single-entry object and the elements
 * of a list share the layout, so entries pass between them as plain byte copies, provided both
 * sides have the same hash width. Public functions first check the magics of the objects they are
 * given, and those reading one entry's fields also demand that it is filled. Lists leave storage
 * and growth to a bv_array they own. Bytes from a file go through the checked read, which inspects
 * them before the plain read replaces the list's contents.
 */
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"

#include <cstring>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

constexpr uint64_t kMinWidth = 8;

// The in-memory element: offset, cluster or pattern, size, length, a 32-bit
// flags slot, then the hash. Elements of widths that are no multiple of 8
// are not aligned, so fields are copied in and out.
constexpr uint64_t kHeader = 24;
// These five fields fill the 24 bytes without a gap, so setting all of them leaves no stray byte
// to upset the bytewise comparison in bp_blob_blocklet_list_equal.
constexpr size_t kOffset = 0, kWhere = 8, kSize = 12, kLength = 16, kFlags = 20;

// A view laid over raw storage, with the hash width known only to the owner. With a 20-byte hash
// an element takes 44 bytes, so the second starts at byte 44 and its 8-byte offset field is
// misaligned.
struct Element {
  uint8_t bytes[kHeader];  // followed by the hash

  template <typename T>
  T get(size_t at) const {
    T v;
    std::memcpy(&v, bytes + at, sizeof v);
    return v;
  }
  template <typename T>
  void set(size_t at, T v) {
    std::memcpy(bytes + at, &v, sizeof v);
  }
  uint64_t offset() const { return get<uint64_t>(kOffset); }
  uint32_t where() const { return get<uint32_t>(kWhere); }
  uint32_t size() const { return get<uint32_t>(kSize); }
  uint32_t length() const { return get<uint32_t>(kLength); }
  uint32_t flags() const { return get<uint32_t>(kFlags); }
  const uint8_t* hash() const { return bytes + kHeader; }
  uint8_t* hash() { return bytes + kHeader; }
};

// Builds the number from the highest byte down, so hash[0] ends up lowest whatever the machine's
// byte order. It reads 8 bytes unconditionally, which is why widths below kMinWidth are refused
// wherever an entry or list is created.
uint64_t word_of(const uint8_t* hash) {
  uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = w << 8 | hash[i];
  return w;
}

// Moves the caller's pointer past what it wrote, so successive calls lay fields back to back. 4000
// in 4 bytes becomes A0 0F 00 00.
void put_le(uint8_t*& p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
}

// The cast to 64 bits comes before the shift, because a byte promoted to int could not be shifted
// by 32 or more. The pointer advances as in put_le.
uint64_t get_le(const uint8_t*& p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(*p++) << (8 * i);
  return v;
}

}  // namespace

// The entry has to stay the last member: its hash occupies the hash_width extra bytes allocated
// directly behind the struct.
struct bp_blob_blocklet {
  uint32_t magic;
  bool empty;
  uint64_t hash_width;
  Element entry;  // followed by the hash
};

// The two magics enclose the other fields, so an overrun from either side is likely to damage one
// of them. The lengths flag affects only the packed form; elements in memory have a length slot
// either way.
struct bp_blob_blocklet_list {
  uint32_t magic1;
  bv_array* entries;
  uint64_t hash_width;
  bool lengths;
  uint32_t magic2;
};

namespace {

void check(const bp_blob_blocklet* b) {
  if (b == nullptr || b->magic != BP_BLOB_BLOCKLET_MAGIC) BV_FAIL("BLOB blocklet is NULL or damaged.");
}

// Gate for the field getters: the entry is handed out only when the object is intact and filled.
const Element* full(const bp_blob_blocklet* b) {
  check(b);
  if (b->empty) BV_FAIL("BLOB blocklet is empty.");
  return &b->entry;
}

void check(const bp_blob_blocklet_list* l) {
  if (l == nullptr) BV_FAIL("BLOB blocklet list is NULL.");
  if (l->magic1 != BP_BLOB_BLOCKLET_LIST_MAGIC1) BV_FAIL("BLOB blocklet list MAG1.");
  if (l->magic2 != BP_BLOB_BLOCKLET_LIST_MAGIC2) BV_FAIL("BLOB blocklet list MAG2.");
}

Element* at(const bp_blob_blocklet_list* l, uint64_t n) { return static_cast<Element*>(bv_array_element(l->entries, n)); }

uint64_t element_size(uint64_t width) { return width + kHeader; }

// Turns count 0 into "the rest" and writes it back, so callers must use the updated count. With 2
// entries, first 1 and count 0 give 1, while first 2 fails. On return count is at least 1 and
// first is a valid index; an empty source therefore fails for any arguments.
void check_range(const bp_blob_blocklet_list* l, const bp_blob_blocklet_list* source, uint64_t first,
                 uint64_t* count) {
  check(l);
  check(source);
  if (source->hash_width != l->hash_width) BV_FAIL("Hash width mismatch.");
  const uint64_t have = array_get_length(source->entries);
  if (*count == 0) {
    if (first >= have) BV_FAIL("Too few elements in array to copy.");
    *count = have - first;
  } else if (first > have || *count > have - first) {
    BV_FAIL("Too few elements in array to copy.");
  }
}

}  // namespace

// ---- One entry ----

bp_blob_blocklet* bp_blob_blocklet_create(uint64_t hash_width) {
  if (hash_width < kMinWidth) BV_FAIL("Hash width too small.");
  // The struct ends with the entry's header, so hash_width more bytes make room for exactly one
  // hash.
  const uint64_t size = sizeof(bp_blob_blocklet) + hash_width;
  auto* b = static_cast<bp_blob_blocklet*>(mem_alloc(size));
  std::memset(b, 0, size);
  b->magic = BP_BLOB_BLOCKLET_MAGIC;
  b->empty = true;
  b->hash_width = hash_width;
  return b;
}

bp_blob_blocklet* bp_blob_blocklet_create_for_list(const bp_blob_blocklet_list* list) {
  check(list);
  return bp_blob_blocklet_create(list->hash_width);
}

void bp_blob_blocklet_destroy(bp_blob_blocklet* b) {
  check(b);
  b->magic = 0;
  mem_free(b);
}

// Only the flag changes. The old bytes stay in place but full() refuses access until
// bp_blob_blocklet_list_get_entry fills the object again.
void bp_blob_blocklet_clear(bp_blob_blocklet* b) {
  check(b);
  b->empty = true;
}

bool bp_blob_blocklet_is_empty(const bp_blob_blocklet* b) {
  check(b);
  return b->empty;
}

uint64_t bp_blob_blocklet_get_hash_width(const bp_blob_blocklet* b) {
  check(b);
  return b->hash_width;
}

uint64_t bp_blob_blocklet_get_offset(const bp_blob_blocklet* b) { return full(b)->offset(); }
uint32_t bp_blob_blocklet_get_size(const bp_blob_blocklet* b) { return full(b)->size(); }
uint32_t bp_blob_blocklet_get_length(const bp_blob_blocklet* b) { return full(b)->length(); }
uint8_t bp_blob_blocklet_get_flags(const bp_blob_blocklet* b) { return static_cast<uint8_t>(full(b)->flags()); }
uint64_t bp_blob_blocklet_get_hash_word(const bp_blob_blocklet* b) { return word_of(full(b)->hash()); }

// Cluster and pattern share one slot and the pattern flag tells which it holds, so this getter and
// the next must test the flag before using the value.
uint32_t bp_blob_blocklet_get_cluster(const bp_blob_blocklet* b) {
  const Element* e = full(b);
  return (e->flags() & BP_BLOB_BLOCKLET_PATTERN) != 0 ? 0 : e->where();
}

uint32_t bp_blob_blocklet_get_pattern(const bp_blob_blocklet* b) {
  const Element* e = full(b);
  return (e->flags() & BP_BLOB_BLOCKLET_PATTERN) != 0 ? e->where() : 0;
}

bool bp_blob_blocklet_test_flag(const bp_blob_blocklet* b, uint8_t bits) { return (full(b)->flags() & bits) != 0; }

void bp_blob_blocklet_copy_hash(const bp_blob_blocklet* b, uint8_t* buffer, uint64_t length) {
  const Element* e = full(b);
  if (length != b->hash_width) BV_FAIL("Hash length mismatch.");
  std::memcpy(buffer, e->hash(), length);
}

// The pattern bit has to match because cluster 5 and pattern 5 look the same in the shared slot.
// Offset, size, length and the other flags are ignored, and so are hash bytes after the eighth.
bool bp_blob_blocklet_same_location(const bp_blob_blocklet* a, const bp_blob_blocklet* b) {
  const Element* x = full(a);
  const Element* y = full(b);
  return ((x->flags() ^ y->flags()) & BP_BLOB_BLOCKLET_PATTERN) == 0 && x->where() == y->where() &&
         word_of(x->hash()) == word_of(y->hash());
}

// ---- Lists ----

bp_blob_blocklet_list* bp_blob_blocklet_list_create(uint64_t hash_width, bool lengths) {
  if (hash_width < kMinWidth) BV_FAIL("Hash length too short.");
  return bp_blob_blocklet_list_create_on_array(hash_width, lengths, bv_array_create(element_size(hash_width)));
}

// The element size check ties the array to the width: at() and the hash copies rely on elements of
// exactly 24 + hash_width bytes. A width of 16 needs 40-byte elements.
bp_blob_blocklet_list* bp_blob_blocklet_list_create_on_array(uint64_t hash_width, bool lengths, bv_array* array) {
  if (hash_width < kMinWidth) BV_FAIL("Hash length too short.");
  if (bv_array_element_size(array) != element_size(hash_width)) BV_FAIL("Array inconsistent with hash width.");
  auto* l = static_cast<bp_blob_blocklet_list*>(mem_alloc(sizeof(bp_blob_blocklet_list)));
  l->magic1 = BP_BLOB_BLOCKLET_LIST_MAGIC1;
  l->entries = array;
  l->hash_width = hash_width;
  l->lengths = lengths;
  l->magic2 = BP_BLOB_BLOCKLET_LIST_MAGIC2;
  return l;
}

bp_blob_blocklet_list* bp_blob_blocklet_list_copy(const bp_blob_blocklet_list* list) {
  check(list);
  return bp_blob_blocklet_list_create_on_array(list->hash_width, list->lengths, bv_array_copy(list->entries));
}

// The magics are overwritten before the memory is released, so neither still matches what check()
// expects. The array goes with the list.
void bp_blob_blocklet_list_destroy(bp_blob_blocklet_list* list) {
  check(list);
  list->magic1 = BP_BLOB_BLOCKLET_LIST_DEAD1;
  list->magic2 = BP_BLOB_BLOCKLET_LIST_DEAD2;
  bv_array_destroy(list->entries);
  mem_free(list);
}

uint64_t bp_blob_blocklet_list_get_count(const bp_blob_blocklet_list* list) {
  check(list);
  return array_get_length(list->entries);
}

void bp_blob_blocklet_list_set_count(bp_blob_blocklet_list* list, uint64_t n) {
  check(list);
  bv_array_resize(list->entries, n);
}

uint64_t bp_blob_blocklet_list_get_allocation_step(const bp_blob_blocklet_list* list) {
  check(list);
  return bv_array_allocation_step(list->entries);
}

void bp_blob_blocklet_list_set_allocation_step(bp_blob_blocklet_list* list, uint64_t n) {
  check(list);
  // A step of 0 is raised to 1 before it reaches the array.
  bv_array_set_allocation_step(list->entries, n == 0 ? 1 : n);
}

uint64_t bp_blob_blocklet_list_get_hash_width(const bp_blob_blocklet_list* list) {
  check(list);
  return list->hash_width;
}

bool bp_blob_blocklet_list_has_lengths(const bp_blob_blocklet_list* list) {
  check(list);
  return list->lengths;
}

// Validates everything before the array grows, so a refused entry leaves no half-filled element.
// The cluster and pattern rules keep the shared slot unambiguous: one of the two numbers is
// stored, and the flag says which.
void bp_blob_blocklet_list_append(bp_blob_blocklet_list* list, uint64_t offset, const uint8_t* hash,
                                  uint64_t hash_width, uint32_t cluster, uint32_t pattern, uint32_t size,
                                  uint32_t length, uint8_t flags) {
  check(list);
  if (hash_width != list->hash_width) BV_FAIL("Hash width mismatch.");
  if (hash_width < kMinWidth) BV_FAIL("Hash too narrow.");
  uint32_t where;
  if ((flags & BP_BLOB_BLOCKLET_PATTERN) != 0) {
    if (cluster != 0) BV_FAIL("Expecting no cluster number.");
    where = pattern;
  } else {
    if (cluster == 0) BV_FAIL("Expecting cluster number.");
    if (pattern != 0) BV_FAIL("Expecting no pattern.");
    where = cluster;
  }
  // Passing no source yields a new element to fill in place; the pointer is good only until the
  // array changes again.
  auto* e = static_cast<Element*>(bv_array_append(list->entries, nullptr));
  e->set<uint64_t>(kOffset, offset);
  e->set<uint32_t>(kWhere, where);
  e->set<uint32_t>(kSize, size);
  e->set<uint32_t>(kLength, length);
  // Widened to fill the whole 32-bit slot, so its upper three bytes are zero.
  e->set<uint32_t>(kFlags, flags);
  std::memcpy(e->hash(), hash, hash_width);
}

void bp_blob_blocklet_list_append_blocklet(bp_blob_blocklet_list* list, const bp_blob_blocklet* b) {
  check(list);
  const Element* e = full(b);
  if (b->hash_width != list->hash_width) BV_FAIL("Hash width mismatch.");
  // The blocklet already has the list's element layout, hash included, so it goes in as it stands.
  // Unequal widths would make the array's element size disagree with the bytes behind e.
  bv_array_append(list->entries, e);
}

void bp_blob_blocklet_list_get_entry(const bp_blob_blocklet_list* list, uint64_t n, bp_blob_blocklet* b) {
  check(list);
  check(b);
  if (b->hash_width != list->hash_width) BV_FAIL("Hash width mismatch.");
  // Copies past the declared end of entry into the hash space behind it. The width check above is
  // what keeps this within the allocation.
  std::memcpy(&b->entry, at(list, n), element_size(list->hash_width));
  b->empty = false;
}

uint64_t bp_blob_blocklet_list_get_offset(const bp_blob_blocklet_list* list, uint64_t n) {
  check(list);
  return at(list, n)->offset();
}

uint32_t bp_blob_blocklet_list_get_entry_size(const bp_blob_blocklet_list* list, uint64_t n) {
  check(list);
  return at(list, n)->size();
}

uint32_t bp_blob_blocklet_list_get_entry_length(const bp_blob_blocklet_list* list, uint64_t n) {
  check(list);
  return at(list, n)->length();
}

void bp_blob_blocklet_list_copy_hash(const bp_blob_blocklet_list* list, uint64_t n, uint8_t* buffer,
                                     uint64_t length) {
  check(list);
  if (buffer == nullptr) BV_FAIL("Hash pointer is NULL.");
  if (length != list->hash_width) BV_FAIL("Hash length mismatch.");
  std::memcpy(buffer, at(list, n)->hash(), length);
}

void bp_blob_blocklet_list_append_range(bp_blob_blocklet_list* list, const bp_blob_blocklet_list* source,
                                        uint64_t first, uint64_t count) {
  check_range(list, source, first, &count);
  // Slicing first gives the append a stable source. Entries 0 and 1 of a list of 2 are copied out,
  // then added, giving 4.
  if (source == list) {
    // The source's storage may move while appending to it.
    bv_array* copy = bv_array_slice(source->entries, first, count);
    bv_array_append_array(copy, list->entries);
    bv_array_destroy(copy);
    return;
  }
  bv_array_append_elements(list->entries, at(source, first), count);
}

void bp_blob_blocklet_list_insert_range(bp_blob_blocklet_list* list, uint64_t position,
                                        const bp_blob_blocklet_list* source, uint64_t first, uint64_t count) {
  check_range(list, source, first, &count);
  // Copied even when the lists differ, because opening the gap can shift or move the entries if
  // source is the same list. Taken before the insert, the slice still holds the original range.
  bv_array* copy = bv_array_slice(source->entries, first, count);
  bv_array_insert_range(list->entries, position, count);
  // Fills the gap just opened; count has been resolved by check_range, so it is the real number of
  // entries even if the caller passed 0.
  std::memcpy(at(list, position), bv_array_data(copy), count * element_size(list->hash_width));
  bv_array_destroy(copy);
}

void bp_blob_blocklet_list_remove_range(bp_blob_blocklet_list* list, uint64_t first, uint64_t count) {
  check(list);
  // Here 0 means nothing, unlike in the append and insert ranges, where it means the rest.
  if (count != 0) bv_array_remove_range(list->entries, first, count);
}

// The width test matters for empty lists too, which have no bytes to differ in. The lengths flag
// is not compared.
bool bp_blob_blocklet_list_equal(const bp_blob_blocklet_list* a, const bp_blob_blocklet_list* b) {
  check(a);
  check(b);
  return a->hash_width == b->hash_width && bv_array_equal(a->entries, b->entries);
}

// ---- Packed form ----

uint64_t bp_blob_blocklet_serialised_size(uint64_t hash_width, bool lengths) {
  // 17 is offset 8, cluster or pattern 4, size 4 and flags 1; a length adds 4. Width 8 without
  // lengths gives 25.
  return hash_width + (lengths ? 21 : 17);
}

uint64_t bp_blob_blocklet_list_serialised_size(const bp_blob_blocklet_list* list) {
  check(list);
  return array_get_length(list->entries) * bp_blob_blocklet_serialised_size(list->hash_width, list->lengths);
}

// The buffer must have room for bp_blob_blocklet_list_serialised_size bytes. Fields go out one by
// one because the packed order differs from memory: the hash comes second and the length last.
void bp_blob_blocklet_list_write(const bp_blob_blocklet_list* list, uint8_t** cursor) {
  check(list);
  uint8_t* p = *cursor;
  const uint64_t count = array_get_length(list->entries);
  for (uint64_t i = 0; i < count; ++i) {
    const Element* e = at(list, i);
    put_le(p, e->offset(), 8);
    std::memcpy(p, e->hash(), list->hash_width);
    p += list->hash_width;
    put_le(p, e->where(), 4);
    put_le(p, e->size(), 4);
    *p++ = static_cast<uint8_t>(e->flags());
    if (list->lengths) put_le(p, e->length(), 4);
  }
  *cursor = p;
}

void bp_blob_blocklet_list_read(bp_blob_blocklet_list* list, uint64_t count, const uint8_t** cursor) {
  check(list);
  // Existing entries are given up here, before any input is read, so input that might be bad has
  // to be checked beforehand.
  bv_array_resize(list->entries, count);
  const uint8_t* p = *cursor;
  for (uint64_t i = 0; i < count; ++i) {
    Element* e = at(list, i);
    std::memset(e, 0, element_size(list->hash_width));
    e->set<uint64_t>(kOffset, get_le(p, 8));
    std::memcpy(e->hash(), p, list->hash_width);
    p += list->hash_width;
    e->set<uint32_t>(kWhere, static_cast<uint32_t>(get_le(p, 4)));
    e->set<uint32_t>(kSize, static_cast<uint32_t>(get_le(p, 4)));
    e->set<uint32_t>(kFlags, *p++);
    // Without lengths no bytes are consumed and the slot becomes 0, so a length set before writing
    // does not survive the round trip.
    e->set<uint32_t>(kLength, list->lengths ? static_cast<uint32_t>(get_le(p, 4)) : 0);
  }
  *cursor = p;
}

// Works in two passes: the first only looks at the packed bytes, the second lets
// bp_blob_blocklet_list_read change the list and cursor. An error return can therefore leave both
// as they were.
error_stack* bp_blob_blocklet_list_read_checked(bp_blob_blocklet_list* list, uint64_t count, const uint8_t** cursor,
                                                const uint8_t* end) {
  check(list);
  const uint64_t size = bp_blob_blocklet_serialised_size(list->hash_width, list->lengths);
  const uint8_t* p = *cursor;
  // Dividing the available bytes avoids count * size, which a huge count would overflow. With 49
  // bytes and 25-byte entries, 1 fits and a count of 2 is refused.
  if (end < p || count > static_cast<uint64_t>(end - p) / size)
    return errstack_create(6, "Blocklet list of %lu entries runs past its %lu bytes.",
                           static_cast<unsigned long>(count), static_cast<unsigned long>(end < p ? 0 : end - p));
  // Offset, hash, then cluster and size at 4 bytes each come before the flags: position 24 for a
  // width of 8.
  const uint64_t flags_at = 8 + list->hash_width + 8;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = p + i * size;
    // A separate pointer, since get_le advances the one it is given and e is still needed for the
    // flags.
    const uint8_t* c = e + 8 + list->hash_width;
    const uint64_t where = get_le(c, 4);
    if ((e[flags_at] & BP_BLOB_BLOCKLET_PATTERN) == 0 && where == 0)
      return errstack_create(6, "Blocklet list entry %lu names no cluster.", static_cast<unsigned long>(i));
  }
  bp_blob_blocklet_list_read(list, count, cursor);
  return nullptr;
}

// Counts in-memory elements, not packed ones. At width 16 an element is 40 bytes, so 10 bytes give
// 0, raised to 1, and 1 MiB gives 26214. The maximum is applied last, and as 0 means no limit, it
// cannot push the result below 1.
uint64_t bp_blob_blocklet_list_fit_count(uint64_t hash_width, uint64_t maximum, uint64_t memory_size) {
  uint64_t n = memory_size / element_size(hash_width);
  if (n == 0) n = 1;
  if (maximum != 0 && n > maximum) n = maximum;
  return n;
}

uint64_t bp_blob_blocklet_list_get_fit_count(const bp_blob_blocklet_list* list, uint64_t maximum,
                                             uint64_t memory_size) {
  check(list);
  return bp_blob_blocklet_list_fit_count(list->hash_width, maximum, memory_size);
}
