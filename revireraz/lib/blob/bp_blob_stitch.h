// Deferred BLOB stitches: while a BLOB is stored, the stitches (ranges of
// already stored source BLOBs copied into it) that its stitch master chose
// to perform later, so that every stitch of one source is performed with one
// opening of it.
//
// Per source tag a first-in, first-out list of stitches. Room is fixed at
// creation: a table of at most `maximum source BLOBs` tags and one slab of
// exactly `preallocated stitches` entries; nothing is allocated afterwards.
// A full registry refuses an add (false) and the caller performs the stitch
// at once. A tag is in the table exactly while its list is not empty.
//
// No I/O and no lock: the owner uses it from one thread at a time. Misuse
// (a tag of another width, a length of 0, destroying with stitches left)
// stops the process by assertion.
#pragma once

#include <cstdint>

#include "revireraz/lib/pipeline/bp_stitch_master.h"

struct bp_blob_tag;
struct bp_defer_blob_stitches_t;
struct bp_settings_t;

// An empty registry for tags of tag_width bytes (1 to the largest tag
// width); freed with bp_defer_blob_stitches_destroy. With 0 preallocated
// stitches every add is refused.
[[nodiscard]] bp_defer_blob_stitches_t* bp_defer_blob_stitches_create(uint64_t maximum_sources,
                                                                      uint64_t preallocated_stitches,
                                                                      uint64_t tag_width);
void bp_defer_blob_stitches_check(const bp_defer_blob_stitches_t* registry);
// Appends the stitch to source's list; false, nothing changed, when no
// stitch room is left or source is a new tag and the table is full. flag
// comes back unchanged from remove.
bool bp_defer_blob_stitches_add(bp_defer_blob_stitches_t* registry, const bp_blob_tag* source, uint64_t source_offset,
                                uint64_t target_offset, uint64_t length, uint8_t flag);
bool bp_defer_blob_stitches_contains(const bp_defer_blob_stitches_t* registry, const bp_blob_tag* source);
// Some tag that has stitches (the table's slot order, not the order of
// adding) into *out; false, *out untouched, when there is none.
bool bp_defer_blob_stitches_first_tag(const bp_defer_blob_stitches_t* registry, bp_blob_tag* out);
// Takes source's oldest stitch out into the four outputs; false, outputs
// untouched, when source has none.
bool bp_defer_blob_stitches_remove(bp_defer_blob_stitches_t* registry, const bp_blob_tag* source,
                                   uint64_t* source_offset, uint64_t* target_offset, uint64_t* length, uint8_t* flag);
// Drops every stitch.
void bp_defer_blob_stitches_clear(bp_defer_blob_stitches_t* registry);
// Number of source tags with stitches, and of stitches held.
uint64_t bp_defer_blob_stitches_source_count(const bp_defer_blob_stitches_t* registry);
uint64_t bp_defer_blob_stitches_count(const bp_defer_blob_stitches_t* registry);
// The registry must be empty.
void bp_defer_blob_stitches_destroy(bp_defer_blob_stitches_t* registry);

namespace bp {

// The stitch master's registry port over a registry of its own.
class BlobDeferredStitches : public DeferredStitches {
 public:
  BlobDeferredStitches(uint64_t maximum_sources, uint64_t preallocated_stitches, uint64_t tag_width)
      : registry_(bp_defer_blob_stitches_create(maximum_sources, preallocated_stitches, tag_width)) {}
  // Sized by DeferredBLOBStitchSources and DeferredBLOBStitchCount.
  BlobDeferredStitches(const bp_settings_t* settings, uint64_t tag_width);
  ~BlobDeferredStitches() override { bp_defer_blob_stitches_destroy(registry_); }
  BlobDeferredStitches(const BlobDeferredStitches&) = delete;
  BlobDeferredStitches& operator=(const BlobDeferredStitches&) = delete;

  bool add(const bp_blob_tag* source, uint64_t source_offset, uint64_t target_offset, uint64_t length,
           uint8_t flag) override {
    return bp_defer_blob_stitches_add(registry_, source, source_offset, target_offset, length, flag);
  }
  bool contains(const bp_blob_tag* source) override { return bp_defer_blob_stitches_contains(registry_, source); }
  bool first_tag(bp_blob_tag* out) override { return bp_defer_blob_stitches_first_tag(registry_, out); }
  bool remove(const bp_blob_tag* source, uint64_t* source_offset, uint64_t* target_offset, uint64_t* length,
              uint8_t* flag) override {
    return bp_defer_blob_stitches_remove(registry_, source, source_offset, target_offset, length, flag);
  }
  void clear() override { bp_defer_blob_stitches_clear(registry_); }
  bp_defer_blob_stitches_t* registry() { return registry_; }

 private:
  bp_defer_blob_stitches_t* registry_;
};

}  // namespace bp
