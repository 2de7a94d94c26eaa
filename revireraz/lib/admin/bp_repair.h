// Cluster repair and the cluster read of retrieves.
//
// Repair: a blocklet of a cluster that is still referenced but has lost its
// data (BLOCKLET_CORRUPT) is written back from a healthy copy of the same
// blocklet in another cluster, compacting the cluster first when the data
// fits only then. What cannot be repaired (no copy, no room) stays without
// data and the hash's index entry is pointed at the damaged cluster, so
// that a later store of the same blocklet heals it there. Repair never
// fails its caller for want of a copy or of room: the status tells how it
// went.
//
// Cluster read (bp_retrieve_blocklets): the data of the retrieve records of
// one cluster. Cluster 0 holds no data: its records are pattern blocklets,
// filled from their pattern. A read that meets corrupt data verifies the
// cluster, repairs it once and reads again; a second corruption is the
// caller's (code 6).
//
// Lock rule: at most one cluster is checked out at a time, and the index
// (the copies port) is asked only while none is held. Everything runs on
// the caller's thread. Functions returning error_stack* return NULL on
// success; the caller owns a returned stack.
#pragma once

#include <cstddef>
#include <cstdint>

struct bp_blocklet_quarantine;
struct bp_cluster;
struct bp_cluster_context;
struct bp_cluster_data_request;
struct bp_cluster_view;
struct bp_parsed_blocklet;
struct bp_retrieve_blocklet;
struct bp_revireraz;
struct bp_settings_t;
struct bv_log;
struct error_stack;

namespace bp {

// What repair needs of the blocklet index and its matcher. Each call takes
// and releases the lock of the hash's index cycle itself; the caller holds
// no cluster.
class BlockletCopies {
 public:
  virtual ~BlockletCopies() = default;
  // A cluster other than exclude that holds a healthy copy of the blocklet
  // with this full hash; *cluster 0 when there is none.
  [[nodiscard]] virtual error_stack* find_copy(bv_log* log, const uint8_t* hash, uint32_t exclude,
                                               uint32_t* cluster) = 0;
  // Points the hash's index entry at cluster, unless an entry for the hash
  // already points there.
  [[nodiscard]] virtual error_stack* point_at(bv_log* log, const uint8_t* hash, uint32_t cluster) = 0;
};

// Where a read reports a blocklet found with too low a reference count:
// the reader's blocklet quarantine. Forensics never fail the read.
class BlockletForensics {
 public:
  virtual ~BlockletForensics() = default;
  // The cluster is checked out by the caller; blocklet is its number there.
  virtual void collect(bp_blocklet_quarantine* quarantine, bp_cluster_view* view, bp_cluster* cluster,
                       uint32_t blocklet, const char* message, const char* detail) = 0;
};

}  // namespace bp

// The ports a pool's repairs and reads use (either may be NULL: without
// copies nothing is repaired and no index entry is pointed; without
// forensics low counts are only logged). They must outlive the pool's use.
struct bp_repair_ports {
  bp::BlockletCopies* copies = nullptr;
  bp::BlockletForensics* forensics = nullptr;
};
void bp_revireraz_set_repair_ports(bp_revireraz* pool, const bp_repair_ports& ports);
bp_repair_ports bp_revireraz_get_repair_ports(bp_revireraz* pool);

// Repair status.
inline constexpr uint32_t BP_REPAIR_ALL = 0;   // every blocklet to repair was repaired
inline constexpr uint32_t BP_REPAIR_SOME = 1;  // some were
inline constexpr uint32_t BP_REPAIR_NONE = 2;  // none were (or there was nothing to repair)

// Repairs the cluster's referenced blocklets without data from copies
// elsewhere. *status is set in every case. Corrupt data met on the way
// (code 6) is logged and skipped; other errors end the repair.
[[nodiscard]] error_stack* bp_repair_cluster(bp_revireraz* pool, bp_cluster_view* view, uint32_t number,
                                             uint32_t* status, bv_log* log);
// Repairs the one blocklet with this full hash from a copy in another
// cluster, when there is one; *repaired says whether it was.
[[nodiscard]] error_stack* bp_repair_cluster_blocklet_from_copy(bp_revireraz* pool, bp_cluster_view* view,
                                                                uint32_t number, const uint8_t* hash,
                                                                bool* repaired, bv_log* log);
// Writes the blocklet's plain data (length bytes) into the cluster,
// compacting it first when only that makes room.
[[nodiscard]] error_stack* bp_repair_cluster_blocklet(bp_cluster_view* view, uint32_t number, const uint8_t* hash,
                                                      const uint8_t* data, uint32_t length, bool* repaired,
                                                      bv_log* log);

// Reads records (count of them, every one of cluster number; 0: pattern
// blocklets) into their destinations, setting each record's index and
// sorting them by it. compression_set: the compression algorithms whose
// blocklets come back plain (all ones: every blocklet plain, and the
// parsed blocklets are not told how their data came back: they keep only
// the meta-data flag and the stored compressed length the cluster search
// gives any record that carries one; otherwise every record needs a parsed
// blocklet, told how its data came back). context may be NULL.
// A number above the highest cluster, a blocklet the cluster lacks, a
// record of another cluster, and corrupt data after one repair are code 6.
[[nodiscard]] error_stack* bp_retrieve_blocklets(bp_revireraz* pool, uint32_t number, uint64_t compression_set,
                                                 bp_cluster_context* context, bp_cluster_view* view,
                                                 bp_retrieve_blocklet* records, size_t count, bv_log* log);
// Tells the parsed blocklet (required) how its data came back from a read
// slot: compressed (with the compressed length) or plain, and whether it
// counts as incompressible.
void bp_retrieve_blocklets_update_parsed(bp_parsed_blocklet* parsed, const bp_cluster_data_request* slot,
                                         const bp_settings_t* settings);
