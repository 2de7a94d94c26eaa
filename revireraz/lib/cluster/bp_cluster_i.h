// Inside the cluster object: the record shared by the cluster's source
// files (life cycle and blocklets, verification and rebuild, compaction and
// repair). Nothing outside revireraz/lib/cluster includes this.
#pragma once

#include <cstdint>

#include "revireraz/lib/cluster/bp_cluster.h"

struct bp_cluster {
  uint32_t magic1 = 0;
  bool complete = false;
  bool verified = false;
  bool compact_on_store = false;
  bp_cluster_header* header = nullptr;
  uint64_t stored_body_size = 0;
  uint64_t queued_body_length = 0;  // as of the last queued body write or truncate
  // Body bytes [0, n) equal those on disk or queued: appends leave them,
  // every other change of body bytes sets 0.
  uint64_t written_prefix = 0;
  uint64_t added_uncompressed = 0;
  uint64_t added_stored = 0;
  bp_cluster_body* body = nullptr;  // present exactly when complete
  uint64_t body_length = 0;
  const bp_settings_t* settings = nullptr;
  bp_states* states = nullptr;
  uint64_t transfer_size = 0;
  uint64_t fat_body_size = 0;
  uint64_t max_blocklet_length = 0;
  uint64_t max_body_size = 0;
  uint8_t* element_buffer = nullptr;  // present exactly when complete
  uint32_t compression_function = 0;
  int32_t fat_blocklet_count = 0;
  uint32_t magic2 = 0;
};

// The set-up of create, reset and the repair paths.
void bp_cluster_setup(bp_cluster* cluster, bool complete);
// NULL when the check of that strength passes, else its message.
const char* bp_cluster_check_message(const bp_cluster* cluster, uint32_t strength);
// Code 6: "<text>. Internal reference <tag>." and the corrupt-data line.
[[nodiscard]] error_stack* bp_cluster_corrupt_error(const char* text, const char* tag);
// Stores one blocklet (plain, or compressed with algorithm); false when it
// does not fit. stats may be NULL.
bool bp_cluster_store_blocklet(bp_cluster* cluster, bp_statistics_t* stats, uint32_t algorithm,
                               const uint8_t* data, uint32_t length, uint32_t input_length, const uint8_t* hash,
                               uint32_t flags, uint32_t reference_count, bv_log* log);
// Releases the element buffer and the body of a complete cluster and makes
// it incomplete (the body is returned, not freed).
bp_cluster_body* bp_cluster_release_body(bp_cluster* cluster);
// Allocates the zeroed element buffer of a cluster becoming complete.
void bp_cluster_allocate_element_buffer(bp_cluster* cluster);
bp::MetaDataReader* bp_cluster_meta_data_reader();
