// Source BLOBs: a stored BLOB opened so that ranges (segments) of it can be
// written into a BLOB being stored without sending their data again.
// Blocklets wholly inside a segment are added by reference (a match in the
// cluster that holds them, no data read); blocklets cut by the segment's
// start or end are read, cut and stored as new data; meta-data blocklets of
// a filtered BLOB are rewritten so that their records carry the new BLOB's
// offsets -- except when the whole BLOB is copied to offset 0, where every
// blocklet is added by reference.
//
// Resume point: the first blocklet of the last run of meta-data blocklets
// met while looking for a segment's first blocklet (or that blocklet itself
// when no run comes before it). A later segment starting at or after the
// earlier one starts its walk there instead of at blocklet 0.
//
// Damage: a source flagged "Possibly Corrupt", or a blocklet found damaged
// while it is copied, fails the segment with "Source BLOB is corrupt." unless
// corrupt data is allowed; either way the caller learns it through the out
// corrupt flag and the new BLOB is flagged "Possibly Corrupt".
//
// One stitch at a time; reads wait on the retrieve queue's workers.
#pragma once

#include <cstdint>

#include "revireraz/lib/pipeline/bp_stitch_master.h"

struct bp_blob_tag;
struct bp_parsed_blocklet;
struct bp_retrieve_parsed;
struct bp_source_blob;
struct bp_tag_calculator;
struct bp_transaction;
struct bv_log;
struct error_stack;

namespace bp {

class BlobFinder;

// The store of parsed blocklets of the BLOB being written, as a source BLOB
// feeds it. Its offset is where the next blocklet goes in the new BLOB; each
// stored blocklet moves it on by the blocklet's unfiltered length.
class SegmentStore : public StitchTarget {
 public:
  // Adds the blocklet as a match in its cluster (b->cluster), which holds
  // it. *damaged: the cluster's copy is damaged and nothing was stored.
  [[nodiscard]] virtual error_stack* store_by_cluster(bv_log* log, const bp_parsed_blocklet* b, bool* damaged) = 0;
  // Stores the blocklet with its data (b->data, b->length plain bytes).
  [[nodiscard]] virtual error_stack* store_data(bv_log* log, const bp_parsed_blocklet* b) = 0;
  // Sets a header flag (BP_BLOB_FLAG_*) of the new BLOB.
  virtual void set_flag(uint32_t flag) = 0;
};

}  // namespace bp

inline constexpr uint32_t BP_SOURCE_BLOB_MAGIC1 = 0x5f62496u;
inline constexpr uint32_t BP_SOURCE_BLOB_MAGIC2 = 0x3317392u;

// Opens the BLOB stored under tag for segment writes, inside the operation
// the caller has open on transaction (patterns reported, every blocklet
// read plain). Adds 1 to BP_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT. *out must be
// NULL ("NULL pointer expected in create.") and is set only on success.
// transaction, finder and log must outlive the source.
[[nodiscard]] error_stack* bp_source_blob_create(bp_transaction* transaction, bp::BlobFinder* finder,
                                                 const bp_blob_tag* tag, bv_log* log, bp_source_blob** out);
// Writes [offset, offset + length) of the source (length 0: to its end) at
// the store's offset, feeding calculator (may be NULL) with every blocklet
// stored. *written: the segment's length. Code 8 for a segment outside the
// source; code 7 for a cut through a pattern of differing bytes; code 6
// "Source BLOB is corrupt." as the file comment says; errors of the reads
// and the store as they come.
[[nodiscard]] error_stack* bp_source_blob_write_segment(bp_source_blob* source, bv_log* log, bp::SegmentStore* store,
                                                        bp_tag_calculator* calculator, uint64_t offset,
                                                        uint64_t length, bool allow_corrupt, uint64_t* written,
                                                        bool* corrupt);
const bp_blob_tag* bp_source_blob_get_tag(bp_source_blob* source);
bool bp_source_blob_same_tag(bp_source_blob* source, const bp_blob_tag* tag);
// Adds the blocklets read (data reads) and added (handed to a store) so far.
void bp_source_blob_add_counts(bp_source_blob* source, uint64_t* read, uint64_t* added);
void bp_source_blob_check(const bp_source_blob* source);
void bp_source_blob_destroy(bp_source_blob* source);

namespace bp {

// A source BLOB as the stitch master uses it (owns the source; the target
// the master hands in must be a SegmentStore).
class SourceBlobStitch final : public StitchSource {
 public:
  explicit SourceBlobStitch(bp_source_blob* source) : source_(source) {}
  ~SourceBlobStitch() override { bp_source_blob_destroy(source_); }
  SourceBlobStitch(const SourceBlobStitch&) = delete;
  SourceBlobStitch& operator=(const SourceBlobStitch&) = delete;
  [[nodiscard]] error_stack* stitch(bv_log* log, StitchTarget* target, bp_tag_calculator* calculator, uint64_t offset,
                                    uint64_t length, bool allow_corrupt, uint64_t* stitched, bool* corrupt) override;
  void counters(uint64_t* first, uint64_t* second) override { bp_source_blob_add_counts(source_, first, second); }

 private:
  bp_source_blob* source_;
};

}  // namespace bp
