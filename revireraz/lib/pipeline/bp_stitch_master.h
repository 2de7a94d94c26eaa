// The stitch master: writes ranges of BLOBs already stored (source BLOBs)
// into the BLOB being stored without moving their bytes, by copying their
// blocklet references. Where it can it defers a stitch, so that many small
// ranges of one source are written with one opening of it; a deferred
// source is protected from deletion by a volatile reference on its tag
// until its stitches are performed. A small cache keeps recently used
// sources open between stitches (CachedBLOBStitchSources, 0: none).
//
// States: open -> (error) -> cancelled -> destroyed, or open -> flushed ->
// destroyed. After an error only cancel and destroy are allowed ("Cannot
// continue after error."), after a cancel only destroy ("Cannot continue
// after cancel."); both are stops. A store whose tag algorithm is Hash has
// no stitch master: stitching would break the byte order Hash needs.
//
// One store's thread at a time. The pool parts it uses are reached
// through the ports below.
#pragma once

#include <cstdint>

struct bp_blob_tag;
struct bp_settings_t;
struct bp_statistics_t;
struct bp_stitch_master;
struct bp_tag_calculator;
struct bv_log;
struct error_stack;

namespace bp {

// The BLOB being stored (its store of parsed blocklets).
class StitchTarget {
 public:
  virtual ~StitchTarget() = default;
  [[nodiscard]] virtual error_stack* flush(bv_log* log) = 0;
  virtual uint64_t offset() = 0;
  virtual void set_offset(uint64_t offset) = 0;
};

// An open source BLOB.
class StitchSource {
 public:
  virtual ~StitchSource() = default;
  // Writes [offset, offset + length) of the source (length 0: to its end)
  // at the target's offset: checks the range, copies the blocklet
  // references and feeds the tag calculator. A corrupt source fails ("Source
  // BLOB is corrupt.") unless allow_corrupt; then *corrupt is set.
  [[nodiscard]] virtual error_stack* stitch(bv_log* log, StitchTarget* target, bp_tag_calculator* calculator,
                                            uint64_t offset, uint64_t length, bool allow_corrupt, uint64_t* stitched,
                                            bool* corrupt) = 0;
  // The two sums the source collected (shown in the store's "Stored" line).
  virtual void counters(uint64_t* first, uint64_t* second) = 0;
};

// The pool: volatile tag references in the BLOB tree and source BLOBs.
class StitchPool {
 public:
  virtual ~StitchPool() = default;
  // A reference that keeps the stored BLOB of tag from being deleted.
  [[nodiscard]] virtual error_stack* reference(bv_log* log, const bp_blob_tag* tag, void** reference) = 0;
  virtual void release(bv_log* log, void* reference) = 0;
  // *out is the caller's (delete closes it).
  [[nodiscard]] virtual error_stack* open_source(bv_log* log, const bp_blob_tag* tag, StitchSource** out) = 0;
};

// The registry of deferred stitches: per source tag a first-in, first-out
// list, with fixed room for stitches and for source tags.
class DeferredStitches {
 public:
  virtual ~DeferredStitches() = default;
  // False when the registry is full (no stitch room, or a new source and no
  // source room).
  virtual bool add(const bp_blob_tag* source, uint64_t source_offset, uint64_t target_offset, uint64_t length,
                   uint8_t flag) = 0;
  virtual bool contains(const bp_blob_tag* source) = 0;
  virtual bool first_tag(bp_blob_tag* out) = 0;
  // The oldest stitch of source; false when it has none.
  virtual bool remove(const bp_blob_tag* source, uint64_t* source_offset, uint64_t* target_offset, uint64_t* length,
                      uint8_t* flag) = 0;
  virtual void clear() = 0;
};

}  // namespace bp

// The master of one store. The store's tag algorithm Hash is refused (code
// 7, "Writing another BLOB's data is not supported with the current BLOB
// tag type."). settings (CachedBLOBStitchSources, DeferredBLOBStitchSources,
// BLOBTag), stats, pool and deferred must outlive it; deferred starts empty
// and is the master's to use.
[[nodiscard]] error_stack* bp_stitch_master_create(const bp_settings_t* settings, bp_statistics_t* stats,
                                                   bp::StitchPool* pool, bp::DeferredStitches* deferred,
                                                   bp_stitch_master** out);
// Writes [source_offset, + length) of source (length 0: to its end, never
// deferred) at the target's offset d. A deferred stitch reports the whole
// length as stitched at once. Every error gets "Error writing BLOB %s data
// to new BLOB." and puts the master in its error state. The target's
// offset is d + *stitched afterwards.
[[nodiscard]] error_stack* bp_stitch_master_write(bp_stitch_master* master, bp::StitchTarget* target,
                                                  bp_tag_calculator* calculator, bv_log* log,
                                                  const bp_blob_tag* source, bool allow_corrupt,
                                                  uint64_t source_offset, uint64_t length, uint64_t* stitched,
                                                  bool* corrupt);
// Performs every deferred stitch (before the tag is taken) and closes the
// cached sources; the target's offset is kept.
[[nodiscard]] error_stack* bp_stitch_master_flush(bp_stitch_master* master, bp::StitchTarget* target,
                                                  bp_tag_calculator* calculator, bv_log* log, bool* corrupt);
// After an error or a cancel of the store: drops every protection and
// deferred stitch and closes the cached sources.
void bp_stitch_master_cancel(bp_stitch_master* master, bv_log* log);
// The largest new-BLOB offset a stitch reached.
uint64_t bp_stitch_master_get_highest_offset(bp_stitch_master* master);
void bp_stitch_master_get_source_counts(bp_stitch_master* master, uint64_t* first, uint64_t* second);
uint64_t bp_stitch_master_get_stitch_count(bp_stitch_master* master);
void bp_stitch_master_check(const bp_stitch_master* master);
// An error not cancelled, a protected or a cached source left are the
// caller's bugs. Adds the stitch count and time to the statistics when
// stitches were made and the store was not cancelled.
void bp_stitch_master_destroy(bp_stitch_master* master, bv_log* log);
