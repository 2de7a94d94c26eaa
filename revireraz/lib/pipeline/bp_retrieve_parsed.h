// The parsed retrieve: the blocklets of a stored BLOB given back in the
// form a store receives them -- parsed blocklets with full hashes, lengths
// and flags -- and, on request, their stored data. Senders of BLOBs between
// pools and the source BLOB (bp_source_blob.h) read through it; every data
// read goes through the pool's retrieve queue as one job per call.
//
// Positions: the list position is the number of the next blocklet
// bp_retrieve_parsed_list lists; the read position the number of the next
// blocklet whose data the reads fetch. Both start at 0 and move only
// forward through their operations or the setters.
//
// Failure is sticky: every error an operation returns passes the error
// hook, which flags the BLOB "Possibly Corrupt" for code 6, adds "Error
// retrieving BLOB %s." and marks the parsed retrieve failed; afterwards
// every operation but destroy stops the process ("Attempt to continue on
// error.").
//
// Clusters: a BLOB with full hashes is listed from its entries alone; one
// with partial hashes checks each cluster out once per run of consecutive
// blocklets in it (through the transaction's cluster view) to learn the
// full hashes. A checked read looks each blocklet up in its cluster the
// same way before reading it.
//
// One caller at a time. A started read's destination and parsed blocklets
// stay untouched until bp_retrieve_parsed_finish_read returns.
#pragma once

#include <cstdint>
#include <vector>

#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"

struct bp_blob;
struct bp_blob_tag;
struct bp_retrieve_blocklet;
struct bp_retrieve_parsed;
struct bp_transaction;
struct bv_log;
struct error_stack;

namespace bp {

// The pool's lookup of a stored BLOB by tag (the BLOB tree): the object of
// the BLOB stored under tag, its tag lock taken for the lookup and released
// again. Code 5 when the pool has no such BLOB. *out is the caller's
// (bp_blob_destroy).
class BlobFinder {
 public:
  virtual ~BlobFinder() = default;
  [[nodiscard]] virtual error_stack* find_blob(bv_log* log, const bp_blob_tag* tag, bp_blob** out) = 0;
};

}  // namespace bp

inline constexpr uint32_t BP_RETRIEVE_PARSED_MAGIC1 = 0xd5c8fccbu;
inline constexpr uint32_t BP_RETRIEVE_PARSED_MAGIC2 = 0xb4eba61eu;
inline constexpr uint32_t BP_RETRIEVE_PARSED_DEAD1 = 0x2a370334u;
inline constexpr uint32_t BP_RETRIEVE_PARSED_DEAD2 = 0x4b1459e1u;

// A started read: {job number, its records}; empty again after the finish.
struct bp_retrieve_parsed_job {
  uint64_t job = 0;
  std::vector<bp_retrieve_blocklet>* records = nullptr;
};

// Sets the BLOB's header flag to value when it differs: write lock, set,
// flush (each only after the one before succeeded), and the lock released
// in every case.
[[nodiscard]] error_stack* bp_retrieve_set_blob_flag(bp_blob* blob, bv_log* log, uint32_t flag, bool value);

// Opens the BLOB stored under tag in the transaction's pool: an operation
// is begun on the transaction (shared read) and ended by destroy, and
// BP_STAT_OP_RETRIEVE_BLOB_COUNT counts it. An analysis pool (PoolType_ 1)
// is refused with code 7. value goes with every read job to the cluster
// read (its compression set: all ones reads every blocklet plain);
// report_patterns lists pattern blocklets with PATTERN and their pattern.
// transaction, finder and log must outlive the parsed retrieve. *out is set
// only on success (it must be NULL before).
[[nodiscard]] error_stack* bp_retrieve_parsed_create(bp_transaction* transaction, bp::BlobFinder* finder,
                                                     const uint8_t* tag, uint64_t tag_width, uint64_t value,
                                                     bool report_patterns, bp_retrieve_parsed** out, bv_log* log);
// As create, inside the operation the caller has open (neither begun nor
// ended here, not counted).
[[nodiscard]] error_stack* bp_retrieve_parsed_create_in_operation(bp_transaction* transaction,
                                                                  bp::BlobFinder* finder, const uint8_t* tag,
                                                                  uint64_t tag_width, uint64_t value,
                                                                  bool report_patterns, bp_retrieve_parsed** out,
                                                                  bv_log* log);
void bp_retrieve_parsed_destroy(bp_retrieve_parsed* r);
// For a caller that copies corrupt data on purpose: when the failure was
// code 6 (the BLOB is flagged by then), the parsed retrieve may be used
// again and true is returned; any other failure stays.
bool bp_retrieve_parsed_resume_after_corruption(bp_retrieve_parsed* r);
void bp_retrieve_parsed_check(const bp_retrieve_parsed* r);

uint64_t bp_retrieve_parsed_get_blocklet_count(bp_retrieve_parsed* r);
uint64_t bp_retrieve_parsed_get_length(bp_retrieve_parsed* r);
const bp_blob_tag* bp_retrieve_parsed_get_tag(bp_retrieve_parsed* r);
uint32_t bp_retrieve_parsed_get_flags(bp_retrieve_parsed* r);
bool bp_retrieve_parsed_test_flag(bp_retrieve_parsed* r, uint32_t flag);
uint64_t bp_retrieve_parsed_get_hash_width(bp_retrieve_parsed* r);
// The BLOB object (owned by the parsed retrieve).
bp_blob* bp_retrieve_parsed_get_blob(bp_retrieve_parsed* r);
[[nodiscard]] error_stack* bp_retrieve_parsed_set_flag(bp_retrieve_parsed* r, bv_log* log, uint32_t flag, bool value);
// The run of meta-data blocklets met first walking down from position:
// its first position and length ((0, 0) when none).
[[nodiscard]] error_stack* bp_retrieve_parsed_get_meta_data_trailer(bp_retrieve_parsed* r, bv_log* log,
                                                                    uint64_t position, uint64_t* first,
                                                                    uint64_t* count);

void bp_retrieve_parsed_set_position(bp_retrieve_parsed* r, uint64_t position);
uint64_t bp_retrieve_parsed_get_position(bp_retrieve_parsed* r);
bool bp_retrieve_parsed_has_more(bp_retrieve_parsed* r);
void bp_retrieve_parsed_set_list_position(bp_retrieve_parsed* r, uint64_t position);
uint64_t bp_retrieve_parsed_get_list_position(bp_retrieve_parsed* r);

// Replaces blocklets with up to count parsed blocklets from the list
// position on (fewer near the end) and moves the list position past them.
// Their data addresses stay NULL. On error blocklets holds those listed
// before it.
[[nodiscard]] error_stack* bp_retrieve_parsed_list(bp_retrieve_parsed* r, uint64_t count,
                                                   std::vector<bp_parsed_blocklet>* blocklets, bv_log* log);
// Reads the data of the leading blocklets (those of the read position on)
// that fit in room bytes at destination, back to back, each taking its
// compressed length when COMPRESSED, else its length; their data addresses
// point there afterwards. *count: how many were read (0 when none fits,
// leaving the read position; also 0 on error); the read position moves on
// by *count.
[[nodiscard]] error_stack* bp_retrieve_parsed_read(bp_retrieve_parsed* r, uint8_t* destination, uint64_t room,
                                                   std::vector<bp_parsed_blocklet>* blocklets, uint64_t* count,
                                                   bv_log* log);
// As read, without waiting and without moving the read position: *job is
// empty when nothing fits.
[[nodiscard]] error_stack* bp_retrieve_parsed_start_read(bp_retrieve_parsed* r, uint8_t* destination,
                                                         uint64_t room, std::vector<bp_parsed_blocklet>* blocklets,
                                                         uint64_t value, bp_retrieve_parsed_job* job);
// Waits for a started job, frees its records and empties it; *count: the
// blocklets read (0 on failure). An empty job stops the process.
[[nodiscard]] error_stack* bp_retrieve_parsed_finish_read(bp_retrieve_parsed* r, bp_retrieve_parsed_job* job,
                                                          bv_log* log, uint64_t* count);
// Reads the first count blocklets (all of them, or only those whose bit
// is set in mask, count bits, least significant bit of byte 0 first) at the
// read position on into destination back to back (room must hold the sum
// of their lengths). With full hashes each is first found in its cluster
// and takes the cluster's record (flags, input length). The read position
// moves on by count, masked-out blocklets included.
[[nodiscard]] error_stack* bp_retrieve_parsed_read_checked(bp_retrieve_parsed* r, uint8_t* destination,
                                                           uint64_t room, std::vector<bp_parsed_blocklet>* blocklets,
                                                           uint64_t count, const std::vector<bool>* mask,
                                                           bv_log* log);
