// The stream store: one new BLOB of a local pool written from a stream of
// byte writes. The bytes are cut into blocklets by the BLOB parser and each
// blocklet goes to the store of parsed blocklets (the "handle" below) while
// the tag calculator follows; ranges of BLOBs already stored are written
// through the stitch master; ranges never written are filled with zero
// (hole) blocklets when the tag is taken.
//
// Offsets: the write offset is where the caller's next write lands, the
// parsed offset how far bytes have been handed to the parser. They differ
// only after bp_store_stream_set_offset; the next write then flushes the
// carry buffer and seeks the parser and the handle (non-linear stores need
// a HashOfHashes or Sequence tag and full BLOB blocklet hashes).
//
// Carry buffer: the parser holds back the bytes of the last blocklet of a
// write so that it is cut again with the next bytes; a buffered write keeps
// them here. An unbuffered write leaves them with the caller, who passes
// them again as carried bytes.
//
// States (bp_store_stream_write .. finish):
//   writing -> tag taken (bp_store_stream_get_tag: no more writes; the tag
//   can be taken again) -> finished (bp_store_stream_finish);
//   any -> failed (a store, stitch or flush error: the handle is cancelled
//   and only cancel and destroy remain; anything else stops the process
//   with "Attempt to continue on error.").
// Refusals are code 7; broken invariants stop the process.
//
// One thread at a time (the interface's store mutex). The observation
// function may run on any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_source_blob.h"
#include "revireraz/lib/pipeline/bp_tag_calculator.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_stream_blob_ports.h"

struct bp_blob_tag;
struct bp_parsed_blocklet;
struct bp_pattern_blocklet_matcher;
struct bp_settings_t;
struct bp_statistics_t;
struct bp_stream_store;
struct bp_transaction;
struct bv_log;
struct bv_observe_t;
struct error_stack;

inline constexpr uint32_t BP_STREAM_STORE_MAGIC1 = 0xd000e012u;
inline constexpr uint32_t BP_STREAM_STORE_MAGIC2 = 0xef0304c0u;
inline constexpr uint32_t BP_STREAM_STORE_DEAD1 = 0x2fff1fedu;
inline constexpr uint32_t BP_STREAM_STORE_DEAD2 = 0x10fcfb3fu;

namespace bp {

// The store of parsed blocklets of the new BLOB, as the stream store drives
// it: blocklets with data, hash matches (hole blocklets), its offset, the
// stored BLOB for the tag calculator and the source BLOBs' writes.
class StreamStoreTarget : public SegmentStore, public TaggedBlob {
 public:
  // A blocklet without data, stored only when the pool holds it.
  [[nodiscard]] virtual error_stack* match(bv_log* log, const bp_parsed_blocklet* b, uint32_t cluster_hint,
                                           bool* matched) = 0;
  // The first range from offset 0 on that holds no data but has data
  // after it: *found false when there is none.
  [[nodiscard]] virtual error_stack* find_hole(bv_log* log, bool* found, uint64_t* offset, uint64_t* length) = 0;
  virtual uint32_t blob_flags() = 0;
  virtual void summary(bp_store_summary* out) = 0;
  virtual void operation_statistics(bp_statistics_operation_t* out) = 0;
  [[nodiscard]] virtual error_stack* finish(bv_log* log, const bp_blob_tag* tag) = 0;
  [[nodiscard]] virtual error_stack* cancel(bv_log* log) = 0;
  // Finished, cancelled or failed.
  virtual bool is_done() = 0;
};

}  // namespace bp

// What a stream store is made of besides its options. settings must hold
// the pool's values (MaximumBlockletLength, BLOBTag, BLOBStoresFullHash, the
// parser's lengths and the hash function) and stay alive; handle becomes
// the store's; matcher (may be NULL), stitch_pool and statistics are
// borrowed. With the tag algorithm Hash no stitch master is made and
// stitch_pool may be NULL. log_blobs: log each finished BLOB at level 4.
struct bp_store_stream_parts {
  std::shared_ptr<const bp_settings_t> settings;
  std::unique_ptr<bp::StreamStoreTarget> handle;
  const bp_pattern_blocklet_matcher* matcher = nullptr;
  bp::StitchPool* stitch_pool = nullptr;
  bp_statistics_t* statistics = nullptr;
  bool log_blobs = false;
};

// A stream store of a new BLOB in the pool of session (a transaction of an
// open pool; it must outlive the store): a parsed store with
// parsed_options (their unfiltered flag is set for filter kind 1), the
// pool's settings, pattern matcher and statistics. stitch_pool (may be
// NULL: writing another BLOB's data is then refused with code 7) is
// borrowed. As bp_store_stream_create_on otherwise.
[[nodiscard]] error_stack* bp_store_stream_create(bp_transaction* session, bv_log* log,
                                                  const bp_store_options& options, bp_store_flags parsed_options,
                                                  bp::StitchPool* stitch_pool, bv_observe_t* observe,
                                                  bp_stream_store** out);

// A stream store over parts (taken in every case). options: filter_kind
// (1: none), shift (the data shift value). With an observation object (may
// be NULL; must outlive the store) "Stream Type" = "Store" is set and
// "Length" and "Offset" are observed (the stream's length as "%lu").
// Failures destroy what was made, cancel the handle (its error chained) and
// leave *out NULL; *out must be NULL.
[[nodiscard]] error_stack* bp_store_stream_create_on(bp_store_stream_parts parts, bv_log* log,
                                                     const bp_store_options& options, bv_observe_t* observe,
                                                     bp_stream_store** out);

// Buffered write of length bytes at the write offset (data is not kept).
// final cuts everything, the held-back bytes included.
[[nodiscard]] error_stack* bp_store_stream_write(bp_stream_store* s, bv_log* log, const uint8_t* data,
                                                 uint64_t length, bool final);
// Unbuffered write: buffer holds carried bytes (those not consumed by the
// last call) followed by length new ones; the new ones are shifted in
// place. *consumed: how many of all of them were stored; the caller keeps
// the rest and passes them again as carried.
[[nodiscard]] error_stack* bp_store_stream_write_unbuffered(bp_stream_store* s, bv_log* log, uint8_t* buffer,
                                                            uint64_t carried, uint64_t length, bool final,
                                                            uint64_t* consumed);
// Writes [offset, offset + length) of the stored BLOB source (length 0: to
// its end) at the write offset. *written: the bytes added; *corrupt: the
// source was corrupt (allowed only with allow_corrupt).
[[nodiscard]] error_stack* bp_store_stream_write_blob_data(bp_stream_store* s, bv_log* log,
                                                           const bp_blob_tag* source, bool allow_corrupt,
                                                           uint64_t offset, uint64_t length, uint64_t* written,
                                                           bool* corrupt);
// Records the write offset; the next write handles the jump.
void bp_store_stream_set_offset(bp_stream_store* s, uint64_t offset);
uint64_t bp_store_stream_get_offset(bp_stream_store* s);
// The largest of the parser's highest offset, the handle's length and the
// stitch master's highest offset.
uint64_t bp_store_stream_get_length(bp_stream_store* s);
// Checks the handle's clusters in.
[[nodiscard]] error_stack* bp_store_stream_flush(bp_stream_store* s, bv_log* log);
// Abandons the BLOB; allowed after a failure too.
[[nodiscard]] error_stack* bp_store_stream_cancel(bp_stream_store* s, bv_log* log);
// The tag (the pool's tag width bytes into *out, initialised here). Cuts
// what is carried, performs the deferred stitches, fills the holes; taken
// once, copied out again on later calls.
[[nodiscard]] error_stack* bp_store_stream_get_tag(bp_stream_store* s, bv_log* log, bp_blob_tag* out);
// Takes the tag and completes the BLOB under it.
[[nodiscard]] error_stack* bp_store_stream_finish(bp_stream_store* s, bv_log* log, bp_blob_tag* out);
void bp_store_stream_get_operation_statistics(bp_stream_store* s, bp_statistics_operation_t* out);
bool bp_store_stream_is_done(bp_stream_store* s);
// Stops the process on a damaged store.
void bp_store_stream_check(const bp_stream_store* s);
// Frees the store (NULL is allowed). An unfinished BLOB is abandoned. The
// errors of leaving the observation and of that cancel come back.
[[nodiscard]] error_stack* bp_store_stream_destroy(bp_stream_store* s, bv_log* log);

namespace bp {

// The store half of a pool's "StreamBLOB" session over a stream store
// (owned; destroyed with the adapter, which abandons an unfinished BLOB).
// The calls come from a peer, so a store that has ended -- failed,
// cancelled or finished -- answers code 10000 "The store has already
// ended." instead of being used again, and tag widths other than the
// pool's are code 8.
class LocalStoreStream final : public StoreStream {
 public:
  LocalStoreStream(bp_stream_store* store, bv_log* log) : store_(store), log_(log) {}
  ~LocalStoreStream() override;
  LocalStoreStream(const LocalStoreStream&) = delete;
  LocalStoreStream& operator=(const LocalStoreStream&) = delete;

  [[nodiscard]] error_stack* write(bv_log* log, const void* data, uint64_t length) override;
  [[nodiscard]] error_stack* add_range(bv_log* log, const uint8_t* source_tag, uint32_t width, bool allow_corrupt,
                                       uint64_t offset, uint64_t length, uint64_t* appended,
                                       bool* source_was_corrupt) override;
  [[nodiscard]] error_stack* seek(bv_log* log, uint64_t position) override;
  [[nodiscard]] error_stack* flush(bv_log* log) override;
  [[nodiscard]] error_stack* tag(bv_log* log, uint8_t* out, uint32_t width) override;
  [[nodiscard]] error_stack* finish(bv_log* log, uint8_t* out, uint32_t width) override;
  [[nodiscard]] error_stack* cancel(bv_log* log) override;
  [[nodiscard]] error_stack* operation_statistics(bp_statistics_operation_t* out) override;
  bool is_done() override;

 private:
  bp_stream_store* store_;
  bv_log* log_;  // for the destroy
};

}  // namespace bp
