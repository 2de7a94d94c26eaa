// Offline reference-count verification: every blocklet in a cluster carries
// the number of references stored BLOBs hold on it; this run recomputes
// those numbers from the BLOBs' blocklet lists and corrects the clusters.
//
// The clusters are taken in batches so that the recomputed counts fit in
// ReferenceCountVerifyCacheSize bytes (bp_verify_references_batch_size);
// each batch reads every BLOB once. A batch runs three phases, each on
// VerifyBlockletsThreadCount threads started and joined as a group:
//   "pop_refs"  fills one record per cluster of the batch with its blocklets'
//               hash words (sorted) and which of them hold no data;
//   "calc_refs" adds every BLOB's blocklet references to the records; a
//               blocklet a BLOB names that its cluster lacks gets a
//               placeholder, and the BLOB is flagged "Possibly Corrupt";
//   "up_refs"   sets each cluster's counts from its record (orphans, high
//               and low counts are logged and fixed; missing blocklets are
//               only reported) and compacts a cluster that had orphans.
// When every batch succeeded, the states REFERENCE_COUNTS_SUSPECT,
// CLUSTER_REFERENCE_COUNTS_SUSPECT and COMPACT_DISABLED go to 0.
//
// A BLOB that cannot be read whole (code 6) would leave its blocklets
// uncounted, so the batch it was read for lowers no count (no orphan is
// zeroed, nothing is compacted; low counts are still raised), the state
// REFERENCE_COUNTS_SUSPECT is set and stays, and the run ends with code 6
// after all batches naming how many BLOBs could not be read.
//
// The caller holds the pool in exclusive-write access for the whole run (no
// store or delete changes counts meanwhile). Errors, cancellation (10017)
// among them, end the run after the phase's threads were joined; the states
// then stay as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "revireraz/lib/cluster/bp_cluster_blocklets.h"

struct bp_blob;
struct bp_cluster_iterator;
struct bp_cluster_view;
struct bp_revireraz;
struct bv_array;
struct bv_log;
struct bv_observe_t;
struct error_stack;

// What a run found and fixed, summed over its clusters.
struct bp_verify_references_totals_t {
  uint64_t orphans = 0;   // blocklets no BLOB references that had a count
  uint64_t high = 0;      // counts above the recomputed one
  uint64_t low = 0;       // counts below the recomputed one
  uint64_t tenure = 0;    // counts at the tenure threshold
  uint64_t missing = 0;   // blocklets BLOBs reference that their cluster lacks
};
void bp_verify_references_add_totals(bp_verify_references_totals_t* to, const bp_verify_references_totals_t* from);

// Clusters per batch: cache_size / (E + 105) with E the memory an entry
// array of capacity entries occupies, at least 1 and at most 0xFFFFFFFF.
uint64_t bp_verify_references_batch_size(uint64_t cache_size, uint32_t capacity);

// Runs over the clusters of list (4-byte numbers, copied and sorted; NULL:
// every cluster the header log records). A listed 0 or a number above the
// view's highest cluster fails with code 8 before any work. observe (may be
// NULL) receives the progress and is checked for cancellation. totals may
// be NULL.
[[nodiscard]] error_stack* bp_verify_references(bp_revireraz* pool, bv_log* log, bp_cluster_view* view,
                                                bool skip_compact, bv_observe_t* observe, const bv_array* clusters,
                                                bp_verify_references_totals_t* totals);
// The same over the clusters an iterator yields (the iterator stays the
// caller's).
[[nodiscard]] error_stack* bp_verify_references_batches(bp_revireraz* pool, bv_log* log, bp_cluster_view* view,
                                                        bp_cluster_iterator* it, bool skip_compact,
                                                        bv_observe_t* observe, bp_verify_references_totals_t* totals);

// Every cluster of the pool: those the header log records, or (a header
// log that cannot list them) every number up to the highest.
[[nodiscard]] error_stack* bp_verify_cluster_iterator_all(bp_cluster_view* view, bp_cluster_iterator** out);
// Tests only: at most this many clusters per batch (0: the budget alone
// decides), so that small pools run several batches.
void bp_verify_references_set_batch_limit(uint64_t clusters);

// One cluster reference of a BLOB, as both verifications add them.
struct bp_verify_blob_reference {
  uint32_t cluster;
  uint64_t hash_word;
  uint32_t size;
  bool meta_data;
  uint32_t hash_width;
  // The entry's whole hash: a placeholder for a blocklet its cluster lacks
  // is filed under it, at the pool's hash width.
  uint8_t hash[BP_CLUSTER_HASH_MAX];
};
// Every non-pattern entry of the BLOB, read whole before any is used: a
// read that fails leaves *out empty and returns its error (code 6 for a
// list that cannot be read). A non-pattern entry naming cluster 0 is code 6.
[[nodiscard]] error_stack* bp_verify_read_blob_references(bp_blob* blob, bv_log* log,
                                                          std::vector<bp_verify_blob_reference>* out);
// Tests only: what both verifications read a BLOB's references with in
// place of bp_verify_read_blob_references (NULL: that one). Set while no
// verification runs.
using bp_verify_blob_reader = error_stack* (*)(bp_blob* blob, bv_log* log, std::vector<bp_verify_blob_reference>* out);
void bp_verify_set_blob_reader(bp_verify_blob_reader reader);
// The reader in force.
[[nodiscard]] error_stack* bp_verify_read_references(bp_blob* blob, bv_log* log,
                                                     std::vector<bp_verify_blob_reference>* out);
// Bytes as upper-case hexadecimal, as tags and hashes are logged.
std::string bp_verify_hex_text(const uint8_t* bytes, size_t n);
// Sets "Possibly Corrupt" on a BLOB the caller holds Read-locked: the lock
// is raised to Write, the flag set and the BLOB flushed, and the lock goes
// back to Read.
[[nodiscard]] error_stack* bp_verify_mark_blob_possibly_corrupt(bp_blob* blob, bv_log* log);
