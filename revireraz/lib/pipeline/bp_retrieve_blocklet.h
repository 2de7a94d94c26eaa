// The unit of every read of stored blocklet data in a local pool: a
// retrieve blocklet record says which cluster holds the blocklet, by which
// hash word the cluster finds it, and where its stored bytes go. A pattern
// blocklet has no cluster (0) and names its 4-byte fill value instead.
//
// Records are handed to the retrieve queue in arrays. They are sorted by
// cluster, and within a cluster by hash word while the cluster has not been
// searched (index still -1), by their index in the cluster after it; the
// engine never sorts an array whose records of one cluster are half
// searched. The cluster read turns each record into a copy-blocklet record
// (bp_cluster_data_request) for the cluster body copy.
#pragma once

#include <cstddef>
#include <cstdint>

struct bp_blocklet_quarantine;
struct bp_cluster_data_request;
struct bp_parsed_blocklet;

struct bp_retrieve_blocklet {
  uint32_t cluster;                    // 0 for a pattern blocklet
  uint32_t pattern;                    // fill value of a pattern blocklet; 0 for data
  uint64_t hash_word;                  // first eight hash bytes, the cluster's key
  int32_t index;                       // position in the cluster; -1 until searched
  uint8_t* destination;                // where the stored data goes
  uint64_t length;                     // bytes to copy: the blocklet's stored size
  bp_parsed_blocklet* parsed;          // filled by the cluster read, or NULL
  bp_blocklet_quarantine* quarantine;  // where damage is reported, or NULL
  bool incompressible;                 // set by the read: the pool found its data does not compress
};

// Fills the record, index -1. A cluster and a pattern both non-zero is a
// caller's bug ("Blocklet must either be real data or a pattern, but not
// both.").
void bp_retrieve_blocklet_init(bp_retrieve_blocklet* r, bp_parsed_blocklet* parsed, uint8_t* destination,
                               uint64_t hash_word, uint32_t cluster, uint32_t pattern, uint64_t length,
                               bp_blocklet_quarantine* quarantine);

// The order of retrieve blocklet records (a qsort comparator, -1 / 0 / 1):
// cluster, then -- decided by the first record alone -- its hash word while
// its index is -1, else its index. All unsigned.
int bp_retrieve_blocklet_compare(const void* a, const void* b);
void bp_retrieve_blocklet_sort(bp_retrieve_blocklet* records, uint64_t count);
// How many records from position on share its cluster (0 at or past count).
uint64_t bp_retrieve_blocklet_run_length(const bp_retrieve_blocklet* records, uint64_t count, uint64_t position);
// The copy-blocklet record for r: its destination, length and index; the
// three result fields cleared.
void bp_retrieve_blocklet_to_copy(bp_cluster_data_request* copy, const bp_retrieve_blocklet* r);
// Fills length bytes: zeros for pattern 0, else the pattern's four bytes
// least significant first, repeated and cut at the end.
void bp_retrieve_blocklet_fill_pattern(uint8_t* destination, uint64_t length, uint32_t pattern);
