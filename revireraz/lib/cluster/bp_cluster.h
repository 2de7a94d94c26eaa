// A cluster: the unit in which the local blob store keeps blocklet data, a
// cluster header (bp_cluster_header.h) joined with its body
// (bp_cluster_body.h). The cluster is complete when its body is in memory,
// incomplete when only its header is.
//
// States: incomplete <-> complete. A cluster becomes complete when created
// complete (bp_cluster_create) or when a body is attached
// (bp_cluster_attach_body), incomplete when its body is detached
// (bp_cluster_detach_body). Blocklets are added only to complete clusters.
// The verified flag is set by a passing verification or a repairing attach
// and cleared by any change. The header's modified bits tell the cluster
// cache what to write; after a write it raises the header sequence number
// and marks the cluster clean.
//
// Room: a cluster takes a blocklet while its prefix is new to it, the body
// (at most bp_cluster_body_max_size bytes) has room for the element and the
// blocklet array has a free slot. It stays open for reuse while it holds at
// most ClusterFatBlockletPercent_ of its slots and of its body.
//
// Consistency checks run at three strengths; a failure is a broken
// invariant and stops the process. Data read from disk never stops it: a
// header record is validated while it is loaded and a body while it is
// attached or verified, and everything found wrong is an error stack of
// code 6, BLOCKLET_CORRUPT flags, placeholders and warnings.
//
// The cluster has no lock: the cluster cache hands it to one holder at a
// time, who serialises every call.
#pragma once

#include <cstdint>

#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster_blocklets.h"
#include "revireraz/lib/cluster/bp_cluster_body.h"
#include "revireraz/lib/cluster/bp_cluster_header.h"

struct bp_cluster;
struct bp_states;
struct bp_statistics_t;
struct bp_statistics_operation_t;
struct bv_array;
struct bv_log;
struct bv_quarantine_event;
struct error_stack;

namespace bp {
class MetaDataReader;
class QuarantinePort;
}  // namespace bp

// Check strengths.
inline constexpr uint32_t BP_CLUSTER_CHECK_NONE = 0;
inline constexpr uint32_t BP_CLUSTER_CHECK_LIGHT = 1;
inline constexpr uint32_t BP_CLUSTER_CHECK_FULL = 2;

// Algorithm 11 in bp_cluster_add_blocklet: the cluster's own compression
// function.
inline constexpr uint32_t BP_CLUSTER_OWN_COMPRESSION = 11;

// What a header rebuild found (owned by the caller).
struct bp_cluster_rebuild_counts {
  uint32_t found = 0;      // elements found in the body
  uint32_t not_found = 0;  // blocklets of the old header not found in the body
  uint32_t added = 0;      // blocklets added that the old header did not have
  bool partial = false;    // the rebuild ended with corrupt data unexplained
};

// The meta-data reader of header rebuilds (process-wide; NULL: no blocklet
// is taken for a meta-data blocklet). Set it before any rebuild runs.
void bp_cluster_set_meta_data_reader(bp::MetaDataReader* reader);

// ---- Life cycle ----

bp_cluster* bp_cluster_create(uint32_t number, bool complete, const bp_settings_t* settings, bp_states* states);
// Sets an incomplete cluster up again for number ("Cannot reset a complete
// cluster.").
void bp_cluster_reset(bp_cluster* cluster, uint32_t number, bool complete);
void bp_cluster_destroy(bp_cluster* cluster);
void bp_cluster_check(const bp_cluster* cluster, uint32_t strength);
// Footprint of an empty header of the pool plus the cluster object; the
// cluster cache budgets its headers with it.
uint64_t bp_cluster_memory_size(const bp_settings_t* settings, bp_states* states);
uint32_t bp_cluster_capacity(const bp_settings_t* settings, bp_states* states);

// ---- Serialised header ----

// Writes the record (bp_cluster_header_record_size bytes).
void bp_cluster_serialise_header(bp_cluster* cluster, uint8_t* destination);
// Loads a record that passed bp_cluster_header_record_check into an
// incomplete cluster. Everything a damaged or hostile record can hold that
// the cluster could not work with (a prefix held twice, a blocklet the full
// check refuses, elements beyond the maximum body size, a body length
// shorter than its blocklets) is code 6; the cluster is then reset empty.
[[nodiscard]] error_stack* bp_cluster_load_header(bp_cluster* cluster, const uint8_t* record);

// ---- Bodies ----

// The caller owns the returned body; the cluster becomes incomplete. When
// the body was modified its write is now the caller's (bits 0x4 and 0x10
// give way to 0x2).
bp_cluster_body* bp_cluster_detach_body(bp_cluster* cluster);
void bp_cluster_grow_body(bp_cluster* cluster);
// Rounds the body length up to OptimumBlockTransferSize, filling with 0xFE.
void bp_cluster_pad_body(bp_cluster* cluster);

// ---- Verification and reconstruction ----

// Makes the cluster complete with body (taken on success, the caller's on
// failure). A size that disagrees with the header is an error without
// repair ("Body size does not match header body size"); with repair the
// header is rebuilt from the body and corrupt data is not an error.
// counts (optional) receives what a rebuild found.
[[nodiscard]] error_stack* bp_cluster_attach_body(bp_cluster* cluster, bv_log* log, bp_statistics_t* stats,
                                                  bp_cluster_body* body, bool repair,
                                                  bp_cluster_rebuild_counts* counts);
// Checks every blocklet of a complete cluster (decompressing compressed ones
// when asked); corrupt data rebuilds the header and is returned as code 6.
[[nodiscard]] error_stack* bp_cluster_verify(bp_cluster* cluster, bv_log* log, bp_cluster_context* context,
                                             bool decompress);
[[nodiscard]] error_stack* bp_cluster_verify_body(bp_cluster* cluster, bv_log* log, bp_statistics_t* stats,
                                                  bp_cluster_context* context, bp_cluster_rebuild_counts* counts,
                                                  bool decompress, bool rebuild);
// Gives the cluster a header rebuilt from the body alone (body is taken in
// every case).
[[nodiscard]] error_stack* bp_cluster_reconstruct_header(bp_cluster* cluster, bv_log* log, uint32_t number,
                                                         bp_cluster_body* body, bp_statistics_t* stats);
// Attaches the serialised header (as a header log entry with an empty entry
// header) and, for a complete cluster, the padded body.
[[nodiscard]] error_stack* bp_cluster_quarantine_attach(bp_cluster* cluster, bp::QuarantinePort* quarantine,
                                                        bv_quarantine_event* event, bv_log* log,
                                                        const char* prefix);
// Code 6 "Corrupt cluster body element header." unless the element's first
// u32 equals expected.
[[nodiscard]] error_stack* bp_cluster_check_element_header(const uint8_t* element, uint32_t expected);

// ---- Compaction, truncation, repair ----

// Kept blocklets move down within the body when its data lies in header
// order (then nothing is allocated and nothing can fail); otherwise they
// are copied from a duplicate of the body.
[[nodiscard]] error_stack* bp_cluster_compact(bp_cluster* cluster, bp_statistics_t* stats, uint64_t* freed,
                                              bv_log* log);
// Tests only: compaction always works from a duplicate of the body.
void bp_cluster_compact_always_copy(bool on);
bool bp_cluster_can_truncate(bp_cluster* cluster);
[[nodiscard]] error_stack* bp_cluster_truncate(bp_cluster* cluster, bp_statistics_t* stats, uint64_t* freed,
                                               bv_log* log);
// Writes good data for blocklet *n; *n changes when a placeholder moves to
// the end. A repair that cannot be made is logged and gives false.
bool bp_cluster_repair_blocklet(bp_cluster* cluster, bv_log* log, uint32_t* n, const uint8_t* data,
                                uint32_t length);
bool bp_cluster_repair_compressed_blocklet(bp_cluster* cluster, bv_log* log, uint32_t* n, const uint8_t* block,
                                           uint32_t block_size, uint32_t length);
// *n is -1 when the blocklet is gone or could not be repaired.
void bp_cluster_repair_blocklet_by_hash(bp_cluster* cluster, bv_log* log, int64_t* n, const uint8_t* hash,
                                        const uint8_t* data, uint32_t length, bool* repaired);
// 1: the repair fits (or needs no room), 2: only after compaction, 0: no.
int bp_cluster_check_repair_space(bp_cluster* cluster, uint32_t n, uint32_t length);
// destination becomes a copy of source (same settings and completeness).
[[nodiscard]] error_stack* bp_cluster_take_contents(bv_log* log, bp_cluster* destination, const bp_cluster* source);

// ---- Adding blocklets (complete clusters) ----

// Stores data (length bytes); algorithm 11 is the cluster's compression
// function, 0 stores plain. False when the blocklet does not fit.
bool bp_cluster_add_blocklet(bp_cluster* cluster, bp_statistics_t* stats, uint32_t algorithm, const uint8_t* data,
                             uint32_t length, uint32_t input_length, const uint8_t* hash, uint32_t flags,
                             uint32_t reference_count, bv_log* log);
// Stores a compressed block (block_size bytes) of a blocklet of length
// bytes; flags must carry BLOCKLET_COMPRESSED.
bool bp_cluster_add_compressed_blocklet(bp_cluster* cluster, bp_statistics_t* stats, const uint8_t* block,
                                        uint32_t length, uint32_t input_length, uint32_t block_size,
                                        const uint8_t* hash, uint32_t flags, uint32_t reference_count,
                                        bv_log* log);
bool bp_cluster_add_placeholder_blocklet(bp_cluster* cluster, bv_log* log, uint32_t length, const uint8_t* hash,
                                         bool meta_data, uint32_t reference_count);
bool bp_cluster_add_placeholder_record(bp_cluster* cluster, bv_log* log, const bp_cluster_blocklet_info& info);
// Appends a record at the body end (no body bytes); false when it does not
// fit.
bool bp_cluster_append_record(bp_cluster* cluster, uint32_t length, uint32_t input_length,
                              uint32_t serialised_length, const uint8_t* hash, uint32_t flags,
                              uint32_t reference_count);

// ---- Blocklets and counts ----

int64_t bp_cluster_find_blocklet(bp_cluster* cluster, const uint8_t* hash);
int64_t bp_cluster_find_blocklet_by_prefix(bp_cluster* cluster, uint64_t prefix);
// Blocklet n's plain data, checked, into destination (size bytes).
[[nodiscard]] error_stack* bp_cluster_read_blocklet(bp_cluster* cluster, bv_log* log, bp_cluster_context* context,
                                                    uint32_t n, uint8_t* destination, uint64_t size);
[[nodiscard]] error_stack* bp_cluster_get_blocklets_data(bp_cluster* cluster, bv_log* log, uint64_t compression_set,
                                                         bp_cluster_context* context,
                                                         bp_cluster_data_request* requests, uint32_t count);
bp_cluster_blocklet_info bp_cluster_get_blocklet_info(bp_cluster* cluster, uint32_t n);
bp_cluster_blocklet_info bp_cluster_get_compacted_info(bp_cluster* cluster, uint32_t i);
uint32_t bp_cluster_get_blocklet_count(bp_cluster* cluster);
uint32_t bp_cluster_get_compacted_count(bp_cluster* cluster);
uint32_t bp_cluster_get_corrupt_count(bp_cluster* cluster);
uint32_t bp_cluster_get_reclaimable_count(bp_cluster* cluster);
uint32_t bp_cluster_count_corrupt(bp_cluster* cluster);
bool bp_cluster_has_corrupt_blocklets(bp_cluster* cluster);
bool bp_cluster_take_new_corruption(bp_cluster* cluster);
uint32_t bp_cluster_get_reference_count(bp_cluster* cluster, uint32_t n);
void bp_cluster_set_blocklet_reference_count(bp_cluster* cluster, bp_statistics_t* stats, bv_log* log, uint32_t n,
                                             uint32_t count, bp_statistics_operation_t* op_stats);
uint32_t bp_cluster_add_blocklet_references(bp_cluster* cluster, bp_statistics_t* stats, bv_log* log, uint32_t n,
                                            uint32_t k);
uint32_t bp_cluster_drop_blocklet_references(bp_cluster* cluster, bp_statistics_t* stats, bv_log* log, uint32_t n,
                                             uint32_t k, bp_statistics_operation_t* op_stats, bool* suspect);
void bp_cluster_change_blocklet_flags(bp_cluster* cluster, uint32_t n, uint32_t mask, bool set);
bool bp_cluster_blocklet_flags_match(uint32_t flags, uint32_t mask, bool want_set);
uint32_t bp_cluster_blocklet_flags_apply(uint32_t flags, uint32_t mask, bool set);
uint64_t bp_cluster_get_referenced_bytes(bp_cluster* cluster);
uint64_t bp_cluster_get_used_end(bp_cluster* cluster);
bv_array* bp_cluster_get_stale_index_hashes(bp_cluster* cluster);

// ---- Identity and state ----

uint32_t bp_cluster_get_number(const bp_cluster* cluster);
bp_cluster_header* bp_cluster_get_header(bp_cluster* cluster);
bp_cluster_blocklets* bp_cluster_get_blocklets(bp_cluster* cluster);
bp_cluster_body* bp_cluster_get_body(bp_cluster* cluster);
uint64_t bp_cluster_get_body_length(bp_cluster* cluster);
uint64_t bp_cluster_get_stored_body_size(bp_cluster* cluster);
void bp_cluster_set_stored_body_size(bp_cluster* cluster, uint64_t size);
// The body length as of the last body write or truncate the cluster queue
// accepted (the stored length after a load); only the queue sets it.
uint64_t bp_cluster_get_queued_body_length(bp_cluster* cluster);
void bp_cluster_set_queued_body_length(bp_cluster* cluster, uint64_t length);
// How many leading body bytes are known to equal those on disk or already
// queued for it, so a body write need only send the rest: the body length
// after a load or a queued write; appending blocklets leaves it; any other
// change of body bytes (compaction, repair) sets 0 (whole body).
uint64_t bp_cluster_get_written_prefix(bp_cluster* cluster);
void bp_cluster_set_written_prefix(bp_cluster* cluster, uint64_t length);
bool bp_cluster_is_complete(const bp_cluster* cluster);
bool bp_cluster_is_verified(bp_cluster* cluster);
bool bp_cluster_is_modified(bp_cluster* cluster);
uint32_t bp_cluster_get_modified(bp_cluster* cluster);
void bp_cluster_set_modified(bp_cluster* cluster, uint32_t kinds);
void bp_cluster_set_clean(bp_cluster* cluster);
uint32_t bp_cluster_get_integrity_tag(bp_cluster* cluster);
void bp_cluster_set_integrity_tag(bp_cluster* cluster, uint32_t tag);
uint64_t bp_cluster_get_header_sequence(bp_cluster* cluster);
void bp_cluster_bump_header_sequence(bp_cluster* cluster);
void bp_cluster_get_added_bytes(bp_cluster* cluster, uint64_t* uncompressed, uint64_t* stored);
void bp_cluster_clear_added_bytes(bp_cluster* cluster);

uint64_t bp_cluster_get_body_end(bp_cluster* cluster);
bool bp_cluster_has_room(bp_cluster* cluster, uint32_t k, uint64_t bytes, bool count_reclaimable);
bool bp_cluster_can_add(bp_cluster* cluster, uint64_t prefix, uint64_t serialised_length);
bool bp_cluster_can_add_blocklet(bp_cluster* cluster, const uint8_t* hash, uint32_t length);
bool bp_cluster_is_full(bp_cluster* cluster);
bool bp_cluster_has_reuse_room(bp_cluster* cluster);
bool bp_cluster_is_reusable(bp_cluster* cluster);
// The header's cluster flag word with 0x1 (Skip Reuse) set when the cluster
// is not reusable.
uint32_t bp_cluster_get_reuse_state(bp_cluster* cluster);
bool bp_cluster_is_rcvol_pending(bp_cluster* cluster);
