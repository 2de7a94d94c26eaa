/*
 * Holds the operations on retrieve blocklet records: filling one in, sorting an array by cluster,
 * measuring the run of one cluster, and turning a record into a cluster copy request. A reader
 * sorts first, since a run covers only neighbouring records, and needs each index set before it
 * makes copy requests. Pattern records skip the cluster, and their bytes are written by the fill
 * function.
 */
#include "revireraz/lib/pipeline/bp_retrieve_blocklet.h"

#include <cstdlib>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/cluster/bp_cluster_header.h"

namespace {

template <typename T>
int order(T x, T y) {
  // Compares instead of subtracting, since a 64-bit difference cut to int can lose its sign or
  // become 0.
  return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

void bp_retrieve_blocklet_init(bp_retrieve_blocklet* r, bp_parsed_blocklet* parsed, uint8_t* destination,
                               uint64_t hash_word, uint32_t cluster, uint32_t pattern, uint64_t length,
                               bp_blocklet_quarantine* quarantine) {
  if (cluster != 0 && pattern != 0) BV_FAIL("Blocklet must either be real data or a pattern, but not both.");
  r->cluster = cluster;
  r->pattern = pattern;
  r->hash_word = hash_word;
  r->index = -1;
  r->destination = destination;
  r->length = length;
  r->parsed = parsed;
  r->quarantine = quarantine;
  r->incompressible = false;
}

int bp_retrieve_blocklet_compare(const void* a, const void* b) {
  const auto& x = *static_cast<const bp_retrieve_blocklet*>(a);
  const auto& y = *static_cast<const bp_retrieve_blocklet*>(b);
  if (int c = order(x.cluster, y.cluster)) return c;
  if (x.index == -1) return order(x.hash_word, y.hash_word);
  return order(static_cast<uint32_t>(x.index), static_cast<uint32_t>(y.index));
}

void bp_retrieve_blocklet_sort(bp_retrieve_blocklet* records, uint64_t count) {
  if (count > 1) std::qsort(records, count, sizeof(bp_retrieve_blocklet), bp_retrieve_blocklet_compare);
}

uint64_t bp_retrieve_blocklet_run_length(const bp_retrieve_blocklet* records, uint64_t count, uint64_t position) {
  uint64_t end = position;
  while (end < count && records[end].cluster == records[position].cluster) ++end;
  return end - position;
}

void bp_retrieve_blocklet_to_copy(bp_cluster_data_request* copy, const bp_retrieve_blocklet* r) {
  *copy = bp_cluster_data_request{};
  copy->destination = r->destination;
  copy->destination_size = r->length;
  // An index still at -1 would become 4294967295 here, so the cluster must have been searched.
  copy->blocklet = static_cast<uint32_t>(r->index);
}

void bp_retrieve_blocklet_fill_pattern(uint8_t* destination, uint64_t length, uint32_t pattern) {
  if (pattern == 0) {
    block_fill_bytes(destination, length, 0);
    return;
  }
  // Shifts give the same byte order on any host: 0x41424344 over 6 bytes is written as 44 43 42 41
  // 44 43.
  const uint8_t bytes[4] = {static_cast<uint8_t>(pattern), static_cast<uint8_t>(pattern >> 8),
                            static_cast<uint8_t>(pattern >> 16), static_cast<uint8_t>(pattern >> 24)};
  block_fill_pattern(destination, length, bytes, sizeof bytes);
}

static_assert(sizeof(bp_cluster_data_request) == 32, "a copy-blocklet record is 32 bytes");
