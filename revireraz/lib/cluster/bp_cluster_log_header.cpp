/*
 * Turns the 64-byte header log record into its disk bytes and back, guarding it with the first
 * half of an MD5 digest over the 56 bytes before the check bytes.
 */
#include "revireraz/lib/cluster/bp_cluster_log_header.h"

#include <cstring>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/sf_md5.h"

void bp_cluster_log_header_serialise(const bp_cluster_log_header& r, uint8_t out[BP_CLUSTER_LOG_HEADER_SIZE]) {
  // The digest covers the unused bytes 28-55 too, so they must be zero before it is computed.
  memset(out, 0, BP_CLUSTER_LOG_HEADER_SIZE);
  en_put_le(out, 8, r.offset);
  en_put_le(out + 8, 8, r.time_stamp);
  en_put_le(out + 16, 4, r.cluster);
  en_put_le(out + 20, 4, r.value);
  en_put_le(out + 24, 4, r.flags);
  uint8_t digest[16];
  sf_md5_buffer(out, 56, digest);
  memcpy(out + 56, digest, 8);
}

bp_cluster_log_header_state bp_cluster_log_header_deserialise(const uint8_t in[BP_CLUSTER_LOG_HEADER_SIZE],
                                                              bp_cluster_log_header* r) {
  r->offset = en_get_le(in, 8);
  r->time_stamp = en_get_le(in + 8, 8);
  r->cluster = static_cast<uint32_t>(en_get_le(in + 16, 4));
  r->value = static_cast<uint32_t>(en_get_le(in + 20, 4));
  r->flags = static_cast<uint32_t>(en_get_le(in + 24, 4));
  uint8_t digest[16];
  sf_md5_buffer(in, 56, digest);
  // Tested before the flags, so that a damaged record is not reported as one with bad flags.
  if (memcmp(digest, in + 56, 8) != 0) return bp_cluster_log_header_state::kDamaged;
  return r->flags > 1 ? bp_cluster_log_header_state::kBadFlags : bp_cluster_log_header_state::kIntact;
}
