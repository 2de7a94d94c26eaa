/*
 * Keeps, per source tag, a first-in, first-out linked list of stitches. The hash table maps a tag
 * to a small head-and-tail record, and the list nodes are frames of a memory cache fed by one
 * slab. Adding links a frame at the tail and removing unlinks the head. A tag's table entry is
 * made with its first stitch and dropped with its last, so the table and the pool run empty
 * together, which destroying the registry requires.
 */
#include "revireraz/lib/blob/bp_defer_blob_stitches.h"

#include <cstring>
#include <vector>

#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_cache.h"

namespace {

// A live registry carries the first pair and a destroyed one the second, so check() can tell a
// stale pointer as long as the memory still holds the dead values. Stitches have pairs of their
// own.
constexpr uint32_t kMagic1 = 0x37d4a942u;
constexpr uint32_t kMagic2 = 0xc20fb621u;
constexpr uint32_t kDead1 = 0xc82b56bdu;
constexpr uint32_t kDead2 = 0x3df049deu;
constexpr uint32_t kStitchMagic1 = 0xa41fd98au;
constexpr uint32_t kStitchMagic2 = 0x6c1a95fbu;
constexpr uint32_t kStitchDead1 = 0x5be02675u;
constexpr uint32_t kStitchDead2 = 0x93e56a04u;

struct Stitch {
  uint32_t magic1;
  Stitch* next;
  uint64_t source_offset;
  uint64_t target_offset;
  uint64_t length;
  uint8_t flag;
  uint32_t magic2;
};

struct List {
  Stitch* first;
  Stitch* last;
};

// Table values follow keys of any width, so they are copied, never cast.
List load(const void* value) {
  List l;
  std::memcpy(&l, value, sizeof l);
  return l;
}
void save(void* value, const List& l) { std::memcpy(value, &l, sizeof l); }

// Rounds the node size up to a multiple of 16: 48 bytes stay 48, while 56 would become (56 + 15) /
// 16 * 16 = 64.
constexpr uint64_t kFrameSize = (sizeof(Stitch) + 15) / 16 * 16;

void check_stitch(const Stitch* s) {
  BV_ASSERT(s != nullptr, "Stitch object is NULL.");
  if (s->magic1 != kStitchMagic1) BV_FAIL("Stitch object Mag1.");
  if (s->magic2 != kStitchMagic2) BV_FAIL("Stitch object Mag2.");
}

}  // namespace

// Owns the table, the pool and the slab. The slab is lent to the pool and stays null when nothing
// was preallocated; maximum bounds the distinct source tags, not the stitches.
struct bp_defer_blob_stitches_t {
  uint32_t magic1 = kMagic1;
  uint64_t maximum = 0;
  uint64_t tag_width = 0;
  hash_table* table = nullptr;
  mem_cache* pool = nullptr;
  uint8_t* slab = nullptr;
  uint32_t magic2 = kMagic2;
};

namespace {

void check(const bp_defer_blob_stitches_t* r) {
  BV_ASSERT(r != nullptr, "Deferred stitches object is NULL.");
  if (r->magic1 != kMagic1) BV_FAIL("Deferred stitches Mag1.");
  if (r->magic2 != kMagic2) BV_FAIL("Deferred stitches Mag2.");
  BV_ASSERT(r->table != nullptr, "Stitches hash table is NULL.");
  BV_ASSERT(r->pool != nullptr, "Cached allocator is NULL.");
}

}  // namespace

bp_defer_blob_stitches_t* bp_defer_blob_stitches_create(uint64_t maximum_sources, uint64_t preallocated,
                                                        uint64_t tag_width) {
  auto* r = new bp_defer_blob_stitches_t;
  r->maximum = maximum_sources;
  r->tag_width = tag_width;
  r->table = hash_table_create(HASH_TABLE_LINEAR, maximum_sources, tag_width, sizeof(List));
  r->pool = mem_cache_create(kFrameSize);
  if (preallocated > 0) {
    const uint64_t bytes = mem_cache_slab_bytes(r->pool, preallocated);
    r->slab = new uint8_t[bytes];
    mem_cache_add_slab(r->pool, r->slab, bytes);
  }
  return r;
}

bool bp_defer_blob_stitches_add(bp_defer_blob_stitches_t* r, const uint8_t* tag, uint64_t tag_width,
                                uint64_t source_offset, uint64_t target_offset, uint64_t length, uint8_t flag) {
  check(r);
  BV_ASSERT(tag_width == r->tag_width, "Invalid BLOB tag width.");
  BV_ASSERT(length != 0, "Invalid length.");
  // The frame is taken before the table is touched, so running out of frames leaves nothing to
  // undo.
  auto* s = static_cast<Stitch*>(mem_cache_frame_alloc(r->pool));
  if (s == nullptr) return false;
  void* value = hash_table_lookup(r->table, tag);
  if (value == nullptr) {
    // Only a new tag needs table room. With maximum 2 and tags 1 and 2 present, tag 3 is refused
    // and its frame handed back, while another stitch for tag 1 still goes in.
    if (hash_table_count(r->table) >= r->maximum) {
      mem_cache_frame_free(r->pool, s);
      return false;
    }
    const List empty{nullptr, nullptr};
    bool existed = false;
    const bool inserted = hash_table_insert_no_grow(r->table, tag, &empty, &existed);
    BV_ASSERT(inserted, "Should be able to add a new source BLOB.");
    // The insert was given a local empty list, so the entry is looked up again to get the place
    // that save() must write to.
    value = hash_table_lookup(r->table, tag);
    BV_ASSERT(value != nullptr, "Stitch list must not be NULL.");
  }
  *s = Stitch{kStitchMagic1, nullptr, source_offset, target_offset, length, flag, kStitchMagic2};
  List list = load(value);
  if (list.last == nullptr) {
    list.first = s;
  } else {
    list.last->next = s;
  }
  list.last = s;
  save(value, list);
  return true;
}

bool bp_defer_blob_stitches_contains(bp_defer_blob_stitches_t* r, const uint8_t* tag, uint64_t tag_width) {
  check(r);
  BV_ASSERT(tag_width == r->tag_width, "Invalid BLOB tag width.");
  const void* value = hash_table_lookup(r->table, tag);
  if (value == nullptr) return false;
  BV_ASSERT(load(value).first != nullptr, "The stitch list must not be NULL.");
  return true;
}

bool bp_defer_blob_stitches_first_tag(bp_defer_blob_stitches_t* r, uint8_t* tag) {
  check(r);
  BV_ASSERT(tag != nullptr, "Invalid source tag.");
  uint64_t index = 0;
  hash_table_first_index(r->table, &index);
  void* value = nullptr;
  const void* key = hash_table_entry_at(r->table, &index, &value);
  if (key == nullptr) return false;
  std::memcpy(tag, key, r->tag_width);
  return true;
}

bool bp_defer_blob_stitches_remove(bp_defer_blob_stitches_t* r, const uint8_t* tag, uint64_t tag_width,
                                   uint64_t* source_offset, uint64_t* target_offset, uint64_t* length,
                                   uint8_t* flag) {
  check(r);
  BV_ASSERT(tag_width == r->tag_width, "Invalid BLOB tag width.");
  void* value = hash_table_lookup(r->table, tag);
  if (value == nullptr) return false;
  List list = load(value);
  BV_ASSERT(list.first != nullptr, "The stitch list must not be NULL.");
  Stitch* s = list.first;
  check_stitch(s);
  list.first = s->next;
  if (list.first == nullptr) list.last = nullptr;
  save(value, list);
  *source_offset = s->source_offset;
  *target_offset = s->target_offset;
  *length = s->length;
  *flag = s->flag;
  // The fields were copied out first because the frame goes back to the pool here. The dead marks
  // make check_stitch() stop on a frame that is still linked by mistake.
  s->magic1 = kStitchDead1;
  s->magic2 = kStitchDead2;
  mem_cache_frame_free(r->pool, s);
  // value points into the table, so the shortened list is saved before the entry can go. Removing
  // the entry with its last stitch lets contains and first_tag answer from the table alone.
  if (list.first == nullptr) {
    const bool removed = hash_table_remove(r->table, tag);
    BV_ASSERT(removed, "The stitch list should have been removed from the hash table.");
  }
  return true;
}

void bp_defer_blob_stitches_clear(bp_defer_blob_stitches_t* r) {
  check(r);
  std::vector<uint8_t> tag(r->tag_width);
  uint64_t a = 0, b = 0, c = 0;
  uint8_t f = 0;
  // The inner loop empties one tag, whose entry then leaves the table, so the outer call finds
  // another tag or ends the loop.
  while (bp_defer_blob_stitches_first_tag(r, tag.data()))
    while (bp_defer_blob_stitches_remove(r, tag.data(), r->tag_width, &a, &b, &c, &f)) {
    }
  const uint64_t tags = hash_table_count(r->table);
  const uint64_t frames = mem_cache_frames_in_use(r->pool);
  if (tags != 0)
    BV_FAIL("Clearing bp_defer_blob_stitches_t left %lu BLOB(s) that have deferred stitches.",
            static_cast<unsigned long>(tags));
  if (frames != 0)
    BV_FAIL("Clearing bp_defer_blob_stitches_t left %lu deferred stitches.", static_cast<unsigned long>(frames));
}

uint64_t bp_defer_blob_stitches_count(bp_defer_blob_stitches_t* r) {
  check(r);
  return mem_cache_frames_in_use(r->pool);
}

void bp_defer_blob_stitches_destroy(bp_defer_blob_stitches_t* r) {
  if (r == nullptr) return;
  check(r);
  const uint64_t tags = hash_table_count(r->table);
  const uint64_t frames = mem_cache_frames_in_use(r->pool);
  if (tags != 0)
    BV_FAIL("Destroying bp_defer_blob_stitches_t with %lu BLOB(s) that have deferred stitches.",
            static_cast<unsigned long>(tags));
  if (frames != 0)
    BV_FAIL("Destroying bp_defer_blob_stitches_t with %lu deferred stitches.", static_cast<unsigned long>(frames));
  r->magic1 = kDead1;
  hash_table_destroy(r->table);
  // The pool has to hand the slab back before the bytes are deleted, and must itself still exist
  // to do so.
  if (r->slab != nullptr) {
    void* area = mem_cache_remove_free_slab(r->pool);
    BV_ASSERT(area == r->slab, "Failed to retrieve the memory slab from the cached allocator.");
    delete[] r->slab;
  }
  mem_cache_destroy(r->pool);
  r->magic2 = kDead2;
  delete r;
}
