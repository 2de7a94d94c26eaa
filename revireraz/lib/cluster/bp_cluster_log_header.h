// The 64-byte record that heads every entry of the cluster header log and
// makes up every block of the cluster header index file. Little-endian:
//
//   0  u64  log offset of the entry
//   8  u64  time stamp (0xffffffffffffffff: a dummy entry without header)
//  16  u32  cluster number (0 for a dummy)
//  20  u32  value carried over from the log entry (0 for ordinary headers)
//  24  u32  flags, 0 or 1
//  28  28 zero bytes
//  56  8    the first 8 bytes of the MD5 digest of bytes 0-55
//
// Records come from disk, so reading never stops the process: a record
// whose check bytes or flags are wrong is reported as such.
#pragma once

#include <cstdint>

inline constexpr uint32_t BP_CLUSTER_LOG_HEADER_SIZE = 64;
inline constexpr uint64_t BP_CLUSTER_LOG_HEADER_DUMMY = 0xFFFFFFFFFFFFFFFFULL;

struct bp_cluster_log_header {
  uint64_t offset = 0;
  uint64_t time_stamp = 0;
  uint32_t cluster = 0;
  uint32_t value = 0;
  uint32_t flags = 0;
};

enum class bp_cluster_log_header_state {
  kIntact,     // check bytes match and flags are 0 or 1
  kDamaged,    // check bytes do not match
  kBadFlags,   // intact, but flags above 1
};

void bp_cluster_log_header_serialise(const bp_cluster_log_header& record, uint8_t out[BP_CLUSTER_LOG_HEADER_SIZE]);
// Fills *record from the bytes whatever the answer.
bp_cluster_log_header_state bp_cluster_log_header_deserialise(const uint8_t in[BP_CLUSTER_LOG_HEADER_SIZE],
                                                              bp_cluster_log_header* record);
