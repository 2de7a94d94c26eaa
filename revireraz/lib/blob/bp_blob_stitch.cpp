/*
 * Keeps the stitches of each source tag in a singly linked list whose head and tail pointers sit
 * by value in a hash table. An add takes a frame from the pool and links it at the tail; a remove
 * unlinks the head, gives the frame back and drops the table entry together with the last stitch.
 * Table and pool are the shared state: the table's count is the number of sources, the frames in
 * use are the number of stitches. Clear drains through first_tag and remove, and destroy accepts
 * only a registry that has been emptied.
 */
#include "revireraz/lib/blob/bp_blob_stitch.h"

#include <cstring>

#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_cache.h"
#include "lib_brisvane_c/mem_thin.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"

namespace {

constexpr uint32_t kMagic1 = 0x37d4a942, kMagic2 = 0xc20fb621;
// Bitwise complements of the live values above, written on teardown, so a stale pointer that still
// sees them fails the magic checks.
constexpr uint32_t kDead1 = 0xc82b56bd, kDead2 = 0x3df049de;
constexpr uint32_t kStitchMagic1 = 0xa41fd98a, kStitchMagic2 = 0x6c1a95fb;
constexpr uint32_t kStitchDead1 = 0x5be02675, kStitchDead2 = 0x93e56a04;
constexpr uint64_t kSettingDeferredCount = 167;    // DeferredBLOBStitchCount
constexpr uint64_t kSettingDeferredSources = 168;  // DeferredBLOBStitchSources

struct Stitch {
  uint32_t magic1;
  Stitch* next;
  uint64_t source_offset;
  uint64_t target_offset;
  uint64_t length;
  uint8_t flag;
  uint32_t magic2;
};

// The table's value: one tag's list, oldest first. The table stores it right
// after the key bytes, unaligned, so it is copied in and out.
struct StitchList {
  Stitch* first;
  Stitch* last;
};

// Gives a copy: a change to it reaches the table only through StoreList.
StitchList LoadList(const void* value) {
  StitchList list;
  memcpy(&list, value, sizeof(list));
  return list;
}

void StoreList(void* value, const StitchList& list) { memcpy(value, &list, sizeof(list)); }

void CheckStitch(const Stitch* s) {
  if (s == nullptr) BV_FAIL("Stitch object is NULL.");
  if (s->magic1 != kStitchMagic1) BV_FAIL("Stitch object Mag1.");
  if (s->magic2 != kStitchMagic2) BV_FAIL("Stitch object Mag2.");
}

}  // namespace

struct bp_defer_blob_stitches_t {
  uint32_t magic1;
  // Compared with the table's count before a new tag goes in; a tag already present is not held to
  // it.
  uint64_t maximum_sources;
  hash_table* stitches;  // source tag bytes -> StitchList
  mem_cache* pool;       // one frame per Stitch, from the one slab
  void* slab;            // NULL with no preallocated stitches
  uint32_t magic2;
};

namespace {

// The table gets a bare key pointer without a length, so a tag of another width would be hashed
// and compared over the wrong number of bytes.
void CheckWidth(const bp_defer_blob_stitches_t* r, const bp_blob_tag* tag) {
  bp_blob_tag_check(tag);
  if (bp_blob_tag_get_length(tag) != hash_table_key_size(r->stitches)) BV_FAIL("Invalid BLOB tag width.");
}

}  // namespace

void bp_defer_blob_stitches_check(const bp_defer_blob_stitches_t* r) {
  if (r == nullptr) BV_FAIL("bp_defer_blob_stitches_t is NULL.");
  if (r->magic1 != kMagic1) BV_FAIL("bp_defer_blob_stitches_t Mag1.");
  if (r->magic2 != kMagic2) BV_FAIL("bp_defer_blob_stitches_t Mag2.");
  if (r->stitches == nullptr) BV_FAIL("Stitches hash table is NULL.");
  if (r->pool == nullptr) BV_FAIL("Cached allocator is NULL.");
}

bp_defer_blob_stitches_t* bp_defer_blob_stitches_create(uint64_t maximum_sources, uint64_t preallocated_stitches,
                                                        uint64_t tag_width) {
  if (tag_width == 0 || tag_width > BP_BLOB_TAG_MAX_WIDTH) BV_FAIL("Invalid BLOB tag width.");
  auto* r = static_cast<bp_defer_blob_stitches_t*>(mem_alloc(sizeof(bp_defer_blob_stitches_t)));
  r->magic1 = kMagic1;
  r->maximum_sources = maximum_sources;
  r->stitches = hash_table_create(HASH_TABLE_LINEAR, maximum_sources, tag_width, sizeof(StitchList));
  r->pool = mem_cache_create(sizeof(Stitch));
  r->slab = nullptr;
  if (preallocated_stitches > 0) {
    // The pool works out how many bytes its slab needs for that many frames. The slab stays the
    // registry's to free, which destroy does after taking it back out of the pool.
    uint64_t bytes = mem_cache_slab_bytes(r->pool, preallocated_stitches);
    r->slab = mem_alloc(bytes);
    mem_cache_add_slab(r->pool, r->slab, bytes);
  }
  r->magic2 = kMagic2;
  return r;
}

bool bp_defer_blob_stitches_add(bp_defer_blob_stitches_t* r, const bp_blob_tag* source, uint64_t source_offset,
                                uint64_t target_offset, uint64_t length, uint8_t flag) {
  bp_defer_blob_stitches_check(r);
  CheckWidth(r, source);
  if (length == 0) BV_FAIL("Invalid length.");
  // The frame is taken before the table is touched: running out here must not leave a tag with an
  // empty list, which contains and remove treat as fatal.
  auto* s = static_cast<Stitch*>(mem_cache_frame_alloc(r->pool));
  if (s == nullptr) return false;
  const uint8_t* key = bp_blob_tag_get_bytes(source);
  void* value = hash_table_lookup(r->stitches, key);
  if (value == nullptr) {
    // Only a new tag can be refused here. With room for 2 sources and tags 1 and 2 held, tag 3 is
    // turned away and its frame returned, while another stitch of tag 1 still goes in.
    if (hash_table_count(r->stitches) >= r->maximum_sources) {
      mem_cache_frame_free(r->pool, s);
      return false;
    }
    StitchList empty{nullptr, nullptr};
    bool existed = false;
    // The lookup missed and the count is below the limit, so neither a duplicate nor a full table
    // is possible unless the table is broken.
    if (!hash_table_insert_no_grow(r->stitches, key, &empty, &existed) || existed)
      BV_FAIL("Should be able to add a new source BLOB.");
    // The insert does not hand back where the value landed, so it is looked up again to be updated
    // in place.
    value = hash_table_lookup(r->stitches, key);
    if (value == nullptr) BV_FAIL("Stitch list must not be NULL.");
  }
  StitchList list = LoadList(value);
  s->magic1 = kStitchMagic1;
  s->next = nullptr;
  s->source_offset = source_offset;
  s->target_offset = target_offset;
  s->length = length;
  s->flag = flag;
  s->magic2 = kStitchMagic2;
  // A NULL last marks the list just inserted; otherwise the new stitch goes behind the newest one,
  // which keeps the order of adding.
  if (list.last == nullptr) {
    list.first = s;
  } else {
    CheckStitch(list.last);
    list.last->next = s;
  }
  list.last = s;
  StoreList(value, list);
  return true;
}

bool bp_defer_blob_stitches_contains(const bp_defer_blob_stitches_t* r, const bp_blob_tag* source) {
  bp_defer_blob_stitches_check(r);
  CheckWidth(r, source);
  const void* value = hash_table_lookup(r->stitches, bp_blob_tag_get_bytes(source));
  if (value == nullptr) return false;
  if (LoadList(value).first == nullptr) BV_FAIL("The stitch list must not be NULL.");
  return true;
}

bool bp_defer_blob_stitches_first_tag(const bp_defer_blob_stitches_t* r, bp_blob_tag* out) {
  bp_defer_blob_stitches_check(r);
  if (out == nullptr) BV_FAIL("Invalid source tag.");
  uint64_t index = 0;
  hash_table_first_index(r->stitches, &index);
  void* value = nullptr;
  const void* key = hash_table_entry_at(r->stitches, &index, &value);
  if (key == nullptr) return false;
  // The key in the table is bare bytes, so the width comes from the table.
  bp_blob_tag_init(out, static_cast<const uint8_t*>(key), hash_table_key_size(r->stitches));
  return true;
}

bool bp_defer_blob_stitches_remove(bp_defer_blob_stitches_t* r, const bp_blob_tag* source, uint64_t* source_offset,
                                   uint64_t* target_offset, uint64_t* length, uint8_t* flag) {
  bp_defer_blob_stitches_check(r);
  CheckWidth(r, source);
  const uint8_t* key = bp_blob_tag_get_bytes(source);
  void* value = hash_table_lookup(r->stitches, key);
  if (value == nullptr) return false;
  StitchList list = LoadList(value);
  if (list.first == nullptr) BV_FAIL("The stitch list must not be NULL.");
  if (list.last == nullptr) BV_FAIL("Never remove from an empty stitch list.");
  Stitch* s = list.first;
  CheckStitch(s);
  list.first = s->next;
  // Both ends must become NULL together, since add judges emptiness by last.
  if (list.first == nullptr) list.last = nullptr;
  StoreList(value, list);
  *source_offset = s->source_offset;
  *target_offset = s->target_offset;
  *length = s->length;
  *flag = s->flag;
  // Marked dead only after the outputs are copied and before the pool gets the frame back.
  s->magic1 = kStitchDead1;
  s->magic2 = kStitchDead2;
  mem_cache_frame_free(r->pool, s);
  // Dropping the entry with its last stitch frees a source place and keeps empty lists out of the
  // table. The key is read from the caller's tag, not from the entry being removed.
  if (list.first == nullptr && !hash_table_remove(r->stitches, key))
    BV_FAIL("The stitch list should have been removed from the hash table.");
  return true;
}

void bp_defer_blob_stitches_clear(bp_defer_blob_stitches_t* r) {
  bp_defer_blob_stitches_check(r);
  bp_blob_tag tag;
  bp_blob_tag_init(&tag, nullptr, hash_table_key_size(r->stitches));
  uint64_t source_offset = 0, target_offset = 0, length = 0;
  uint8_t flag = 0;
  // The inner loop ends when the tag's entry is gone, so each outer round takes one source out of
  // the table and the next first_tag finds another.
  while (bp_defer_blob_stitches_first_tag(r, &tag)) {
    while (bp_defer_blob_stitches_remove(r, &tag, &source_offset, &target_offset, &length, &flag)) {
    }
  }
  if (hash_table_count(r->stitches) != 0)
    BV_FAIL("Clearing bp_defer_blob_stitches_t left %lu BLOB(s) that have deferred stitches.",
            hash_table_count(r->stitches));
  if (mem_cache_frames_in_use(r->pool) != 0)
    BV_FAIL("Clearing bp_defer_blob_stitches_t left %lu deferred stitches.", mem_cache_frames_in_use(r->pool));
}

uint64_t bp_defer_blob_stitches_source_count(const bp_defer_blob_stitches_t* r) {
  bp_defer_blob_stitches_check(r);
  return hash_table_count(r->stitches);
}

uint64_t bp_defer_blob_stitches_count(const bp_defer_blob_stitches_t* r) {
  bp_defer_blob_stitches_check(r);
  // Each held stitch owns one frame and a refused add returns its own, so no separate counter is
  // needed.
  return mem_cache_frames_in_use(r->pool);
}

void bp_defer_blob_stitches_destroy(bp_defer_blob_stitches_t* r) {
  bp_defer_blob_stitches_check(r);
  // Both emptiness checks come before the first change, so a refused destroy leaves the registry
  // usable.
  if (hash_table_count(r->stitches) != 0)
    BV_FAIL("Destroying bp_defer_blob_stitches_t with %lu BLOB(s) that have deferred stitches.",
            hash_table_count(r->stitches));
  if (mem_cache_frames_in_use(r->pool) != 0)
    BV_FAIL("Destroying bp_defer_blob_stitches_t with %lu deferred stitches.", mem_cache_frames_in_use(r->pool));
  r->magic1 = kDead1;
  hash_table_destroy(r->stitches);
  r->stitches = nullptr;
  // Slabs must leave the pool before it is destroyed. Create adds at most one, so this runs once,
  // or not at all with 0 preallocated stitches.
  while (mem_cache_slab_count(r->pool) > 0) {
    void* area = mem_cache_remove_free_slab(r->pool);
    if (area == nullptr) BV_FAIL("Failed to retrieve the memory slab from the cached allocator.");
    mem_free(area);
  }
  mem_cache_destroy(r->pool);
  r->pool = nullptr;
  r->magic2 = kDead2;
  mem_free(r);
}

// Hands over to the sizing constructor, which takes sources before stitches, the reverse of the
// setting numbers.
bp::BlobDeferredStitches::BlobDeferredStitches(const bp_settings_t* settings, uint64_t tag_width)
    : BlobDeferredStitches(static_cast<uint64_t>(bp_settings_get_int(settings, kSettingDeferredSources)),
                           static_cast<uint64_t>(bp_settings_get_int(settings, kSettingDeferredCount)), tag_width) {}
