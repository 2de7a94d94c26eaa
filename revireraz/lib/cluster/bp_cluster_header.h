// The cluster header: a cluster's number, its blocklet array, a hash table
// from the 64-bit hash prefix (first 8 hash bytes, little-endian) to the
// blocklet number, the modified bits that tell the cluster cache what to
// write, the reference-count and flag changes with their statistics, and
// the checked reads of blocklet data out of a body.
//
// Serialised cluster header (the record a header log entry carries at its
// byte 64; length L - 64 for the pool's header length L), little-endian:
//   0   4   cluster number          4   4   blocklet count n
//   8   4   integrity tag           12  4   compacted count t
//   16  8   header sequence number  24  4   body length
//   28  60  zero                    88  16  MD5 of bytes 0 .. 87
//   104 ... blocklet-array region (bp_cluster_blocklets.h)
//
// Two blocklets of one header never share a hash prefix. Corrupt data is
// reported as an error stack of code 6 ending in "BLOB or blocklet data is
// missing or corrupt." and leaves BLOCKLET_CORRUPT on the blocklet, so later
// reads fail fast; a later good hash check clears the flag.
//
// No lock: the header belongs to one cluster, used by one holder at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster_blocklets.h"

struct bp_cluster_context;
struct bp_cluster_header;
struct bp_states;
struct bp_statistics_t;
struct bp_statistics_operation_t;
struct bv_array;
struct bv_log;
struct bv_signature;
struct error_stack;

// Modified bits.
inline constexpr uint32_t BP_CLUSTER_CLEAN = 0x1;
inline constexpr uint32_t BP_CLUSTER_HEADER_MODIFIED = 0x2;
inline constexpr uint32_t BP_CLUSTER_BODY_MODIFIED = 0x4;
inline constexpr uint32_t BP_CLUSTER_BODY_TO_WRITE = 0x8;
inline constexpr uint32_t BP_CLUSTER_BODY_SHRUNK = 0x10;

// Cluster flag word bits (as the cluster table keeps them).
inline constexpr uint32_t BP_CLUSTER_FLAG_SKIP_REUSE = 0x1;
inline constexpr uint32_t BP_CLUSTER_FLAG_SKIPPED_COMPACTION = 0x2;
inline constexpr uint32_t BP_CLUSTER_FLAG_SKIPPED_COMPRESSION = 0x4;
inline constexpr uint32_t BP_CLUSTER_FLAG_SKIPPED_DEDUPE = 0x8;
inline constexpr uint32_t BP_CLUSTER_FLAG_CORRUPT = 0x10;
inline constexpr uint32_t BP_CLUSTER_FLAG_VERIFIED = 0x20;
inline constexpr uint32_t BP_CLUSTER_FLAG_RCVOL = 0x40;

inline constexpr uint32_t BP_CLUSTER_RECORD_SUMMARY = 104;  // bytes before the blocklet region

// One blocklet read. The caller fills destination, destination_size and
// blocklet; the read fills compressed, flags and length (the plain length,
// or the compressed block's size when the block is returned as it is).
struct bp_cluster_data_request {
  uint8_t* destination = nullptr;
  uint64_t destination_size = 0;
  uint32_t blocklet = 0;
  bool compressed = false;
  uint32_t flags = 0;
  uint32_t length = 0;
};

// ---- Life cycle ----

bp_cluster_header* bp_cluster_header_create(uint32_t number, const bp_settings_t* settings, bp_states* states);
// As a new header for number, reusing the storage.
void bp_cluster_header_reset(bp_cluster_header* h, bp_states* states, uint32_t number);
// Empties the array and the hash table only.
void bp_cluster_header_clear(bp_cluster_header* h);
void bp_cluster_header_destroy(bp_cluster_header* h);
void bp_cluster_header_check(const bp_cluster_header* h);
// destination becomes a copy of source, keeping its own storage.
void bp_cluster_header_take_contents(bp_cluster_header* destination, const bp_cluster_header* source);
uint64_t bp_cluster_header_memory_size(const bp_cluster_header* h);

uint32_t bp_cluster_header_get_number(const bp_cluster_header* h);
uint32_t bp_cluster_header_get_integrity_tag(const bp_cluster_header* h);
void bp_cluster_header_set_integrity_tag(bp_cluster_header* h, uint32_t tag);
uint64_t bp_cluster_header_get_sequence(const bp_cluster_header* h);
void bp_cluster_header_set_sequence(bp_cluster_header* h, uint64_t sequence);
uint32_t bp_cluster_header_get_modified(const bp_cluster_header* h);
bool bp_cluster_header_is_modified(const bp_cluster_header* h);
// Adds the bits (1 alone stops: "Bad modified type.") and clears clean.
void bp_cluster_header_set_modified(bp_cluster_header* h, uint32_t kinds);
// Replaces the whole word (the cache restores it after a refused write).
void bp_cluster_header_restore_modified(bp_cluster_header* h, uint32_t bits);
void bp_cluster_header_set_clean(bp_cluster_header* h);
uint32_t bp_cluster_header_get_compression_function(const bp_cluster_header* h);
uint32_t bp_cluster_header_get_hash_function(const bp_cluster_header* h);
const bp_settings_t* bp_cluster_header_get_settings(const bp_cluster_header* h);
bp_states* bp_cluster_header_get_states(const bp_cluster_header* h);
bp_cluster_blocklets* bp_cluster_header_get_blocklets(const bp_cluster_header* h);

// ---- Blocklets ----

// Blocklet number or -1.
int64_t bp_cluster_header_find_by_prefix(const bp_cluster_header* h, uint64_t prefix);
// The prefix look-up, then the whole hash must match.
int64_t bp_cluster_header_find(const bp_cluster_header* h, const uint8_t* hash);
// An existing prefix stops the process ("Blocklet already present in map.").
void bp_cluster_header_add_blocklet(bp_cluster_header* h, uint32_t length, uint32_t input_length, uint32_t offset,
                                    uint32_t serialised_length, const uint8_t* hash, uint32_t flags,
                                    uint32_t reference_count);
// A blocklet without data: serialised length 0, BLOCKLET_CORRUPT set,
// BLOCKLET_COMPACTED cleared.
void bp_cluster_header_add_placeholder(bp_cluster_header* h, uint32_t length, uint32_t input_length,
                                       uint32_t offset, const uint8_t* hash, uint32_t flags,
                                       uint32_t reference_count);
void bp_cluster_header_change_flags(bp_cluster_header* h, uint32_t n, uint32_t mask, bool set);
// Replaces blocklet n's reference count, keeping the statistics (stats may
// be NULL) and marking op_stats (may be NULL) valid.
void bp_cluster_header_set_reference_count(bp_cluster_header* h, bp_statistics_t* stats, bv_log* log, uint32_t n,
                                           uint32_t count, bp_statistics_operation_t* op_stats);
// Adds k references, never above BlockletTenureThreshold_; a tenured count
// stays. Returns the new count.
uint32_t bp_cluster_header_add_references(bp_cluster_header* h, bp_statistics_t* stats, bv_log* log, uint32_t n,
                                          uint32_t k);
// Drops k references; an underflow is logged, gives 0 and makes the whole
// header suspect (*suspect true). A tenured count stays.
uint32_t bp_cluster_header_drop_references(bp_cluster_header* h, bp_statistics_t* stats, bv_log* log, uint32_t n,
                                           uint32_t k, bp_statistics_operation_t* op_stats, bool* suspect);
void bp_cluster_header_mark_suspect(bp_cluster_header* h, bv_log* log);
// Moves placeholder *n to the last slot; *n receives its new number.
void bp_cluster_header_move_placeholder_last(bp_cluster_header* h, uint32_t* n);
uint64_t bp_cluster_header_get_used_end(const bp_cluster_header* h);
// New array of the hashes of blocklets not in use that lack
// BLOCKLET_NOT_INDEXED, in blocklet order (bv_array_destroy).
bv_array* bp_cluster_header_get_stale_index_hashes(const bp_cluster_header* h);
void bp_cluster_header_inherit_new_corruption(bp_cluster_header* new_header, bp_cluster_header* old_header);
bool bp_cluster_header_has_room(const bp_cluster_header* h, uint32_t k, bool count_unreferenced_as_free);
bool bp_cluster_header_is_in_use(const bp_cluster_header* h, uint32_t n);
// The blocklets not in use (with the suspect ones when
// CompactBlockletsWithSuspectReferences is on), and their serialised bytes.
uint32_t bp_cluster_header_get_reclaimable_count(const bp_cluster_header* h);
uint64_t bp_cluster_header_get_reclaimable_length(const bp_cluster_header* h);
// 0x10 corrupt, 0x4 skipped compression, 0x8 skipped dedupe, 0x40 RCVOL,
// 0x2 reclaimable blocklets.
uint32_t bp_cluster_header_get_cluster_flags(const bp_cluster_header* h);
// Loads a region that passed the record check; a hash prefix held twice is
// refused (code 6) instead of stopping the process.
[[nodiscard]] error_stack* bp_cluster_header_deserialise(bp_cluster_header* h, const uint8_t* region,
                                                         uint64_t region_length, uint32_t n, uint32_t t);

// ---- Reading data ----

// Decompresses a block into the context's buffer; *size is the result's
// size. Damaged data (any failure of the block itself) is code 6 with the
// cluster named, and the buffer is zeroed.
[[nodiscard]] error_stack* bp_cluster_header_decompress(const bp_cluster_header* h, bv_log* log,
                                                        bp_cluster_context* context, const uint8_t* block,
                                                        uint64_t block_size, uint64_t* size);
// The block after a compressed element's 4-byte marker.
[[nodiscard]] error_stack* bp_cluster_header_decompress_element(const bp_cluster_header* h, bv_log* log,
                                                                bp_cluster_context* context,
                                                                const uint8_t* element, uint64_t element_size,
                                                                uint64_t* size);
// Code 6 (and BLOCKLET_CORRUPT) unless size >= length + 4.
[[nodiscard]] error_stack* bp_cluster_header_check_length(bp_cluster_header* h, bv_log* log, uint32_t n,
                                                          uint32_t length, uint64_t size);
// Code 6 (and BLOCKLET_CORRUPT) unless the data hashes to the stored hash;
// a match clears BLOCKLET_CORRUPT. stop: a mismatch stops the process.
[[nodiscard]] error_stack* bp_cluster_header_check_hash(bp_cluster_header* h, bv_log* log, bv_signature* hash,
                                                        uint32_t n, const uint8_t* data, uint64_t length,
                                                        bool compressed, bool stop);
// Fills the requests from a segment of a body held in memory (segment
// holds the body bytes from offset segment_start on). Blocklets whose
// algorithm the compression set holds (or is not 1..10) come back plain and
// hash-checked; others as their checked compressed block. context may be
// NULL (a temporary one is made). The first failure ends the loop.
[[nodiscard]] error_stack* bp_cluster_header_get_blocklets_data(bp_cluster_header* h, bv_log* log,
                                                                uint64_t compression_set,
                                                                bp_cluster_context* context, const uint8_t* segment,
                                                                uint64_t segment_start, uint64_t segment_length,
                                                                bp_cluster_data_request* requests, uint32_t count);

// The records of the requested blocklets, copied while the cluster is
// checked out, so that their data can be taken out of a body segment read
// under the same check-out after it has ended.
struct bp_cluster_record_copy {
  struct Record {
    uint32_t blocklet;
    bp_cluster_blocklet_info info;
  };
  uint32_t cluster = 0;
  const bp_settings_t* settings = nullptr;
  std::vector<Record> records;  // by blocklet number
};
void bp_cluster_header_copy_records(const bp_cluster_header* h, const bp_cluster_data_request* requests,
                                    uint32_t count, bp_cluster_record_copy* out);
// As bp_cluster_header_get_blocklets_data over the copied records, for
// requests whose records were copied. It touches no header and logs
// nothing: whatever would fail there (a damaged, corrupt-flagged or
// mismatching blocklet) fails here with an error that only says to read
// again under the check-out, where the header gives the verdict.
[[nodiscard]] error_stack* bp_cluster_record_copy_get_blocklets_data(
    const bp_cluster_record_copy* copy, bv_log* log, uint64_t compression_set, bp_cluster_context* context,
    const uint8_t* segment, uint64_t segment_start, uint64_t segment_length, bp_cluster_data_request* requests,
    uint32_t count);

// ---- Serialised header ----

// Bytes of one serialised header record: L - 64.
uint64_t bp_cluster_header_record_size(const bp_settings_t* settings, bp_states* states);
// The record's cluster number when its three digests hold and its counts
// fit the pool (n + t <= S); else 0 and *failed names the part:
// "header summary", "blocklet reference" or "blocklet main". record holds
// bp_cluster_header_record_size bytes.
uint32_t bp_cluster_header_record_check(const bp_settings_t* settings, bp_states* states, bv_log* log,
                                        const uint8_t* record, const char** failed);
