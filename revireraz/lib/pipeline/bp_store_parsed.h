// The store of parsed blocklets: one new BLOB of a local pool, written from
// blocklets that were already cut and hashed. Each blocklet is either
// matched against one the pool holds (the BLOB only references it) or
// written into a cluster as a new blocklet and entered in the blocklet
// index; either way its entry is appended to the new BLOB at the store's
// offset. Finish completes the BLOB under its tag in the BLOB tree; cancel
// (and any failure that needs it) takes back every reference stored.
//
// States: open (bp_store_parsed_create) -> stored (finish or cancel) or
// failed (error mark) -> destroyed. After a failure or after finish/cancel
// every data operation, finish and cancel is a broken invariant ("Attempt
// to continue on error.", "The file has already been stored/cancelled.").
//
// Clusters: at most one cluster is held (checked out of the transaction's
// cluster view) between calls -- the last matched, the last added to, or
// the last queried -- so that a stream of blocklets matches and adds into
// the same cluster without index work. An index cycle is never waited for
// while a cluster is held.
//
// Reference increment (bp_store_parsed_increment_reference_count): stores a
// BLOB the pool already holds once more by its tag, raising its reference
// counts instead of storing its blocklets again.
//
// One thread at a time per store; any number of stores may run in one pool.
// A held cluster's lock belongs to the thread that checked it out: a store
// passed to another thread is flushed first.
#pragma once

#include <cstdint>
#include <vector>

#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/pipeline/bp_source_blob.h"
#include "revireraz/lib/pipeline/bp_tag_calculator.h"
#include "revireraz/lib/wire/bp_store_flags.h"

struct bp_blob;
struct bp_blob_blocklet;
struct bp_parsed_store;
struct bp_transaction;
struct bv_log;
struct error_stack;

inline constexpr uint32_t BP_PARSED_STORE_MAGIC1 = 0xD47E0012u;
inline constexpr uint32_t BP_PARSED_STORE_MAGIC2 = 0xE47304C0u;
inline constexpr uint32_t BP_PARSED_STORE_DEAD1 = 0x2B81FFEDu;
inline constexpr uint32_t BP_PARSED_STORE_DEAD2 = 0x1B8CFB3Fu;

// The progress counter: disk usage and statistics are looked at once per
// this many bytes stored (summed over all stores of a pool).
inline constexpr uint64_t BP_STORE_PARSED_PROGRESS_BYTES = 0x100000u;

// Options are the store flags: check_data, skip_compaction (the cluster
// chosen for new blocklets is not compacted, and a cancel defers the
// compaction of what it frees), skip_compression, skip_deduplication,
// unfiltered (the BLOB is marked "Skipped filter"), settings_budget (a BLOB
// budget from the pool settings, else an unlimited one) and reference_count
// (the multiplier: how many references the BLOB and each blocklet receive).
//
// Begins an operation on transaction (ended again by destroy, or at once on
// failure), creates the new "Partial" BLOB in the BLOB tree. *out must be
// NULL and is set only on success. transaction must outlive the store.
[[nodiscard]] error_stack* bp_store_parsed_create(bp_transaction* transaction, const bp_store_flags& options,
                                                  bv_log* log, bp_parsed_store** out);
// Requires stored or failed ("Finish or cancel not called."). Checks every
// cluster in, frees the store and ends the transaction's operation.
void bp_store_parsed_destroy(bp_parsed_store* store, bv_log* log);
void bp_store_parsed_check(const bp_parsed_store* store);

// Whether the pool holds a blocklet with this full hash and length; *cluster
// is the cluster holding it (0 when not found). A failure sets the error
// mark.
[[nodiscard]] error_stack* bp_store_parsed_query(bp_parsed_store* store, bv_log* log, const bp_blocklet_hash* hash,
                                                 uint64_t length, bool* found, uint32_t* cluster);
// Stores one blocklet with its data (plain, or compressed when flagged
// COMPRESSED): matched when the pool holds it, else written new. A pattern
// blocklet is stored as a pattern entry (full-hash pools without data
// checking only). Moves the offset on by the unfiltered length. Code 7
// "Store does not support overwriting data." when the BLOB already has data
// there. A failure cancels what was stored when its code asks for it and
// sets the error mark.
[[nodiscard]] error_stack* bp_store_parsed_data(bp_parsed_store* store, bv_log* log, const bp_parsed_blocklet* b);
// Each element in order, stopping at the first error. An empty array is a
// broken invariant.
[[nodiscard]] error_stack* bp_store_parsed_data_array(bp_parsed_store* store, bv_log* log,
                                                      const std::vector<bp_parsed_blocklet>& blocklets);
// As data with cheaper lookups (the current cluster and the index cache, or
// the cluster cache when the index samples the hash out); store_as_new
// writes it new without any lookup (budget-limited, indexed, not logged).
[[nodiscard]] error_stack* bp_store_parsed_data_fast(bp_parsed_store* store, bv_log* log,
                                                     const bp_parsed_blocklet* b, bool store_as_new);
[[nodiscard]] error_stack* bp_store_parsed_data_fast_array(bp_parsed_store* store, bv_log* log,
                                                           const std::vector<bp_parsed_blocklet>& blocklets);
// A blocklet without data, stored only when the pool holds it: first the
// current cluster, then cluster_hint (0: none) when the budget allows, then
// the index. *matched false: nothing was stored (also for a stored copy of
// another length, or one in a cluster the budget refuses).
[[nodiscard]] error_stack* bp_store_parsed_match(bp_parsed_store* store, bv_log* log, const bp_parsed_blocklet* b,
                                                 uint32_t cluster_hint, bool* matched);
// A blocklet without data, stored as a match in cluster. A copy missing
// or flagged corrupt sets *corrupt. A missing or corrupt copy is code 6 unless
// allow_missing; then the entry is stored anyway and the BLOB is flagged
// "Possibly Corrupt". Code 6 does not cancel the store.
[[nodiscard]] error_stack* bp_store_parsed_store_by_cluster(bp_parsed_store* store, bv_log* log,
                                                            const bp_parsed_blocklet* b, uint32_t cluster,
                                                            bool allow_missing, bool* corrupt);

// Where the next blocklet goes; a non-linear store moves it.
[[nodiscard]] error_stack* bp_store_parsed_set_offset(bp_parsed_store* store, uint64_t offset);
uint64_t bp_store_parsed_get_offset(bp_parsed_store* store);
// The highest offset reached.
uint64_t bp_store_parsed_get_length(bp_parsed_store* store);
uint64_t bp_store_parsed_get_blocklet_count(bp_parsed_store* store);
// The new BLOB (owned by the store; NULL after finish or cancel).
bp_blob* bp_store_parsed_get_blob(bp_parsed_store* store);
uint32_t bp_store_parsed_get_blob_flags(bp_parsed_store* store);
void bp_store_parsed_set_blob_flag(bp_parsed_store* store, bv_log* log, uint32_t flag, bool on);
// The entry that starts at offset; *found false when the BLOB has no data
// there. *out is the caller's (bp_blob_blocklet_destroy). An entry covering
// but not starting at offset is a broken invariant.
[[nodiscard]] error_stack* bp_store_parsed_get_blocklet_at(bp_parsed_store* store, bv_log* log, uint64_t offset,
                                                           bool* found, bp_blob_blocklet** out);
// The first hole of the BLOB at or after offset 0: *found, its offset and
// length.
[[nodiscard]] error_stack* bp_store_parsed_find_hole(bp_parsed_store* store, bv_log* log, bool* found,
                                                     uint64_t* offset, uint64_t* length);
// Checks every held cluster in (their changes reach the cluster cache).
// Afterwards the store holds no lock and may be used from another thread.
[[nodiscard]] error_stack* bp_store_parsed_flush(bp_parsed_store* store, bv_log* log);
// Completes the BLOB under tag (tag_length bytes) in the BLOB tree. A store
// of content already stored under the tag adds to that BLOB; a hash or tag
// collision (codes 12, 10000) takes back the new BLOB's blocklet references.
// The store is stored afterwards in every case.
[[nodiscard]] error_stack* bp_store_parsed_finish(bp_parsed_store* store, bv_log* log, const uint8_t* tag,
                                                  uint64_t tag_length);
// Abandons the BLOB: its blocklet references are taken back and the BLOB is
// deleted. Out of disk space while draining the cluster work is tolerated.
[[nodiscard]] error_stack* bp_store_parsed_cancel(bp_parsed_store* store, bv_log* log);
// Error mark or stored mark.
bool bp_store_parsed_is_done(bp_parsed_store* store);
// The operation statistics (cleared while the online reference-count check
// prepares or rebuilds).
void bp_store_parsed_get_operation_statistics(bp_parsed_store* store, bp_statistics_operation_t* out);
void bp_store_parsed_get_summary(bp_parsed_store* store, bp_store_summary* out);

// Stores the BLOB of tag count more times by reference (count 0 only checks
// it). trust skips the check that every referenced blocklet is still in its
// cluster and accepts a BLOB flagged "Possibly Corrupt"; log_option allows
// the Information line; update_option is handed to the header save. For
// count > 0 *totals (may be NULL) gains count x the BLOB length and is
// marked valid, after the header was saved. Codes: 7 with sequence tags; 5
// when the tag is not stored (or only cancelled/partial); 6 for an
// untrusted corrupt BLOB or a missing/corrupt blocklet. Nothing changes on
// failure.
[[nodiscard]] error_stack* bp_store_parsed_increment_reference_count(bp_transaction* transaction, bv_log* log,
                                                                     const uint8_t* tag, uint64_t tag_length,
                                                                     uint32_t count, bool trust, bool log_option,
                                                                     bool update_option,
                                                                     bp_statistics_operation_t* totals);
// The BLOB tree's collision hook: when the tree refuses the BLOB a store
// on this thread is finishing (a hash or tag collision), the BLOB's
// blocklet references are dropped before its record goes. Other BLOBs are
// left alone. The pool open installs it.
[[nodiscard]] error_stack* bp_store_parsed_collision_hook(void* context, bp_blob* blob, bv_log* log);

// Whether an index candidate's cluster is the requested one (the matcher's
// filter when it looks for a blocklet within one cluster).
bool bp_blocklet_matcher_cluster_equal(uint32_t candidate_cluster, uint32_t requested_cluster);

namespace bp {

// The store-parsed handle: one parsed store as source BLOBs and the stitch
// master write into it (SegmentStore) and as the tag calculator reads it
// back at finish (TaggedBlob). Owns the store; deleting a handle that was
// neither finished nor cancelled cancels the store. One thread at a time.
class StoreParsedHandle final : public SegmentStore, public TaggedBlob {
 public:
  explicit StoreParsedHandle(bp_parsed_store* store) : store_(store) {}
  ~StoreParsedHandle() override;
  StoreParsedHandle(const StoreParsedHandle&) = delete;
  StoreParsedHandle& operator=(const StoreParsedHandle&) = delete;
  bp_parsed_store* store() { return store_; }

  [[nodiscard]] error_stack* flush(bv_log* log) override { return bp_store_parsed_flush(store_, log); }
  uint64_t offset() override { return bp_store_parsed_get_offset(store_); }
  void set_offset(uint64_t offset) override;
  // A damaged or missing copy is still entered (the new BLOB keeps its
  // byte layout and is flagged "Possibly Corrupt") and reported as damaged.
  [[nodiscard]] error_stack* store_by_cluster(bv_log* log, const bp_parsed_blocklet* b, bool* damaged) override;
  [[nodiscard]] error_stack* store_data(bv_log* log, const bp_parsed_blocklet* b) override {
    return bp_store_parsed_data(store_, log, b);
  }
  void set_flag(uint32_t flag) override { bp_store_parsed_set_blob_flag(store_, nullptr, flag, true); }

  uint64_t length() override { return bp_store_parsed_get_length(store_); }
  uint64_t blocklet_count() override;
  [[nodiscard]] error_stack* blocklet_at(bv_log* log, uint64_t offset, uint64_t index, bool* found, uint8_t* hash,
                                         uint64_t* length, uint64_t* start, bool* more) override;
  [[nodiscard]] error_stack* sequence_tag(bv_log* log, bp_blob_tag* out) override;

 private:
  bp_parsed_store* store_;
};

}  // namespace bp
